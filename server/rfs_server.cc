/*
 * Connects the HTTP listeners to the services behind them. The constructor fills one shared
 * context with the stores, the signer, the gate and the metrics, and gives each listener a
 * callback that wraps the reply for measuring and then routes the request by its path. Bind comes
 * before Run, because it learns the real ports and fills the context's hosts. Run serves the main
 * listener on the calling thread and the metrics listener on a second one, and brings both down
 * together.
 */
#include "rfs_server.h"

#include <arpa/inet.h>

#include "key_service.h"
#include "metrics_service.h"
#include "password_gate.h"
#include "server_log.h"
#include "store_service.h"
#include "wire_text.h"

namespace rfsd {

namespace {

// Both HTTP layers get this function too, so that what they refuse themselves looks like the 404
// made by the dispatchers.
HttpResponse RefusalAnswer(int nStatus, const std::string& strReason) {
  HttpResponse response;
  Refuse(response, nStatus, strReason);
  return response;
}

// The user and the file a store request named (never the rest of the
// query), so that a refusal before the store saw it (a body over the size
// limit) says whose upload of what it was.
std::string NamedInQuery(const HttpEvent& event) {
  if (event.path.rfind("/zt/", 0) != 0 || event.query.empty()) return std::string();
  auto query = ParseQuery(event.query);
  // A query that does not parse names nothing, and the event is logged without these fields.
  if (!query) return std::string();
  // Named as the store's own request lines name them.
  static const std::pair<const char*, const char*> kNamed[] = {{"uin", "uin"}, {"dir_path", "dir"}, {"name", "name"}};
  std::string strNamed;
  // The order is that of kNamed, not of the query, and absent keys are skipped. Each part brings
  // its own leading space: a query of name=a&uin=7 gives " uin=7 name=a".
  for (const auto& [pszKey, pszLabel] : kNamed) {
    auto it = query->find(pszKey);
    if (it != query->end()) strNamed += std::string(" ") + pszLabel + "=" + LogText(it->second);
  }
  return strNamed;
}

void LogEvent(const HttpEvent& event) {
  std::string strLine = LogText(event.clientAddress);
  if (!event.method.empty()) strLine += " " + LogText(event.method) + " " + LogText(event.path) + NamedInQuery(event);
  // Status 0 stands for a connection closed without an answer, so the line says "closed" instead
  // of a code.
  strLine += event.status ? " -> " + std::to_string(event.status) + " (" + event.reason + ")"
                          : " closed (" + event.reason + ")";
  LogLine(strLine);
}

// Takes numeric addresses only. A host name such as localhost parses as neither family and counts
// as not loopback, which makes Bind refuse it under kLoopback.
bool IsLoopbackAddress(const std::string& strAddr) {
  in_addr v4 {};
  if (::inet_pton(AF_INET, strAddr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6 {};
  if (::inet_pton(AF_INET6, strAddr.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string HostText(const std::string& strAddr, int nPort) {
  // Only IPv6 text has colons, and the brackets keep them apart from the port: ::1 with 8080
  // becomes [::1]:8080.
  bool bV6 = strAddr.find(':') != std::string::npos;
  return (bV6 ? "[" + strAddr + "]" : strAddr) + ":" + std::to_string(nPort);
}

// The metrics' own listener serves one path to a few scrapers.
HttpLimits MetricsLimits(const HttpLimits& main) {
  HttpLimits limits;
  limits.nMaxConnections = 64;
  limits.nMaxClientConnections = 16;
  limits.nMaxHeaderBytes = main.nMaxHeaderBytes;
  limits.nMaxBodyBytes = 1024;
  // Room for a full body of 1024 bytes on each of the 64 connections.
  limits.nMaxBodyMemory = 64 * 1024;
  limits.headTimeout = main.headTimeout;
  limits.bodyTimeout = main.bodyTimeout;
  limits.idleTimeout = main.idleTimeout;
  limits.stopDrainTime = main.stopDrainTime;
  limits.nWorkers = 2;
  limits.nIoThreads = 1;
  return limits;
}

}  // namespace

RfsServer::RfsServer(const ServerOptions& options, FileStore& files, UserStore& users,
                     const StoreKeySigner& signer)
    : m_options(options), m_pMetrics(std::make_shared<ServerMetrics>()), m_pStorage(dynamic_cast<Storage*>(&files)) {
  // Made before the context is filled, since the context holds only a bare pointer to it.
  m_pGate = std::make_unique<PasswordGate>(options.gate);
  m_ctx.pMetrics = m_pMetrics.get();
  m_ctx.pFiles = &files;
  m_ctx.pUsers = &users;
  m_ctx.pSigner = &signer;
  m_ctx.pGate = m_pGate.get();
  m_ctx.nMaxBody = options.nMaxBody;
  m_pWeb = std::make_unique<WebPage>(m_ctx, options.web);
  HttpLimits limits = options.limits;
  // Replaces whatever body limit the caller left in limits, so that the HTTP layer and the context
  // go by the same number.
  limits.nMaxBodyBytes = options.nMaxBody;
  m_pHttp = std::make_unique<HttpServer>(
      limits,
      [this](HttpRequest&& request, HttpReply reply) {
        // Must come before the move in the next statement, because Measured reads the path, the
        // read time and the body size from the request.
        HttpReply measured = Measured(request, std::move(reply));
        Dispatch(std::move(request), std::move(measured));
      },
      RefusalAnswer,
      [this](const HttpEvent& event) {
        LogEvent(event);
        CountEvent(event);
      });
  m_pMetricsService =
      std::make_unique<MetricsService>(*m_pMetrics, *m_pHttp, m_pStorage, options.metrics.totalsMaxAge);
  if (!options.metrics.strListenAddr.empty()) {
    // Events of this listener are logged but not passed to CountEvent, so the refusal counters
    // describe the main port.
    m_pMetricsHttp = std::make_unique<HttpServer>(
        MetricsLimits(options.limits),
        [this](HttpRequest&& request, HttpReply reply) {
          HttpReply measured = Measured(request, std::move(reply));
          DispatchMetrics(std::move(request), std::move(measured));
        },
        RefusalAnswer, LogEvent);
  }
  // Null when the file store is not a Storage; commits are then not observed.
  if (m_pStorage) {
    m_pStorage->SetCommitObserver(
        [pMetrics = m_pMetrics](std::chrono::nanoseconds duration) { pMetrics->ObserveCommit(duration); });
  }
}

RfsServer::~RfsServer() {
  Stop();
  // Destroying a joinable std::thread terminates the process, so the thread is joined here in case
  // Run did not get to it.
  if (m_metricsThread.joinable()) m_metricsThread.join();
}

HttpReply RfsServer::Measured(const HttpRequest& request, HttpReply reply) {
  // The values are copied out now, since the request moves on to a handler and the reply may be
  // called after it is gone.
  return [pMetrics = m_pMetrics.get(), eCommand = CommandOfPath(request.path), tRead = request.tRead,
          nBytesIn = static_cast<uint64_t>(request.body.size()), reply = std::move(reply)](HttpResponse response) {
    // Counts first, because the response is moved away below and its body size would be lost. The
    // latency therefore ends when the answer is made, not when it is sent.
    pMetrics->CountRequest(eCommand, response.status, std::chrono::steady_clock::now() - tRead, nBytesIn,
                           response.body.size());
    reply(std::move(response));
  };
}

// Deadlines count as refusals: a client that does not finish in time is
// turned away as surely as one over a limit. Idle and stop closes refuse
// nothing; connections turned away are counted by the layer itself.
void RfsServer::CountEvent(const HttpEvent& event) {
  // Without a default case, compilers that check switches over enums can point out a kind that is
  // added later and not handled here.
  switch (event.kind) {
    case HttpEvent::Kind::kMalformed: return m_pMetrics->CountRefusal(Refusal::kMalformed);
    case HttpEvent::Kind::kHeadTooLarge: return m_pMetrics->CountRefusal(Refusal::kHeadTooLarge);
    case HttpEvent::Kind::kBodyTooLarge: return m_pMetrics->CountRefusal(Refusal::kBodyTooLarge);
    case HttpEvent::Kind::kBodyMemory: return m_pMetrics->CountRefusal(Refusal::kBodyMemory);
    case HttpEvent::Kind::kDeadline: return m_pMetrics->CountRefusal(Refusal::kDeadline);
    case HttpEvent::Kind::kConnections:
    case HttpEvent::Kind::kIdle:
    case HttpEvent::Kind::kStop:
    case HttpEvent::Kind::kOther: return;
  }
}

void RfsServer::DispatchMetrics(HttpRequest&& request, HttpReply reply) {
  if (request.path == kMetricsPath) return reply(m_pMetricsService->Answer(request));
  // Logged and measured as an answer, but not counted as an unknown command, unlike on the main
  // port.
  LogEvent(HttpEvent{request.clientAddress, request.method, request.path, 404, "no such command",
                     HttpEvent::Kind::kOther, ""});
  reply(RefusalAnswer(404, "no such command"));
}

void RfsServer::Dispatch(HttpRequest&& request, HttpReply reply) {
  // With kNo the path gets no special treatment and goes through the routes below like any other.
  if (request.path == kMetricsPath && m_options.metrics.eOnMainPort != MetricsOptions::OnMainPort::kNo) {
    return reply(m_pMetricsService->Answer(request));
  }
  if (request.path == kKeyServicePath) return HandleKeyRequest(m_ctx, std::move(request), std::move(reply));
  if (IsWebPath(request.path)) return m_pWeb->Handle(std::move(request), std::move(reply));
  for (const StoreRoute& route : kStoreRoutes) {
    // The whole path must match, so a trailing slash already makes it a different path.
    if (request.path == route.pszPath) return HandleStoreRequest(m_ctx, route, std::move(request), std::move(reply));
  }
  // Measured counts this as an answered request as well, so one unknown path shows up in both the
  // request and the refusal counters.
  m_pMetrics->CountRefusal(Refusal::kUnknownCommand);
  LogEvent(HttpEvent{request.clientAddress, request.method, request.path, 404, "no such command",
                     HttpEvent::Kind::kOther, ""});
  reply(RefusalAnswer(404, "no such command"));
}

// Useful only after Bind; until then the port in the text is -1.
std::string RfsServer::GetOwnHost() const { return HostText(m_options.strAddr, m_nPort); }

std::string RfsServer::GetMetricsHost() const { return HostText(m_options.metrics.strListenAddr, m_nMetricsPort); }

bool RfsServer::Bind(std::string* pError) {
  // On the main port every client of the store could read them.
  if (m_options.metrics.eOnMainPort == MetricsOptions::OnMainPort::kLoopback && !IsLoopbackAddress(m_options.strAddr)) {
    if (pError) {
      *pError = "metrics on the main port need a loopback address, not " + m_options.strAddr +
                ": every client of the store could read them (use a metrics listener of its own, or force)";
    }
    return false;
  }
  if (m_pMetricsHttp) {
    std::string strError;
    // Bound before the main socket, so a bad metrics address fails before the main port is opened.
    // The local string lets the reason get its prefix even when pError is null.
    if (!m_pMetricsHttp->Bind(m_options.metrics.strListenAddr, m_options.metrics.nListenPort, &strError)) {
      if (pError) *pError = "metrics: " + strError;
      return false;
    }
    m_nMetricsPort = m_pMetricsHttp->GetPort();
  }
  if (!m_pHttp->Bind(m_options.strAddr, m_options.nPort, pError)) return false;
  m_nPort = m_pHttp->GetPort();
  m_ctx.hosts = m_options.hosts.empty() ? std::vector<std::string>{GetOwnHost()} : m_options.hosts;
  return true;
}

bool RfsServer::Run() {
  // The port stays -1 until the metrics listener is bound, so an unbound one is not run.
  if (m_pMetricsHttp && m_nMetricsPort >= 0 && !m_metricsThread.joinable()) {
    m_metricsThread = std::thread([this] { m_pMetricsHttp->Run(); });
  }
  bool bOk = m_pHttp->Run();
  // Also needed when the main listener failed by itself: without it the join below would wait on a
  // metrics listener that still serves.
  if (m_pMetricsHttp) m_pMetricsHttp->Stop();
  if (m_metricsThread.joinable()) m_metricsThread.join();
  // Log lines wait in memory, so the last ones are written out before the caller goes on.
  FlushLog();
  return bOk;
}

void RfsServer::Stop() {
  m_pHttp->Stop();
  if (m_pMetricsHttp) m_pMetricsHttp->Stop();
}

}  // namespace rfsd
