#include "rfs_server.h"

#include "key_service.h"
#include "password_gate.h"
#include "server_log.h"
#include "store_service.h"
#include "wire_text.h"

namespace rfsd {

namespace {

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
  if (!query) return std::string();
  // Named as the store's own request lines name them.
  static const std::pair<const char*, const char*> kNamed[] = {{"uin", "uin"}, {"dir_path", "dir"}, {"name", "name"}};
  std::string strNamed;
  for (const auto& [pszKey, pszLabel] : kNamed) {
    auto it = query->find(pszKey);
    if (it != query->end()) strNamed += std::string(" ") + pszLabel + "=" + LogText(it->second);
  }
  return strNamed;
}

void LogEvent(const HttpEvent& event) {
  std::string strLine = LogText(event.clientAddress);
  if (!event.method.empty()) strLine += " " + LogText(event.method) + " " + LogText(event.path) + NamedInQuery(event);
  strLine += event.status ? " -> " + std::to_string(event.status) + " (" + event.reason + ")"
                          : " closed (" + event.reason + ")";
  LogLine(strLine);
}

}  // namespace

RfsServer::RfsServer(const ServerOptions& options, FileStore& files, UserStore& users,
                     const StoreKeySigner& signer)
    : m_options(options) {
  m_pGate = std::make_unique<PasswordGate>(options.gate);
  m_ctx.pFiles = &files;
  m_ctx.pUsers = &users;
  m_ctx.pSigner = &signer;
  m_ctx.pGate = m_pGate.get();
  m_ctx.nMaxBody = options.nMaxBody;
  HttpLimits limits = options.limits;
  limits.nMaxBodyBytes = options.nMaxBody;
  m_pHttp = std::make_unique<HttpServer>(
      limits, [this](HttpRequest&& request, HttpReply reply) { Dispatch(std::move(request), std::move(reply)); },
      RefusalAnswer, LogEvent);
}

RfsServer::~RfsServer() { Stop(); }

void RfsServer::Dispatch(HttpRequest&& request, HttpReply reply) {
  if (request.path == kKeyServicePath) return HandleKeyRequest(m_ctx, std::move(request), std::move(reply));
  for (const StoreRoute& route : kStoreRoutes) {
    if (request.path == route.pszPath) return HandleStoreRequest(m_ctx, route, std::move(request), std::move(reply));
  }
  LogEvent(HttpEvent{request.clientAddress, request.method, request.path, 404, "no such command", ""});
  reply(RefusalAnswer(404, "no such command"));
}

std::string RfsServer::GetOwnHost() const {
  bool bV6 = m_options.strAddr.find(':') != std::string::npos;
  std::string strAddr = bV6 ? "[" + m_options.strAddr + "]" : m_options.strAddr;
  return strAddr + ":" + std::to_string(m_nPort);
}

bool RfsServer::Bind(std::string* pError) {
  if (!m_pHttp->Bind(m_options.strAddr, m_options.nPort, pError)) return false;
  m_nPort = m_pHttp->GetPort();
  m_ctx.hosts = m_options.hosts.empty() ? std::vector<std::string>{GetOwnHost()} : m_options.hosts;
  return true;
}

bool RfsServer::Run() {
  bool bOk = m_pHttp->Run();
  FlushLog();
  return bOk;
}

void RfsServer::Stop() { m_pHttp->Stop(); }

}  // namespace rfsd
