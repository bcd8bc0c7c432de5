// The debugger trace of named-API calls that take more than 100 ms, measured
// with a test clock that the handler advances (no real waiting).
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "frame/zelto_dispatchers.h"
#include "host_api_call.h"
#include "host_platform.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "test_clock.h"
#include "zelto/appdataroam.h"

namespace {

// Static: the clock must outlive every reader.
roamtest::TestClock g_clock;
std::mutex g_csTraces;
std::vector<std::string> g_vecTraces;
uint64_t g_nHandlerAdvance = 0;
uint64_t g_nStepAfterHandler = 0;

void CaptureTrace(const char* pszText) {
  std::lock_guard<std::mutex> lock(g_csTraces);
  g_vecTraces.emplace_back(pszText);
}

uintptr_t SlowHandler(ZLAPI& api) {
  g_clock.AdvanceMillis(g_nHandlerAdvance, g_nStepAfterHandler);
  return api.ReplyEmpty();
}

struct DelayCase {
  const char* pszName;
  uint64_t nStart;
  uint64_t nAdvance;
  uint64_t nStepAfter;
  std::vector<std::string> expected;
};
void PrintTo(const DelayCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class DelayTraceTest : public ::testing::TestWithParam<DelayCase> {
 protected:
  void SetUp() override {
    g_vecTraces.clear();
    platform::SetClockForTesting(&g_clock);
    m_pfnOldSink = platform::SetDebugSink(&CaptureTrace);
    ASSERT_TRUE(Startup(&m_platform));
    (*m_platform.GetApiTable())["Zelto::Test::Slow"] = new ZeltoApiDispatcher0(ZeltoApiHandler0(&SlowHandler));
  }
  void TearDown() override {
    Cleanup();
    platform::SetDebugSink(m_pfnOldSink);
    platform::SetClockForTesting(nullptr);
  }

  HostPlatform m_platform;
  platform::DebugSink m_pfnOldSink = nullptr;
};

TEST_P(DelayTraceTest, TracesOnlyCallsLongerThan100ms) {
  const DelayCase& c = GetParam();
  g_clock.SetMillis(c.nStart);
  g_nHandlerAdvance = c.nAdvance;
  g_nStepAfterHandler = c.nStepAfter;
  HostApiCall call("Zelto::Test::Slow", {4, 0, 0, 0});
  EXPECT_NE(OnCallAPI(&call), 0u);
  EXPECT_EQ(g_vecTraces, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    OnCallAPI, DelayTraceTest,
    ::testing::Values(DelayCase{"Instant", 5000, 0, 0, {}},
                      DelayCase{"Exactly100ms", 5000, 100, 0, {}},
                      DelayCase{"At101ms", 5000, 101, 0, {"Ipc OnCallAPI Zelto::Test::Slow Delay 101ms\n"}},
                      // The trace shows the elapsed time taken again after the name was fetched.
                      DelayCase{"ReportsSecondMeasurement", 5000, 101, 4, {"Ipc OnCallAPI Zelto::Test::Slow Delay 105ms\n"}},
                      // The 32-bit tick count wraps; the difference stays right.
                      DelayCase{"AcrossTickWrap", 0xFFFFFFC0ull, 150, 0, {"Ipc OnCallAPI Zelto::Test::Slow Delay 150ms\n"}},
                      DelayCase{"JustBelowAcrossWrap", 0xFFFFFFC0ull, 100, 0, {}}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
