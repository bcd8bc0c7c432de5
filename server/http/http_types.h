// What the HTTP layer hands to the application and takes back: one parsed
// request, one answer, and the callback that sends the answer.
//
// The layer calls the handler on its worker pool, never on a thread that
// serves sockets, so a handler may block (storage, password hashing). The
// handler must call the HttpReply exactly once, on any thread, at once or
// later; further calls are ignored, and a reply dropped without a call
// answers 500. Requests on one connection are handled one after another, so
// pipelined requests are answered in order.
//
// Plain values: no locks; one thread at a time per object.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rfsd {

// Header fields in arrival order; names compare without regard to case.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string strName, std::string strValue);
  // Replaces every field of that name by one.
  void Set(std::string strName, std::string strValue);
  // The first field's value, or nullptr.
  const std::string* Find(std::string_view strName) const;
  // The first field's value, or "".
  std::string Get(std::string_view strName) const;
  size_t Count(std::string_view strName) const;
  const std::vector<Field>& Fields() const { return m_fields; }

 private:
  std::vector<Field> m_fields;
};

struct HttpRequest {
  std::string method;         // as sent, e.g. "GET"
  std::string target;         // the request target as sent: path and query
  std::string path;           // target up to '?', not decoded
  std::string query;          // target after '?', not decoded ("" when none)
  HttpHeaders headers;
  std::string body;           // the bytes as sent, whatever the content type
  std::string clientAddress;  // the peer's IP address, e.g. "127.0.0.1"
  // When the layer had read the request in full (for the latency).
  std::chrono::steady_clock::time_point tRead;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;  // the layer sets Content-Length and Connection
  std::string body;
};

using HttpReply = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(HttpRequest&&, HttpReply)>;

}  // namespace rfsd
