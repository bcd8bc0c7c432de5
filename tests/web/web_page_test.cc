// The users' web page on the wire, against an in-process rfsd: the cookie
// flags, the refusal of forged and cross-origin requests, the escaping of
// names, the sessions' end (idle, sign out, revoked keys) and that a
// session never reaches another user's files, whatever the URL says.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <regex>
#include <thread>

#include "engine_store.h"
#include "password.h"
#include "rfs_server.h"
#include "store_key.h"
#include "test_support.h"

namespace rfsd_test {
namespace {

constexpr const char* kSecret = "web page test secret, long enough";
// Upload puts the same option into the key and into the URL.
constexpr const char* kOption = "ABCDEFGHIJKLMNOP";
constexpr const char* kPassword = "right password";
// Half an hour, 1800000 ms. SetUp sets no idle time in the options, so this must equal the
// server's own default.
constexpr int64_t kIdleMs = 1800 * 1000;

struct Session {
  std::string strCookie;  // "rfsd_session=..."
  std::string strToken;   // the CSRF token of its forms
};

// Collects each Set-Cookie line, since an answer may carry several. A request that got no answer
// gives an empty list, so the callers need no check of their own.
std::vector<std::string> SetCookies(const httplib::Result& res) {
  std::vector<std::string> cookies;
  if (!res) return cookies;
  for (const auto& [strName, strValue] : res->headers) {
    if (strName == "Set-Cookie") cookies.push_back(strValue);
  }
  return cookies;
}

// The Set-Cookie line of that cookie, or "".
std::string SetCookie(const httplib::Result& res, const std::string& strName) {
  for (const std::string& strCookie : SetCookies(res)) {
    // The "=" is part of the comparison, so a cookie whose name merely begins with strName does
    // not match.
    if (strCookie.compare(0, strName.size() + 1, strName + "=") == 0) return strCookie;
  }
  return std::string();
}

// "name=value" of a Set-Cookie line.
std::string CookiePair(const std::string& strSetCookie) { return strSetCookie.substr(0, strSetCookie.find(';')); }

std::string FormToken(const std::string& strHtml) {
  std::smatch match;
  // Matches the attributes in exactly this order and spacing, with 64 lower-case hex digits. A
  // change in the form's markup makes this return "", and the sign-ins of the tests then fail.
  static const std::regex kToken("name=\"token\" value=\"([0-9a-f]{64})\"");
  return std::regex_search(strHtml, match, kToken) ? match[1].str() : std::string();
}

// No answer becomes -1, which equals no HTTP status, so a comparison fails cleanly where reading
// res->status would crash.
int Status(const httplib::Result& res) { return res ? res->status : -1; }

// Runs a real server on a thread of its own over a fresh SQLite store, and talks to it through one
// HTTP client. Tests check the effects on the wire and, where that matters, in the store directly.
class WebPageTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once with the later members still empty; TearDown is written
  // to cope with that.
  void SetUp() override {
    ASSERT_TRUE(rfsd::InitCrypto());
    std::string strError;
    m_pEngine = std::make_unique<EngineStore>(Engine::kSqlite, m_dir.Path());
    ASSERT_TRUE(m_pEngine->Open(rfsd::SqliteStore::Options(), &strError)) << strError;
    m_pStore = m_pEngine->Get();
    // Both users share one password, so tests about foreign files need two accounts but no second
    // secret.
    for (uint32_t nUin : {1u, 2u})
      ASSERT_EQ(m_pStore->AddUser(nUin, *rfsd::HashPassword(kPassword)), rfsd::StoreResult::kOk);
    m_pSigner = std::make_unique<rfsd::StoreKeySigner>(kSecret, 7200);
    rfsd::ServerOptions options;
    // The sign-in gate and the web sessions read separate clocks, so a test can end a back-off
    // without ageing sessions, or the reverse.
    options.gate.fnNowMs = [this] { return m_nGateNowMs.load(); };
    options.web.fnNowMs = [this] { return m_nWebNowMs.load(); };
    options.web.bTrustProxy = m_bTrustProxy;
    m_pServer = std::make_unique<rfsd::RfsServer>(options, *m_pStore, *m_pStore, *m_pSigner);
    // Bind comes before the thread and the client: GetPort must name the bound port by the time
    // the client is made.
    ASSERT_TRUE(m_pServer->Bind(&strError)) << strError;
    m_thread = std::thread([this] { m_pServer->Run(); });
    m_pClient = std::make_unique<httplib::Client>("127.0.0.1", m_pServer->GetPort());
  }
  void TearDown() override {
    // The client goes first, which closes its connection before the server is stopped. Run must
    // have returned before the server object is destroyed, hence the join.
    m_pClient.reset();
    if (m_pServer) m_pServer->Stop();
    if (m_thread.joinable()) m_thread.join();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(m_pServer->GetPort()); }

  void Upload(uint32_t nUin, const char* pszDir, const char* pszName, const std::string& strData) {
    // The key carries the real time, not one of the test clocks, which start at 1000000 ms. The
    // ASSERT below leaves only Upload, so the calling test goes on after a failed upload.
    std::string strKey = m_pSigner->MakeKey(nUin, 0, kOption, static_cast<int64_t>(std::time(nullptr)));
    auto res = m_pClient->Post(StoreUrl("store_file_overwrite_ex", nUin, pszDir, pszName, kOption), KeyHeaders(strKey),
                               strData, "application/octet-stream");
    ASSERT_EQ(Status(res), 200) << pszName;
  }

  httplib::Result Page(const std::string& strPath, const std::string& strCookie, httplib::Headers headers = {}) {
    // An empty cookie sends no Cookie header at all. Redirects are not followed, so tests see the
    // 303 itself.
    if (!strCookie.empty()) headers.emplace("Cookie", strCookie);
    return m_pClient->Get(strPath, headers);
  }

  // Adds no Origin or Referer of its own; a test that wants one passes it, which lets the forgery
  // tests control exactly what is sent.
  httplib::Result PostForm(const std::string& strPath, const std::string& strCookie, const std::string& strBody,
                           httplib::Headers headers = {}) {
    if (!strCookie.empty()) headers.emplace("Cookie", strCookie);
    return m_pClient->Post(strPath, headers, strBody, "application/x-www-form-urlencoded");
  }

  // The sign-in form's cookie and token, as a browser gets them.
  std::pair<std::string, std::string> SignInForm() {
    auto res = Page("/web/", "");
    EXPECT_EQ(Status(res), 200);
    return {CookiePair(SetCookie(res, "rfsd_signin")), res ? FormToken(res->body) : std::string()};
  }

  httplib::Result PostSignIn(uint32_t nUin, const std::string& strPassword, httplib::Headers headers = {}) {
    // Each attempt fetches a fresh form, as its cookie and token belong together. The page's own
    // Origin is added only when the caller passes no headers; a caller with headers must name the
    // origin too.
    auto [strCookie, strToken] = SignInForm();
    if (headers.empty()) headers.emplace("Origin", Origin());
    return PostForm("/web/signin", strCookie,
                    "token=" + strToken + "&uin=" + std::to_string(nUin) + "&password=" + Encode(strPassword), headers);
  }

  // Takes two steps: the cookie comes with the sign-in's redirect, but the token only with a page
  // fetched under that cookie. Its checks do not stop the test, so after a failure the returned
  // parts may be empty.
  Session SignIn(uint32_t nUin) {
    auto res = PostSignIn(nUin, kPassword);
    EXPECT_EQ(Status(res), 303);
    Session session{CookiePair(SetCookie(res, "rfsd_session")), ""};
    auto page = Page("/web/", session.strCookie);
    session.strToken = page ? FormToken(page->body) : std::string();
    EXPECT_FALSE(session.strToken.empty()) << (page ? page->body : "no answer");
    return session;
  }

  // Asks the store and not the web page, so a restore that slipped through shows even if the page
  // answered with a refusal.
  size_t VersionCount(uint32_t nUin, const std::string& strDir, const std::string& strName) {
    std::vector<rfsd::FileVersion> versions;
    m_pStore->ListVersions(nUin, strDir, strName, &versions);
    return versions.size();
  }

  // The token goes in unencoded because it is plain hex; folder and file names may hold any
  // character and are encoded.
  std::string RestoreBody(const Session& session, const char* pszDir, const char* pszName, int nVersion) {
    return "dir=" + Encode(pszDir) + "&name=" + Encode(pszName) + "&version=" + std::to_string(nVersion) +
           "&token=" + session.strToken;
  }

  bool m_bTrustProxy = false;
  // Members are destroyed in reverse order, so the server goes before the signer and the store it
  // refers to, and the folder goes after the store that keeps its files there.
  TempDir m_dir;
  std::unique_ptr<EngineStore> m_pEngine;
  rfsd::Storage* m_pStore = nullptr;
  std::unique_ptr<rfsd::StoreKeySigner> m_pSigner;
  std::unique_ptr<rfsd::RfsServer> m_pServer;
  std::thread m_thread;
  std::unique_ptr<httplib::Client> m_pClient;
  // Atomic, because the test moves the clocks while the server's threads read them.
  std::atomic<int64_t> m_nGateNowMs{1000000};
  std::atomic<int64_t> m_nWebNowMs{1000000};
};

TEST_F(WebPageTest, CookiesAreHttpOnlyStrictAndOnlyForThePage) {
  auto form = Page("/web/", "");
  std::string strSignIn = SetCookie(form, "rfsd_signin");
  auto res = PostSignIn(1, kPassword);
  ASSERT_EQ(Status(res), 303);
  EXPECT_EQ(res->get_header_value("Location"), "/web/");
  std::string strSession = SetCookie(res, "rfsd_session");
  for (const std::string& strCookie : {strSignIn, strSession}) {
    EXPECT_NE(strCookie.find("; Path=/web"), std::string::npos) << strCookie;
    EXPECT_NE(strCookie.find("; HttpOnly"), std::string::npos) << strCookie;
    EXPECT_NE(strCookie.find("; SameSite=Strict"), std::string::npos) << strCookie;
    // Over plain HTTP a browser would not keep or send back a Secure cookie, and sign-in would
    // never succeed.
    EXPECT_EQ(strCookie.find("Secure"), std::string::npos) << "plain HTTP: " << strCookie;
  }
  // regex_match must cover the whole pair, so a longer or shorter value fails as well.
  EXPECT_TRUE(std::regex_match(CookiePair(strSession), std::regex("rfsd_session=[0-9a-f]{64}"))) << strSession;
  // A proxy's header is not trusted unless the setting says so.
  auto proxied = PostSignIn(
      1, kPassword,
      {{"Origin", "https://127.0.0.1:" + std::to_string(m_pServer->GetPort())}, {"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(Status(proxied), 403) << "an https origin for a plain-HTTP page";
}

TEST_F(WebPageTest, PagesCarryAStrictPolicy) {
  Session session = SignIn(1);
  auto res = Page("/web/", session.strCookie);
  ASSERT_EQ(Status(res), 200);
  std::string strPolicy = res->get_header_value("Content-Security-Policy");
  EXPECT_NE(strPolicy.find("default-src 'none'"), std::string::npos) << strPolicy;
  // Without a script-src of its own, scripts fall under default-src 'none'. Such a directive, even
  // a narrow one, would open that up.
  EXPECT_EQ(strPolicy.find("script-src"), std::string::npos) << strPolicy;
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->body.find("<script"), std::string::npos);
}

class WebPageBehindProxyTest : public WebPageTest {
 protected:
  // Set in the constructor because SetUp, which runs after it, copies the flag into the server's
  // options.
  WebPageBehindProxyTest() { m_bTrustProxy = true; }
};

TEST_F(WebPageBehindProxyTest, CookieIsSecureWhenTheProxySaysHttps) {
  httplib::Headers headers{
      {"Origin", "https://files.example"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "files.example"}};
  auto [strCookie, strToken] = SignInForm();
  // The plus signs are the form encoding of the space in kPassword.
  auto res = PostForm("/web/signin", strCookie, "token=" + strToken + "&uin=1&password=right+password", headers);
  ASSERT_EQ(Status(res), 303);
  EXPECT_NE(SetCookie(res, "rfsd_session").find("; Secure"), std::string::npos) << SetCookie(res, "rfsd_session");
  // The origin the proxy names is the one requests must come from.
  headers = {{"Origin", Origin()}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "files.example"}};
  EXPECT_EQ(Status(PostForm("/web/signin", strCookie, "token=" + strToken + "&uin=1&password=right+password", headers)),
            403);
}

TEST_F(WebPageTest, HostileNamesShowAsText) {
  // The first name attacks the text of a page, while the second folder tries to close a quoted
  // attribute and its tag. Both lie under /7/, so one page has to show them together.
  Upload(1, "/7/", "<script>alert(1)", "x");
  Upload(1, "/7/\"><b>/", "a'b&c", "y");
  Session session = SignIn(1);
  auto res = Page("/web/app?name=7", session.strCookie);
  ASSERT_EQ(Status(res), 200);
  EXPECT_EQ(res->body.find("<script>alert(1)"), std::string::npos);
  EXPECT_EQ(res->body.find("<b>"), std::string::npos);
  // The closing tag is part of the match, so the escaped name has to run right up to the end of
  // the link's text.
  EXPECT_NE(res->body.find(">&lt;script&gt;alert(1)</a>"), std::string::npos);
  EXPECT_NE(res->body.find("&quot;&gt;&lt;b&gt;/</span>"), std::string::npos) << "the folder's name";
  EXPECT_NE(res->body.find(">a&#39;b&amp;c</a>"), std::string::npos);
  // Values in links are encoded, then escaped for the attribute.
  EXPECT_NE(res->body.find("href=\"/web/file?dir=%2F7%2F&amp;name=%3Cscript%3Ealert%281%29\""), std::string::npos);
  // The quote and the ampersand of the name become %27 and %26, while the ampersand between the
  // two parameters becomes &amp;.
  EXPECT_NE(res->body.find("dir=%2F7%2F%22%3E%3Cb%3E%2F&amp;name=a%27b%26c\""), std::string::npos);
  // And the file page of such a name.
  auto file = Page("/web/file?dir=%2F7%2F&name=%3Cscript%3Ealert%281%29", session.strCookie);
  ASSERT_EQ(Status(file), 200);
  EXPECT_EQ(file->body.find("<script>"), std::string::npos);
  EXPECT_NE(file->body.find("<h1>&lt;script&gt;alert(1)</h1>"), std::string::npos);
}

TEST_F(WebPageTest, DownloadIsAnAttachmentWithTheBytes) {
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // end: two control bytes, six of "<html>" and one last byte make 9.
  std::string strData("\x00\x01<html>\xff", 9);
  Upload(1, "/7/", "page.html", strData);
  Session session = SignIn(1);
  auto res = Page("/web/download?dir=%2F7%2F&name=page.html", session.strCookie);
  ASSERT_EQ(Status(res), 200);
  EXPECT_EQ(res->body, strData);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=\"page.html\"; filename*=UTF-8''page.html");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("sandbox"), std::string::npos);
}

// Each forged restore: what it sends besides the form.
TEST_F(WebPageTest, ForgedOrCrossOriginRequestsAreRefused) {
  // Two uploads of the same name make versions 1 and 2, so a forged restore of version 1 would
  // show as one version more.
  Upload(1, "/7/", "a.txt", "one");
  Upload(1, "/7/", "a.txt", "two");
  Session session = SignIn(1);
  Session other = SignIn(2);
  // Each case spoils one thing and leaves the rest right, so a refusal can be traced to it. In the
  // last one the added 0 lengthens the port, for example 8080 to 80800, which a mere prefix
  // comparison would accept.
  struct Case {
    const char* pszWhat;
    std::string strToken;
    httplib::Headers headers;
  } kCases[] = {
      {"no token", "", {{"Origin", Origin()}}},
      {"a wrong token", std::string(64, 'a'), {{"Origin", Origin()}}},
      {"another session's token", other.strToken, {{"Origin", Origin()}}},
      {"another origin", session.strToken, {{"Origin", "http://127.0.0.1:1"}}},
      {"origin null", session.strToken, {{"Origin", "null"}}},
      {"another site as referrer", session.strToken, {{"Referer", "http://evil.example/web/"}}},
      {"a referrer that only starts like this origin", session.strToken, {{"Referer", Origin() + "0/web/"}}},
  };
  for (const Case& c : kCases) {
    std::string strBody = "dir=%2F7%2F&name=a.txt&version=1";
    // For "no token" the field is left out altogether, not sent empty.
    if (!c.strToken.empty()) strBody += "&token=" + c.strToken;
    auto res = PostForm("/web/restore", session.strCookie, strBody, c.headers);
    EXPECT_EQ(Status(res), 403) << c.pszWhat;
    auto signout =
        PostForm("/web/signout", session.strCookie, c.strToken.empty() ? "" : "token=" + c.strToken, c.headers);
    EXPECT_EQ(Status(signout), 403) << c.pszWhat;
  }
  EXPECT_EQ(VersionCount(1, "/7/", "a.txt"), 2u) << "no forged restore went through";
  // Shows that no forged sign-out ended the session, which the later restores also need.
  EXPECT_EQ(Status(Page("/web/", session.strCookie)), 200);
  // The same restore from the page itself (with or without Origin) goes.
  auto res = PostForm("/web/restore", session.strCookie, RestoreBody(session, "/7/", "a.txt", 1),
                      {{"Referer", Origin() + "/web/file"}});
  ASSERT_EQ(Status(res), 303);
  // (httplib hands the Location over decoded.)
  EXPECT_EQ(res->get_header_value("Location"), "/web/file?dir=/7/&name=a.txt&restored=1");
  std::string strContent;
  ASSERT_EQ(m_pStore->ReadFile(1, "/7/", "a.txt", &strContent), rfsd::StoreResult::kOk);
  EXPECT_EQ(strContent, "one");
  // Neither Origin nor Referer is sent here, so the session's token alone must be enough. It also
  // shows that version 2 outlived the restore of version 1.
  EXPECT_EQ(Status(PostForm("/web/restore", session.strCookie, RestoreBody(session, "/7/", "a.txt", 2))), 303);
  EXPECT_EQ(Status(Page("/web/restore", session.strCookie)), 405) << "a GET changes nothing";
}

TEST_F(WebPageTest, SignInFormsFromElsewhereAreRefused) {
  auto [strCookie, strToken] = SignInForm();
  // Two forms from the same server, so that a token can be valid in itself and still not belong to
  // the cookie it is sent with.
  auto [strOtherCookie, strOtherToken] = SignInForm();
  std::string strBody = "uin=1&password=right+password&token=";
  EXPECT_EQ(Status(PostForm("/web/signin", "", strBody + strToken, {{"Origin", Origin()}})), 403) << "no cookie";
  EXPECT_EQ(Status(PostForm("/web/signin", strCookie, strBody + strOtherToken, {{"Origin", Origin()}})), 403)
      << "another form's token";
  EXPECT_EQ(Status(PostForm("/web/signin", strCookie, strBody + strToken, {{"Origin", "http://evil.example"}})), 403)
      << "another origin";
  // The cookie and token refused above now work, which shows that the refusals came from what was
  // wrong with each request and did not use the form up.
  EXPECT_EQ(Status(PostForm("/web/signin", strCookie, strBody + strToken, {{"Origin", Origin()}})), 303);
}

TEST_F(WebPageTest, WrongPasswordsAreThrottledLikeTheKeyService) {
  auto res = PostSignIn(1, "wrong");
  ASSERT_EQ(Status(res), 401);
  EXPECT_TRUE(SetCookie(res, "rfsd_session").empty());
  EXPECT_NE(res->body.find("Wrong user number or password."), std::string::npos);
  // The gate's clock stands still between the requests, so the back-off cannot run out on a slow
  // machine.
  auto again = PostSignIn(1, kPassword);
  ASSERT_EQ(Status(again), 429) << "the right password during the back-off";
  EXPECT_EQ(again->get_header_value("Retry-After"), "1");
  // User 3 was not added in SetUp. The status is the same as for a wrong password, so it does not
  // tell which users exist.
  EXPECT_EQ(Status(PostSignIn(3, kPassword)), 401) << "no such user";
  // One day, 86400000 ms, on the gate's clock only; the sign-in after it shows that the back-off
  // ends.
  m_nGateNowMs += 24 * 3600 * 1000;
  EXPECT_EQ(Status(PostSignIn(1, kPassword)), 303);
}

TEST_F(WebPageTest, ASessionNeverReachesAnotherUsersFiles) {
  Upload(2, "/9/", "secret.txt", "user 2's");
  Upload(1, "/7/", "mine.txt", "user 1's");
  Session session = SignIn(1);
  // The uin parameters try to name another user; the session alone must decide whose files are
  // read.
  const char* kProbes[] = {
      "/web/app?name=9",
      "/web/app?name=9&uin=2",
      "/web/file?dir=%2F9%2F&name=secret.txt",
      "/web/file?dir=%2F9%2F&name=secret.txt&uin=2",
      "/web/download?dir=%2F9%2F&name=secret.txt",
      "/web/download?dir=%2F9%2F&name=secret.txt&version=1",
      "/web/?uin=2",
  };
  for (const char* pszProbe : kProbes) {
    auto res = Page(pszProbe, session.strCookie);
    ASSERT_TRUE(res) << pszProbe;
    // Looks for part of the file's name as well as its content, so an error page that repeats the
    // requested name fails too.
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << pszProbe << ": " << res->body;
    EXPECT_EQ(res->body.find("user 2's"), std::string::npos) << pszProbe;
  }
  EXPECT_EQ(Status(Page("/web/download?dir=%2F9%2F&name=secret.txt", session.strCookie)), 404);
  // The token is right, so the request passes the forgery check and is refused for the file alone:
  // user 1 has none of that name.
  EXPECT_EQ(
      Status(PostForm("/web/restore", session.strCookie, RestoreBody(session, "/9/", "secret.txt", 1) + "&uin=2")),
      404);
  EXPECT_EQ(VersionCount(2, "/9/", "secret.txt"), 1u);
  // The counterpart to the probes: the same page does list the user's own file, so the empty
  // results above do not come from a page that shows nothing.
  auto mine = Page("/web/app?name=7", session.strCookie);
  ASSERT_EQ(Status(mine), 200);
  EXPECT_NE(mine->body.find("mine.txt"), std::string::npos);
  // Without a session nothing is shown, with a made-up one neither.
  for (const char* pszCookie : {"", "rfsd_session=0000000000000000000000000000000000000000000000000000000000000000"}) {
    // An empty entry sends no cookie, and the row of zeros has the right form but was never handed
    // out; both lead to the sign-in page.
    auto res = Page("/web/app?name=7", pszCookie);
    EXPECT_EQ(Status(res), 303) << pszCookie;
    EXPECT_EQ(res->get_header_value("Location"), "/web/");
  }
}

TEST_F(WebPageTest, SessionsEndWhenIdleSignedOutOrRevoked) {
  Upload(1, "/7/", "a.txt", "x");
  Session session = SignIn(1);
  // One millisecond short of the limit. After the second step 3599998 ms have passed since
  // sign-in, so the session survives only if the first use restarted the count. The third step is
  // exactly kIdleMs, which already counts as too long.
  m_nWebNowMs += kIdleMs - 1;
  EXPECT_EQ(Status(Page("/web/app?name=7", session.strCookie)), 200) << "used just in time";
  m_nWebNowMs += kIdleMs - 1;
  EXPECT_EQ(Status(Page("/web/app?name=7", session.strCookie)), 200) << "each use starts the idle time again";
  m_nWebNowMs += kIdleMs;
  EXPECT_EQ(Status(Page("/web/app?name=7", session.strCookie)), 303) << "idle too long";

  session = SignIn(1);
  // Goes straight to the store while the session is alive, so the server has to notice the change
  // at the next request.
  ASSERT_EQ(m_pStore->RevokeKeys(1), rfsd::StoreResult::kOk);
  EXPECT_EQ(Status(Page("/web/app?name=7", session.strCookie)), 303) << "keys revoked";

  session = SignIn(1);
  auto res = PostForm("/web/signout", session.strCookie, "token=" + session.strToken, {{"Origin", Origin()}});
  ASSERT_EQ(Status(res), 303);
  // Max-Age=0 makes the browser drop the cookie. The request after it sends the old value anyway,
  // to show that the session has ended on the server too.
  EXPECT_NE(SetCookie(res, "rfsd_session").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Status(Page("/web/app?name=7", session.strCookie)), 303) << "the old cookie after sign out";
}

TEST_F(WebPageTest, ClearErrorPages) {
  // Signed in first, since without a session a page answers with a redirect and the error statuses
  // would not show.
  Session session = SignIn(1);
  struct Case {
    const char* pszPath;
    int nStatus;
  } kCases[] = {
      {"/web/nothing", 404},
      {"/web/file?dir=%2F7%2F&name=missing", 404},
      {"/web/file?dir=7&name=a", 400},
      {"/web/file?dir=%2F7%2F&name=..", 400},
      {"/web/download?dir=%2F7%2F&name=a&version=01", 400},
      {"/web/app?name=%zz", 400},
      {"/web", 303},
  };
  for (const Case& c : kCases) {
    auto res = Page(c.pszPath, session.strCookie);
    EXPECT_EQ(Status(res), c.nStatus) << c.pszPath;
    // A redirect carries no message to look for.
    if (res && c.nStatus != 303) {
      EXPECT_NE(res->body.find("id=\"message\""), std::string::npos) << c.pszPath;
    }
  }
  // The page owns "/web" and what lies below "/web/", not each path that begins with those
  // letters.
  EXPECT_EQ(Status(Page("/webx", session.strCookie)), 404) << "not the page's";
}

}  // namespace
}  // namespace rfsd_test
