/*
 * Runs a scripted HTTP server on loopback sockets. The accept thread starts a thread for each
 * connection, which parses the request, records it, waits out a hold, sends the responder's bytes
 * and closes. One mutex and one condition variable link these threads to the test, so every change
 * that a wait may depend on is followed by notify_all. Stopping raises the flag first, then wakes
 * blocked threads, then joins them.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

std::string MakeHttpAnswer(int32_t nStatus, const std::string& strBody, const std::string& strExtraHeaders,
                           bool bContentLength) {
  std::string strAnswer = "HTTP/1.1 " + std::to_string(nStatus) + " Status\r\n" + strExtraHeaders;
  strAnswer += "Connection: close\r\n";
  if (bContentLength) strAnswer += "Content-Length: " + std::to_string(strBody.size()) + "\r\n";
  return strAnswer + "\r\n" + strBody;
}

namespace {

std::string ToLower(std::string strText) {
  std::transform(strText.begin(), strText.end(), strText.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return strText;
}

std::string Trim(const std::string& strText) {
  size_t nBegin = strText.find_first_not_of(" \t");
  if (nBegin == std::string::npos) return std::string();
  size_t nEnd = strText.find_last_not_of(" \t");
  return strText.substr(nBegin, nEnd - nBegin + 1);
}

// Reads one request (head and a Content-Length body); false when the peer
// leaves first or sends something unreadable.
bool ReadRequest(int nFd, ReceivedRequest* pRequest) {
  std::string strData;
  char buffer[4096];
  size_t nHeadEnd;
  // Searches all the data after each read, so a blank line split between two reads is still found.
  while ((nHeadEnd = strData.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(nFd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    strData.append(buffer, static_cast<size_t>(n));
  }
  std::string strHead = strData.substr(0, nHeadEnd);
  // The read that ended the head may have brought the first body bytes too.
  std::string strBody = strData.substr(nHeadEnd + 4);

  size_t nLineEnd = strHead.find("\r\n");
  std::string strRequestLine = strHead.substr(0, nLineEnd);
  // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
  // which gives "/a". With a single space both positions are equal and the request is rejected.
  size_t nSp1 = strRequestLine.find(' ');
  size_t nSp2 = strRequestLine.rfind(' ');
  if (nSp1 == std::string::npos || nSp2 <= nSp1) return false;
  pRequest->strMethod = strRequestLine.substr(0, nSp1);
  pRequest->strTarget = strRequestLine.substr(nSp1 + 1, nSp2 - nSp1 - 1);

  size_t nPos = nLineEnd == std::string::npos ? strHead.size() : nLineEnd + 2;
  while (nPos < strHead.size()) {
    size_t nNext = strHead.find("\r\n", nPos);
    if (nNext == std::string::npos) nNext = strHead.size();
    std::string strLine = strHead.substr(nPos, nNext - nPos);
    size_t nColon = strLine.find(':');
    if (nColon != std::string::npos) {
      pRequest->mapHeaders[ToLower(strLine.substr(0, nColon))] = Trim(strLine.substr(nColon + 1));
    }
    // After the last line this passes the end of strHead, which ends the loop.
    nPos = nNext + 2;
  }

  size_t nLength = 0;
  auto it = pRequest->mapHeaders.find("content-length");
  if (it != pRequest->mapHeaders.end()) nLength = std::strtoul(it->second.c_str(), nullptr, 10);
  while (strBody.size() < nLength) {
    ssize_t n = recv(nFd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    strBody.append(buffer, static_cast<size_t>(n));
  }
  // Bytes beyond the announced length are dropped; without a Content-Length the body is empty.
  pRequest->strBody = strBody.substr(0, nLength);
  return true;
}

void WriteAll(int nFd, const std::string& strData) {
  size_t nSent = 0;
  while (nSent < strData.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a departed client
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(nFd, strData.data() + nSent, strData.size() - nSent, MSG_NOSIGNAL);
    if (n <= 0) return;
    nSent += static_cast<size_t>(n);
  }
}

}  // namespace

LoopbackServer::LoopbackServer() : m_responder([](const ReceivedRequest&) { return MakeHttpAnswer(200, ""); }) {
  int nFd = socket(AF_INET, SOCK_STREAM, 0);
  if (nFd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t nLen = sizeof(addr);
  if (bind(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(nFd, 64) != 0 ||
      getsockname(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
    close(nFd);
    return;
  }
  // Set only once everything has succeeded: after a failure it stays -1, so IsListening is false
  // and Stop does nothing. The accept thread reads it without the lock, so it must be set before
  // that thread starts.
  m_nListenFd = nFd;
  m_nPort = ntohs(addr.sin_port);
  m_acceptThread = std::thread(&LoopbackServer::AcceptLoop, this);
}

LoopbackServer::~LoopbackServer() { Stop(); }

std::string LoopbackServer::Host() const { return "127.0.0.1:" + std::to_string(m_nPort); }

void LoopbackServer::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_responder = std::move(responder);
}

void LoopbackServer::Hold() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bHeld = true;
}

void LoopbackServer::Release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bHeld = false;
  m_cond.notify_all();
}

bool LoopbackServer::WaitForRequests(size_t nCount, uint32_t nTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Requests are recorded before the hold, so this can succeed while answers are held back.
  return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                         [&] { return m_vecRequests.size() >= nCount; });
}

bool LoopbackServer::WaitUntilIdle(uint32_t nTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Also true before the first request has been read, so wait for the expected requests first.
  return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_nBusy == 0; });
}

std::vector<ReceivedRequest> LoopbackServer::Requests() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecRequests;
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    int nFd = accept(m_nListenFd, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked under the lock after accept, so a connection that arrives during Stop is closed and
    // gets no thread.
    if (m_bStopping) {
      if (nFd >= 0) close(nFd);
      return;
    }
    if (nFd < 0) continue;
    m_vecOpenFds.push_back(nFd);
    m_vecConnThreads.emplace_back(&LoopbackServer::Serve, this, nFd);
  }
}

void LoopbackServer::Serve(int nFd) {
  ReceivedRequest request;
  if (ReadRequest(nFd, &request)) {
    std::string strAnswer;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_vecRequests.push_back(request);
      ++m_nBusy;
      m_cond.notify_all();
      m_cond.wait(lock, [&] { return !m_bHeld || m_bStopping; });
      // Copied so that the responder runs without the lock; it may then be slow or call this
      // server's methods without a deadlock.
      Responder responder = m_responder;
      lock.unlock();
      strAnswer = responder(request);
    }
    WriteAll(nFd, strAnswer);
    // Ends the stream before the request counts as answered, which also marks the end of a body
    // without a length.
    shutdown(nFd, SHUT_WR);
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_nBusy;
    m_cond.notify_all();
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // Removed and closed under one lock, so Stop cannot shut down a descriptor number that the
  // system has since reused.
  auto it = std::find(m_vecOpenFds.begin(), m_vecOpenFds.end(), nFd);
  if (it != m_vecOpenFds.end()) m_vecOpenFds.erase(it);
  close(nFd);
}

void LoopbackServer::Stop() {
  if (m_nListenFd < 0) return;
  std::vector<std::thread> vecThreads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = true;
    // Unblocks the reads of clients that are still connected.
    for (int nFd : m_vecOpenFds) shutdown(nFd, SHUT_RDWR);
    m_cond.notify_all();
  }
  shutdown(m_nListenFd, SHUT_RDWR);
  // Once this thread has ended, no connection threads can be added, so the swap below gets them
  // all.
  m_acceptThread.join();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    vecThreads.swap(m_vecConnThreads);
  }
  // Joined without the lock, because Serve needs it to finish.
  for (std::thread& thread : vecThreads) thread.join();
  close(m_nListenFd);
  m_nListenFd = -1;
}
