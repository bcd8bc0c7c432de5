// One client connection of the HTTP layer: reads a head, checks its framing,
// reads the body, hands the request to the worker pool, writes the answer,
// and waits for the next request; one request at a time, so pipelined
// requests are answered in order. Every wait has a deadline (HttpLimits).
//
// All members are used on the connection's own event-loop thread (one
// io_context per thread), except Reply objects, which post back to it. The
// connection lives as long as an operation or a reply holds it. A stop can
// close it between an operation's end and its completion handler, so each
// handler first checks that the state is still the one it was started in.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>

#include "http_server.h"

namespace rfsd {

class WorkerPool;

// What a connection needs from its server; the server outlives them all.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const HttpLimits& Limits() const = 0;
  virtual const HttpHandler& Handler() const = 0;
  virtual HttpResponse Refusal(int nStatus, const std::string& strReason) const = 0;
  virtual void Note(const HttpEvent& event) const = 0;
  virtual WorkerPool& Pool() = 0;
  virtual bool Stopping() const = 0;
  // The budget of body bytes in memory; false when nBytes do not fit.
  virtual bool ReserveBody(uint64_t nBytes) = 0;
  virtual void ReleaseBody(uint64_t nBytes) = 0;
  // Register returns false when the server is stopping; Forget is called
  // once by every connection that was admitted.
  virtual bool Register(const std::shared_ptr<class HttpConnection>& pConnection) = 0;
  virtual void Forget(HttpConnection* pConnection, const std::string& strClient) = 0;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(ConnectionHost& host, boost::asio::io_context& context, boost::asio::ip::tcp::socket socket,
                 std::string strClient);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  boost::asio::io_context& Context() { return m_context; }
  void Start();
  // The server stops: a connection between requests, or inside a head or a
  // body, closes now; one whose request was read answers it and closes, or
  // closes unanswered at the stop's drain deadline; a lingering one ends
  // within its linger time.
  void OnStop();
  // The handler's answer, on the connection's thread.
  void SendAnswer(HttpResponse response);

 private:
  enum class State { kWaiting, kHead, kBody, kHandling, kSending, kLingering, kClosed };
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  void WaitForRequest();
  void ReadHead();
  void OnHead(boost::beast::error_code ec);
  // The refusal status and reason for a parsed head that the layer does not
  // take, else 0.
  int CheckHead(std::string* pReason, bool* pbContinue) const;
  void SendContinue();
  void ReadBody();
  void OnBody(boost::beast::error_code ec);
  void Dispatch();
  void Refuse(int nStatus, const std::string& strReason);
  // The 413's reason, with the limit, so that a client can tell its user.
  void ReleaseBody();
  void Write(HttpResponse response, unsigned nVersion, bool bClose);
  void OnSent(boost::beast::error_code ec);
  void CloseAtStopDeadline();
  void Linger();
  void Discard();
  void CloseQuietly(const char* pszWhat, HttpEvent::Kind eKind);
  void Close();
  HttpEvent Event(int nStatus, const std::string& strReason, HttpEvent::Kind eKind) const;
  std::string BodyLimitReason() const;

  ConnectionHost& m_host;
  boost::asio::io_context& m_context;
  boost::beast::tcp_stream m_stream;
  boost::beast::flat_buffer m_buffer;
  std::optional<Parser> m_parser;
  boost::beast::http::response<boost::beast::http::string_body> m_response;
  boost::asio::steady_timer m_stopDeadline;  // runs from the stop while an answer is owed
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_handling;
  std::string m_strClient;
  std::string m_strMethod;  // of the request in progress, for the log
  std::string m_strPath;
  std::string m_strQuery;
  State m_state = State::kHead;
  bool m_bKeepAlive = false;
  bool m_bCloseAfterSend = false;
  bool m_bHead = false;  // a HEAD request: the answer goes without its body
  unsigned m_nVersion = 11;
  size_t m_nDiscarded = 0;
  uint64_t m_nBodyReserved = 0;  // of the host's body budget, until answered
};

}  // namespace rfsd
