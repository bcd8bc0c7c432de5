// What each fault of the fault proxy looks like through the real ZLHttp.so
// (time-outs of 3 s from the environment): the status, body and
// content-length that the cloud client is given, whether the server saw the
// request, and exactly one completion per request, also when the server's
// answer comes after the time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>

#include "fault_proxy.h"
#include "test_http_server.h"
#include "zlhttp_loader.h"

namespace roamtest {
namespace {

using zlhttptest::RequestProbe;
using zlhttptest::ZLHttpApi;

constexpr char kAnswer[] = "0123456789";

struct ProxyCase {
  const char* pszName;
  NetFault eFault;
  bool bRefuse;
  int32_t nCode;             // as the library reports it
  std::string strBody;       // as the library reports it
  std::optional<std::string> strContentLength;
  bool bReachesServer;
};

bool WaitFinished(const FaultProxy& proxy, const std::string& strCommand, size_t nCount) {
  for (int i = 0; i < 2000; ++i) {
    if (proxy.Finished(strCommand) >= nCount) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class FaultProxyThroughHttpLibrary : public ::testing::TestWithParam<bool> {};

TEST_P(FaultProxyThroughHttpLibrary, GivesTheClientWhatEachFaultPromises) {
  const bool bPost = GetParam();
  const std::string strCommand = bPost ? "store_file_overwrite_ex" : "store_file_download";
  const ProxyCase kCases[] = {
      {"none", NetFault::kNone, false, 200, kAnswer, "10", true},
      {"refused", NetFault::kNone, true, 0, "", std::nullopt, false},
      {"reset mid-request", NetFault::kResetMidRequest, false, 0, "", std::nullopt, false},
      {"reset mid-answer", NetFault::kResetMidAnswer, false, 0, "", std::nullopt, true},
      {"slow answer", NetFault::kSlowAnswer, false, 0, "", std::nullopt, true},
      {"500", NetFault::kStatus500, false, 500, "internal error", "14", false},
      {"truncated body", NetFault::kTruncatedBody, false, 0, "", std::nullopt, true},
      {"head cut short", NetFault::kHeadCutShort, false, 0, "", std::nullopt, true},
      {"long content-length", NetFault::kLongContentLength, false, 0, "", std::nullopt, true},
      {"chunked, wrong content-length", NetFault::kChunkedWrongLength, false, 200, kAnswer, "9", true},
      {"other body", NetFault::kReplaceBody, false, 200, "{oops", "5", true},
  };
  TestHttpServer upstream;
  TestResponse oAnswer;
  oAnswer.strBody = kAnswer;
  upstream.Respond("/zt/" + strCommand, oAnswer);
  FaultProxy proxy;
  proxy.SetUpstreamPort(upstream.Port());
  proxy.SetSlowAnswerMs(5000);
  const ZLHttpApi& api = ZLHttpApi::Get();
  const std::string strUrl = "http://" + proxy.HostPort() + "/zt/" + strCommand + "?uin=1";
  // Longer than a socket buffer's first read, so a reset mid-request cuts it.
  const std::string strUpload(200000, 'u');

  for (const ProxyCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    size_t nSeen = upstream.RequestCount();
    size_t nFinished = proxy.Finished(strCommand);
    if (c.bRefuse) {
      ASSERT_TRUE(proxy.SetRefusing(true));
    }
    proxy.Inject(strCommand, c.eFault, "{oops");
    RequestProbe oProbe({"content-length"});
    uint32_t nId = bPost ? api.pfnPost(strUrl.c_str(), "Expect:", reinterpret_cast<const uint8_t*>(strUpload.data()),
                                       static_cast<uint32_t>(strUpload.size()), oProbe.Callable(), ZLHttpCallback(), 1)
                         : api.pfnGet(strUrl.c_str(), "", oProbe.Callable(), ZLHttpCallback(), 1);
    ASSERT_NE(nId, 0u);
    ASSERT_TRUE(oProbe.WaitDone());
    EXPECT_EQ(oProbe.Code(), c.nCode);
    EXPECT_EQ(oProbe.Body(), c.strBody);
    EXPECT_EQ(oProbe.Header("content-length"), c.strContentLength);
    EXPECT_EQ(upstream.RequestCount() - nSeen, c.bReachesServer ? 1u : 0u);
    if (c.bReachesServer && bPost) {
      EXPECT_EQ(upstream.Requests().back().strBody, strUpload);
    }
    proxy.Clear();
    ASSERT_TRUE(proxy.SetRefusing(false));
    // Once the proxy has ended the exchange (for the slow case: sent its
    // late answer), the request has still completed once.
    if (!c.bRefuse) {
      ASSERT_TRUE(WaitFinished(proxy, strCommand, nFinished + 1));
    }
    EXPECT_EQ(oProbe.Calls(), 1);
  }
  EXPECT_GE(proxy.FaultsInjected(), std::size(kCases) - 1);
}

INSTANTIATE_TEST_SUITE_P(Methods, FaultProxyThroughHttpLibrary, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Post" : "Get"; });

// A POST through the proxy, answered on another thread.
std::future<TestResponse> PostThrough(const FaultProxy& proxy, const std::string& strCommand) {
  RecordedRequest oRequest;
  oRequest.strMethod = "POST";
  oRequest.strTarget = "/zt/" + strCommand + "?uin=1";
  oRequest.strBody = "data";
  return std::async(std::launch::async, [strHost = proxy.HostPort(), oRequest] {
    return ForwardRequest(strHost, oRequest);
  });
}

constexpr auto kHeldWait = std::chrono::seconds(30);

// A proxy in front of a server that answers kAnswer.
class FaultProxyHolds : public ::testing::Test {
 protected:
  void SetUp() override { proxy.SetUpstreamPort(upstream.Port()); }
  // The command the server answers; its name.
  std::string Serve(const std::string& strCommand) {
    TestResponse oAnswer;
    oAnswer.strBody = kAnswer;
    upstream.Respond("/zt/" + strCommand, oAnswer);
    return strCommand;
  }

  TestHttpServer upstream;
  FaultProxy proxy;
};

// An answer held until the test releases it reaches the server first; the
// requests after it wait without reaching the server and are refused once
// the faults are cleared.
TEST_F(FaultProxyHolds, AnAnswerUntilReleasedThenRefusesTheRestWhenCleared) {
  const std::string strCommand = Serve("store_file_overwrite_ex");
  proxy.Inject(strCommand, NetFault::kHoldAnswer, std::string(), 1);
  proxy.InjectAfter(strCommand, NetFault::kHoldThen503);

  auto first = PostThrough(proxy, strCommand);
  ASSERT_TRUE(proxy.WaitHeld(1, 30000));
  EXPECT_EQ(upstream.RequestCount(), 1u);
  auto second = PostThrough(proxy, strCommand);
  ASSERT_TRUE(proxy.WaitHeld(2, 30000));
  proxy.ReleaseHeld();
  ASSERT_EQ(first.wait_for(kHeldWait), std::future_status::ready);
  EXPECT_EQ(first.get().strBody, kAnswer);
  // A release lets go of the held answers only.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  proxy.Clear();
  ASSERT_EQ(second.wait_for(kHeldWait), std::future_status::ready);
  EXPECT_EQ(second.get().nStatus, 503);
  EXPECT_EQ(upstream.RequestCount(), 1u);
}

// A request held before the server reaches it only once released; with
// its single rule used up, the next one passes at once, through the
// random delay as well.
TEST_F(FaultProxyHolds, ARequestUntilReleasedThenPassesTheNext) {
  const std::string strCommand = Serve("store_file_delete");
  proxy.SetRandomDelay(20, 7);
  proxy.Inject(strCommand, NetFault::kHoldRequest, std::string(), 1);

  auto held = PostThrough(proxy, strCommand);
  ASSERT_TRUE(proxy.WaitHeld(1, 30000));
  EXPECT_EQ(upstream.RequestCount(), 0u);
  proxy.ReleaseHeld();
  ASSERT_EQ(held.wait_for(kHeldWait), std::future_status::ready);
  EXPECT_EQ(held.get().strBody, kAnswer);
  EXPECT_EQ(upstream.RequestCount(), 1u);
  auto next = PostThrough(proxy, strCommand);
  ASSERT_EQ(next.wait_for(kHeldWait), std::future_status::ready);
  EXPECT_EQ(next.get().strBody, kAnswer);
  EXPECT_EQ(upstream.RequestCount(), 2u);
  EXPECT_EQ(proxy.FaultsInjected(), 1u);
}

using FaultProxyGate = FaultProxyHolds;

// While the gate is shut nothing reaches the server, and an answer that
// comes back after it shut is lost; a command with an upstream of its own
// goes there.
TEST_F(FaultProxyGate, PassesNothingWhileShutAndLosesTheAnswersThatComeAfter) {
  std::atomic<bool> bShut{false};
  proxy.SetGate([&] { return bShut.load(); });
  TestResponse oLate;
  oLate.strBody = kAnswer;
  oLate.delay = std::chrono::milliseconds(60000);  // until ReleaseDelays
  upstream.Respond("/zt/store_file_download", oLate);
  TestHttpServer other;
  other.Respond("/zt/store_file_delete", TestResponse{});
  proxy.SetCommandUpstream("store_file_delete", other.Port());

  auto late = PostThrough(proxy, "store_file_download");
  ASSERT_TRUE(upstream.WaitForRequests(1, kHeldWait));
  bShut = true;
  upstream.ReleaseDelays();
  ASSERT_EQ(late.wait_for(kHeldWait), std::future_status::ready);
  EXPECT_EQ(late.get().nStatus, 503);
  EXPECT_TRUE(proxy.WaitQuiet(30000));
  EXPECT_EQ(PostThrough(proxy, "store_file_delete").get().nStatus, 503);
  EXPECT_EQ(other.RequestCount(), 0u);
  bShut = false;
  EXPECT_EQ(PostThrough(proxy, "store_file_delete").get().nStatus, 200);
  EXPECT_EQ(other.RequestCount(), 1u);
  EXPECT_EQ(upstream.RequestCount(), 1u);
}

}  // namespace
}  // namespace roamtest
