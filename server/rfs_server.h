// The rfsd HTTP server: the cloud file store under /zt/, the store-key
// service at /cs/send and the users' web page under /web/ on one listening
// socket; /metrics for the operators on a listener of its own, or on the
// main port, only when set (both are off by default). The HTTP layer
// (http/) reads and bounds the requests; this class routes each by its path to the store
// or the key service, on the layer's worker threads. Every answer carries an
// exact Content-Length; refusals have the {"error": reason} shape.
//
// Bind, then Run on one thread (it serves until Stop); Stop may be called
// from any thread, also before Run has started listening. The options and
// the referenced stores and signer are set once at construction and must
// outlive the server. The server owns the throttle of the password checks
// and the metrics; when the file store is a Storage, the metrics also read
// its commits and totals (it takes the store's commit observer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "password_gate.h"
#include "server_metrics.h"
#include "service_context.h"
#include "web/web_page.h"

namespace rfsd {

// Where /metrics is served.
struct MetricsOptions {
  // A listener of its own ("" for none): an address and port (0: a free
  // one) that only the monitoring reaches.
  std::string strListenAddr;
  int nListenPort = 0;
  enum class OnMainPort {
    kNo,
    kLoopback,  // only when the main address is a loopback address: Bind refuses others
    kForce,     // on any main address: every client of the store may read them
  };
  OnMainPort eOnMainPort = OnMainPort::kNo;
  // How long the storage totals read by a scrape are kept.
  std::chrono::milliseconds totalsMaxAge{5000};
};

struct ServerOptions {
  std::string strAddr = "127.0.0.1";
  int nPort = 0;  // 0: any free port
  // Storage hosts for "location"; empty: this server's own address:port.
  std::vector<std::string> hosts;
  uint64_t nMaxBody = 8u << 20;
  // Connections, sizes, deadlines and threads of the HTTP layer; its body
  // limit is nMaxBody.
  HttpLimits limits;
  PasswordGate::Settings gate;  // the throttle of the key service's password checks
  WebOptions web;               // the web page's sessions
  MetricsOptions metrics;
};

class MetricsService;

class RfsServer {
 public:
  RfsServer(const ServerOptions& options, FileStore& files, UserStore& users, const StoreKeySigner& signer);
  ~RfsServer();
  RfsServer(const RfsServer&) = delete;
  RfsServer& operator=(const RfsServer&) = delete;

  // Opens the listening socket (and the metrics' own); false with the
  // reason when an address cannot be used, or metrics on the main port
  // are asked for on an address that is not loopback without kForce.
  bool Bind(std::string* pError);
  int GetPort() const { return m_nPort; }
  // "addr:port" as clients write it (IPv6 in brackets).
  std::string GetOwnHost() const;
  const std::vector<std::string>& GetHosts() const { return m_ctx.hosts; }
  // The metrics' own listener: its port, or -1 when there is none;
  // "addr:port".
  int GetMetricsPort() const { return m_nMetricsPort; }
  std::string GetMetricsHost() const;

  // Serves until Stop; false when the socket failed.
  bool Run();
  void Stop();

 private:
  void Dispatch(HttpRequest&& request, HttpReply reply);
  // Counts the request's answer, then hands it on.
  HttpReply Measured(const HttpRequest& request, HttpReply reply);
  void DispatchMetrics(HttpRequest&& request, HttpReply reply);
  void CountEvent(const HttpEvent& event);

  ServerOptions m_options;
  // First, so that it goes last: answers count into it until the HTTP
  // layers' threads have ended. Shared with the store's commit observer,
  // which may outlive the server.
  std::shared_ptr<ServerMetrics> m_pMetrics;
  Storage* m_pStorage = nullptr;  // the file store, when it is one
  ServiceContext m_ctx;  // hosts filled by Bind
  // Before m_pHttp and m_pGate, so that it outlives the threads of both.
  std::unique_ptr<WebPage> m_pWeb;
  std::unique_ptr<HttpServer> m_pHttp;
  // After m_pHttp, so that it goes first: its threads, which may still hold
  // the last reference to a connection, end while the HTTP layer exists.
  std::unique_ptr<PasswordGate> m_pGate;
  std::unique_ptr<MetricsService> m_pMetricsService;  // after m_pHttp, which it reads
  std::unique_ptr<HttpServer> m_pMetricsHttp;         // null without a listener of its own
  std::thread m_metricsThread;                        // runs m_pMetricsHttp, started by Run
  int m_nPort = -1;
  int m_nMetricsPort = -1;
};

}  // namespace rfsd
