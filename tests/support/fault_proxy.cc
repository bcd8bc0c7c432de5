/*
 * Stands between a client and a server on the loopback address and disturbs chosen HTTP exchanges.
 * AcceptLoop starts a thread per connection, where ServeExchange reads one request, takes the next
 * rule for its command and refuses, cuts, holds or forwards it. Forwarded answers are parsed and
 * framed anew, so that a fault can alter their length, framing or end. m_mutex guards the rules,
 * counters and thread lists that these threads share with the test, and m_cvWake wakes whoever
 * waits on them. Threads are joined outside the lock, because they need it to finish.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace roamtest {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds a whole RecvHead or RecvUntil, not a single recv, so a peer that sends a byte now and
// then cannot stretch it.
constexpr auto kIoTimeout = std::chrono::seconds(10);
// Tested before each receive, so a head may pass 65536 bytes by up to one buffer.
constexpr size_t kMaxHead = 64 << 10;

std::string Lower(std::string strText) {
  std::transform(strText.begin(), strText.end(), strText.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return strText;
}

// One "Name: value" line split at its colon, the value trimmed.
bool SplitHeader(const std::string& strLine, std::string* pstrName, std::string* pstrValue) {
  size_t nColon = strLine.find(':');
  // The request line and other lines without a colon end here; callers skip such lines.
  if (nColon == std::string::npos) return false;
  *pstrName = strLine.substr(0, nColon);
  // A value of nothing but blanks and tabs becomes empty.
  size_t nStart = strLine.find_first_not_of(" \t", nColon + 1);
  *pstrValue = nStart == std::string::npos ? std::string() : strLine.substr(nStart);
  return true;
}

std::vector<std::string> HeadLines(const std::string& strHead) {
  std::vector<std::string> vecLines;
  size_t nStart = 0;
  while (nStart < strHead.size()) {
    size_t nEnd = strHead.find("\r\n", nStart);
    if (nEnd == std::string::npos) nEnd = strHead.size();
    vecLines.push_back(strHead.substr(nStart, nEnd - nStart));
    // For a last line without a break this steps past the end, which ends the loop.
    nStart = nEnd + 2;
  }
  return vecLines;
}

// Receives into *pstrData until it holds nWanted bytes (npos: until the
// peer ends), the peer ends, an error, or the deadline; false on an error
// or the deadline.
bool RecvUntil(int nSocket, std::string* pstrData, size_t nWanted, const std::atomic<bool>& bStop) {
  auto tEnd = Clock::now() + kIoTimeout;
  char buf[16384];
  // Returns at once when enough is there already, as for nWanted 0. The data may end up longer
  // than nWanted, so callers cut it themselves.
  while (nWanted == std::string::npos || pstrData->size() < nWanted) {
    if (bStop || Clock::now() >= tEnd) return false;
    pollfd oPoll{nSocket, POLLIN, 0};
    // Short waits let the loop notice bStop within about 100 ms.
    int nReady = ::poll(&oPoll, 1, 100);
    if (nReady < 0) return false;
    if (nReady == 0) continue;
    ssize_t n = ::recv(nSocket, buf, sizeof(buf), 0);
    // The peer's end is the expected finish when reading to the end, and a failure while bytes are
    // still owed.
    if (n == 0) return nWanted == std::string::npos;
    if (n < 0) return false;
    pstrData->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Reads a request or answer head (through the empty line) into *pstrHead;
// what came after it goes to *pstrRest.
bool RecvHead(int nSocket, std::string* pstrHead, std::string* pstrRest, const std::atomic<bool>& bStop) {
  std::string strData;
  auto tEnd = Clock::now() + kIoTimeout;
  char buf[16384];
  for (;;) {
    size_t nEnd = strData.find("\r\n\r\n");
    // The break of the last header line stays in the head and the empty line is dropped: "A:
    // b\r\n\r\nxy" gives the head "A: b\r\n" and the rest "xy".
    if (nEnd != std::string::npos) {
      *pstrHead = strData.substr(0, nEnd + 2);
      *pstrRest = strData.substr(nEnd + 4);
      return true;
    }
    if (strData.size() > kMaxHead || bStop || Clock::now() >= tEnd) return false;
    pollfd oPoll{nSocket, POLLIN, 0};
    int nReady = ::poll(&oPoll, 1, 100);
    if (nReady < 0) return false;
    if (nReady == 0) continue;
    ssize_t n = ::recv(nSocket, buf, sizeof(buf), 0);
    // A peer that ends before the empty line has sent no usable head.
    if (n <= 0) return false;
    strData.append(buf, static_cast<size_t>(n));
  }
}

bool SendAll(int nSocket, const std::string& strData) {
  size_t nSent = 0;
  while (nSent < strData.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. send may take just a part, hence the loop.
    ssize_t n = ::send(nSocket, strData.data() + nSent, strData.size() - nSent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    nSent += static_cast<size_t>(n);
  }
  return true;
}

// Closing with a zero linger time sends a reset instead of an orderly end.
void ResetClose(int nSocket) {
  linger oLinger{1, 0};
  ::setsockopt(nSocket, SOL_SOCKET, SO_LINGER, &oLinger, sizeof(oLinger));
  ::close(nSocket);
}

// An orderly end; waits briefly for the peer to close its side, so that
// late bytes from it do not turn the close into a reset.
void OrderlyClose(int nSocket) {
  ::shutdown(nSocket, SHUT_WR);
  // Bounded, so that a client which keeps its side open cannot hold this thread for more than
  // about two seconds.
  auto tEnd = Clock::now() + std::chrono::seconds(2);
  char buf[4096];
  while (Clock::now() < tEnd) {
    pollfd oPoll{nSocket, POLLIN, 0};
    if (::poll(&oPoll, 1, 50) <= 0) continue;
    if (::recv(nSocket, buf, sizeof(buf), 0) <= 0) break;
  }
  ::close(nSocket);
}

// The caller owns the socket and closes it; -1 when nobody listens on the port.
int ConnectLoopback(int nPort) {
  int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nSocket < 0) return -1;
  sockaddr_in oAddr{};
  oAddr.sin_family = AF_INET;
  oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  oAddr.sin_port = htons(static_cast<uint16_t>(nPort));
  if (::connect(nSocket, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)) != 0) {
    ::close(nSocket);
    return -1;
  }
  return nSocket;
}

// A parsed upstream answer.
struct Answer {
  std::string strStatusLine;
  std::vector<std::string> vecHeaders;  // without framing and connection headers
  // Held without chunk framing, whichever way the server sent it.
  std::string strBody;
};

// Decodes a chunked body; false when it is not complete.
bool Dechunk(const std::string& strData, std::string* pstrBody) {
  // In "5\r\nhello\r\n0\r\n\r\n" the data starts at 3, the next size line at 3 + 5 + 2 = 10, and
  // the size 0 found there ends the body.
  size_t nPos = 0;
  for (;;) {
    size_t nLineEnd = strData.find("\r\n", nPos);
    if (nLineEnd == std::string::npos) return false;
    // strtoul stops at the first character that is no hex digit, so a chunk extension after the
    // size is ignored.
    size_t nSize = std::strtoul(strData.substr(nPos, nLineEnd - nPos).c_str(), nullptr, 16);
    nPos = nLineEnd + 2;
    if (nSize == 0) return true;
    // The announced chunk has not arrived in full, so the answer is incomplete.
    if (nPos + nSize > strData.size()) return false;
    pstrBody->append(strData, nPos, nSize);
    nPos += nSize + 2;
  }
}

bool ParseAnswer(const std::string& strHead, const std::string& strRest, Answer* pAnswer) {
  std::vector<std::string> vecLines = HeadLines(strHead);
  if (vecLines.empty()) return false;
  pAnswer->strStatusLine = vecLines[0];
  bool bChunked = false;
  size_t nLength = std::string::npos;
  for (size_t i = 1; i < vecLines.size(); ++i) {
    std::string strName, strValue;
    if (!SplitHeader(vecLines[i], &strName, &strValue)) continue;
    std::string strLower = Lower(strName);
    if (strLower == "transfer-encoding") {
      bChunked = Lower(strValue).find("chunked") != std::string::npos;
    } else if (strLower == "content-length") {
      // Length, chunking and connection lines are left out of vecHeaders, since AnswerHead writes
      // new ones; keeping the old ones would send them twice.
      nLength = std::strtoul(strValue.c_str(), nullptr, 10);
    } else if (strLower != "connection" && strLower != "keep-alive") {
      pAnswer->vecHeaders.push_back(vecLines[i]);
    }
  }
  // Chunked framing takes precedence over a Content-Length, as HTTP demands.
  if (bChunked) return Dechunk(strRest, &pAnswer->strBody);
  pAnswer->strBody = nLength == std::string::npos ? strRest : strRest.substr(0, nLength);
  // Without a length the body runs to the end of the connection and cannot be found short. With
  // one, missing bytes make the answer invalid, and the client gets a reset.
  return nLength == std::string::npos || pAnswer->strBody.size() == nLength;
}

// strFraming must hold complete lines with their breaks. Connection: close fits the proxy, which
// serves one exchange per connection.
std::string AnswerHead(const Answer& oAnswer, const std::string& strFraming) {
  std::string strHead = oAnswer.strStatusLine + "\r\n";
  for (const std::string& strLine : oAnswer.vecHeaders) strHead += strLine + "\r\n";
  return strHead + strFraming + "Connection: close\r\n\r\n";
}

// The head and half the body; half the head when there is no body.
std::string CutShort(const std::string& strHead, const std::string& strBody) {
  if (strBody.empty()) return strHead.substr(0, strHead.size() / 2);
  // A body of 10 bytes is cut to 5 and one of a single byte to none, while the head still
  // announces the full length.
  return strHead + strBody.substr(0, strBody.size() / 2);
}

std::string LengthLine(size_t nLength) { return "Content-Length: " + std::to_string(nLength) + "\r\n"; }

// An answer of the proxy's own with a text body; the connection ends.
void SendStatus(int nSocket, const std::string& strStatus, const std::string& strText) {
  SendAll(nSocket, "HTTP/1.1 " + strStatus + "\r\nContent-Type: text/plain\r\n" + LengthLine(strText.size()) +
                       "Connection: close\r\n\r\n" + strText);
  OrderlyClose(nSocket);
}

}  // namespace

const char* NetFaultName(NetFault eFault) {
  // There is no default label, so compilers that check enum switches can report a kind that is
  // missing here.
  switch (eFault) {
    case NetFault::kNone: return "None";
    case NetFault::kResetMidRequest: return "ResetMidRequest";
    case NetFault::kResetMidAnswer: return "ResetMidAnswer";
    case NetFault::kSlowAnswer: return "SlowAnswer";
    case NetFault::kStatus500: return "Status500";
    case NetFault::kTruncatedBody: return "TruncatedBody";
    case NetFault::kHeadCutShort: return "HeadCutShort";
    case NetFault::kLongContentLength: return "LongContentLength";
    case NetFault::kChunkedWrongLength: return "ChunkedWrongLength";
    case NetFault::kReplaceBody: return "ReplaceBody";
    case NetFault::kHoldRequest: return "HoldRequest";
    case NetFault::kHoldAnswer: return "HoldAnswer";
    case NetFault::kHoldThen503: return "HoldThen503";
  }
  return "?";
}

FaultProxy::FaultProxy() {
  // Port 0 lets the system choose a free port, which Listen reads back with getsockname.
  if (!Listen(0)) throw std::runtime_error("fault proxy: cannot listen");
}

// The threads use this object, so they have to be gone before its members are.
FaultProxy::~FaultProxy() { Stop(); }

bool FaultProxy::Listen(int nPort) {
  int nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nListen < 0) return false;
  // Lets SetRefusing(false) bind the same port again while old connections on it are still winding
  // down.
  int nOne = 1;
  ::setsockopt(nListen, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
  sockaddr_in oAddr{};
  oAddr.sin_family = AF_INET;
  oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  oAddr.sin_port = htons(static_cast<uint16_t>(nPort));
  socklen_t nLen = sizeof(oAddr);
  if (::bind(nListen, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)) != 0 || ::listen(nListen, 64) != 0 ||
      ::getsockname(nListen, reinterpret_cast<sockaddr*>(&oAddr), &nLen) != 0) {
    ::close(nListen);
    return false;
  }
  // Held until m_nListen is set and the thread started: AcceptLoop begins by comparing m_nListen
  // with its own socket under this lock, and would end at once if it saw the old value.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nPort = ntohs(oAddr.sin_port);
  m_nListen = nListen;
  m_acceptThread = std::thread(&FaultProxy::AcceptLoop, this, nListen);
  return true;
}

// Refusing means having no listening socket, so that clients get the system's own connection
// refusal. Connections already accepted go on.
bool FaultProxy::SetRefusing(bool bRefusing) {
  std::thread oldThread;
  int nOld = -1;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Asking for the present state changes nothing and counts no fault.
    if (bRefusing == (m_nListen < 0)) return true;
    if (bRefusing) {
      nOld = m_nListen;
      m_nListen = -1;
      // Taken out under the lock but joined after it, since the accept loop needs the lock to see
      // the change and end.
      oldThread = std::move(m_acceptThread);
      ++m_nFaults;
    }
  }
  // Listen takes the lock itself. It gets the former port, so clients find the proxy where it was.
  if (!bRefusing) return Listen(m_nPort);
  // The accept loop sees m_nListen change and ends; the socket closes after.
  if (oldThread.joinable()) oldThread.join();
  ::close(nOld);
  return true;
}

void FaultProxy::AcceptLoop(int nListen) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // True after Stop, and also when SetRefusing has withdrawn this very socket.
      if (m_bStop || m_nListen != nListen) return;
    }
    pollfd oPoll{nListen, POLLIN, 0};
    // Wakes every 50 ms to repeat the check above; without connections the loop would otherwise
    // never end.
    if (::poll(&oPoll, 1, 50) <= 0) continue;
    int nSocket = ::accept4(nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (nSocket < 0) continue;
    // Takes the lock itself, so it has to come before the one below.
    JoinFinished();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stop may have begun since the check at the top; a thread started now would serve a proxy
    // that is shutting down.
    if (m_bStop) {
      ::close(nSocket);
      return;
    }
    // Added under the lock that Serve needs to report its end, so a thread is in the list before
    // its id can appear in m_vecFinishedIds.
    m_vecConnections.emplace_back(&FaultProxy::Serve, this, nSocket);
  }
}

void FaultProxy::JoinFinished() {
  // A long run makes many connections: their threads go once served.
  std::vector<std::thread> vecDone;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::thread::id id : m_vecFinishedIds) {
      auto it = std::find_if(m_vecConnections.begin(), m_vecConnections.end(),
                             [&](const std::thread& oThread) { return oThread.get_id() == id; });
      if (it == m_vecConnections.end()) continue;
      vecDone.push_back(std::move(*it));
      m_vecConnections.erase(it);
    }
    m_vecFinishedIds.clear();
  }
  // These threads have reported their end as their last step, so the joins are short.
  for (std::thread& oThread : vecDone) oThread.join();
}

void FaultProxy::SetCommandUpstream(const std::string& strCommand, int nPort) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mapUpstreams[strCommand] = nPort;
}

void FaultProxy::SetGate(std::function<bool()> fnShut) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fnGateShut = std::move(fnShut);
}

bool FaultProxy::GateShut() {
  std::function<bool()> fnShut;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied so that the test's function runs without the lock and may call the proxy. With no
    // gate set, the result is open.
    fnShut = m_fnGateShut;
  }
  return fnShut && fnShut();
}

int FaultProxy::UpstreamPort(const std::string& strCommand) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapUpstreams.find(strCommand);
  // A command without an entry of its own goes to the common upstream port.
  return it == m_mapUpstreams.end() ? m_nUpstreamPort.load() : it->second;
}

// Sees just the requests that are inside Exchange; one that is held or delayed before it does not
// count. False when the time runs out.
bool FaultProxy::WaitQuiet(uint32_t nTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cvWake.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_nInFlight == 0; });
}

bool FaultProxy::Exchange(const std::string& strCommand, const std::string& strRequest, std::string* pstrHead,
                          std::string* pstrRest) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Raised before connecting, so that WaitQuiet does not report quiet while a request is on its
    // way to the server.
    ++m_nInFlight;
  }
  int nUpstream = ConnectLoopback(UpstreamPort(strCommand));
  // The steps stop at the first failure. Reading to the end works because the forwarded head asks
  // the server to close the connection.
  bool bAnswered = nUpstream >= 0 && SendAll(nUpstream, strRequest) &&
                   RecvHead(nUpstream, pstrHead, pstrRest, m_bStop) &&
                   RecvUntil(nUpstream, pstrRest, std::string::npos, m_bStop);
  if (nUpstream >= 0) ::close(nUpstream);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_nInFlight;
  }
  m_cvWake.notify_all();
  return bAnswered;
}

void FaultProxy::SetRandomDelay(uint32_t nMaxDelayMs, uint64_t nSeed) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nMaxDelayMs = nMaxDelayMs;
  // A seed repeats the same series of numbers, but threads draw from it in the order in which they
  // get the lock.
  m_rng.seed(nSeed);
}

void FaultProxy::Inject(const std::string& strCommand, NetFault eFault, std::string strBody, size_t nTimes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Replaces whatever was queued for the command, while InjectAfter adds behind it.
  m_mapRules[strCommand] = {Rule{eFault, std::move(strBody), nTimes}};
}

void FaultProxy::InjectAfter(const std::string& strCommand, NetFault eFault, std::string strBody, size_t nTimes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mapRules[strCommand].push_back(Rule{eFault, std::move(strBody), nTimes});
}

void FaultProxy::Clear() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapRules.clear();
    // Requests held by WaitReleased compare this number, so raising it frees them, including those
    // that ReleaseHeld does not.
    ++m_nClears;
  }
  m_cvWake.notify_all();
}

void FaultProxy::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nReleases;
  }
  m_cvWake.notify_all();
}

bool FaultProxy::WaitHeld(size_t nCount, uint32_t nTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // WaitReleased does not lower m_nHeld when a request goes on, so nCount is a running total: to
  // await a second held request after the first was released, pass 2.
  return m_cvWake.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_nHeld >= nCount; });
}

// With bUntilClear just Clear or Stop ends the wait; without it ReleaseHeld does as well.
void FaultProxy::WaitReleased(bool bUntilClear) {
  std::unique_lock<std::mutex> lock(m_mutex);
  ++m_nHeld;
  m_cvWake.notify_all();
  // Noted under the same lock that raised m_nHeld. A test that sees the request through WaitHeld
  // and then releases it therefore changes the number after this point, and the release is not
  // missed. Earlier releases do not count.
  const uint64_t nReleases = m_nReleases, nClears = m_nClears;
  m_cvWake.wait(lock, [&] {
    return m_bStop.load() || m_nClears != nClears || (!bUntilClear && m_nReleases != nReleases);
  });
}

// The caller holds m_mutex. A command without a rule gets a default Rule.
FaultProxy::Rule FaultProxy::TakeRule(const std::string& strCommand) {
  Rule oRule;
  ++m_mapRequests[strCommand];
  auto it = m_mapRules.find(strCommand);
  if (it != m_mapRules.end() && !it->second.empty()) {
    Rule& oFirst = it->second.front();
    oRule = oFirst;
    // A rule with nLeft 2 serves two requests and leaves the queue with the second. One that
    // starts at 0 is not counted down and stays until Inject or Clear removes it.
    if (oFirst.nLeft > 0 && --oFirst.nLeft == 0) it->second.pop_front();
    if (it->second.empty()) m_mapRules.erase(it);
  }
  // Rules of kind kNone do not count as faults, so they can let requests pass first: kNone three
  // times, then kStatus500 by InjectAfter, spoils the fourth request.
  if (oRule.eFault != NetFault::kNone) ++m_nFaults;
  return oRule;
}

size_t FaultProxy::Requests(const std::string& strCommand) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapRequests.find(strCommand);
  return it == m_mapRequests.end() ? 0 : it->second;
}

// Raised when the connection has been dealt with, whereas Requests rises as soon as the rule is
// taken. A connection whose head could not be read counts here under the empty name.
size_t FaultProxy::Finished(const std::string& strCommand) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapFinished.find(strCommand);
  return it == m_mapFinished.end() ? 0 : it->second;
}

size_t FaultProxy::FaultsInjected() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nFaults;
}

void FaultProxy::Hold(int nMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The condition makes other notifications harmless: just Stop ends the wait early.
  m_cvWake.wait_for(lock, std::chrono::milliseconds(nMs), [&] { return m_bStop.load(); });
}

void FaultProxy::Delay() {
  uint64_t nMs = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nMaxDelayMs == 0) return;
    // The + 1 makes the maximum itself possible: for 20 the result is 0 to 20. The generator is
    // shared, so it is drawn from under the lock.
    nMs = m_rng() % (m_nMaxDelayMs + 1);
  }
  Hold(static_cast<int>(nMs));
}

void FaultProxy::Stop() {
  std::thread acceptThread;
  int nListen = -1;
  std::vector<std::thread> vecConnections;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the lock, so that no waiter can check its condition and miss the wake-up below.
    m_bStop = true;
    acceptThread = std::move(m_acceptThread);
    nListen = m_nListen;
    // Together with the moved thread this makes a second call, such as the destructor's after an
    // explicit Stop, find nothing left to join or close.
    m_nListen = -1;
  }
  m_cvWake.notify_all();
  if (acceptThread.joinable()) acceptThread.join();
  if (nListen >= 0) ::close(nListen);
  {
    // No thread is added once the accept loop has ended.
    std::lock_guard<std::mutex> lock(m_mutex);
    vecConnections.swap(m_vecConnections);
  }
  // Serve takes the lock at its end, so these joins have to run without it.
  for (std::thread& oThread : vecConnections) oThread.join();
}

void FaultProxy::Serve(int nSocket) {
  std::string strCommand;
  ServeExchange(nSocket, &strCommand);
  // Comes after ServeExchange has closed the socket, so a finished request holds no connection any
  // more.
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_mapFinished[strCommand];
  m_vecFinishedIds.push_back(std::this_thread::get_id());
}

// Owns nSocket and closes it on every path. The checks run in a fixed order: faults that never
// reach a full request, the gate, faults that answer without the server, then the exchange and the
// faults applied to its answer.
void FaultProxy::ServeExchange(int nSocket, std::string* pstrCommand) {
  std::string strHead, strBody;
  if (!RecvHead(nSocket, &strHead, &strBody, m_bStop)) {
    ::close(nSocket);
    return;
  }
  std::vector<std::string> vecLines = HeadLines(strHead);
  std::string strRequestLine = vecLines.empty() ? std::string() : vecLines[0];
  // "POST /zt/store_file_overwrite_ex?uin=... HTTP/1.1"
  std::string strCommand;
  size_t nZt = strRequestLine.find("/zt/");
  if (nZt != std::string::npos) {
    size_t nEnd = strRequestLine.find_first_of("? ", nZt + 4);
    // In "POST /zt/get?uin=7" nZt is 5 and the question mark is at 12, so 12 - 5 - 4 = 3
    // characters remain: "get". A path without "/zt/" leaves the command empty.
    strCommand = strRequestLine.substr(nZt + 4, nEnd == std::string::npos ? std::string::npos : nEnd - nZt - 4);
  }
  *pstrCommand = strCommand;
  size_t nBodyLength = 0;
  std::string strForwardHead = strRequestLine + "\r\n";
  for (size_t i = 1; i < vecLines.size(); ++i) {
    std::string strName, strValue;
    if (!SplitHeader(vecLines[i], &strName, &strValue)) continue;
    std::string strLower = Lower(strName);
    if (strLower == "content-length") nBodyLength = std::strtoul(strValue.c_str(), nullptr, 10);
    // Replaced below by Connection: close, without which Exchange would wait for the server's end
    // until its deadline.
    if (strLower == "connection" || strLower == "keep-alive") continue;
    strForwardHead += vecLines[i] + "\r\n";
  }
  strForwardHead += "Connection: close\r\n\r\n";

  Rule oRule;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken before the body is read, since a reset in mid-request has to leave part of the body
    // unread.
    oRule = TakeRule(strCommand);
  }

  if (oRule.eFault == NetFault::kResetMidRequest) {
    // The server gets the request cut where the client's connection broke:
    // half the body, or half the head when there is none.
    RecvUntil(nSocket, &strBody, nBodyLength / 2, m_bStop);
    // With a body of 10 bytes the server gets the whole head and 5 bytes. The head still announces
    // 10, so the server can tell that the request is incomplete.
    std::string strPart = nBodyLength > 0 ? strForwardHead + strBody.substr(0, nBodyLength / 2)
                                          : strForwardHead.substr(0, strForwardHead.size() / 2);
    int nUpstream = ConnectLoopback(UpstreamPort(strCommand));
    if (nUpstream >= 0) {
      SendAll(nUpstream, strPart);
      ResetClose(nUpstream);
    }
    ResetClose(nSocket);
    return;
  }
  if (!RecvUntil(nSocket, &strBody, nBodyLength, m_bStop)) {
    ::close(nSocket);
    return;
  }
  // A gate shut at this point keeps the request from the server altogether.
  if (GateShut()) {
    SendStatus(nSocket, "503 Service Unavailable", "unavailable");
    return;
  }
  if (oRule.eFault == NetFault::kStatus500) {
    SendStatus(nSocket, "500 Internal Server Error", "internal error");
    return;
  }
  if (oRule.eFault == NetFault::kHoldThen503) {
    // The server does not see this request, and ReleaseHeld does not let it go.
    WaitReleased(true);
    SendStatus(nSocket, "503 Service Unavailable", "unavailable");
    return;
  }
  // Held before forwarding: the server learns of the request after the release. kHoldAnswer below
  // waits once the server has already acted.
  if (oRule.eFault == NetFault::kHoldRequest) WaitReleased(false);
  Delay();

  // Everything else goes to the server first.
  Answer oAnswer;
  std::string strAnswerHead, strAnswerRest;
  if (!Exchange(strCommand, strForwardHead + strBody.substr(0, nBodyLength), &strAnswerHead, &strAnswerRest) ||
      !ParseAnswer(strAnswerHead, strAnswerRest, &oAnswer)) {
    // Without a complete answer from the server there is nothing to pass on or alter, so the
    // client sees a broken connection.
    ResetClose(nSocket);
    return;
  }
  // Asked again because the gate may have shut during the exchange. The server has handled the
  // request by now, although the client is told 503.
  if (GateShut()) {
    SendStatus(nSocket, "503 Service Unavailable", "unavailable");
    return;
  }

  const std::string& strAnswerBody = oAnswer.strBody;
  switch (oRule.eFault) {
    // Sends the same bytes as kTruncatedBody; the two differ in how the connection ends, here by a
    // reset and there by an orderly close.
    case NetFault::kResetMidAnswer:
      SendAll(nSocket, CutShort(AnswerHead(oAnswer, LengthLine(strAnswerBody.size())), strAnswerBody));
      ResetClose(nSocket);
      return;
    case NetFault::kTruncatedBody:
      SendAll(nSocket, CutShort(AnswerHead(oAnswer, LengthLine(strAnswerBody.size())), strAnswerBody));
      OrderlyClose(nSocket);
      return;
    case NetFault::kHeadCutShort:
      // The empty line that ends a head is missing, and so are all headers.
      SendAll(nSocket, oAnswer.strStatusLine + "\r\n");
      OrderlyClose(nSocket);
      return;
    case NetFault::kLongContentLength:
      // The client waits for 10 bytes more than there are and meets the end of the connection
      // instead.
      SendAll(nSocket, AnswerHead(oAnswer, LengthLine(strAnswerBody.size() + 10)) + strAnswerBody);
      OrderlyClose(nSocket);
      return;
    case NetFault::kChunkedWrongLength: {
      // The framing is sound; only the announced length disagrees with it.
      std::string strFraming = "Transfer-Encoding: chunked\r\n" +
                               LengthLine(strAnswerBody.empty() ? 1 : strAnswerBody.size() - 1);
      char szSize[32];
      std::snprintf(szSize, sizeof(szSize), "%zx\r\n", strAnswerBody.size());
      // A body of 5 bytes is sent as one chunk of size 5 under an announced length of 4. An empty
      // body announces 1 and gets no data chunk, because a chunk of size 0 would already end the
      // body.
      std::string strChunked = strAnswerBody.empty() ? std::string() : szSize + strAnswerBody + "\r\n";
      SendAll(nSocket, AnswerHead(oAnswer, strFraming) + strChunked + "0\r\n\r\n");
      OrderlyClose(nSocket);
      return;
    }
    case NetFault::kReplaceBody:
      // The server has carried out the request and its other headers are kept; just the status,
      // the length and the body are exchanged.
      oAnswer.strStatusLine = "HTTP/1.1 200 OK";
      SendAll(nSocket, AnswerHead(oAnswer, LengthLine(oRule.strBody.size())) + oRule.strBody);
      OrderlyClose(nSocket);
      return;
    case NetFault::kSlowAnswer:
      // The wait comes after the server's work, so a client that gives up meanwhile has still had
      // its request carried out.
      Hold(m_nSlowAnswerMs.load());
      [[fallthrough]];
    // Also the path of a request without a fault and of kHoldRequest. The answer goes out whole,
    // with a Content-Length even if the server sent it chunked.
    default:
      if (oRule.eFault == NetFault::kHoldAnswer) WaitReleased(false);
      Delay();
      SendAll(nSocket, AnswerHead(oAnswer, LengthLine(strAnswerBody.size())) + strAnswerBody);
      OrderlyClose(nSocket);
      return;
  }
}

}  // namespace roamtest
