// An event-driven HTTP/1.1 server on Boost.Beast and Asio: a few event-loop
// threads serve every socket, and the application's handler runs on a
// worker pool (http_types.h). Idle and slow sockets cost a little memory
// and no thread; every resource a client can make the server hold has a
// bound (HttpLimits).
//
// What the layer refuses itself, each with an answer from the refusal
// callback and then closing the connection: 400 malformed head, bad or
// repeated Content-Length, a Transfer-Encoding other than "chunked"; 411 a
// POST with neither length nor chunked body; 413 a body over the limit
// (a declared length at once, a chunked body as it arrives); 415 a request
// with Content-Encoding; 431 a head over the limit; 503 connections over a
// limit (answered and closed at once), or a body that would take the bodies
// held in memory over their limit (with Retry-After). A head or body not complete by its
// deadline, or a connection idle too long, is closed without an answer.
// Requests on one connection are handled one at a time, so pipelined
// requests are answered in order.
//
// Bind, then Run on one thread (it serves until Stop). Stop may be called
// from any thread, any number of times, also before Run. After Stop, a
// connection waiting for a request, or inside a head or a body, closes at
// once; a request already read is still answered (with Connection: close)
// and an answer being sent goes on, for at most HttpLimits::stopDrainTime;
// then every connection still open closes and Run returns, once the
// handlers that are running have returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http_types.h"

namespace rfsd {

struct HttpLimits {
  size_t nMaxConnections = 10000;
  size_t nMaxClientConnections = 256;  // per client IP address
  size_t nMaxHeaderBytes = 16 << 10;   // request line and header fields
  uint64_t nMaxBodyBytes = 8u << 20;
  // Request bodies in memory at once, in all: a declared length counts from
  // the head on, a chunked body as nMaxBodyBytes; at least nMaxBodyBytes.
  uint64_t nMaxBodyMemory = 512u << 20;
  std::chrono::milliseconds headTimeout{10000};  // from the first byte to the end of the head
  std::chrono::milliseconds bodyTimeout{120000};  // the whole body; also for sending an answer
  std::chrono::milliseconds idleTimeout{60000};  // a kept-alive connection between requests
  // How long, after Stop, the answers to requests already read may take to
  // be made and sent. Not a flag of rfsd: a stop should end well inside a
  // service manager's stop time-out (90 s is common), whatever the clients.
  std::chrono::milliseconds stopDrainTime{10000};
  size_t nWorkers = 0;    // handler threads; 0: twice the usable cores, at least 8
  size_t nIoThreads = 0;  // event-loop threads; 0: 1
};

// The answer to a request the layer refuses itself (also the 500 when a
// handler throws or drops its reply); called on the event-loop threads.
using HttpRefuser = std::function<HttpResponse(int nStatus, const std::string& strReason)>;

// What the layer did on its own, for the log: a refusal (status set), or a
// connection closed without an answer (status 0). Outside text as received.
struct HttpEvent {
  // What happened, for counting without reading the reason's text.
  enum class Kind {
    kMalformed,     // 400, 411, 415, 417, 505: a head or body the layer does not take
    kHeadTooLarge,  // 431
    kBodyTooLarge,  // 413
    kBodyMemory,    // 503: the bodies in memory at their limit
    kConnections,   // 503: a connection over a connection limit
    kDeadline,      // closed: a head, body or answer not done in time
    kIdle,          // closed: a kept-alive connection idle too long
    kStop,          // closed by the server's stop
    kOther,         // anything else (a failed accept, the application's notes)
  };
  std::string clientAddress;
  std::string method;  // empty when no head was parsed
  std::string path;
  int status = 0;
  std::string reason;
  Kind kind = Kind::kOther;
  std::string query;  // of the request target, not decoded; never logged whole
};
using HttpNote = std::function<void(const HttpEvent&)>;

class HttpServer {
 public:
  HttpServer(const HttpLimits& limits, HttpHandler handler, HttpRefuser refuser, HttpNote note);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket, exclusively (a port in use fails here);
  // nPort 0 takes a free port. False with the reason.
  bool Bind(const std::string& strAddr, int nPort, std::string* pError);
  int GetPort() const;

  // Serves until Stop; false when it was not bound.
  bool Run();
  void Stop();

  // Connections open now (for tests, the log and the metrics).
  size_t OpenConnections() const;
  // Connections taken, and turned away over a connection limit, since the
  // server was made; any thread.
  uint64_t AcceptedConnections() const;
  uint64_t TurnedAwayConnections() const;

  class Impl;

 private:
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace rfsd
