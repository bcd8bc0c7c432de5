// The rfsd HTTP server: the cloud file store under /zt/ and the store-key
// service at /cs/send on one listening socket, with keep-alive and
// TCP_NODELAY. Every answer carries an exact Content-Length.
//
// Bind, then Run on one thread (it serves until Stop); Stop may be called
// from any thread, also before Run has started listening. The options and
// the referenced stores and signer are set once at construction and must
// outlive the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "password_gate.h"
#include "service_context.h"

namespace httplib {
class Server;
}

namespace rfsd {

struct ServerOptions {
  std::string strAddr = "127.0.0.1";
  int nPort = 0;  // 0: any free port
  // Storage hosts for "location"; empty: this server's own address:port.
  std::vector<std::string> hosts;
  uint64_t nMaxBody = 8u << 20;
  PasswordGate::Settings gate;  // the throttle of the key service's password checks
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
  ServerOptions m_options;
  std::unique_ptr<PasswordGate> m_pGate;
  ServiceContext m_ctx;  // hosts filled by Bind
  std::unique_ptr<httplib::Server> m_pHttp;
  int m_nPort = -1;
  std::atomic<bool> m_bStopRequested{false};
  std::atomic<bool> m_bRunEntered{false};
  std::atomic<bool> m_bRunDone{false};
};

}  // namespace rfsd
