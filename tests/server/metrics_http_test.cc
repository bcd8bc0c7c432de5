// /metrics of an in-process rfsd, on each storage engine: scraped from its
// own listener (or the main port where set), read by the strict reader of
// the text format, with counters that move as the test's requests go
// through; and off unless set.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "metrics_service.h"
#include "metrics_text.h"
#include "password.h"
#include "server_fixture.h"

namespace rfsd_test {
namespace {

using roamtest::MetricsScrape;

constexpr uint32_t kUin = 2468;
constexpr const char* kPassword = "right password";
// Only an upper bound for WaitFor, which returns as soon as its condition holds, so a passing run
// does not take this long.
constexpr auto kWaitLimit = std::chrono::seconds(60);

// Adds a second client, aimed at the metrics listener, to the server fixture. The options are set
// in the constructor because ServerTest::SetUp returns with the server already listening, when it
// would be too late to change them.
class MetricsTest : public ServerTest {
 protected:
  MetricsTest() {
    m_metricsOptions.strListenAddr = "127.0.0.1";
    m_metricsOptions.totalsMaxAge = std::chrono::milliseconds(0);  // every scrape reads the totals
    // At most 3000 bytes and 2 files for a user. The quota cases below depend on both numbers:
    // 3001 bytes exceed the first, a third small file exceeds the second.
    m_storeOptions.defaultQuota = rfsd::QuotaLimits{3000, 2};
  }
  void SetUp() override {
    ServerTest::SetUp();
    // Returning early matters here: after a skip or a fatal failure in the base set-up there may
    // be no server or store to use.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_GT(m_pServer->GetMetricsPort(), 0);
    m_pScraper = std::make_unique<httplib::Client>("127.0.0.1", m_pServer->GetMetricsPort());
    ASSERT_EQ(m_pStore->AddUser(kUin, *rfsd::HashPassword(kPassword)), rfsd::StoreResult::kOk);
  }
  // The scraper goes first, so its connection is closed before the base class takes the server
  // down.
  void TearDown() override {
    m_pScraper.reset();
    ServerTest::TearDown();
  }

  // One scrape, read strictly; a failed test when it does not read.
  MetricsScrape Scrape() {
    // EXPECT is used throughout because the ASSERT macros return without a value and so cannot
    // stand in a function that returns one. On a failed request the caller gets an empty scrape.
    MetricsScrape scrape;
    auto res = m_pScraper->Get("/metrics");
    EXPECT_TRUE(res && res->status == 200) << Status(res);
    if (!res || res->status != 200) return scrape;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::string strError;
    EXPECT_TRUE(scrape.Parse(res->body, &strError)) << strError << "\n" << res->body;
    return scrape;
  }
  double Refused(const MetricsScrape& scrape, const std::string& strReason) {
    // The dereference relies on the series being present for every reason asked about, even while
    // its count is still zero, since it is also read before the first refusal.
    return *scrape.Value("rfsd_refused_requests_total", {{"reason", strReason}});
  }
  // Scrapes until fnHolds is true of one, for at most kWaitLimit.
  bool WaitFor(const std::function<bool(const MetricsScrape&)>& fnHolds) {
    // The steady clock keeps the limit right if the system time is changed during the wait.
    auto tEnd = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < tEnd) {
      if (fnHolds(Scrape())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<httplib::Client> m_pScraper;

 public:  // for the table of refusals
  using ServerTestBase::m_pClient;
  using ServerTestBase::m_pSigner;
  using ServerTestBase::Upload;
};

TEST_P(MetricsTest, UploadAndDownloadMoveRequestsBytesAndCommits) {
  // Baseline for the counters that are compared as differences. Its byte series are dereferenced
  // below, so they must be there before the first upload.
  MetricsScrape before = Scrape();
  const roamtest::MetricLabelSet overwrite{{"command", "store_file_overwrite_ex"}};
  const roamtest::MetricLabelSet download{{"command", "store_file_download"}};
  ASSERT_EQ(Status(Upload(kUin, "/1/", "save", std::string(1000, 'a'))), 200);
  auto res = Get("store_file_download", kUin, "/1/", "save");
  ASSERT_EQ(Status(res), 200);
  MetricsScrape after = Scrape();

  EXPECT_EQ(after.Value("rfsd_requests_total", {{"command", "store_file_overwrite_ex"}, {"code", "200"}}), 1);
  EXPECT_EQ(after.Value("rfsd_requests_total", {{"command", "store_file_download"}, {"code", "200"}}), 1);
  // The upload's body is 1000 bytes and must be counted as request bytes of the upload command.
  // The download returns the same 1000 bytes, counted as response bytes of its own command.
  EXPECT_EQ(*after.Value("rfsd_request_body_bytes_total", overwrite) -
                *before.Value("rfsd_request_body_bytes_total", overwrite),
            1000);
  EXPECT_EQ(*after.Value("rfsd_response_body_bytes_total", download) -
                *before.Value("rfsd_response_body_bytes_total", download),
            1000);
  EXPECT_EQ(after.Value("rfsd_request_duration_seconds_count", overwrite), 1);
  EXPECT_EQ(after.Value("rfsd_request_duration_seconds_count", download), 1);
  // Only growth is asked for, since the number of commits one upload takes is up to the store.
  EXPECT_GT(*after.Value("rfsd_db_commit_duration_seconds_count"),
            *before.Value("rfsd_db_commit_duration_seconds_count"));
  EXPECT_GT(*after.Value("rfsd_db_commits_total"), *before.Value("rfsd_db_commits_total"));
  EXPECT_GT(*after.Value("rfsd_db_commit_duration_seconds_sum"), 0);
  EXPECT_EQ(after.Value("rfsd_stored_files"), 1);
  EXPECT_EQ(after.Value("rfsd_stored_bytes"), 1000);
  EXPECT_EQ(after.Value("rfsd_users"), 1);
  EXPECT_EQ(after.Value("rfsd_db_up"), 1);
  // The scrape before is counted under its own command.
  EXPECT_GE(*after.Value("rfsd_requests_total", {{"command", "metrics"}, {"code", "200"}}), 1);
  // Unix time in seconds; 1.7e9 lies in November 2023. Zero or a time since start-up would fail
  // this.
  EXPECT_GT(*after.Value("process_start_time_seconds"), 1.7e9);

  // Replaced content is a kept version.
  ASSERT_EQ(Status(Upload(kUin, "/1/", "save", std::string(10, 'b'))), 200);
  // The first upload's 1000 bytes leave the stored total and show up as version bytes, so the
  // stored total is 10 and not 1010.
  MetricsScrape replaced = Scrape();
  EXPECT_EQ(replaced.Value("rfsd_stored_bytes"), 10);
  EXPECT_EQ(replaced.Value("rfsd_stored_version_bytes"), 1000);
}

// No label names a user or a path, whatever the requests named.
TEST_P(MetricsTest, LabelsNameNoUserOrPath) {
  ASSERT_EQ(Status(Upload(kUin, "/secret-folder/", "secret-name", "x")), 200);
  // An unknown command carrying a user number. It has to be counted as "other" with code 404,
  // without its path or query reaching a label.
  m_pClient->Get("/zt/made-up-command?uin=2468");
  MetricsScrape scrape = Scrape();
  // Walks every label of every sample in every family, so a family added later is covered without
  // a change here.
  for (const auto& [strName, family] : scrape.Families()) {
    for (const auto& sample : family.samples) {
      for (const auto& [strLabel, strValue] : sample.labels) {
        EXPECT_EQ(strValue.find("secret"), std::string::npos) << strName;
        EXPECT_EQ(strValue.find("2468"), std::string::npos) << strName;
        EXPECT_EQ(strValue.find("made-up"), std::string::npos) << strName;
      }
    }
  }
  EXPECT_EQ(scrape.Value("rfsd_requests_total", {{"command", "other"}, {"code", "404"}}), 1);
}

// One way to be refused. The functions take the fixture as a MetricsTest&, through which a test
// body, being in a derived class, cannot reach protected members; hence the public using
// declarations in MetricsTest.
struct RefusalCase {
  const char* pszReason;
  int nStatus;
  std::function<httplib::Result(MetricsTest&)> fnRequest;
  std::function<void(MetricsTest&)> fnPrepare = [](MetricsTest&) {};  // before the first scrape
};

// Each refusal moves its own reason by one, and no other.
TEST_P(MetricsTest, RefusalsCountByReason) {
  // A key for the test's user dated now, so the malformed and method cases are not refused over
  // the key instead.
  auto Key = [](MetricsTest& t) { return t.m_pSigner->MakeKey(kUin, 0, kOption, std::time(nullptr)); };
  auto Ask = [](MetricsTest& t, const std::string& strPassword) {
    httplib::Headers headers{{"Authorization", BasicAuth(std::to_string(kUin) + ":" + strPassword)}};
    return t.m_pClient->Post("/cs/send?cmd=2057", headers, PackedRequest(kUin), "application/octet-stream");
  };
  const std::vector<RefusalCase> cases = {
      {"key_missing", 401,
       [](MetricsTest& t) {
         return t.m_pClient->Get(StoreUrl("store_user_get_tree", kUin, nullptr, nullptr, kOption));
       }},
      {"key_invalid", 401,
       [](MetricsTest& t) {
         // The key is freshly signed but made for user 2469, while the URL asks for 2468.
         return t.m_pClient->Get(StoreUrl("store_user_get_tree", kUin, nullptr, nullptr, kOption),
                                 KeyHeaders(t.m_pSigner->MakeKey(kUin + 1, 0, kOption, std::time(nullptr))));
       }},
      {"key_expired", 401,
       [](MetricsTest& t) {
         // The right user and option, but dated 86400 seconds back, which is one day. Age is the
         // only thing wrong with it.
         return t.m_pClient->Get(StoreUrl("store_user_get_tree", kUin, nullptr, nullptr, kOption),
                                 KeyHeaders(t.m_pSigner->MakeKey(kUin, 0, kOption, std::time(nullptr) - 86400)));
       }},
      {"malformed", 400,
       [Key](MetricsTest& t) {
         // The folder lacks its leading slash; the key is good, so the refusal comes from the
         // path.
         return t.m_pClient->Get(StoreUrl("store_file_download", kUin, "no-slash", "f", kOption), KeyHeaders(Key(t)));
       }},
      {"method", 405,
       [Key](MetricsTest& t) {
         return t.m_pClient->Get(StoreUrl("store_file_overwrite_ex", kUin, "/1/", "f", kOption), KeyHeaders(Key(t)));
       }},
      {"unknown_command", 404, [](MetricsTest& t) { return t.m_pClient->Get("/zt/no_such_command"); }},
      {"body_too_large", 413,
       [](MetricsTest& t) { return t.Upload(kUin, "/1/", "big", std::string(kMaxBody + 1, 'x')); }},
      {"quota_bytes", 507, [](MetricsTest& t) { return t.Upload(kUin, "/1/", "f", std::string(3001, 'x')); }},
      {"quota_files", 507, [](MetricsTest& t) { return t.Upload(kUin, "/1/", "c", "3"); },
       [](MetricsTest& t) {
         // Two one-byte files use up the file quota and hardly touch the byte quota, so the third
         // upload can only fail on the number of files.
         EXPECT_EQ(Status(t.Upload(kUin, "/1/", "a", "1")), 200);
         EXPECT_EQ(Status(t.Upload(kUin, "/1/", "b", "2")), 200);
       }},
      {"name_conflict", 409, [](MetricsTest& t) { return t.Upload(kUin, "/1/b/", "inner", "x"); },
       [](MetricsTest& t) { EXPECT_EQ(Status(t.Upload(kUin, "/1/", "b", "2")), 200); }},
      {"credentials_missing", 401,
       [](MetricsTest& t) {
         return t.m_pClient->Post("/cs/send?cmd=2057", PackedRequest(kUin), "application/octet-stream");
       }},
      {"bad_password", 401, [Ask](MetricsTest& t) { return Ask(t, "wrong"); }},
      {"throttled", 429, [Ask](MetricsTest& t) { return Ask(t, "wrong again"); },
       [Ask](MetricsTest& t) { EXPECT_EQ(Status(Ask(t, "wrong")), 401); }},
  };
  // The cases share one server and one user, so whatever a case leaves behind must be undone
  // before the next one.
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.pszReason);
    // The bad_password case leaves a back-off. Without this call the first attempt in the
    // throttled case's preparation could get 429 instead of the 401 it expects.
    PassBackOff();
    // Files left by the quota_files case would fill the quota of 2, and the name_conflict case
    // could then be refused for the quota and not for the name.
    m_pStore->DeleteFile(kUin, "/1/", "a");
    m_pStore->DeleteFile(kUin, "/1/", "b");
    // Runs before the first scrape because it may cause a refusal itself: the throttled case first
    // makes a wrong-password attempt, which must not show up in the difference.
    refusal.fnPrepare(*this);
    MetricsScrape before = Scrape();
    EXPECT_EQ(Status(refusal.fnRequest(*this)), refusal.nStatus);
    MetricsScrape after = Scrape();
    EXPECT_EQ(Refused(after, refusal.pszReason) - Refused(before, refusal.pszReason), 1);
    // The sum over all reasons also rising by exactly 1 shows that no second reason was counted
    // for the same request.
    EXPECT_EQ(after.Sum("rfsd_refused_requests_total") - before.Sum("rfsd_refused_requests_total"), 1);
  }
}

// The gauge follows the store port's connections (the scrapes' own are on
// the metrics listener and not counted).
TEST_P(MetricsTest, OpenConnectionsFollowTheClients) {
  // Makes the fixture's client open its connection, so the count starts from a known 1.
  ASSERT_EQ(Status(Get("store_user_get_tree", kUin)), 200);
  ASSERT_TRUE(WaitFor([](const MetricsScrape& s) { return s.Value("rfsd_open_connections") == 1; }));
  // This total keeps counting connections that have closed, so it is compared as a difference,
  // unlike the gauge.
  double dAccepted = *Scrape().Value("rfsd_accepted_connections_total");
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", m_pServer->GetPort()));
    // Without keep-alive each connection would close after its answer and the gauge could not
    // settle at 4, the fixture's one plus these three.
    clients.back()->set_keep_alive(true);
    // An answer, even a 404, proves the server has taken the connection, so the accepted total can
    // be read without waiting.
    ASSERT_EQ(Status(clients.back()->Get("/zt/no_such_command")), 404);
  }
  EXPECT_TRUE(WaitFor([](const MetricsScrape& s) { return s.Value("rfsd_open_connections") == 4; }));
  EXPECT_EQ(*Scrape().Value("rfsd_accepted_connections_total") - dAccepted, 3);
  // Destroying the clients closes their connections. The server notices this in its own time,
  // hence the wait.
  clients.clear();
  EXPECT_TRUE(WaitFor([](const MetricsScrape& s) { return s.Value("rfsd_open_connections") == 1; }));
}

TEST_P(MetricsTest, ListenerServesOnlyMetricsByGetOrHead) {
  // The listener answers 404 for another path, even a real store command, and 405 for another
  // method on its own path.
  EXPECT_EQ(Status(m_pScraper->Get("/zt/store_user_get_tree?uin=2468")), 404);
  EXPECT_EQ(Status(m_pScraper->Post("/metrics", "", "text/plain")), 405);
  auto head = m_pScraper->Head("/metrics");
  EXPECT_EQ(Status(head), 200);
  // Off on the main port unless set.
  EXPECT_EQ(Status(m_pClient->Get("/metrics")), 404);
}

INSTANTIATE_TEST_SUITE_P(Engines, MetricsTest, BothEngines(), EngineName);

// Off by default: no listener of its own, 404 on the main port.
TEST_F(SqliteServerTest, MetricsOffByDefault) {
  // A port of -1 means there is no metrics listener.
  EXPECT_EQ(m_pServer->GetMetricsPort(), -1);
  EXPECT_EQ(Status(m_pClient->Get("/metrics")), 404);
}

class MetricsOnMainPortTest : public SqliteServerTest {
 protected:
  // Set in the constructor so that it is in place before the fixture's set-up starts the server.
  MetricsOnMainPortTest() { m_metricsOptions.eOnMainPort = rfsd::MetricsOptions::OnMainPort::kLoopback; }
};

TEST_F(MetricsOnMainPortTest, ServedOnTheLoopbackMainPort) {
  EXPECT_EQ(m_pServer->GetMetricsPort(), -1);
  auto res = m_pClient->Get("/metrics");
  ASSERT_EQ(Status(res), 200);
  MetricsScrape scrape;
  std::string strError;
  ASSERT_TRUE(scrape.Parse(res->body, &strError)) << strError;
  // The scrape's own connection is one of the main port's.
  EXPECT_EQ(scrape.Value("rfsd_open_connections"), 1);
  EXPECT_EQ(Status(m_pClient->Post("/metrics", "", "text/plain")), 405);
}

// On the main port of a public address only when forced.
TEST(MetricsOnMainPort, RefusedOnAPublicAddressUnlessForced) {
  // Declared before the store, so the directory outlives the database opened in it.
  TempDir dir;
  std::string strError;
  auto pStore = rfsd::SqliteStore::Open(dir.Path() + "/rfsd.db", &strError);
  ASSERT_TRUE(pStore) << strError;
  rfsd::StoreKeySigner signer(kSecret, 7200);
  rfsd::ServerOptions options;
  options.strAddr = "0.0.0.0";
  options.metrics.eOnMainPort = rfsd::MetricsOptions::OnMainPort::kLoopback;
  {
    rfsd::RfsServer server(options, *pStore, *pStore, signer);
    // Refusal comes from Bind, before anything is served, and the error has to mention loopback so
    // that an operator can tell which setting is at fault.
    EXPECT_FALSE(server.Bind(&strError));
    EXPECT_NE(strError.find("loopback"), std::string::npos) << strError;
  }
  {
    // The same loopback setting is accepted once the address itself is a loopback one. The inner
    // scope destroys this server before the forced one binds.
    options.strAddr = "127.0.0.1";
    rfsd::RfsServer server(options, *pStore, *pStore, signer);
    EXPECT_TRUE(server.Bind(&strError)) << strError;
  }
  options.strAddr = "0.0.0.0";
  options.metrics.eOnMainPort = rfsd::MetricsOptions::OnMainPort::kForce;
  rfsd::RfsServer forced(options, *pStore, *pStore, signer);
  EXPECT_TRUE(forced.Bind(&strError)) << strError;
}

}  // namespace
}  // namespace rfsd_test
