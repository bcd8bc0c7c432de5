/*
 * Serves the browser pages: sign-in, overview, application and file views, download, restore and
 * sign-out. WebPage::Handle creates one WebExchange per request; Run picks a handler by path and
 * method, the handler passes its checks and calls the store, and Finish logs and sends m_res once.
 * A check that fails has already sent its page, so its caller must only return. Sign-in is the one
 * route that outlives Run: the password is verified through the gate, and Conclude answers later.
 * Sessions live in the WebSessions object shared by all exchanges, and FindSession compares each
 * one with the user's current key generation.
 */
#include "web/web_page.h"

#include <sodium.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "content_digest.h"
#include "password.h"
#include "password_gate.h"
#include "server_log.h"
#include "store_paths.h"
#include "web/web_text.h"
#include "web/web_views.h"
#include "wire_text.h"

namespace rfsd {

namespace {

// This cookie carries the id of a signed-in session. The one below carries the nonce of someone
// who has not signed in yet, so that the sign-in form can have a checked token before any session
// exists.
constexpr const char* kSessionCookie = "rfsd_session";
constexpr const char* kSignInCookie = "rfsd_signin";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
// No script, no connection, no frame; styles and images from this server
// only, forms posted only to it.
constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";
// A download is never run as a page, even if a browser were to show it.
constexpr const char* kDownloadPolicy = "default-src 'none'; sandbox";
// Forms of the page are small; a larger body is no form of ours.
constexpr size_t kMaxFormBytes = 16384;

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Equal sizes are required first, because strncasecmp is given only one length and would
  // otherwise read past the shorter view, which need not end in a zero byte.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsWithNoCase(std::string_view strText, std::string_view strStart) {
  return strText.size() >= strStart.size() && EqualNoCase(strText.substr(0, strStart.size()), strStart);
}

// The value of one cookie of the request ("" when it is not there).
std::string CookieValue(const HttpRequest& req, std::string_view strName) {
  // Walks through all Cookie fields and returns the first match. For "a=1; rfsd_signin=x" the
  // first turn takes "a=1" and leaves the rest; the second strips the space, splits at "=" and
  // returns "x". A cookie with an empty value looks the same as a missing one, and the callers
  // treat both alike.
  for (const auto& [strField, strValue] : req.headers.Fields()) {
    if (!EqualNoCase(strField, "cookie")) continue;
    std::string_view strRest = strValue;
    while (!strRest.empty()) {
      size_t nEnd = strRest.find(';');
      // When no semicolon is left, nEnd is npos and substr takes everything that remains; the next
      // line then empties strRest, which ends the loop.
      std::string_view strPair = strRest.substr(0, nEnd);
      strRest = nEnd == std::string_view::npos ? std::string_view() : strRest.substr(nEnd + 1);
      while (!strPair.empty() && strPair.front() == ' ') strPair.remove_prefix(1);
      size_t nEq = strPair.find('=');
      if (nEq != std::string_view::npos && strPair.substr(0, nEq) == strName) {
        return std::string(strPair.substr(nEq + 1));
      }
    }
  }
  return std::string();
}

// The form that ids and nonces have here: 64 lowercase hex digits. Cookies that fail this test are
// treated as absent before the session table is asked.
bool IsToken(std::string_view strText) {
  return strText.size() == 64 && std::all_of(strText.begin(), strText.end(),
                                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length and digit tests come before stoll, which would throw on text without digits or on a
// number out of range. Zero and leading zeros are refused, so "7" is a version and "07" is not.
std::optional<int64_t> ParseVersionNumber(const std::string& strText) {
  if (strText.empty() || strText.size() > 18 || strText[0] == '0') return std::nullopt;
  if (!std::all_of(strText.begin(), strText.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoll(strText);
}

// Pages hold form tokens and a user's data, hence no-store. The same-origin referrer policy still
// lets the browser send a Referer with this page's own posts, which FromOwnOrigin falls back on,
// while other sites get none.
void SetPageHeaders(HttpResponse& res, const char* pszPolicy) {
  res.headers.Set("Content-Security-Policy", pszPolicy);
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("X-Frame-Options", "DENY");
  res.headers.Set("Referrer-Policy", "same-origin");
  res.headers.Set("Cache-Control", "no-store");
}

using Form = std::map<std::string, std::string>;

// Null means the field was not sent. The pointer is into the form and is valid only while the form
// exists unchanged.
const std::string* Field(const Form& form, const char* pszKey) {
  auto it = form.find(pszKey);
  return it == form.end() ? nullptr : &it->second;
}

// One request to the page from its routing to its answer. Shared with the
// throttle's hashing thread while a sign-in waits for its check.
class WebExchange : public std::enable_shared_from_this<WebExchange> {
 public:
  WebExchange(const ServiceContext& ctx, const WebOptions& options, WebSessions& sessions, HttpRequest&& req,
              HttpReply reply)
      : m_ctx(ctx), m_options(options), m_sessions(sessions), m_req(std::move(req)), m_reply(std::move(reply)) {}
  ~WebExchange() {
    // The body of a sign-in holds the password in clear. sodium_memzero is used because a compiler
    // may drop an ordinary memset on memory about to be freed. The member is wiped here too, for
    // sign-ins that end without Verify having run.
    sodium_memzero(m_req.body.data(), m_req.body.size());
    sodium_memzero(m_strPassword.data(), m_strPassword.size());
  }

  void Run() {
    // Relies on the caller having tested the path with IsWebPath: substr throws when the path is
    // shorter than the prefix.
    std::string_view strPage = std::string_view(m_req.path).substr(kWebPrefix.size());
    if (strPage.empty()) return Redirect("/web/", "to the page");
    struct Route {
      std::string_view strPage;
      const char* pszMethod;
      bool (WebExchange::*fnServe)();
    };
    static const Route kRoutes[] = {
        {"/style.css", "GET", &WebExchange::StyleSheet},
        {"/", "GET", &WebExchange::Overview},
        {"/app", "GET", &WebExchange::App},
        {"/file", "GET", &WebExchange::File},
        {"/download", "GET", &WebExchange::Download},
        {"/signin", "POST", &WebExchange::SignIn},
        {"/signout", "POST", &WebExchange::SignOut},
        {"/restore", "POST", &WebExchange::Restore},
    };
    for (const Route& route : kRoutes) {
      if (strPage != route.strPage) continue;
      // The path is matched first, so a known page asked for with the wrong method gets a 405
      // naming the right one, not a 404.
      if (Method(route.pszMethod)) (this->*route.fnServe)();
      return;
    }
    ErrorPage(404, "Not found", "There is no such page.", "no such page");
  }

 private:
  // --- answers

  void Finish(HttpResponse res, const std::string& strReason) {
    std::string strLine = LogText(m_req.clientAddress) + " web " + LogText(m_req.path);
    if (m_nUin) strLine += " uin=" + std::to_string(m_nUin);
    strLine += " -> " + std::to_string(res.status);
    if (!strReason.empty()) strLine += " (" + strReason + ")";
    LogLine(strLine);
    m_reply(std::move(res));
  }

  // Extra headers such as Retry-After or Set-Cookie must be put on m_res before this call, because
  // Finish moves it away.
  void HtmlPage(int nStatus, std::string strHtml, const std::string& strReason = std::string()) {
    Answer(m_res, nStatus, std::move(strHtml), kHtmlType);
    SetPageHeaders(m_res, kPagePolicy);
    Finish(std::move(m_res), strReason);
  }

  void ErrorPage(int nStatus, const std::string& strTitle, const std::string& strMessage,
                 const std::string& strReason) {
    // The view gets a null viewer when no session has been found, which is also the case for
    // errors raised before FindSession ran.
    std::optional<WebViewer> viewer;
    if (m_session) viewer = WebViewer{m_session->nUin, m_session->strCsrfToken};
    HtmlPage(nStatus, ErrorView(viewer ? &*viewer : nullptr, strTitle, strMessage), strReason);
  }

  void Redirect(const std::string& strLocation, const std::string& strReason) {
    m_res.headers.Set("Location", strLocation);
    // A 303 makes the browser fetch the target with GET. After a restore or sign-in, reloading the
    // page therefore does not send the form again.
    Answer(m_res, 303, std::string(), kHtmlType);
    SetPageHeaders(m_res, kPagePolicy);
    Finish(std::move(m_res), strReason);
  }

  // The style sheet holds nothing about a user, so it needs no session and may be cached for an
  // hour, unlike the pages, which get no-store from SetPageHeaders.
  bool StyleSheet() {
    Answer(m_res, 200, WebStyleSheet(), "text/css; charset=utf-8");
    m_res.headers.Set("X-Content-Type-Options", "nosniff");
    m_res.headers.Set("Cache-Control", "max-age=3600");
    Finish(std::move(m_res), std::string());
    return true;
  }

  // Storage results other than kOk as an error page; true when answered.
  bool StoreFailed(StoreResult eResult) {
    switch (eResult) {
      case StoreResult::kOk:
        return false;
      case StoreResult::kNotFound:
        ErrorPage(404, "Not found", "There is no such file or version.", "no such file");
        break;
      case StoreResult::kOverByteQuota:
      case StoreResult::kOverFileQuota:
        ErrorPage(507, "Quota reached", "This would take your files past your quota; delete some files first.",
                  "over quota");
        break;
      case StoreResult::kDiskFull:
        ErrorPage(507, "Server full", "The server's disk is full.", "disk full");
        break;
      case StoreResult::kCorrupt:
        ErrorPage(500, "Damaged content", "The stored content no longer matches its checksum and is not sent.",
                  "digest mismatch");
        break;
      case StoreResult::kUnavailable:
        // Set before ErrorPage, which sends the response.
        m_res.headers.Set("Retry-After", "1");
        ErrorPage(503, "Try again", "The storage cannot be reached right now; try again shortly.",
                  "storage unavailable");
        break;
      default:
        ErrorPage(500, "Server error", "The storage failed; try again later.", "storage failure");
        break;
    }
    return true;
  }

  // --- checks

  bool Method(const char* pszMethod) {
    if (m_req.method == pszMethod) return true;
    m_res.headers.Set("Allow", pszMethod);
    ErrorPage(405, "Wrong method", std::string("This page takes ") + pszMethod + " only.",
              std::string("use ") + pszMethod);
    return false;
  }

  // The forwarded header counts only when the settings say that a proxy is in front, since any
  // client can send it. Without that setting the answer is always false, and cookies are set
  // without Secure.
  bool Https() const { return m_options.bTrustProxy && EqualNoCase(m_req.headers.Get("X-Forwarded-Proto"), "https"); }

  // The origin the browser reached this page at.
  std::string OwnOrigin() const {
    // Behind a proxy, Host may name this server's inner address while the browser used another, so
    // the forwarded name goes first. An empty result means that no host is known, and
    // FromOwnOrigin then refuses any request that names an origin.
    std::string strHost = m_options.bTrustProxy ? m_req.headers.Get("X-Forwarded-Host") : std::string();
    if (strHost.empty()) strHost = m_req.headers.Get("Host");
    if (strHost.empty()) return std::string();
    return (Https() ? "https://" : "http://") + strHost;
  }

  // A request that names its origin (Origin, else Referer) must come from
  // this one.
  bool FromOwnOrigin() const {
    std::string strOwn = OwnOrigin();
    // When Origin is present it decides alone and Referer is not looked at.
    if (const std::string* pOrigin = m_req.headers.Find("Origin"))
      return !strOwn.empty() && EqualNoCase(*pOrigin, strOwn);
    if (const std::string* pReferer = m_req.headers.Find("Referer")) {
      // The added slash makes the host end where it should: without it, own host "files" would
      // also accept a Referer from host "files2".
      return !strOwn.empty() && (EqualNoCase(*pReferer, strOwn) || StartsWithNoCase(*pReferer, strOwn + "/"));
    }
    // A request that names neither header passes here. The form token, which both SignIn and
    // CheckedPost go on to check, still has to match.
    return true;
  }

  bool ReadForm(Form* pForm) {
    // Tested before parsing, so that an oversized body costs no work. 16384 bytes are accepted,
    // 16385 are not.
    if (m_req.body.size() > kMaxFormBytes) {
      ErrorPage(413, "Too large", "The form is too large.", "form too large");
      return false;
    }
    auto form = ParseForm(m_req.body);
    if (!form) {
      ErrorPage(400, "Bad request", "The form could not be read.", "malformed form");
      return false;
    }
    *pForm = std::move(*form);
    return true;
  }

  // The session of the cookie, when it is live and the user's keys were
  // not revoked since; false when an error page was sent.
  bool FindSession() {
    std::string strId = CookieValue(m_req, kSessionCookie);
    if (!IsToken(strId)) return true;
    auto session = m_sessions.Find(strId);
    if (!session) return true;
    uint32_t nGeneration = 0;
    // An unreadable user table ends the request with an error page instead of passing the old
    // session as valid or ending it.
    if (StoreFailed(m_ctx.pUsers->GetKeyGeneration(session->nUin, &nGeneration))) return false;
    // A session made under generation 3 ends at its next request once the user table says 4.
    // Removing it here also saves later requests from finding it again.
    if (nGeneration != session->nKeyGeneration) {
      m_sessions.End(strId);
      return true;
    }
    // The three members are set together and only after all tests, so error pages and log lines
    // never name the user of a session that was turned down.
    m_strSessionId = strId;
    m_session = std::move(session);
    m_nUin = m_session->nUin;
    return true;
  }

  // For the pages that show the user's data: false when answered (the
  // sign-in page for someone not signed in).
  bool SignedIn() {
    if (!FindSession()) return false;
    if (m_session) return true;
    Redirect("/web/", "not signed in");
    return false;
  }

  // For a state-changing request of a signed-in user: the origin, the
  // session and the form's token of that session.
  bool CheckedPost(Form* pForm) {
    // The order goes from cheap to costly and follows what each step needs: the origin needs only
    // headers, and the token can be compared only when the session that holds its counterpart is
    // known.
    if (!FromOwnOrigin()) return Refused("a request from another site");
    if (!FindSession()) return false;
    if (!m_session) {
      ErrorPage(403, "Signed out", "Your session has ended. Sign in again, then try once more.", "no session");
      return false;
    }
    if (!ReadForm(pForm)) return false;
    const std::string* pToken = Field(*pForm, "token");
    if (!pToken || !WebSessions::SameToken(*pToken, m_session->strCsrfToken)) return Refused("bad form token");
    return true;
  }

  // Always returns false, so that a check can send this page and fail in one statement.
  bool Refused(const std::string& strReason) {
    ErrorPage(403, "Refused",
              "This request did not come from this page (it came from another site, or its form is stale). "
              "Reload the page and try again.",
              strReason);
    return false;
  }

  // The dir and name of a request; false when answered.
  bool FileParams(const Form& params) {
    const std::string* pDir = Field(params, "dir");
    const std::string* pName = Field(params, "name");
    // Both missing cases set a reason, so the next line dereferences pName only when it is not
    // null. The members are filled after both checks pass, and the handlers use them without
    // checking again.
    std::string strReason = !pDir ? "missing dir" : !pName ? "missing name" : CheckDirPath(*pDir);
    if (strReason.empty()) strReason = CheckFileName(*pName);
    if (!strReason.empty()) {
      ErrorPage(400, "Bad request", "No such file: " + strReason + ".", strReason);
      return false;
    }
    m_strDir = *pDir;
    m_strName = *pName;
    return true;
  }

  bool QueryParams(Form* pParams) {
    auto query = ParseQuery(m_req.query);
    if (!query) {
      ErrorPage(400, "Bad request", "The address could not be read.", "malformed query");
      return false;
    }
    *pParams = std::move(*query);
    return true;
  }

  // Dereferences m_session, so it may be called only after SignedIn or CheckedPost returned true,
  // or after testing m_session as Overview does.
  WebViewer Viewer() const { return WebViewer{m_session->nUin, m_session->strCsrfToken}; }

  std::string Cookie(const char* pszName, const std::string& strValue, const char* pszLifetime) const {
    // The path keeps browsers from sending these cookies to the store's "/zt/" routes, where the
    // whole cookie header may be read as a store key. HttpOnly hides them from scripts, and
    // SameSite=Strict keeps them off requests started by other sites.
    std::string strCookie = std::string(pszName) + "=" + strValue + "; Path=/web; HttpOnly; SameSite=Strict";
    // With an empty lifetime the cookie lasts until the browser ends its session. "Max-Age=0"
    // deletes it, which works only with the same name and path, so clearing goes through this
    // function too.
    if (*pszLifetime) strCookie += std::string("; ") + pszLifetime;
    return Https() ? strCookie + "; Secure" : strCookie;
  }

  // --- pages

  bool Overview() {
    if (!FindSession()) return true;
    if (!m_session) {
      SignInPage(200, std::string(), std::string(), std::string());
      return true;
    }
    UserTree tree;
    QuotaState quota;
    // The short circuit matters: when GetTree has failed, its error page is already sent, and a
    // second failure must not answer again.
    if (StoreFailed(m_ctx.pFiles->GetTree(m_nUin, &tree)) || StoreFailed(m_ctx.pFiles->GetQuota(m_nUin, &quota))) {
      return true;
    }
    HtmlPage(200, OverviewView(Viewer(), tree, quota));
    return true;
  }

  bool App() {
    Form params;
    // Each step runs only if the one before it passed, and each answers for itself when it fails,
    // so returning is all that is left to do.
    if (!SignedIn() || !QueryParams(&params)) return true;
    const std::string* pApp = Field(params, "name");
    std::string strReason = pApp ? CheckFileName(*pApp) : "missing name";
    if (!strReason.empty()) {
      ErrorPage(400, "Bad request", "No such application: " + strReason + ".", strReason);
      return true;
    }
    UserTree tree;
    if (StoreFailed(m_ctx.pFiles->GetTree(m_nUin, &tree))) return true;
    HtmlPage(200, AppView(Viewer(), tree, *pApp));
    return true;
  }

  bool File() {
    Form params;
    if (!SignedIn() || !QueryParams(&params) || !FileParams(params)) return true;
    std::optional<int64_t> nRestored;
    // This value only tells the view which version was just restored. A malformed one counts as
    // absent and the page is still shown.
    if (const std::string* pRestored = Field(params, "restored")) nRestored = ParseVersionNumber(*pRestored);
    std::vector<FileVersion> versions;
    if (StoreFailed(m_ctx.pFiles->ListVersions(m_nUin, m_strDir, m_strName, &versions))) return true;
    HtmlPage(200, FileView(Viewer(), m_strDir, m_strName, versions, nRestored));
    return true;
  }

  bool Download() {
    Form params;
    if (!SignedIn() || !QueryParams(&params) || !FileParams(params)) return true;
    std::string strContent, strDigest;
    StoreResult eResult;
    // Without a version field the current content is sent. A field that is present but malformed
    // is an error, so nobody receives the current file in place of the version asked for.
    if (const std::string* pVersion = Field(params, "version")) {
      auto nVersion = ParseVersionNumber(*pVersion);
      if (!nVersion) {
        ErrorPage(400, "Bad request", "No such version.", "bad version");
        return true;
      }
      eResult = m_ctx.pFiles->ReadVersion(m_nUin, m_strDir, m_strName, *nVersion, &strContent, &strDigest);
    } else {
      eResult = m_ctx.pFiles->ReadFile(m_nUin, m_strDir, m_strName, &strContent, &strDigest);
    }
    if (StoreFailed(eResult)) return true;
    Answer(m_res, 200, std::move(strContent), kBytesType);
    SetPageHeaders(m_res, kDownloadPolicy);
    // Names the file and tells the browser to save it rather than show it.
    m_res.headers.Set("Content-Disposition", AttachmentDisposition(m_strName));
    m_res.headers.Set("Repr-Digest", ReprDigest(strDigest));
    Finish(std::move(m_res), std::string());
    return true;
  }

  // A new write of the version's bytes, as the store's restore makes it.
  bool Restore() {
    Form form;
    // The folder and name come from the posted form, the same one whose token was just checked,
    // not from the query.
    if (!CheckedPost(&form) || !FileParams(form)) return true;
    const std::string* pVersion = Field(form, "version");
    auto nVersion = pVersion ? ParseVersionNumber(*pVersion) : std::nullopt;
    if (!nVersion) {
      ErrorPage(400, "Bad request", "No such version.", "bad version");
      return true;
    }
    std::string strContent;
    // The whole content is in memory before the write begins, so the write does not depend on the
    // old version still being kept. No digest is asked for, since nothing is sent to the browser.
    if (StoreFailed(m_ctx.pFiles->ReadVersion(m_nUin, m_strDir, m_strName, *nVersion, &strContent, nullptr))) {
      return true;
    }
    std::string strHost = m_req.headers.Get("Host");
    // The same choice as PickLocation makes for uploads: the host the browser used if it is in the
    // list, else the first one, so the list must not be empty.
    bool bOurs = std::find(m_ctx.hosts.begin(), m_ctx.hosts.end(), strHost) != m_ctx.hosts.end();
    FileStamp stamp;
    if (StoreFailed(m_ctx.pFiles->WriteFile(m_nUin, m_strDir, m_strName, strContent, false, m_ctx.nMaxBody,
                                            bOurs ? strHost : m_ctx.hosts.front(), &stamp))) {
      return true;
    }
    // FileLink already carries a query, hence the "&". After restoring version 7 the browser loads
    // the file page with "&restored=7", which File reads back.
    Redirect(FileLink(m_strDir, m_strName) + "&restored=" + std::to_string(*nVersion),
             "restored version " + std::to_string(*nVersion));
    return true;
  }

  bool SignOut() {
    Form form;
    if (!CheckedPost(&form)) return true;
    // The session is ended on the server as well as in the browser; clearing the cookie alone
    // would leave the id usable for anyone who still had it.
    m_sessions.End(m_strSessionId);
    m_res.headers.Add("Set-Cookie", Cookie(kSessionCookie, std::string(), "Max-Age=0"));
    Redirect("/web/", "signed out");
    return true;
  }

  // The sign-in form, with the nonce cookie its token is bound to (the
  // request's own when it has one, so that two open forms both work).
  void SignInPage(int nStatus, const std::string& strMessage, const std::string& strUin, const std::string& strReason) {
    std::string strNonce = CookieValue(m_req, kSignInCookie);
    // A new nonce is made only when the request has no well-formed one. Replacing it each time
    // would break the token of a form already open in another tab. The cookie lasts 86400 seconds,
    // one day.
    if (!IsToken(strNonce)) {
      strNonce = m_sessions.NewSignInNonce();
      m_res.headers.Add("Set-Cookie", Cookie(kSignInCookie, strNonce, "Max-Age=86400"));
    }
    HtmlPage(nStatus, SignInView(m_sessions.SignInToken(strNonce), strMessage, strUin), strReason);
  }

  bool SignIn() {
    if (!FromOwnOrigin()) return Refused("a sign-in from another site");
    Form form;
    if (!ReadForm(&form)) return true;
    const std::string* pToken = Field(form, "token");
    // The token must fit the nonce in the cookie, so a form is accepted only from the browser it
    // was given to.
    if (!pToken || !m_sessions.CheckSignInToken(CookieValue(m_req, kSignInCookie), *pToken)) {
      return Refused("bad sign-in token");
    }
    const std::string* pUin = Field(form, "uin");
    const std::string* pPassword = Field(form, "password");
    auto uin = pUin ? ParseUin(*pUin) : std::nullopt;
    // An incomplete form is sent back before the gate is asked, so no password check is spent on
    // it.
    if (!uin || !pPassword || pPassword->empty()) {
      SignInPage(400, "Enter your user number and your password.", pUin ? *pUin : std::string(), "incomplete form");
      return true;
    }
    m_nUin = *uin;
    m_strPassword = *pPassword;
    // m_strPassword has its own copy by now, so the form's copies can go. The pointers into the
    // form now show only zeros and must not be used after this; the raw body is wiped by the
    // destructor.
    for (auto& [strKey, strValue] : form) sodium_memzero(strValue.data(), strValue.size());
    // Handle's own pointer is gone once Run returns, so the callbacks hold this one to keep the
    // exchange alive until Conclude has answered.
    auto pSelf = shared_from_this();
    // From here on another thread may be using the members, so nothing below touches them.
    m_ctx.pGate->CheckAsync(
        m_nUin, m_req.clientAddress, [pSelf] { return pSelf->Verify(); },
        [pSelf](PasswordGate::Outcome outcome) { pSelf->Conclude(outcome); });
    return true;
  }

  // On a hashing thread: as the key service checks. A user table that
  // cannot be read is no failed password.
  std::optional<bool> Verify() {
    m_eUser = m_ctx.pUsers->GetUser(m_nUin, &m_user);
    std::optional<bool> match;
    if (m_eUser == StoreResult::kOk || m_eUser == StoreResult::kNotFound) {
      match =
          VerifyPassword(m_user ? std::optional<std::string>(m_user->strPasswordHash) : std::nullopt, m_strPassword);
    }
    // The password is not needed after the check, so it is wiped now rather than when the exchange
    // ends.
    sodium_memzero(m_strPassword.data(), m_strPassword.size());
    return match;
  }

  void Conclude(const PasswordGate::Outcome& outcome) {
    std::string strUin = std::to_string(m_nUin);
    // When the gate answers without running Verify, m_eUser still has its initial kOk, so this is
    // false and the gate's own verdict is reported.
    bool bTableFailed = m_eUser != StoreResult::kOk && m_eUser != StoreResult::kNotFound;
    switch (outcome.eVerdict) {
      case PasswordGate::Verdict::kMatch:
        break;
      case PasswordGate::Verdict::kMismatch:
        // A table that could not be read gives a storage error page; telling the user that the
        // password is wrong would be untrue.
        if (bTableFailed) return (void)StoreFailed(m_eUser);
        return SignInPage(401, "Wrong user number or password.", strUin, "wrong user number or password");
      case PasswordGate::Verdict::kBackedOff:
        m_res.headers.Set("Retry-After", std::to_string(outcome.nRetryAfterSeconds));
        return SignInPage(
            429, "Too many failed sign-ins; try again in " + std::to_string(outcome.nRetryAfterSeconds) + " s.", strUin,
            "backing off");
      case PasswordGate::Verdict::kBusy:
        if (bTableFailed) return (void)StoreFailed(m_eUser);
        m_res.headers.Set("Retry-After", "1");
        return SignInPage(503, "Too many sign-ins at once; try again shortly.", strUin, "busy");
    }
    // A new id at every sign-in: an id known before it never becomes a
    // signed-in one.
    std::string strId = m_sessions.Create(m_nUin, m_user->nKeyGeneration);
    // Add is used, not Set, because the response carries two Set-Cookie fields: the new session
    // and the removal of the used nonce.
    m_res.headers.Add("Set-Cookie", Cookie(kSessionCookie, strId, ""));
    m_res.headers.Add("Set-Cookie", Cookie(kSignInCookie, std::string(), "Max-Age=0"));
    Redirect("/web/", "signed in");
  }

  const ServiceContext& m_ctx;
  const WebOptions& m_options;
  WebSessions& m_sessions;
  HttpRequest m_req;
  HttpReply m_reply;
  HttpResponse m_res;
  uint32_t m_nUin = 0;  // the session's user, or the one signing in
  std::optional<WebSessions::Session> m_session;
  // Kept beside the session so that SignOut can end it by id.
  std::string m_strSessionId;
  std::string m_strDir;
  std::string m_strName;
  std::string m_strPassword;
  // Written by Verify and read by Conclude, as is the result below.
  std::optional<UserRecord> m_user;
  StoreResult m_eUser = StoreResult::kOk;
};

}  // namespace

// The prefix must be followed by the end of the path or a slash, so a longer first name that
// merely begins with the same letters is not taken. A shorter path fails the first comparison, so
// the index is never out of range.
bool IsWebPath(std::string_view strPath) {
  return strPath.substr(0, kWebPrefix.size()) == kWebPrefix &&
         (strPath.size() == kWebPrefix.size() || strPath[kWebPrefix.size()] == '/');
}

// The idle time is widened before it is multiplied: 30 days are 2592000 seconds, and the
// 2592000000 milliseconds would not fit a 32-bit int.
WebPage::WebPage(const ServiceContext& ctx, const WebOptions& options)
    : m_ctx(ctx), m_options(options), m_sessions(int64_t{options.nSessionIdleSeconds} * 1000, options.fnNowMs) {}

void WebPage::Handle(HttpRequest&& req, HttpReply reply) {
  // The temporary pointer is released when Run returns. That ends the exchange, except during a
  // sign-in, where the gate's callbacks still hold it; Handle may then return before the reply is
  // sent.
  std::make_shared<WebExchange>(m_ctx, m_options, m_sessions, std::move(req), std::move(reply))->Run();
}

}  // namespace rfsd
