// The parts of the loopback test servers of test_http_server.h that do not
// depend on the socket layer: the handler table, the records of requests
// and the waits on them. Both backends (cpp-httplib here, Winsock in win/)
// build this file.
#include <algorithm>
#include <cctype>
#include <set>

#include "test_http_server.h"

namespace roamtest {

// The size check comes first because std::equal takes its length from a alone and would read past
// a shorter b.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

std::string LoopbackUrl(int nPort, std::string_view strTarget) {
  return "http://127.0.0.1:" + std::to_string(nPort) + std::string(strTarget);
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view strName) const {
  for (const auto& [strKey, strValue] : vecHeaders) {
    if (EqualsNoCase(strKey, strName)) return strValue;
  }
  return std::nullopt;
}

std::string TestHttpServer::HostPort() const { return "127.0.0.1:" + std::to_string(m_nPort); }

std::string TestHttpServer::Url(std::string_view strTarget) const {
  return LoopbackUrl(m_nPort, strTarget);
}

void TestHttpServer::Handle(const std::string& strPath, TestHandler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mapHandlers[strPath] = std::move(handler);
}

// Stores the request before its handler runs, so one that ends in a 404 or is delayed counts too.
// The handler is copied out so that it can run without the lock and may itself call Handle or
// Requests.
TestHandler TestHttpServer::Record(const RecordedRequest& oRequest) {
  TestHandler handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecRequests.push_back(oRequest);
    auto it = m_mapHandlers.find(oRequest.strPath);
    if (it != m_mapHandlers.end()) handler = it->second;
  }
  m_cvChanged.notify_all();
  return handler;
}

void TestHttpServer::Respond(const std::string& strPath, TestResponse oResponse) {
  Handle(strPath, [oResponse](const RecordedRequest&) { return oResponse; });
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecRequests;
}

size_t TestHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecRequests.size();
}

bool TestHttpServer::WaitForRequests(size_t nCount, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The count runs from the server's start, not from this call: after 3 requests, waiting for one
  // more takes nCount 4. Requests already there satisfy it at once; a time-out gives false.
  return m_cvChanged.wait_for(lock, timeout, [&] { return m_vecRequests.size() >= nCount; });
}

size_t TestHttpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::set<int> setPorts;
  // Connections are told apart by client port: three requests over one kept-alive connection count
  // as 1, and a connection that sent no request is not seen.
  for (const RecordedRequest& oRecord : m_vecRequests) setPorts.insert(oRecord.nRemotePort);
  return setPorts.size();
}

void TestHttpServer::ReleaseDelays() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Nothing here clears it, so later delays end at once too. It is set under the lock, or a
    // waiter between its check and its sleep could miss the wake-up.
    m_bReleased = true;
  }
  m_cvChanged.notify_all();
}

void TestHttpServer::Wait(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Record signals the same condition variable, so a new request can wake this early; the
  // predicate sends it back to sleep for what is left of the delay.
  m_cvChanged.wait_for(lock, delay, [&] { return m_bReleased; });
}

std::string RawHttpServer::HostPort() const { return "127.0.0.1:" + std::to_string(m_nPort); }

std::string RawHttpServer::Url(std::string_view strTarget) const {
  return LoopbackUrl(m_nPort, strTarget);
}

void RawHttpServer::SetResponse(std::string strResponse) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_strResponse = std::move(strResponse);
}

std::vector<std::string> RawHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecRequests;
}

}  // namespace roamtest
