// The loopback test servers of test_http_server.h over Winsock, for the
// Windows build. TestHttpServer speaks just enough HTTP/1.1 for the
// clients under test: requests with a content-length body (100-continue
// answered), keep-alive until the client closes or asks to, answers with a
// content-length or chunked, or chunked without end (the connection then
// ends with the answer). One thread per connection.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <stdexcept>

#include "test_http_server.h"

namespace roamtest {
namespace {

// A request whose head or declared body passes 16 MiB (16777216 bytes) is refused by
// TestHttpServer. RawHttpServer takes the same number as its upper limit for what it reads.
constexpr size_t kMaxRequest = 16 << 20;

// The result is a view into str, so it lives only as long as the caller's buffer. Text made of
// blanks alone gives an empty view.
std::string_view Trim(std::string_view str) {
  size_t nBegin = str.find_first_not_of(" \t");
  if (nBegin == std::string_view::npos) return {};
  size_t nEnd = str.find_last_not_of(" \t");
  return str.substr(nBegin, nEnd - nBegin + 1);
}

void StartWinsock() {
  // The static initialiser runs once even when threads race to it. A failed start is remembered,
  // so later calls throw without trying again.
  static const bool s_bStarted = [] {
    WSADATA oData;
    return WSAStartup(MAKEWORD(2, 2), &oData) == 0;
  }();
  if (!s_bStarted) throw std::runtime_error("test server: no Winsock");
}

// A socket listening on 127.0.0.1 at a free port.
SOCKET ListenOnLoopback(int* pnPort) {
  StartWinsock();
  SOCKET hListen = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (hListen == INVALID_SOCKET) throw std::runtime_error("test server: socket failed");
  // The zeroed address leaves the port at 0, which asks the system for a free one. Only
  // getsockname, after the bind, tells which port that was.
  sockaddr_in oAddr{};
  oAddr.sin_family = AF_INET;
  oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int nLen = sizeof(oAddr);
  if (::bind(hListen, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)) != 0 ||
      ::listen(hListen, 256) != 0 ||
      ::getsockname(hListen, reinterpret_cast<sockaddr*>(&oAddr), &nLen) != 0) {
    ::closesocket(hListen);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  *pnPort = ntohs(oAddr.sin_port);
  return hListen;
}

bool SendAll(SOCKET hSocket, std::string_view strData) {
  while (!strData.empty()) {
    // One send may take less than it was given, so the loop drops what went out and goes on.
    // Pieces of at most 1 MiB keep the size within an int. Empty data counts as sent.
    int n = ::send(hSocket, strData.data(), static_cast<int>(std::min<size_t>(strData.size(), 1 << 20)), 0);
    if (n <= 0) return false;
    strData.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives to strBuffer; false when the peer closed or failed,
// or when *pbStop is set. A shutdown from another thread does not wake a
// blocked receive everywhere, so the wait looks at the flag now and then.
bool ReceiveMore(SOCKET hSocket, std::string& strBuffer, const std::atomic<bool>* pbStop = nullptr) {
  // The wait runs in slices of 100 ms, which bounds how late a stop is noticed. select overwrites
  // the set and is therefore given a fresh one each round. Without pbStop the loop is skipped and
  // recv itself blocks.
  while (pbStop) {
    if (*pbStop) return false;
    fd_set setRead;
    FD_ZERO(&setRead);
    FD_SET(hSocket, &setRead);
    timeval oSlice{0, 100 * 1000};
    int nReady = ::select(0, &setRead, nullptr, nullptr, &oSlice);
    if (nReady < 0) return false;
    if (nReady > 0) break;
  }
  char buf[16384];
  int n = ::recv(hSocket, buf, sizeof(buf), 0);
  if (n <= 0) return false;
  strBuffer.append(buf, static_cast<size_t>(n));
  return true;
}

// Sends strChunk again and again until the peer goes away or *pbStop is
// set. The socket turns non-blocking, so a peer that stops reading never
// holds a send past the stop.
void SendEndlessly(SOCKET hSocket, std::string_view strChunk, const std::atomic<bool>* pbStop) {
  u_long ulNonBlocking = 1;
  if (::ioctlsocket(hSocket, FIONBIO, &ulNonBlocking) != 0) return;
  // strLeft remembers the place inside the chunk across partial sends. Starting over at strChunk
  // before it is empty would break the chunk framing the client is parsing.
  std::string_view strLeft = strChunk;
  while (!*pbStop) {
    fd_set setWrite;
    FD_ZERO(&setWrite);
    FD_SET(hSocket, &setWrite);
    timeval oSlice{0, 100 * 1000};
    int nReady = ::select(0, nullptr, &setWrite, nullptr, &oSlice);
    if (nReady < 0) return;
    if (nReady == 0) continue;
    int n = ::send(hSocket, strLeft.data(), static_cast<int>(strLeft.size()), 0);
    // A socket reported as writable can still refuse the data; that is a reason to wait again, not
    // an error.
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n <= 0) return;
    strLeft.remove_prefix(static_cast<size_t>(n));
    if (strLeft.empty()) strLeft = strChunk;
  }
}

// The size goes out in hexadecimal: a body of 26 bytes becomes "1a", a line end, the bytes and
// another line end. An empty body would give "0" and two line ends, which is the mark that ends a
// chunked answer.
std::string ChunkOf(const std::string& strBody) {
  char szSize[16];
  std::snprintf(szSize, sizeof(szSize), "%zx\r\n", strBody.size());
  return szSize + strBody + "\r\n";
}

const char* ReasonOf(int nStatus) {
  switch (nStatus) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

class TestHttpServer::SocketServer {
 public:
  SocketServer(TestHttpServer& oOwner, SOCKET hListen) : m_oOwner(oOwner), m_hListen(hListen) {}

  void AcceptLoop() {
    for (;;) {
      SOCKET hSocket = ::accept(m_hListen, nullptr, nullptr);
      // The lock covers the look at m_bStop and the entry in the list together. Either Stop finds
      // this connection in the list and shuts it down, or this loop finds the flag set and closes
      // the socket itself; no connection slips between.
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_bStop) {
        if (hSocket != INVALID_SOCKET) ::closesocket(hSocket);
        return;
      }
      if (hSocket == INVALID_SOCKET) continue;
      BOOL bNoDelay = TRUE;
      ::setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
      // A list keeps its elements in place, so oConnection stays valid while more are added. The
      // entry exists before its thread starts, and the thread is stored while the lock is still
      // held.
      m_listConnections.push_back(Connection{hSocket, std::thread()});
      Connection& oConnection = m_listConnections.back();
      oConnection.thread = std::thread([this, hSocket] { Serve(hSocket); });
    }
  }

  // Ends the accept loop and every connection, and waits for their threads.
  void Stop(std::thread& thAccept) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bStop = true;
      // Shut down but not closed: the threads still use these handles, and a closed handle's
      // number could be given to another socket.
      for (Connection& oConnection : m_listConnections) ::shutdown(oConnection.hSocket, SD_BOTH);
    }
    ::closesocket(m_hListen);
    thAccept.join();
    // No lock is needed from here on, as the accept thread has ended and Serve does not touch the
    // list. Each socket is closed only after its own thread has ended.
    for (Connection& oConnection : m_listConnections) {
      oConnection.thread.join();
      ::closesocket(oConnection.hSocket);
    }
    m_listConnections.clear();
  }

 private:
  struct Connection {
    SOCKET hSocket;
    std::thread thread;
  };

  // Handles one connection on its own thread until the client closes, a request cannot be read, an
  // answer cannot be sent, or the answer was the last. The handle itself stays open for Stop to
  // close.
  void Serve(SOCKET hSocket) {
    sockaddr_in oPeer{};
    int nPeerLen = sizeof(oPeer);
    ::getpeername(hSocket, reinterpret_cast<sockaddr*>(&oPeer), &nPeerLen);
    int nRemotePort = ntohs(oPeer.sin_port);
    // Lives as long as the connection, because one receive can bring the end of one request and
    // the start of the next.
    std::string strBuffer;
    for (;;) {
      RecordedRequest oRequest;
      bool bClose = false;
      if (!ReadRequest(hSocket, strBuffer, oRequest, &bClose, &m_bStop)) break;
      oRequest.nRemotePort = nRemotePort;
      std::string strEndless;
      if (!SendAll(hSocket, m_oOwner.Answer(oRequest, &strEndless))) break;
      if (!strEndless.empty()) {
        SendEndlessly(hSocket, strEndless, &m_bStop);
        break;
      }
      if (bClose) break;
    }
    ::shutdown(hSocket, SD_SEND);
  }

  static bool ReadRequest(SOCKET hSocket, std::string& strBuffer, RecordedRequest& oRequest, bool* pbClose,
                          const std::atomic<bool>* pbStop) {
    size_t nHeadEnd;
    // The search comes before the receive, so a request already waiting in the buffer is served
    // without waiting for the network.
    while ((nHeadEnd = strBuffer.find("\r\n\r\n")) == std::string::npos) {
      if (strBuffer.size() > kMaxRequest || !ReceiveMore(hSocket, strBuffer, pbStop)) return false;
    }
    std::string_view strHead(strBuffer.data(), nHeadEnd);
    size_t nLineEnd = strHead.find("\r\n");
    std::string_view strLine = strHead.substr(0, nLineEnd);
    size_t nSpace1 = strLine.find(' ');
    size_t nSpace2 = strLine.find(' ', nSpace1 + 1);
    // With no space at all, nSpace1 + 1 wraps to 0 and the second search finds nothing either. The
    // check must stand before the substr calls, which would otherwise get meaningless positions.
    if (nSpace1 == std::string_view::npos || nSpace2 == std::string_view::npos) return false;
    oRequest.strMethod = std::string(strLine.substr(0, nSpace1));
    oRequest.strTarget = std::string(strLine.substr(nSpace1 + 1, nSpace2 - nSpace1 - 1));
    // "/a?b=1" gives the path "/a"; without a question mark find returns npos and the whole target
    // is the path.
    oRequest.strPath = oRequest.strTarget.substr(0, oRequest.strTarget.find('?'));
    size_t nBodyLen = 0;
    bool bContinue = false;
    std::string_view strRest = nLineEnd == std::string_view::npos ? std::string_view() : strHead.substr(nLineEnd + 2);
    while (!strRest.empty()) {
      size_t nEnd = strRest.find("\r\n");
      std::string_view strHeader = strRest.substr(0, nEnd);
      strRest.remove_prefix(nEnd == std::string_view::npos ? strRest.size() : nEnd + 2);
      size_t nColon = strHeader.find(':');
      if (nColon == std::string_view::npos) continue;
      std::string strName(Trim(strHeader.substr(0, nColon)));
      std::string strValue(Trim(strHeader.substr(nColon + 1)));
      // A value that is no number counts as 0, and of repeated headers the last one counts. A
      // number too large for unsigned long becomes its maximum, which the size check below
      // refuses.
      if (EqualsNoCase(strName, "Content-Length")) nBodyLen = std::strtoul(strValue.c_str(), nullptr, 10);
      if (EqualsNoCase(strName, "Expect") && EqualsNoCase(strValue, "100-continue")) bContinue = true;
      if (EqualsNoCase(strName, "Connection") && EqualsNoCase(strValue, "close")) *pbClose = true;
      oRequest.vecHeaders.emplace_back(std::move(strName), std::move(strValue));
    }
    if (nBodyLen > kMaxRequest) return false;
    // strHead and the views cut from it point into strBuffer, so the head may go only after the
    // last header is copied out.
    strBuffer.erase(0, nHeadEnd + 4);
    // A client that sent its whole body without waiting gets no interim answer.
    if (bContinue && strBuffer.size() < nBodyLen && !SendAll(hSocket, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
    while (strBuffer.size() < nBodyLen) {
      if (!ReceiveMore(hSocket, strBuffer, pbStop)) return false;
    }
    oRequest.strBody = strBuffer.substr(0, nBodyLen);
    // Only this request's body goes; bytes after it belong to the next request.
    strBuffer.erase(0, nBodyLen);
    return true;
  }

  TestHttpServer& m_oOwner;
  SOCKET m_hListen;
  std::mutex m_mutex;
  std::atomic<bool> m_bStop{false};         // set under m_mutex
  std::list<Connection> m_listConnections;  // guarded by m_mutex until Stop
};

TestHttpServer::TestHttpServer() {
  // The socket already listens when the constructor returns, so a client may connect at once and
  // waits in the backlog until the loop accepts it.
  SOCKET hListen = ListenOnLoopback(&m_nPort);
  m_pServer = std::make_unique<SocketServer>(*this, hListen);
  m_thread = std::thread([this] { m_pServer->AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() { Stop(); }

// Records the request and builds the whole answer.
std::string TestHttpServer::Answer(const RecordedRequest& oRequest, std::string* pstrEndless) {
  // This runs on the connection's thread, so handlers for different connections can run at the
  // same time.
  TestHandler handler = Record(oRequest);
  TestResponse oResponse;
  if (handler) {
    oResponse = handler(oRequest);
  } else {
    oResponse.nStatus = 404;
  }
  if (oResponse.delay.count() > 0) Wait(oResponse.delay);
  std::string strAnswer = "HTTP/1.1 " + std::to_string(oResponse.nStatus) + " " + ReasonOf(oResponse.nStatus) + "\r\n";
  for (const auto& [strName, strValue] : oResponse.vecHeaders) strAnswer += strName + ": " + strValue + "\r\n";
  if (!oResponse.strBody.empty() || oResponse.bChunked || oResponse.bEndless) {
    strAnswer += "Content-Type: " + oResponse.strContentType + "\r\n";
  }
  // Endless wins over bChunked. The answer holds the head alone, and the chunk goes back through
  // pstrEndless for Serve to repeat; 65536 bytes of filler stand in for an empty body, giving the
  // size line "10000".
  if (oResponse.bEndless) {
    strAnswer += "Transfer-Encoding: chunked\r\n\r\n";
    *pstrEndless = ChunkOf(oResponse.strBody.empty() ? std::string(65536, 'x') : oResponse.strBody);
  } else if (oResponse.bChunked) {
    strAnswer += "Transfer-Encoding: chunked\r\n\r\n";
    // An empty body must add no chunk: its "0" would end the answer, and the closing mark after it
    // would be read as the start of the next answer.
    if (!oResponse.strBody.empty()) strAnswer += ChunkOf(oResponse.strBody);
    strAnswer += "0\r\n\r\n";
  } else {
    strAnswer += "Content-Length: " + std::to_string(oResponse.strBody.size()) + "\r\n\r\n" + oResponse.strBody;
  }
  return strAnswer;
}

void TestHttpServer::Stop() {
  // Comes before the join, since a connection thread may be inside Wait in Answer. The joinable
  // test makes a second call, such as the destructor's after an explicit Stop, harmless.
  ReleaseDelays();
  if (!m_thread.joinable()) return;
  m_pServer->Stop(m_thread);
}

RawHttpServer::RawHttpServer(std::string strResponse) : m_strResponse(std::move(strResponse)) {
  m_nListen = static_cast<uintptr_t>(ListenOnLoopback(&m_nPort));
  m_thread = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() { Stop(); }

void RawHttpServer::Stop() {
  if (!m_thread.joinable()) return;
  // Set before the close, so that the failed accept finds the flag and leaves the loop.
  m_bStop = true;
  // Wakes the blocked accept.
  ::closesocket(static_cast<SOCKET>(m_nListen));
  m_thread.join();
}

// Takes one connection at a time and answers it with the fixed bytes, whatever was asked, then
// closes it.
void RawHttpServer::Serve() {
  while (!m_bStop) {
    SOCKET hSocket = ::accept(static_cast<SOCKET>(m_nListen), nullptr, nullptr);
    if (hSocket == INVALID_SOCKET) {
      if (m_bStop) break;
      continue;
    }
    // Winsock takes this timeout as a DWORD of milliseconds. ReceiveMore gets no stop flag here,
    // so the timeout is what ends the wait for a silent client; the response is sent even then.
    DWORD dwTimeoutMs = 2000;
    ::setsockopt(hSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeoutMs), sizeof(dwTimeoutMs));
    // The head, then as many body bytes as its content-length names.
    std::string strRequest;
    // While it still equals kMaxRequest, the head has not been seen. A head ending at 100 with a
    // content-length of 20 makes it 100 + 4 + 20 = 124.
    size_t nWanted = kMaxRequest;
    while (strRequest.size() < nWanted && ReceiveMore(hSocket, strRequest)) {
      size_t nHeadEnd = strRequest.find("\r\n\r\n");
      if (nHeadEnd == std::string::npos || nWanted != kMaxRequest) continue;
      std::string strHead = strRequest.substr(0, nHeadEnd);
      // Lower case is for the search only; strRequest is recorded as it came.
      for (char& c : strHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t nPos = strHead.find("\r\ncontent-length:");
      // 17 is the length of the text searched for, line end and colon included; strtoul skips the
      // blank after it.
      size_t nBodyLen = nPos == std::string::npos ? 0 : std::strtoul(strHead.c_str() + nPos + 17, nullptr, 10);
      nWanted = std::min(kMaxRequest, nHeadEnd + 4 + nBodyLen);
      if (strHead.find("\r\nexpect: 100-continue") != std::string::npos) {
        SendAll(hSocket, "HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    std::string strResponse;
    {
      // Recorded before the response goes out, so a client that has its answer finds its request
      // in the list. The response is copied to keep the lock off during the send.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecRequests.push_back(strRequest);
      strResponse = m_strResponse;
    }
    SendAll(hSocket, strResponse);
    // The whole request was read, so closing sends an orderly end, not a reset.
    ::shutdown(hSocket, SD_SEND);
    ::closesocket(hSocket);
  }
}

}  // namespace roamtest
