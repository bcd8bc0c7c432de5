#include "test_http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <httplib.h>
#include <set>
#include <sstream>
#include <stdexcept>

namespace roamtest {
namespace {

// The server library adds the peer's and its own address as pseudo headers.
bool IsPseudoHeader(const std::string& strName) {
  return strName == "REMOTE_ADDR" || strName == "REMOTE_PORT" || strName == "LOCAL_ADDR" ||
         strName == "LOCAL_PORT";
}

// The socket inodes of the connections accepted on nPort (IPv4, any
// state but listening), from the kernel's table of TCP sockets.
std::set<unsigned long> AcceptedSocketInodes(int nPort) {
  std::set<unsigned long> inodes;
  std::ifstream table("/proc/self/net/tcp");
  std::string strLine;
  std::getline(table, strLine);  // the column names
  while (std::getline(table, strLine)) {
    std::istringstream fields(strLine);
    std::string strSlot, strLocal, strRemote, strState, strQueues, strTimer, strRetransmits, strUid, strTimeout;
    unsigned long ulInode = 0;
    if (!(fields >> strSlot >> strLocal >> strRemote >> strState >> strQueues >> strTimer >> strRetransmits >>
          strUid >> strTimeout >> ulInode)) {
      continue;
    }
    size_t nColon = strLocal.find(':');
    if (nColon == std::string::npos || strState == "0A" || ulInode == 0) continue;
    if (std::strtol(strLocal.c_str() + nColon + 1, nullptr, 16) == nPort) inodes.insert(ulInode);
  }
  return inodes;
}

// Ends every connection this process accepted on nPort. The server library
// keeps an idle keep-alive connection open until its time-out, even after
// stop(); shutting the sockets down lets its workers finish at once. The
// descriptors are told apart by the inode their /proc/self/fd link names,
// not by calls on every descriptor: another thread (a client library) may
// close and reuse its own descriptors meanwhile, and only the server's are
// touched.
void ShutdownAcceptedSockets(int nPort) {
  std::set<unsigned long> inodes = AcceptedSocketInodes(nPort);
  if (inodes.empty()) return;
  DIR* pDir = ::opendir("/proc/self/fd");
  if (!pDir) return;
  while (dirent* pEntry = ::readdir(pDir)) {
    char* pEnd = nullptr;
    long nFd = std::strtol(pEntry->d_name, &pEnd, 10);
    if (*pEnd != '\0' || pEnd == pEntry->d_name || nFd == ::dirfd(pDir)) continue;
    char szLink[64] = {};
    ssize_t nLen = ::readlinkat(::dirfd(pDir), pEntry->d_name, szLink, sizeof(szLink) - 1);
    unsigned long ulInode = 0;
    if (nLen <= 0 || std::sscanf(szLink, "socket:[%lu]", &ulInode) != 1 || !inodes.count(ulInode)) continue;
    ::shutdown(static_cast<int>(nFd), SHUT_RDWR);
  }
  ::closedir(pDir);
}

}  // namespace

TestResponse ForwardRequest(const std::string& strHostPort, const RecordedRequest& oRequest) {
  httplib::Client client("http://" + strHostPort);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  httplib::Headers headers;
  for (const auto& [strName, strValue] : oRequest.vecHeaders) {
    if (EqualsNoCase(strName, "Host") || EqualsNoCase(strName, "Content-Length") ||
        EqualsNoCase(strName, "Content-Type") || EqualsNoCase(strName, "Expect") ||
        EqualsNoCase(strName, "Connection") || IsPseudoHeader(strName)) {
      continue;
    }
    headers.emplace(strName, strValue);
  }
  std::string strType = oRequest.Header("Content-Type").value_or("application/octet-stream");
  httplib::Result res = oRequest.strMethod == "POST"
                            ? client.Post(oRequest.strTarget, headers, oRequest.strBody, strType)
                            : client.Get(oRequest.strTarget, headers);
  TestResponse oResponse;
  if (!res) {
    oResponse.nStatus = 502;
    return oResponse;
  }
  oResponse.nStatus = res->status;
  oResponse.strBody = res->body;
  oResponse.strContentType = res->get_header_value("Content-Type");
  return oResponse;
}

TestHttpServer::TestHttpServer() : m_pServer(std::make_unique<httplib::Server>()) {
  // Every client connection holds a worker while it is kept alive.
  m_pServer->new_task_queue = [] { return new httplib::ThreadPool(32); };
  m_pServer->set_keep_alive_max_count(1000000);
  // Without it, answers written in pieces stall on delayed acknowledgements.
  m_pServer->set_tcp_nodelay(true);
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest oRecord;
    oRecord.strMethod = req.method;
    oRecord.strTarget = req.target;
    oRecord.strPath = req.path;
    for (const auto& [strName, strValue] : req.headers) {
      if (!IsPseudoHeader(strName)) oRecord.vecHeaders.emplace_back(strName, strValue);
    }
    oRecord.strBody = req.body;
    oRecord.nRemotePort = req.remote_port;
    TestHandler handler = Record(oRecord);
    if (!handler) {
      res.status = 404;
      return;
    }
    TestResponse oResponse = handler(oRecord);
    if (oResponse.delay.count() > 0) Wait(oResponse.delay);
    res.status = oResponse.nStatus;
    for (const auto& [strName, strValue] : oResponse.vecHeaders) res.set_header(strName, strValue);
    if (oResponse.bEndless) {
      auto pBody = std::make_shared<std::string>(oResponse.strBody.empty() ? std::string(65536, 'x')
                                                                           : std::move(oResponse.strBody));
      // A failed write (client gone, or Stop shutting the socket) ends it.
      res.set_chunked_content_provider(oResponse.strContentType, [pBody](size_t, httplib::DataSink& sink) {
        return sink.write(pBody->data(), pBody->size());
      });
    } else if (oResponse.bChunked) {
      auto pBody = std::make_shared<std::string>(std::move(oResponse.strBody));
      res.set_chunked_content_provider(
          oResponse.strContentType, [pBody](size_t, httplib::DataSink& sink) {
            if (!pBody->empty()) sink.write(pBody->data(), pBody->size());
            sink.done();
            return true;
          });
    } else if (!oResponse.strBody.empty()) {
      res.set_content(oResponse.strBody, oResponse.strContentType);
    }
  };
  m_pServer->Get(".*", route);
  m_pServer->Post(".*", route);
  m_pServer->Put(".*", route);
  m_pServer->Delete(".*", route);
  int nListen = -1;
  m_pServer->set_socket_options([&nListen](int fd) {
    httplib::default_socket_options(fd);
    nListen = fd;
  });
  m_nPort = m_pServer->bind_to_any_port("127.0.0.1");
  m_pServer->set_socket_options(httplib::default_socket_options);
  if (m_nPort <= 0) throw std::runtime_error("test server: no free port on 127.0.0.1");
  // The library listens with a backlog of 5; a burst of connections beyond
  // that waits a whole SYN retry (1 s). Listening again raises the backlog.
  if (nListen >= 0) ::listen(nListen, 256);
  m_thread = std::thread([this] { m_pServer->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!m_pServer->is_running()) {
    if (std::chrono::steady_clock::now() > tDeadline) {
      m_pServer->stop();
      m_thread.join();
      throw std::runtime_error("test server: accept loop did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::Stop() {
  ReleaseDelays();
  if (!m_thread.joinable()) return;
  m_pServer->stop();
  ShutdownAcceptedSockets(m_nPort);
  m_thread.join();
}

RawHttpServer::RawHttpServer(std::string strResponse) : m_strResponse(std::move(strResponse)) {
  m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_nListen < 0) throw std::runtime_error("raw server: socket failed");
  sockaddr_in oAddr{};
  oAddr.sin_family = AF_INET;
  oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  oAddr.sin_port = 0;
  socklen_t nLen = sizeof(oAddr);
  if (::bind(m_nListen, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)) != 0 ||
      ::listen(m_nListen, 64) != 0 ||
      ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&oAddr), &nLen) != 0) {
    ::close(m_nListen);
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  m_nPort = ntohs(oAddr.sin_port);
  m_thread = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() { Stop(); }

void RawHttpServer::Stop() {
  if (!m_thread.joinable()) return;
  m_bStop = true;
  // Wakes the blocked accept.
  ::shutdown(m_nListen, SHUT_RDWR);
  m_thread.join();
  ::close(m_nListen);
}

void RawHttpServer::Serve() {
  while (!m_bStop) {
    int nSocket = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (nSocket < 0) {
      if (m_bStop) break;
      continue;
    }
    timeval oTimeout{2, 0};
    ::setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &oTimeout, sizeof(oTimeout));
    std::string strRequest = ReadRequest(nSocket);
    std::string strResponse;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecRequests.push_back(strRequest);
      strResponse = m_strResponse;
    }
    size_t nSent = 0;
    while (nSent < strResponse.size()) {
      ssize_t n = ::send(nSocket, strResponse.data() + nSent, strResponse.size() - nSent,
                         MSG_NOSIGNAL);
      if (n <= 0) break;
      nSent += static_cast<size_t>(n);
    }
    // The whole request was read, so closing sends an orderly end, not a reset.
    ::shutdown(nSocket, SHUT_WR);
    ::close(nSocket);
  }
}

std::string RawHttpServer::ReadRequest(int nSocket) {
  constexpr size_t kMaxRequest = 16 << 20;
  std::string strData;
  size_t nHeadEnd = std::string::npos;
  size_t nWanted = kMaxRequest;
  char buf[4096];
  while (strData.size() < nWanted) {
    ssize_t n = ::recv(nSocket, buf, sizeof(buf), 0);
    if (n <= 0) break;
    strData.append(buf, static_cast<size_t>(n));
    if (nHeadEnd == std::string::npos) {
      nHeadEnd = strData.find("\r\n\r\n");
      if (nHeadEnd == std::string::npos) continue;
      size_t nBodyLen = 0;
      std::string strHead = strData.substr(0, nHeadEnd);
      for (char& c : strHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t nPos = strHead.find("\r\ncontent-length:");
      if (nPos != std::string::npos) {
        nBodyLen = std::strtoul(strHead.c_str() + nPos + 17, nullptr, 10);
      }
      nWanted = std::min(kMaxRequest, nHeadEnd + 4 + nBodyLen);
      if (strHead.find("\r\nexpect: 100-continue") != std::string::npos) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        ::send(nSocket, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
      }
    }
  }
  return strData;
}

}  // namespace roamtest
