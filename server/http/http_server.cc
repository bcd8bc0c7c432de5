#include "http_server.h"

#include <sched.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/write.hpp>

#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_connection.h"
#include "worker_pool.h"

namespace rfsd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Twice the cores this process may run on (not all the machine's), at
// least 8 so that a few slow storage calls leave threads for the others.
size_t DefaultWorkers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  size_t nCores = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? static_cast<size_t>(CPU_COUNT(&cpus))
                                                                   : std::thread::hardware_concurrency();
  return std::max<size_t>(8, 2 * nCores);
}

// The client's address as text; IPv4 clients of a dual-stack socket as IPv4.
std::string ClientAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto address = socket.remote_endpoint(ec).address();
  if (ec) return "?";
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

class HttpServer::Impl : public ConnectionHost {
 public:
  Impl(const HttpLimits& limits, HttpHandler handler, HttpRefuser refuser, HttpNote note)
      : m_limits(limits),
        m_handler(std::move(handler)),
        m_refuser(std::move(refuser)),
        m_note(std::move(note)),
        m_pool(limits.nWorkers ? limits.nWorkers : DefaultWorkers()) {
    size_t nIo = std::max<size_t>(1, limits.nIoThreads);
    for (size_t i = 0; i < nIo; ++i) {
      m_contexts.push_back(std::make_unique<asio::io_context>(1));
      m_guards.emplace_back(m_contexts.back()->get_executor());
    }
    m_pAcceptor = std::make_unique<tcp::acceptor>(*m_contexts[0]);
    m_pRetry = std::make_unique<asio::steady_timer>(*m_contexts[0]);
  }
  ~Impl() override { m_pool.Shutdown(); }

  bool Bind(const std::string& strAddr, int nPort, std::string* pError);
  bool Run();
  void Stop();
  int Port() const { return m_nPort; }
  size_t OpenConnections() const {
    platform::MutexLock lock(m_mtx);
    return m_nOpen;
  }
  uint64_t AcceptedConnections() const { return m_nAccepted.load(std::memory_order_relaxed); }
  uint64_t TurnedAwayConnections() const { return m_nTurnedAwayInAll.load(std::memory_order_relaxed); }

  const HttpLimits& Limits() const override { return m_limits; }
  const HttpHandler& Handler() const override { return m_handler; }
  HttpResponse Refusal(int nStatus, const std::string& strReason) const override {
    return m_refuser(nStatus, strReason);
  }
  void Note(const HttpEvent& event) const override {
    if (m_note) m_note(event);
  }
  WorkerPool& Pool() override { return m_pool; }
  bool Stopping() const override { return m_bStopping; }
  bool ReserveBody(uint64_t nBytes) override {
    uint64_t nHeld = m_nBodyBytes.load();
    uint64_t nLimit = std::max(m_limits.nMaxBodyMemory, m_limits.nMaxBodyBytes);
    do {
      if (nHeld + nBytes > nLimit) return false;
    } while (!m_nBodyBytes.compare_exchange_weak(nHeld, nHeld + nBytes));
    return true;
  }
  void ReleaseBody(uint64_t nBytes) override { m_nBodyBytes -= nBytes; }
  bool Register(const std::shared_ptr<HttpConnection>& pConnection) override;
  void Forget(HttpConnection* pConnection, const std::string& strClient) override;

 private:
  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket, size_t nContext);
  bool Admit(const std::string& strClient);
  void TurnAway(tcp::socket& socket, const std::string& strClient);

  HttpLimits m_limits;
  HttpHandler m_handler;
  HttpRefuser m_refuser;
  HttpNote m_note;
  std::atomic<bool> m_bStopping{false};
  std::atomic<uint64_t> m_nBodyBytes{0};  // reserved by connections reading or handling a body
  std::atomic<uint64_t> m_nAccepted{0};
  std::atomic<uint64_t> m_nTurnedAwayInAll{0};  // unlike m_nTurnedAway, never reset

  // Declared before the event loops: connections that die with them call
  // Forget.
  mutable platform::Mutex m_mtx;  // guards the three below
  size_t m_nOpen GUARDED_BY(m_mtx) = 0;
  std::unordered_map<std::string, size_t> m_perClient GUARDED_BY(m_mtx);
  struct Registered {
    asio::io_context* pContext;  // the connection's thread
    std::weak_ptr<HttpConnection> pConnection;
  };
  std::unordered_map<HttpConnection*, Registered> m_connections GUARDED_BY(m_mtx);

  WorkerPool m_pool;
  std::vector<std::unique_ptr<asio::io_context>> m_contexts;  // one per event-loop thread
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_guards;
  std::unique_ptr<tcp::acceptor> m_pAcceptor;  // on m_contexts[0]
  std::unique_ptr<asio::steady_timer> m_pRetry;
  int m_nPort = -1;
  size_t m_nNextContext = 0;  // accept thread only
  std::string m_strTurnAway;  // the 503 sent to connections over a limit
  std::chrono::steady_clock::time_point m_lastTurnAwayNote;  // accept thread only
  size_t m_nTurnedAway = 0;                                  // since that note
};

bool HttpServer::Impl::Bind(const std::string& strAddr, int nPort, std::string* pError) {
  std::string strWhere = strAddr + ":" + std::to_string(nPort);
  beast::error_code ec;
  auto address = asio::ip::make_address(strAddr, ec);
  if (ec) {
    if (pError) *pError = "cannot listen on " + strWhere + ": not an IP address";
    return false;
  }
  tcp::endpoint endpoint(address, static_cast<uint16_t>(nPort));
  tcp::acceptor& acceptor = *m_pAcceptor;
  // SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT; a
  // port another socket listens on stays refused (no SO_REUSEPORT).
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) m_nPort = acceptor.local_endpoint(ec).port();
  if (ec) {
    m_nPort = -1;
    beast::error_code ecClose;
    acceptor.close(ecClose);
    if (pError) *pError = "cannot listen on " + strWhere + ": " + ec.message();
    return false;
  }
  HttpResponse refusal = m_refuser(503, "too many connections");
  http::response<http::string_body> message{static_cast<http::status>(refusal.status), 11};
  for (const auto& [strName, strValue] : refusal.headers.Fields()) message.insert(strName, strValue);
  message.body() = refusal.body;
  message.keep_alive(false);
  message.prepare_payload();
  std::ostringstream stream;
  stream << message;
  m_strTurnAway = stream.str();
  return true;
}

bool HttpServer::Impl::Run() {
  if (m_nPort < 0) return false;
  asio::post(*m_contexts[0], [this] {
    if (!m_bStopping) Accept();
  });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < m_contexts.size(); ++i) threads.emplace_back([this, i] { m_contexts[i]->run(); });
  m_contexts[0]->run();
  for (std::thread& thread : threads) thread.join();
  m_pool.Shutdown();
  return true;
}

void HttpServer::Impl::Stop() {
  if (m_bStopping.exchange(true)) return;
  asio::post(*m_contexts[0], [this] {
    beast::error_code ec;
    m_pAcceptor->close(ec);
    m_pRetry->cancel();
  });
  {
    // Each connection hears of the stop on its own thread, and only a weak
    // reference leaves this one: a strong one taken here could turn out to
    // be the last, and then the connection's destructor would run on this
    // thread, inside m_mtx, which its Forget takes. (It did, under load:
    // the stop hung for good with every work guard still held.)
    platform::MutexLock lock(m_mtx);
    for (auto& [pRaw, registered] : m_connections) {
      asio::post(*registered.pContext, [pWeak = registered.pConnection] {
        if (auto pConnection = pWeak.lock()) pConnection->OnStop();
      });
    }
  }
  for (auto& guard : m_guards) guard.reset();
}

void HttpServer::Impl::Accept() {
  size_t nContext = m_nNextContext++ % m_contexts.size();
  m_pAcceptor->async_accept(*m_contexts[nContext], [this, nContext](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), nContext);
  });
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket, size_t nContext) {
  if (ec == asio::error::operation_aborted || m_bStopping) return;
  if (ec) {
    // Out of descriptors, most likely: try again shortly instead of spinning.
    Note(HttpEvent{"", "", "", 0, "accept failed: " + ec.message(), HttpEvent::Kind::kOther, ""});
    m_pRetry->expires_after(std::chrono::milliseconds(100));
    m_pRetry->async_wait([this](beast::error_code ecWait) {
      if (!ecWait && !m_bStopping) Accept();
    });
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  std::string strClient = ClientAddress(socket);
  if (!Admit(strClient)) {
    TurnAway(socket, strClient);
  } else {
    auto pConnection =
        std::make_shared<HttpConnection>(*this, *m_contexts[nContext], std::move(socket), std::move(strClient));
    asio::post(*m_contexts[nContext], [pConnection] { pConnection->Start(); });
  }
  Accept();
}

bool HttpServer::Impl::Admit(const std::string& strClient) {
  platform::MutexLock lock(m_mtx);
  size_t& nMine = m_perClient[strClient];
  if (m_nOpen >= m_limits.nMaxConnections || nMine >= m_limits.nMaxClientConnections) {
    if (nMine == 0) m_perClient.erase(strClient);
    return false;
  }
  ++nMine;
  ++m_nOpen;
  m_nAccepted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The 503 goes out without waiting (a new socket's send buffer takes it);
// the refusals are noted at most once a second, with their count.
void HttpServer::Impl::TurnAway(tcp::socket& socket, const std::string& strClient) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(m_strTurnAway), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  ++m_nTurnedAway;
  m_nTurnedAwayInAll.fetch_add(1, std::memory_order_relaxed);
  auto now = std::chrono::steady_clock::now();
  if (now - m_lastTurnAwayNote < std::chrono::seconds(1)) return;
  Note(HttpEvent{strClient, "", "", 503,
                 "too many connections (" + std::to_string(m_nTurnedAway) + " turned away since the last note)",
                 HttpEvent::Kind::kConnections, ""});
  m_lastTurnAwayNote = now;
  m_nTurnedAway = 0;
}

bool HttpServer::Impl::Register(const std::shared_ptr<HttpConnection>& pConnection) {
  platform::MutexLock lock(m_mtx);
  m_connections.emplace(pConnection.get(), Registered{&pConnection->Context(), pConnection});
  return !m_bStopping;
}

void HttpServer::Impl::Forget(HttpConnection* pConnection, const std::string& strClient) {
  platform::MutexLock lock(m_mtx);
  m_connections.erase(pConnection);
  auto it = m_perClient.find(strClient);
  if (it != m_perClient.end() && --it->second == 0) m_perClient.erase(it);
  --m_nOpen;
}

HttpServer::HttpServer(const HttpLimits& limits, HttpHandler handler, HttpRefuser refuser, HttpNote note)
    : m_pImpl(std::make_unique<Impl>(limits, std::move(handler), std::move(refuser), std::move(note))) {}

HttpServer::~HttpServer() = default;

bool HttpServer::Bind(const std::string& strAddr, int nPort, std::string* pError) {
  return m_pImpl->Bind(strAddr, nPort, pError);
}

int HttpServer::GetPort() const { return m_pImpl->Port(); }
bool HttpServer::Run() { return m_pImpl->Run(); }
void HttpServer::Stop() { m_pImpl->Stop(); }
size_t HttpServer::OpenConnections() const { return m_pImpl->OpenConnections(); }
uint64_t HttpServer::AcceptedConnections() const { return m_pImpl->AcceptedConnections(); }
uint64_t HttpServer::TurnedAwayConnections() const { return m_pImpl->TurnedAwayConnections(); }

}  // namespace rfsd
