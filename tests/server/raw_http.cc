/*
 * Talks HTTP over a plain socket and runs the server program it talks to. Received bytes gather in
 * m_strBuffered: Fill appends to it, and ReadResponse cuts one answer off its front and leaves the
 * rest for the next call. StoreTarget and StoreKeyLines make the matching URL and key header for a
 * request that RawRequest then puts into bytes. ServedRfsd starts the server with the same secret
 * the keys are signed with, and reads its memory, descriptors and threads from /proc.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "store_key.h"

namespace rfsd_test {

namespace {

// StoreTarget puts this into the URL and StoreKeyLines signs it into the key, so both must keep
// using the same value.
constexpr const char* kOption = "RAWHTTPOPTION123";

std::string Lower(std::string str) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can be.
  for (char& c : str) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return str;
}

}  // namespace

RawSocket::~RawSocket() { Close(); }

RawSocket::RawSocket(RawSocket&& other) noexcept
    : m_fd(other.m_fd), m_strBuffered(std::move(other.m_strBuffered)) {
  // Without this both objects would close the same descriptor, the second time perhaps after its
  // number was given to something else.
  other.m_fd = -1;
}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  // A self-move would otherwise close the descriptor it is meant to keep.
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    m_strBuffered = std::move(other.m_strBuffered);
    other.m_fd = -1;
  }
  return *this;
}

bool RawSocket::Connect(int nPort, const std::string& strSource) {
  Close();
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is still zero here, so the kernel picks the local port. The same struct is then
  // overwritten with the destination, which is why the bind has to come first.
  if (!strSource.empty()) {
    ::inet_pton(AF_INET, strSource.c_str(), &addr.sin_addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  }
  addr.sin_port = htons(static_cast<uint16_t>(nPort));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  int nOne = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
  return ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool RawSocket::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, so the loop goes on with the remainder. MSG_NOSIGNAL
    // makes a closed peer an error result, where SIGPIPE would end the test program.
    ssize_t nSent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (nSent < 0 && errno == EINTR) continue;
    if (nSent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(nSent));
  }
  return true;
}

// Each round starts again at the first byte of strChunk, even after a partial send, so the peer
// may not see whole chunks; use it where the exact content does not matter. The last part is cut
// to fit: a 4-byte chunk with a limit of 10 goes out as 4, 4 and 2 when nothing is sent short.
size_t RawSocket::Flood(std::string_view strChunk, size_t nMaxBytes) {
  size_t nSent = 0;
  while (nSent < nMaxBytes) {
    pollfd pfd{m_fd, POLLIN | POLLOUT, 0};
    if (::poll(&pfd, 1, kRawWaitMs) <= 0 || (pfd.revents & (POLLIN | POLLERR | POLLHUP))) break;
    size_t nPart = std::min(strChunk.size(), nMaxBytes - nSent);
    ssize_t nNow = ::send(m_fd, strChunk.data(), nPart, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (nNow < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (nNow <= 0) break;
    nSent += static_cast<size_t>(nNow);
  }
  return nSent;
}

// Does one wait and one read. The time-out therefore counts for each call, and an answer that
// arrives in pieces can take ReadResponse longer than nTimeoutMs in all.
bool RawSocket::Fill(int nTimeoutMs) {
  pollfd pfd{m_fd, POLLIN, 0};
  int nReady = ::poll(&pfd, 1, nTimeoutMs);
  if (nReady <= 0) return false;
  char buffer[65536];
  ssize_t nRead = ::recv(m_fd, buffer, sizeof(buffer), 0);
  if (nRead <= 0) return false;
  m_strBuffered.append(buffer, static_cast<size_t>(nRead));
  return true;
}

// On a time-out the bytes read so far stay buffered, so a later call can go on from them. An
// answer without Content-Length is taken to have an empty body, and of a repeated header the last
// value is kept.
std::optional<RawResponse> RawSocket::ReadResponse(int nTimeoutMs) {
  size_t nHeadEnd;
  while ((nHeadEnd = m_strBuffered.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(nTimeoutMs)) return std::nullopt;
  }
  RawResponse response;
  std::istringstream head(m_strBuffered.substr(0, nHeadEnd));
  std::string strLine;
  std::getline(head, strLine);
  // "HTTP/1.1 200" is 12 characters long, with the status code starting at index 9.
  if (strLine.size() < 12) return std::nullopt;
  response.status = std::atoi(strLine.c_str() + 9);
  while (std::getline(head, strLine)) {
    if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
    size_t nColon = strLine.find(':');
    if (nColon == std::string::npos) continue;
    std::string strValue = strLine.substr(nColon + 1);
    // For a value of spaces only, find_first_not_of gives npos and the erase empties the string.
    strValue.erase(0, strValue.find_first_not_of(' '));
    response.headers[Lower(strLine.substr(0, nColon))] = strValue;
  }
  size_t nLength = 0;
  auto it = response.headers.find("content-length");
  if (it != response.headers.end()) nLength = std::stoul(it->second);
  size_t nBodyStart = nHeadEnd + 4;
  while (m_strBuffered.size() < nBodyStart + nLength) {
    if (!Fill(nTimeoutMs)) return std::nullopt;
  }
  response.body = m_strBuffered.substr(nBodyStart, nLength);
  // Only this answer is removed: with the head ending at 60 and a body of 5, the body starts at 64
  // and 69 bytes go. What follows belongs to the next answer.
  m_strBuffered.erase(0, nBodyStart + nLength);
  return response;
}

bool RawSocket::WaitClosed(int nTimeoutMs) {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still comes out right: from 1.9 s to 2.1 s is 1000 -
    // 800 = 200 ms. Measuring from the start keeps a peer that goes on sending from extending the
    // deadline.
    long nElapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (nElapsed > nTimeoutMs) return false;
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(nTimeoutMs - nElapsed)) <= 0) return false;
    char buffer[65536];
    ssize_t nRead = ::recv(m_fd, buffer, sizeof(buffer), 0);
    if (nRead <= 0) return true;
  }
}

bool RawSocket::WaitReadable(int nTimeoutMs) {
  // Buffered bytes have already left the socket, so poll would not report them.
  if (!m_strBuffered.empty()) return true;
  pollfd pfd{m_fd, POLLIN, 0};
  return ::poll(&pfd, 1, nTimeoutMs) > 0;
}

void RawSocket::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_strBuffered.clear();
}

std::string RawRequest(const std::string& strMethod, const std::string& strTarget,
                       const std::vector<std::string>& headers, const std::string* pBody) {
  std::string strOut = strMethod + " " + strTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& strLine : headers) strOut += strLine + "\r\n";
  // An empty body still gets "Content-Length: 0"; only a null pBody leaves the line out, which
  // lets a caller write its own among the headers.
  if (pBody) strOut += "Content-Length: " + std::to_string(pBody->size()) + "\r\n";
  strOut += "\r\n";
  if (pBody) strOut += *pBody;
  return strOut;
}

std::string StoreTarget(const std::string& strCommand, uint32_t nUin, const char* pszDir, const char* pszName) {
  return StoreUrl(strCommand, nUin, pszDir, pszName, kOption);
}

std::vector<std::string> StoreKeyLines(uint32_t nUin) {
  rfsd::StoreKeySigner signer(kRawSecret, 7200);
  return {"ZeltoAuthKey: " + signer.MakeKey(nUin, 0, kOption, static_cast<int64_t>(std::time(nullptr)))};
}

// m_dir is declared before m_runner because its path is needed to build the runner, and so the
// folder outlives the runner on destruction. The secret and arguments must be set before Start; if
// that fails, m_nPort stays 0 and Ok() is false.
ServedRfsd::ServedRfsd(std::vector<std::string> extraArgs) : m_runner(RFSD_BINARY, m_dir.Path()) {
  m_runner.SetEnv("RFSD_SECRET", kRawSecret);
  m_runner.SetServeArgs(std::move(extraArgs));
  if (m_runner.Start(0)) m_nPort = m_runner.Port();
}

ServedRfsd::~ServedRfsd() {
  if (m_runner.Running()) Stop();
}

uint64_t ServedRfsd::PeakMemoryKiB() const {
  std::ifstream status("/proc/" + std::to_string(Pid()) + "/status");
  std::string strLine;
  while (std::getline(status, strLine)) {
    // std::stoull skips the blanks after the label and stops at the unit, so "VmHWM:   51200 kB"
    // gives 51200.
    if (strLine.rfind("VmHWM:", 0) == 0) return std::stoull(strLine.substr(6));
  }
  return 0;
}

size_t ServedRfsd::OpenDescriptors() const {
  size_t nCount = 0;
  DIR* pDir = ::opendir(("/proc/" + std::to_string(Pid()) + "/fd").c_str());
  if (!pDir) return 0;
  while (dirent* pEntry = ::readdir(pDir)) nCount += pEntry->d_name[0] != '.';
  ::closedir(pDir);
  return nCount;
}

int ServedRfsd::Stop() {
  // A stop closes the store, whose last commit and checkpoint sync: on a
  // machine busy with other syncing tests that can take a while.
  return m_runner.StopWithin(kRawStopWaitMs, [this] { ReportThreads(); });
}

void ServedRfsd::ReportThreads() const {
  // What each thread of a server that did not stop is doing, for the test's
  // output: its state and kernel wait, and its stack when gdb is there.
  std::string strTasks = "/proc/" + std::to_string(Pid()) + "/task";
  std::fprintf(stderr, "rfsd %d did not stop within %d ms; its threads:\n", Pid(), kRawStopWaitMs);
  // A thread may end between the listing and the reads; its files then fail to open and its fields
  // print empty.
  if (DIR* pDir = ::opendir(strTasks.c_str())) {
    while (dirent* pEntry = ::readdir(pDir)) {
      if (pEntry->d_name[0] == '.') continue;
      std::string strTask = strTasks + "/" + pEntry->d_name;
      std::ifstream comm(strTask + "/comm"), wchan(strTask + "/wchan"), stat(strTask + "/stat");
      std::string strComm, strWchan, strStat;
      std::getline(comm, strComm);
      std::getline(wchan, strWchan);
      std::getline(stat, strStat);
      std::fprintf(stderr, "  %s %s wchan=%s stat=%s\n", pEntry->d_name, strComm.c_str(), strWchan.c_str(),
                   strStat.substr(0, 60).c_str());
    }
    ::closedir(pDir);
  }
  std::string strGdb = "command -v gdb >/dev/null 2>&1 && gdb -p " + std::to_string(Pid()) +
                       " -batch -ex 'thread apply all bt 20' 2>/dev/null 1>&2";
  if (std::system(strGdb.c_str()) != 0) std::fprintf(stderr, "  (no stacks: gdb is not installed)\n");
  std::fprintf(stderr, "its log:\n%s\n", Log().c_str());
}

std::string ServedRfsd::Log() const {
  std::ifstream file(m_dir.Path() + "/rfsd.log");
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

bool RaiseDescriptorLimit(size_t nWanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // A soft limit that is already high enough is left alone. With a soft limit of 1024 and a hard
  // one of 4096, asking for 2000 sets 2000 and asking for 5000 fails. Child processes started
  // afterwards inherit the new limit.
  if (limit.rlim_cur >= nWanted) return true;
  if (limit.rlim_max < nWanted) return false;
  limit.rlim_cur = nWanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace rfsd_test
