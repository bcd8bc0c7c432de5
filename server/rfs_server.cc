#include "rfs_server.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include "key_service.h"
#include "password_gate.h"
#include "server_log.h"
#include "store_service.h"
#include "wire_text.h"

namespace rfsd {

namespace {

const char* DefaultReason(int nStatus) {
  switch (nStatus) {
    case 400: return "bad request";
    case 404: return "no such command";
    case 405: return "method not allowed";
    case 413: return "body exceeds the size limit";
    case 414: return "request line too long";
    default: return "request failed";
  }
}

// The handlers work on plain requests and answers, not on the HTTP layer's.
ServiceRequest ToServiceRequest(const httplib::Request& req) {
  ServiceRequest request;
  request.strMethod = req.method;
  request.strTarget = req.target;
  request.fnHeader = [&req](const char* pszName) { return req.get_header_value(pszName); };
  request.body = req.body;
  request.strClientAddress = req.remote_addr;
  return request;
}

void SendAnswer(ServiceAnswer answer, httplib::Response& res) {
  res.status = answer.nStatus;
  for (auto& [strName, strValue] : answer.headers) res.set_header(strName, strValue);
  res.set_content(std::move(answer.strBody), answer.strContentType);
}

}  // namespace

RfsServer::RfsServer(const ServerOptions& options, FileStore& files, UserStore& users,
                     const StoreKeySigner& signer)
    : m_options(options),
      m_pGate(std::make_unique<PasswordGate>(options.gate)),
      m_pHttp(std::make_unique<httplib::Server>()) {
  m_ctx.pFiles = &files;
  m_ctx.pUsers = &users;
  m_ctx.pSigner = &signer;
  m_ctx.pGate = m_pGate.get();
  m_ctx.nMaxBody = options.nMaxBody;

  httplib::Server& http = *m_pHttp;
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(30);
  http.set_read_timeout(30);
  http.set_write_timeout(30);
  http.set_payload_max_length(options.nMaxBody);

  for (const StoreRoute& route : kStoreRoutes) {
    auto handler = [this, &route](const httplib::Request& req, httplib::Response& res) {
      SendAnswer(HandleStoreRequest(m_ctx, route, ToServiceRequest(req)), res);
    };
    http.Get(route.pszPath, handler);
    http.Post(route.pszPath, handler);
  }
  auto keyHandler = [this](const httplib::Request& req, httplib::Response& res) {
    SendAnswer(HandleKeyRequest(m_ctx, ToServiceRequest(req)), res);
  };
  http.Get(kKeyServicePath, keyHandler);
  http.Post(kKeyServicePath, keyHandler);

  // Answers the HTTP layer makes itself (unknown path, body too large,
  // malformed request) get the same shape as the handlers' refusals.
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                  httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    ServiceAnswer answer;
    Refuse(answer, res.status, DefaultReason(res.status));
    SendAnswer(std::move(answer), res);
    LogLine(LogText(req.remote_addr) + " " + LogText(req.method) + " " + LogText(req.path) + " -> " +
            std::to_string(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    ServiceAnswer answer;
    Refuse(answer, 500, "internal error");
    SendAnswer(std::move(answer), res);
    LogLine(LogText(req.remote_addr) + " " + LogText(req.path) + " -> 500 (exception)");
  });
}

RfsServer::~RfsServer() { Stop(); }

std::string RfsServer::GetOwnHost() const {
  bool bV6 = m_options.strAddr.find(':') != std::string::npos;
  std::string strAddr = bV6 ? "[" + m_options.strAddr + "]" : m_options.strAddr;
  return strAddr + ":" + std::to_string(m_nPort);
}

bool RfsServer::Bind(std::string* pError) {
  if (m_options.nPort == 0) {
    m_nPort = m_pHttp->bind_to_any_port(m_options.strAddr);
  } else if (m_pHttp->bind_to_port(m_options.strAddr, m_options.nPort)) {
    m_nPort = m_options.nPort;
  }
  if (m_nPort <= 0) {
    if (pError) *pError = "cannot listen on " + m_options.strAddr + ":" + std::to_string(m_options.nPort);
    return false;
  }
  m_ctx.hosts = m_options.hosts.empty() ? std::vector<std::string>{GetOwnHost()} : m_options.hosts;
  return true;
}

bool RfsServer::Run() {
  m_bRunEntered = true;
  bool bOk = m_bStopRequested || m_pHttp->listen_after_bind();
  m_bRunDone = true;
  return bOk;
}

void RfsServer::Stop() {
  m_bStopRequested = true;
  // The HTTP layer ignores a stop that comes before it is listening; wait
  // for Run to get there (or to finish) first.
  while (m_bRunEntered && !m_bRunDone) {
    if (m_pHttp->is_running()) {
      m_pHttp->stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace rfsd
