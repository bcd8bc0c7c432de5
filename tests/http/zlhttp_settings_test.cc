// Settings of ZLHttp.so. They are read once per process, so this program
// sets them before the library serves its first request.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_http_server.h"
#include "zlhttp_loader.h"

namespace zlhttptest {
namespace {

using roamtest::TestHttpServer;
using roamtest::TestResponse;

const bool g_bSettings = [] {
  setenv("ZeltoHttpTimeoutMs", "1000", 1);
  setenv("ZeltoHttpScheme", "https", 1);
  setenv("ZeltoHttpMaxHostConnections", "2", 1);
  return true;
}();

class HttpSettingsTest : public testing::Test {
 protected:
  uint32_t Get(const std::string& strUrl, RequestProbe& oProbe) {
    return api.pfnGet(strUrl.c_str(), "", oProbe.Callable(), ZLHttpCallback(), 1);
  }
  const ZLHttpApi& api = ZLHttpApi::Get();
  TestHttpServer server;
};

TEST_F(HttpSettingsTest, AnswerSlowerThanTheTimeoutCompletesWithStatusZero) {
  TestResponse oSlow;
  oSlow.strBody = "too late";
  oSlow.delay = std::chrono::seconds(30);
  server.Respond("/slow", oSlow);
  RequestProbe oProbe({"content-length"});
  ASSERT_NE(Get(server.Url("/slow"), oProbe), 0u);
  ASSERT_TRUE(oProbe.WaitDone());
  EXPECT_EQ(oProbe.Code(), 0);
  EXPECT_EQ(oProbe.Body(), "");
  EXPECT_EQ(oProbe.Header("content-length"), std::nullopt);
}

TEST_F(HttpSettingsTest, SchemeSettingAppliesToUrlsWithoutScheme) {
  server.Respond("/zt", TestResponse{200, {}, "ok"});
  // The plain server cannot speak TLS, so the https attempt fails.
  RequestProbe oSchemeLess;
  ASSERT_NE(Get(server.HostPort() + "/zt", oSchemeLess), 0u);
  ASSERT_TRUE(oSchemeLess.WaitDone());
  EXPECT_EQ(oSchemeLess.Code(), 0);

  RequestProbe oExplicit;
  ASSERT_NE(Get(server.Url("/zt"), oExplicit), 0u);
  ASSERT_TRUE(oExplicit.WaitDone());
  EXPECT_EQ(oExplicit.Code(), 200);
}

TEST_F(HttpSettingsTest, HostCapQueuesRequestsWithoutSpendingTheirTimeout) {
  // 20 answers of 150 ms over 2 connections take longer than the 1000 ms
  // time-out; each one alone is well within it.
  TestResponse oAnswer{200, {}, "c"};
  oAnswer.delay = std::chrono::milliseconds(150);
  server.Respond("/cap", oAnswer);
  std::vector<std::unique_ptr<RequestProbe>> vecProbes;
  for (int i = 0; i < 20; ++i) {
    vecProbes.push_back(std::make_unique<RequestProbe>());
    ASSERT_NE(Get(server.Url("/cap"), *vecProbes.back()), 0u);
  }
  for (auto& pProbe : vecProbes) {
    ASSERT_TRUE(pProbe->WaitDone());
    EXPECT_EQ(pProbe->Code(), 200);
  }
  EXPECT_LE(server.ConnectionCount(), 2u);
}

}  // namespace
}  // namespace zlhttptest
