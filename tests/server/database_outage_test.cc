// rfsd on PostgreSQL while its database goes away (a clean stop, then a
// crash) and comes back: every request is answered 503 with Retry-After,
// never a 200 for a change that was not made nor a 500, and the service
// comes back by itself, without a restart, once the database is back. On a
// cluster of its own, which the test stops and kills.
#include <chrono>
#include <thread>

#include "password.h"
#include "pg_cluster.h"
#include "server_fixture.h"

namespace rfsd_test {
namespace {

constexpr uint32_t kUin = 77;
constexpr const char* kPassword = "outage pw";

class DatabaseOutageTest : public ServerTestBase {
 protected:
  Engine EngineOf() const override { return Engine::kPostgres; }
  void SetUp() override {
    std::string strMissing = EngineMissing(Engine::kPostgres);
    if (!strMissing.empty()) GTEST_SKIP() << strMissing;
    std::string strError;
    ASSERT_TRUE(m_cluster.Start(&strError)) << strError;
    m_pCluster = &m_cluster;
    ServerTestBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(m_pStore->AddUser(kUin, *rfsd::HashPassword(kPassword)), rfsd::StoreResult::kOk);
  }
  void TearDown() override {
    ServerTestBase::TearDown();
    m_pEngine.reset();
  }

  // Every kind of request once; each must be refused as unavailable.
  void ExpectEveryRequestUnavailable(const char* pszWhen) {
    const struct {
      const char* pszCase;
      std::function<httplib::Result()> fnSend;
    } requests[] = {
        {"upload", [&] { return Upload(kUin, "/1/", "new", "never stored"); }},
        {"download", [&] { return Get("store_file_download", kUin, "/1/", "kept"); }},
        {"delete", [&] { return Get("store_file_delete", kUin, "/1/", "kept"); }},
        {"tree", [&] { return Get("store_user_get_tree", kUin); }},
        {"key", [&] {
           httplib::Headers headers{{"Authorization", BasicAuth(std::to_string(kUin) + ":" + kPassword)}};
           return m_pClient->Post("/cs/send?cmd=2057", headers, PackedRequest(kUin), "application/octet-stream");
         }},
    };
    for (const auto& request : requests) {
      auto res = request.fnSend();
      ASSERT_TRUE(res) << pszWhen << ", " << request.pszCase;
      EXPECT_EQ(res->status, 503) << pszWhen << ", " << request.pszCase << ": " << res->body;
      EXPECT_EQ(res->get_header_value("Retry-After"), "1") << pszWhen << ", " << request.pszCase;
      if (std::string(request.pszCase) == "key") {
        rfsd::KeyResponseFields answer;
        ASSERT_TRUE(rfsd::UnpackKeyResponse(res->body, &answer));
        EXPECT_EQ(answer.byResult, 6) << "try later";
      }
    }
  }

  // Service as before, without a restart (within a generous deadline: rfsd
  // tries the database again every 200 ms): the earlier file, a new write,
  // a key.
  void ExpectServiceBack(const char* pszWhen, const std::string& strName) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto read = Get("store_file_download", kUin, "/1/", "kept");
    while (read && read->status == 503 && std::chrono::steady_clock::now() < tEnd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      read = Get("store_file_download", kUin, "/1/", "kept");
    }
    ASSERT_TRUE(read) << pszWhen;
    EXPECT_EQ(read->status, 200) << pszWhen;
    EXPECT_EQ(read->body, "before the outage") << pszWhen;
    EXPECT_EQ(Status(Upload(kUin, "/1/", strName.c_str(), "after")), 200) << pszWhen;
    EXPECT_FALSE(AskKey(kUin, kPassword).empty()) << pszWhen;
    std::string strContent;
    EXPECT_EQ(m_pStore->ReadFile(kUin, "/1/", "new", &strContent), rfsd::StoreResult::kNotFound) << pszWhen;
  }

  roamtest::PgCluster m_cluster;
};

TEST_F(DatabaseOutageTest, RequestsGet503WhileTheDatabaseIsAwayAndServiceReturnsByItself) {
  ASSERT_EQ(Status(Upload(kUin, "/1/", "kept", "before the outage")), 200);
  std::string strError;

  ASSERT_TRUE(m_cluster.StopPrimary(&strError)) << strError;
  ExpectEveryRequestUnavailable("stopped");
  ASSERT_TRUE(m_cluster.RestartPrimary(&strError)) << strError;
  ExpectServiceBack("after the stop", "after-stop");

  ASSERT_TRUE(m_cluster.KillPrimary(&strError)) << strError;
  ExpectEveryRequestUnavailable("killed");
  ASSERT_TRUE(m_cluster.RestartPrimary(&strError)) << strError;
  ExpectServiceBack("after the crash", "after-crash");
  // The password checks during the outage were not counted as failures.
  int nStatus = 0;
  EXPECT_FALSE(AskKey(kUin, kPassword, &nStatus).empty());
  EXPECT_EQ(nStatus, 200);
}

}  // namespace
}  // namespace rfsd_test
