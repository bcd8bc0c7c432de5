/*
 * Runs one HTTP/1 connection as a chain of asynchronous steps: read and check a head, reserve
 * memory for the body, read it, hand the request to the worker pool, write the answer, then wait
 * for the next request or linger and close. Each completion handler holds a shared_ptr to the
 * connection, which keeps it alive while an operation is pending. m_state says which step is due;
 * handlers check it because the connection may have been closed before they ran. Answers from
 * workers are posted back to the connection's context, so its state is not touched from their
 * threads.
 */
#include "http_connection.h"

#include <strings.h>

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>

#include "worker_pool.h"

namespace rfsd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Added to the head limit to size the buffer, as a read may bring body bytes along with the head.
// A head limit of 16384 gives 16384 + 65536 = 81920 bytes.
constexpr size_t kReadAheadBytes = 64 << 10;
constexpr size_t kIdleReadBytes = 1024;
// After an answer that closes the connection, what the client still sends
// is read and dropped for a while, so that closing with unread bytes does
// not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Ends the lingering of a client that sends fast, where the time alone would let through any
// amount.
constexpr size_t kLingerBytes = 16 << 20;

// The sizes are compared first, since a string_view need not end in a NUL and strncasecmp must not
// run past either text.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Gives a view into the same text, so the text must outlive it. Blank text gives an empty view.
std::string_view Trim(std::string_view str) {
  size_t nFirst = str.find_first_not_of(" \t");
  if (nFirst == std::string_view::npos) return {};
  size_t nLast = str.find_last_not_of(" \t");
  return str.substr(nFirst, nLast - nFirst + 1);
}

// Errors after which nobody is left to answer, or which come from closing the socket on this side.
// Callers close without noting an event, and test for time-outs and size limits before this.
bool IsGone(beast::error_code ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

// The reply handed to the application: posts the answer to the connection's
// thread once; a reply dropped unanswered answers 500.
class ReplyOnce {
 public:
  ReplyOnce(std::shared_ptr<HttpConnection> pConnection, std::function<HttpResponse()> fnFallback)
      : m_pConnection(std::move(pConnection)), m_fnFallback(std::move(fnFallback)) {}
  // Runs when the last copy of the reply is gone, so a handler may keep its copy and answer later,
  // but cannot leave the client without an answer.
  ~ReplyOnce() {
    if (!m_bDone) Send(m_fnFallback());
  }
  void Send(HttpResponse response) {
    // The exchange lets exactly one caller through, also when two threads answer at once. A
    // handler that answers and then throws has its first answer sent; the 500 that follows is
    // dropped.
    if (m_bDone.exchange(true)) return;
    asio::post(m_pConnection->Context(), [pConnection = m_pConnection, response = std::move(response)]() mutable {
      pConnection->SendAnswer(std::move(response));
    });
  }

 private:
  std::shared_ptr<HttpConnection> m_pConnection;
  std::function<HttpResponse()> m_fnFallback;
  std::atomic<bool> m_bDone{false};
};

}  // namespace

HttpConnection::HttpConnection(ConnectionHost& host, asio::io_context& context, tcp::socket socket,
                               std::string strClient)
    : m_host(host),
      m_context(context),
      m_stream(std::move(socket)),
      m_buffer(host.Limits().nMaxHeaderBytes + kReadAheadBytes),
      m_stopDeadline(context),
      m_strClient(std::move(strClient)) {}

// Also runs for a connection that Register turned away, so Forget is called for that one too.
HttpConnection::~HttpConnection() {
  ReleaseBody();
  m_host.Forget(this, m_strClient);
}

// Answer, refusal, close and destructor all come through here. Setting the count to 0 makes the
// later calls do nothing, so the host never gets the same bytes back twice.
void HttpConnection::ReleaseBody() {
  if (m_nBodyReserved) m_host.ReleaseBody(m_nBodyReserved);
  m_nBodyReserved = 0;
}

// Kept out of the constructor because shared_from_this needs a shared_ptr that already owns the
// object.
void HttpConnection::Start() {
  if (!m_host.Register(shared_from_this())) return Close();
  ReadHead();
}

// Only a request that was read whole is owed an answer. A connection that is idle or within a head
// is closed at once; one within a body is closed too, but with an event, as a request is lost.
void HttpConnection::OnStop() {
  switch (m_state) {
    case State::kHandling:
    case State::kSending:
      return CloseAtStopDeadline();
    case State::kLingering:  // its answer is out; it ends within kLingerTime
    case State::kClosed:
      return;
    case State::kBody:
      return CloseQuietly("request body cut off by the stop");
    case State::kWaiting:
    case State::kHead:
      return Close();
  }
}

// A stop waits for the answers it owes, but not for ever: a handler that
// takes long, or a client that does not read, would keep the process alive.
void HttpConnection::CloseAtStopDeadline() {
  m_stopDeadline.expires_after(m_host.Limits().stopDrainTime);
  m_stopDeadline.async_wait([self = shared_from_this()](beast::error_code ec) {
    // Close cancels the timer, which arrives here as an error: nothing is left to do.
    if (ec) return;
    if (self->m_state == State::kHandling || self->m_state == State::kSending) {
      return self->CloseQuietly("answer not done when the server stopped");
    }
    self->Close();
  });
}

void HttpConnection::WaitForRequest() {
  // Pipelined requests not yet read are left unanswered; the answer just
  // sent lingers like a closing one, so that the client gets to read it.
  if (m_host.Stopping()) return Linger();
  if (m_buffer.size() > 0) return ReadHead();  // a pipelined request
  // Nothing is read until the next request's first bytes come, with only
  // a small buffer held meanwhile.
  m_buffer.shrink_to_fit();
  m_state = State::kWaiting;
  m_stream.expires_after(m_host.Limits().idleTimeout);
  m_stream.async_read_some(m_buffer.prepare(kIdleReadBytes),
                           [self = shared_from_this()](beast::error_code ec, size_t nRead) {
                             // The bytes are the start of the next head. They must be committed
                             // before ReadHead, which parses from the buffer.
                             self->m_buffer.commit(nRead);
                             // The idle time-out is logged whatever closed the
                             // connection meanwhile (Close is idempotent).
                             if (ec == beast::error::timeout) return self->CloseQuietly("idle");
                             if (self->m_state != State::kWaiting) return;
                             if (ec) return self->Close();
                             self->ReadHead();
                           });
}

// Each request gets a parser of its own, as a Beast parser reads one message only. Method and path
// are cleared so that an event noted before the new head is parsed does not name the previous
// request.
void HttpConnection::ReadHead() {
  m_state = State::kHead;
  m_strMethod.clear();
  m_strPath.clear();
  m_parser.emplace();
  m_parser->header_limit(static_cast<uint32_t>(m_host.Limits().nMaxHeaderBytes));
  m_parser->body_limit(m_host.Limits().nMaxBodyBytes);
  // The limit covers the whole head, not each read, so sending a byte now and then does not extend
  // it.
  m_stream.expires_after(m_host.Limits().headTimeout);
  http::async_read_header(m_stream, m_buffer, *m_parser,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
}

void HttpConnection::OnHead(beast::error_code ec) {
  if (m_state != State::kHead) return;
  // A Content-Length above the limit fails the head read with body_limit. The request line has
  // been parsed by then, so the event can still name method and path.
  if (m_parser->is_header_done() || ec == http::error::body_limit) {
    const auto& head = m_parser->get();
    m_strMethod = std::string(head.method_string());
    std::string_view target = head.target();
    // Events get the path without the query: "/a?b=1" is noted as "/a".
    m_strPath = std::string(target.substr(0, target.find('?')));
  }
  // The order of the tests matters: the particular errors come first, then a client that is gone,
  // and what remains is answered as a malformed request.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return Refuse(431, "request head exceeds the size limit");
  }
  if (ec == http::error::body_limit) return Refuse(413, BodyLimitText());
  if (ec == beast::error::timeout) return CloseQuietly("request head not complete in time");
  if (IsGone(ec)) return Close();
  if (ec) return Refuse(400, "malformed request (" + ec.message() + ")");
  std::string strReason;
  bool bContinue = false;
  if (int nStatus = CheckHead(&strReason, &bContinue)) return Refuse(nStatus, strReason);
  // A request without a body is complete here and takes no reservation.
  if (m_parser->is_done()) return Dispatch();
  // A chunked body does not tell its length, so the largest one allowed is reserved. With the
  // defaults in the flags' help that is 8388608 of 536870912 bytes, room for 64 such bodies.
  uint64_t nBody = m_parser->content_length().value_or(m_host.Limits().nMaxBodyBytes);
  if (!m_host.ReserveBody(nBody)) return Refuse(503, "too many request bodies in progress, try again");
  // Set only once the host has agreed, so that the refusal above gives back nothing.
  m_nBodyReserved = nBody;
  // The go-ahead is sent after the checks and the reservation, so a client that waits for it does
  // not send a body that would be refused for its head.
  if (bContinue) return SendContinue();
  ReadBody();
}

// Gives 0 for a head that is accepted, else the status to refuse it with. Beast writes the version
// as 10 for HTTP/1.0 and 11 for HTTP/1.1.
int HttpConnection::CheckHead(std::string* pReason, bool* pbContinue) const {
  const auto& head = m_parser->get();
  auto Fail = [&](int nStatus, const char* pszReason) {
    *pReason = pszReason;
    return nStatus;
  };
  if (head.version() != 10 && head.version() != 11) return Fail(505, "HTTP version not supported");
  // The body's end must be unambiguous, or the next request would be read from the wrong place.
  // Repeated fields are refused, and so is a list in one field, such as "5, 5", even when the
  // values agree.
  auto lengths = head.equal_range(http::field::content_length);
  if (std::distance(lengths.first, lengths.second) > 1 ||
      (lengths.first != lengths.second && lengths.first->value().find(',') != std::string_view::npos)) {
    return Fail(400, "more than one Content-Length");
  }
  auto codings = head.equal_range(http::field::transfer_encoding);
  if (codings.first != codings.second &&
      (std::distance(codings.first, codings.second) > 1 || !SameText(Trim(codings.first->value()), "chunked"))) {
    return Fail(400, "unsupported Transfer-Encoding (only chunked)");
  }
  auto encoding = head.find(http::field::content_encoding);
  if (encoding != head.end() && !SameText(Trim(encoding->value()), "identity")) {
    return Fail(415, "Content-Encoding is not accepted on requests");
  }
  // Without a length or chunks a request has no body, so a POST like this would otherwise be
  // handled as an empty one.
  if (head.method() == http::verb::post && !m_parser->content_length() && !m_parser->chunked()) {
    return Fail(411, "POST needs a Content-Length");
  }
  // An empty Expect is what clients send to turn 100-continue off.
  auto expect = head.find(http::field::expect);
  std::string_view strExpect = expect == head.end() ? std::string_view() : Trim(expect->value());
  // An HTTP/1.0 client may send 100-continue without being refused, but gets no interim answer,
  // and its body is read straight away.
  if (!strExpect.empty()) {
    if (!SameText(strExpect, "100-continue")) return Fail(417, "unsupported Expect");
    *pbContinue = head.version() == 11;
  }
  return 0;
}

void HttpConnection::SendContinue() {
  // Static because the write uses the bytes after this function has returned. The size leaves out
  // the closing NUL.
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  m_stream.expires_after(m_host.Limits().bodyTimeout);
  asio::async_write(m_stream, asio::buffer(kContinue, sizeof(kContinue) - 1),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      // The state is still kHead during this write, so a stop in the meantime
                      // closes the connection and no body is read.
                      if (ec || self->m_state != State::kHead) return self->Close();
                      self->ReadBody();
                    });
}

void HttpConnection::ReadBody() {
  m_state = State::kBody;
  m_stream.expires_after(m_host.Limits().bodyTimeout);
  http::async_read(m_stream, m_buffer, *m_parser,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void HttpConnection::OnBody(beast::error_code ec) {
  if (m_state != State::kBody) return;
  // The size of a chunked body shows only as it arrives, so its limit is met here, while a
  // Content-Length over the limit has been refused in OnHead.
  if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
    return Refuse(413, BodyLimitText());
  }
  if (ec == beast::error::timeout) return CloseQuietly("request body not complete in time");
  if (IsGone(ec)) return Close();
  if (ec) return Refuse(400, "malformed body (" + ec.message() + ")");
  Dispatch();
}

// Takes what the answer will need out of the message before it goes: keep-alive, version and
// whether it was a HEAD. No read is started while the handler works, so a client that leaves
// meanwhile is noticed only when the answer is written.
void HttpConnection::Dispatch() {
  m_state = State::kHandling;
  auto message = m_parser->release();
  m_parser.reset();
  m_bKeepAlive = message.keep_alive();
  m_nVersion = message.version();
  m_bHead = message.method() == http::verb::head;
  HttpRequest request;
  request.method = m_strMethod;
  request.target = std::string(message.target());
  // Split at the first '?': "/a?b=1?c" gives path "/a" and query "b=1?c". Without one the path is
  // the whole target and the query stays empty.
  size_t nMark = request.target.find('?');
  request.path = request.target.substr(0, nMark);
  if (nMark != std::string::npos) request.query = request.target.substr(nMark + 1);
  for (const auto& field : message) request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());
  request.clientAddress = m_strClient;

  // Keeps the event loop running until the answer is written, also when
  // the server stops meanwhile.
  m_handling.emplace(m_context.get_executor());
  ConnectionHost* pHost = &m_host;
  auto pReply = std::make_shared<ReplyOnce>(shared_from_this(),
                                            [pHost] { return pHost->Refusal(500, "internal error"); });
  // The job owns the request and shares the reply, which in turn keeps the connection alive. The
  // host is held by plain pointer and must outlive the job.
  m_host.Pool().Post([pHost, pReply, request = std::move(request)]() mutable {
    HttpReply reply = [pReply](HttpResponse response) { pReply->Send(std::move(response)); };
    try {
      pHost->Handler()(std::move(request), reply);
    } catch (...) {
      reply(pHost->Refusal(500, "internal error"));
    }
  });
}

// The reservation lasts until the answer comes, as the handler may hold the body until then. If
// the connection was closed meanwhile, the answer is dropped.
void HttpConnection::SendAnswer(HttpResponse response) {
  m_handling.reset();
  ReleaseBody();
  if (m_state != State::kHandling) return;
  Write(std::move(response), m_nVersion, !m_bKeepAlive || m_host.Stopping());
}

std::string HttpConnection::BodyLimitText() const {
  return "body exceeds the size limit of " + std::to_string(m_host.Limits().nMaxBodyBytes) + " bytes";
}

// Closes after the answer, because the rest of the request may be unread and the start of a next
// one cannot be found. It is reached only before Dispatch, so m_bHead and m_nVersion may still be
// the previous request's: the one is reset and the other replaced by 11.
void HttpConnection::Refuse(int nStatus, const std::string& strReason) {
  m_host.Note(Event(nStatus, strReason));
  m_parser.reset();
  ReleaseBody();
  m_bHead = false;
  HttpResponse response = m_host.Refusal(nStatus, strReason);
  // The 503 given in this class is for body memory in use, which comes free as other requests end.
  if (nStatus == 503) response.headers.Set("Retry-After", "1");
  Write(std::move(response), 11, true);
}

// The answer is kept in m_response because the asynchronous write reads from it until OnSent. A
// status outside 100 to 599, such as 0, goes out as 500.
void HttpConnection::Write(HttpResponse response, unsigned nVersion, bool bClose) {
  m_state = State::kSending;
  m_response = {};
  m_response.version(nVersion);
  m_response.result(response.status >= 100 && response.status <= 599 ? response.status : 500);
  for (const auto& [strName, strValue] : response.headers.Fields()) {
    // Length, coding and connection fields are set below to match what is really sent, so the
    // handler's own are left out. A value with a line break would end its field early and start
    // another, so that field is dropped.
    if (SameText(strName, "Content-Length") || SameText(strName, "Transfer-Encoding") ||
        SameText(strName, "Connection") || strValue.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    m_response.insert(strName, strValue);
  }
  // Taken before the body is moved: an answer to HEAD carries the length of the body it leaves
  // out.
  size_t nBodyBytes = response.body.size();
  if (!m_bHead) m_response.body() = std::move(response.body);
  // Comes after version(), since Beast picks the Connection field by version: 1.1 names only a
  // close, 1.0 only a keep-alive.
  m_response.keep_alive(!bClose);
  m_response.content_length(nBodyBytes);
  m_bCloseAfterSend = bClose;
  m_stream.expires_after(m_host.Limits().bodyTimeout);
  http::async_write(m_stream, m_response,
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->OnSent(ec); });
}

void HttpConnection::OnSent(beast::error_code ec) {
  m_response = {};
  if (m_state != State::kSending) return;  // closed while the write completed
  if (ec == beast::error::timeout) return CloseQuietly("answer not taken in time");
  if (ec) return Close();
  if (m_bCloseAfterSend) return Linger();
  WaitForRequest();
}

// Shutting down the sending side tells the client that the answer is complete, while its own data
// can still be read. The timer is set here once and not in Discard, so kLingerTime bounds all the
// reads together.
void HttpConnection::Linger() {
  m_state = State::kLingering;
  beast::error_code ec;
  m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  m_nDiscarded = 0;
  m_stream.expires_after(kLingerTime);
  Discard();
}

void HttpConnection::Discard() {
  m_buffer.consume(m_buffer.size());
  m_stream.async_read_some(m_buffer.prepare(16 << 10), [self = shared_from_this()](beast::error_code ec, size_t nRead) {
    self->m_buffer.consume(self->m_buffer.size());
    self->m_nDiscarded += nRead;
    // The client's own close arrives as an error and is the usual end; the time-out comes the same
    // way.
    if (ec || self->m_state != State::kLingering || self->m_nDiscarded > kLingerBytes) return self->Close();
    self->Discard();
  });
}

// For endings without a refusal, noted with status 0. The event is noted even when the connection
// is closed already.
void HttpConnection::CloseQuietly(const char* pszWhat) {
  m_host.Note(Event(0, pszWhat));
  Close();
}

void HttpConnection::Close() {
  if (m_state == State::kClosed) return;
  // Set before the socket is closed, so that completions set off by the close find kClosed and
  // stop.
  m_state = State::kClosed;
  // The parser and the buffer stay until the connection goes: a read that
  // has ended but whose completion has not run yet still writes into them.
  ReleaseBody();
  // A handler still running answers into a closed connection; the event
  // loop need not wait for it.
  m_handling.reset();
  // The pending wait holds a shared_ptr; without the cancel the connection would live on until the
  // deadline.
  m_stopDeadline.cancel();
  beast::error_code ec;
  m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  m_stream.close();
}

HttpEvent HttpConnection::Event(int nStatus, const std::string& strReason) const {
  return HttpEvent{m_strClient, m_strMethod, m_strPath, nStatus, strReason};
}

}  // namespace rfsd
