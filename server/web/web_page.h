// The users' web page under /web/ on rfsd's port: sign in with the user
// number and password, then the user's applications (the root's folders),
// each one's folder tree with sizes and dates, the download of a file, a
// file's kept versions with download and restore, the usage against the
// quota, and sign out. Server-rendered HTML with one stylesheet of its own
// (/web/style.css), no script, a strict Content-Security-Policy.
//
// Who the user is comes only from the session (web_sessions.h), never from
// the URL: every page reads and changes that user's files alone. The
// password check is the key service's (the same hash and the same
// throttle, PasswordGate). Every state-changing request (sign in, restore,
// sign out) is a POST with a token (the session's CSRF token, or the sign-in
// form's) and is refused when its Origin (or, without one, its Referer)
// names another origin than this server's. Every name on a page is HTML-
// escaped, every value in a link percent-encoded.
//
// Handle runs on the HTTP layer's worker threads and answers before it
// returns, except for the sign-in, which is answered from the throttle's
// hashing thread. The object holds no lock itself (the session table has its
// own) and must outlive the HTTP layer and the throttle.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "service_context.h"
#include "web/web_sessions.h"

namespace rfsd {

struct WebOptions {
  uint32_t nSessionIdleSeconds = 1800;
  // Behind a TLS proxy: take X-Forwarded-Proto and X-Forwarded-Host as the
  // scheme and host the browser used (the cookie's Secure flag, the Origin
  // check). Off: the request's own Host over plain HTTP.
  bool bTrustProxy = false;
  WebSessions::ClockMs fnNowMs;  // the sessions' clock; a steady one when empty
};

constexpr std::string_view kWebPrefix = "/web";

// "/web" and everything below "/web/".
bool IsWebPath(std::string_view strPath);

class WebPage {
 public:
  WebPage(const ServiceContext& ctx, const WebOptions& options);
  WebPage(const WebPage&) = delete;
  WebPage& operator=(const WebPage&) = delete;

  void Handle(HttpRequest&& req, HttpReply reply);

 private:
  const ServiceContext& m_ctx;
  const WebOptions m_options;
  WebSessions m_sessions;
};

}  // namespace rfsd
