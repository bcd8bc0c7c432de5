// Loopback HTTP servers for tests.
//
// TestHttpServer answers on 127.0.0.1 at a free port with handlers that the
// test registers per path (any method), and records every request. Handlers
// run on the server's worker threads; Handle/Respond may be called at any
// time. m_mutex guards the handler table, the records and the release flag.
//
// RawHttpServer writes fixed bytes to every connection and closes it, for
// answers an ordinary server never gives (wrong or missing content-length,
// odd header spacing). One connection at a time, on its own thread; m_mutex
// guards the response text and the records.
//
// On Windows both run over Winsock (test_http_server_win.cc): the server
// library has no build for that target.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace roamtest {

struct RecordedRequest {
  std::string strMethod;
  std::string strTarget;  // path and query as sent
  std::string strPath;    // path without the query
  std::vector<std::pair<std::string, std::string>> vecHeaders;
  std::string strBody;
  int nRemotePort = 0;  // one value per client connection

  // The first header named strName in any case, or nullopt.
  std::optional<std::string> Header(std::string_view strName) const;
};

struct TestResponse {
  int nStatus = 200;
  std::vector<std::pair<std::string, std::string>> vecHeaders;
  std::string strBody;
  std::string strContentType = "application/octet-stream";
  // Waits this long before answering; cut short by ReleaseDelays and Stop.
  std::chrono::milliseconds delay{0};
  // Sends the body chunked, so the answer has no content-length.
  bool bChunked = false;
  // Sends the body again and again, chunked, until the client goes away or
  // the server stops: an answer without end.
  bool bEndless = false;
};

using TestHandler = std::function<TestResponse(const RecordedRequest&)>;

// Header names and such, compared without regard to case (ASCII).
bool EqualsNoCase(std::string_view a, std::string_view b);

// Sends oRequest on to the server at strHostPort (same method, target,
// headers other than Host and Content-Length, and body) and gives back its
// answer; status 502 when it does not answer. For handlers that stand
// between a client and a real server.
TestResponse ForwardRequest(const std::string& strHostPort, const RecordedRequest& oRequest);

class TestHttpServer {
 public:
  TestHttpServer();  // listening when it returns
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int Port() const { return m_nPort; }
  std::string HostPort() const;                       // "127.0.0.1:<port>"
  std::string Url(std::string_view strTarget) const;  // "http://127.0.0.1:<port>" + target

  // Unregistered paths get 404 with an empty body.
  void Handle(const std::string& strPath, TestHandler handler);
  void Respond(const std::string& strPath, TestResponse oResponse);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // True once at least nCount requests have arrived.
  bool WaitForRequests(size_t nCount, std::chrono::milliseconds timeout) const;
  // Number of distinct client connections seen so far.
  size_t ConnectionCount() const;

  void ReleaseDelays();
  void Stop();

 private:
  void Wait(std::chrono::milliseconds delay);
  // Keeps the request among the records and gives back its path's handler
  // (empty when there is none); on the connection threads.
  TestHandler Record(const RecordedRequest& oRequest);

#ifdef _WIN32
  class SocketServer;
  // Records the request and builds the whole answer (connection threads);
  // for an endless answer only its head, and *pstrEndless is the chunk to
  // send again and again after it.
  std::string Answer(const RecordedRequest& oRequest, std::string* pstrEndless);
  std::unique_ptr<SocketServer> m_pServer;
#else
  std::unique_ptr<httplib::Server> m_pServer;
#endif
  std::thread m_thread;
  int m_nPort = 0;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cvChanged;
  std::map<std::string, TestHandler> m_mapHandlers;
  std::vector<RecordedRequest> m_vecRequests;
  bool m_bReleased = false;
};

class RawHttpServer {
 public:
  explicit RawHttpServer(std::string strResponse);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int Port() const { return m_nPort; }
  std::string HostPort() const;
  std::string Url(std::string_view strTarget) const;

  void SetResponse(std::string strResponse);
  // The raw bytes of each request received (head and body).
  std::vector<std::string> Requests() const;
  void Stop();

 private:
  void Serve();
#ifndef _WIN32
  std::string ReadRequest(int nSocket);
#endif

#ifdef _WIN32
  uintptr_t m_nListen = ~uintptr_t(0);  // SOCKET
#else
  int m_nListen = -1;
#endif
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::string m_strResponse;
  std::vector<std::string> m_vecRequests;
};

}  // namespace roamtest
