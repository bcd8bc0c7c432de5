// The rfsd HTTP server: the cloud file store under /zt/, the store-key
// service at /cs/send and the users' web page under /web/ on one listening
// socket. The HTTP layer (http/) reads
// and bounds the requests; this class routes each by its path to the store
// or the key service, on the layer's worker threads. Every answer carries an
// exact Content-Length; refusals have the {"error": reason} shape.
//
// Bind, then Run on one thread (it serves until Stop); Stop may be called
// from any thread, also before Run has started listening. The options and
// the referenced stores and signer are set once at construction and must
// outlive the server. The server owns the throttle of the password checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "password_gate.h"
#include "service_context.h"
#include "web/web_page.h"

namespace rfsd {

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
};

class RfsServer {
 public:
  RfsServer(const ServerOptions& options, FileStore& files, UserStore& users, const StoreKeySigner& signer);
  ~RfsServer();
  RfsServer(const RfsServer&) = delete;
  RfsServer& operator=(const RfsServer&) = delete;

  // Opens the listening socket; false with the reason when the address
  // cannot be used.
  bool Bind(std::string* pError);
  int GetPort() const { return m_nPort; }
  // "addr:port" as clients write it (IPv6 in brackets).
  std::string GetOwnHost() const;
  const std::vector<std::string>& GetHosts() const { return m_ctx.hosts; }

  // Serves until Stop; false when the socket failed.
  bool Run();
  void Stop();

 private:
  void Dispatch(HttpRequest&& request, HttpReply reply);

  ServerOptions m_options;
  ServiceContext m_ctx;  // hosts filled by Bind
  // Before m_pHttp and m_pGate, so that it outlives the threads of both.
  std::unique_ptr<WebPage> m_pWeb;
  std::unique_ptr<HttpServer> m_pHttp;
  // After m_pHttp, so that it goes first: its threads, which may still hold
  // the last reference to a connection, end while the HTTP layer exists.
  std::unique_ptr<PasswordGate> m_pGate;
  int m_nPort = -1;
};

}  // namespace rfsd
