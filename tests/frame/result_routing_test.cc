// Results of kinds 1 and 2 delivered by the host platform's result thread to
// OnResult and routed through the result tables.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "frame/callback_stubs.h"
#include "host_call_buffer.h"
#include "host_objects.h"
#include "host_platform.h"
#include "zelto/appdataroam.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds copies of what a stub received, so the checks need no access to the result after its
// callback.
struct Delivery {
  int32_t nKind;
  uint32_t dwCookie;
  Bytes bytes;
  std::thread::id idThread;
};

// Guards g_vecSeen while stubs run. The tests read it without the lock, but only after Deliver has
// waited for the result thread.
std::mutex g_csSeen;
std::vector<Delivery> g_vecSeen;
int g_nStubsDeleted = 0;

// A null argument buffer is recorded as empty bytes, so no range is built from a null pointer.
void RecordResult(IZeltoApiResult* pResult) {
  std::lock_guard<std::mutex> lock(g_csSeen);
  const uint8_t* p = pResult->GetArgBuffer();
  g_vecSeen.push_back(
      {pResult->GetKind(), pResult->GetCookie(), p ? Bytes(p, p + pResult->GetArgSize()) : Bytes(), std::this_thread::get_id()});
}

// Counting in the destructor shows whether the routing deleted the stub or merely stopped calling
// it.
class TrackedStub : public ZeltoResultCallbackStub {
 public:
  explicit TrackedStub(bool bOneShot) : ZeltoResultCallbackStub(Method<void(IZeltoApiResult*)>(&RecordResult), bOneShot) {}
  ~TrackedStub() override { ++g_nStubsDeleted; }
};

class ResultRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_vecSeen.clear();
    g_nStubsDeleted = 0;
    ASSERT_TRUE(Startup(&m_platform));
    m_platform.SetResultReceiver(&OnResult);
  }
  void TearDown() override {
    m_platform.SetResultReceiver(nullptr);
    Cleanup();
  }
  // Must come before any look at g_vecSeen or g_nStubsDeleted, which the result thread changes.
  void Deliver() { ASSERT_TRUE(m_platform.WaitResultsDelivered(10000)); }

  HostPlatform m_platform;
};

struct Post {
  int32_t nKind;
  uint32_t dwCookie;
};

struct RoutingCase {
  const char* pszName;
  int nTable;  // 1 or 2
  bool bOneShot;
  std::vector<Post> posts;
  size_t nExpectedCalls;
};
// googletest prints a failing parameter with this function; without it the struct would appear as
// raw bytes.
void PrintTo(const RoutingCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class ResultRoutingTableTest : public ResultRoutingTest, public ::testing::WithParamInterface<RoutingCase> {};

constexpr uint32_t kCookie = 11;

TEST_P(ResultRoutingTableTest, RoutesByKindAndCookie) {
  const RoutingCase& c = GetParam();
  ResultTable* pTable = c.nTable == 1 ? m_platform.GetResultTable1() : m_platform.GetResultTable2();
  // The stub is in the table before the first post, so no result can arrive ahead of it.
  auto* pStub = new TrackedStub(c.bOneShot);
  (*pTable)[kCookie] = pStub;
  for (const Post& post : c.posts) m_platform.PostResult(post.nKind, post.dwCookie, "", {4, 0, 0, 0});
  Deliver();

  EXPECT_EQ(g_vecSeen.size(), c.nExpectedCalls);
  for (const Delivery& delivery : g_vecSeen) {
    EXPECT_EQ(delivery.dwCookie, kCookie);
    EXPECT_EQ(delivery.idThread, m_platform.ResultThreadId());
  }
  // A one-shot stub goes away only by being called. In OneShotKind1 the first post runs and
  // deletes it and the second finds nothing, giving 1 call and 1 deletion. In OtherKindsTable it
  // isn't called, so it stays in the table.
  bool bErased = c.bOneShot && c.nExpectedCalls > 0;
  EXPECT_EQ(pTable->count(kCookie), bErased ? 0u : 1u);
  EXPECT_EQ(g_nStubsDeleted, bErased ? 1 : 0);
  // OnResult accepts every result, routed or not.
  EXPECT_EQ(m_platform.AcceptedResultCount(), static_cast<int32_t>(c.posts.size()));
}

// The stub always sits under cookie 11. UnknownCookie posts 12 and 0 to miss it, while the cases
// for other kinds use the right cookie, so there only the kind can keep the stub from running.
INSTANTIATE_TEST_SUITE_P(
    Results, ResultRoutingTableTest,
    ::testing::Values(RoutingCase{"OneShotKind1", 1, true, {{1, kCookie}, {1, kCookie}}, 1},
                      RoutingCase{"LastingKind1", 1, false, {{1, kCookie}, {1, kCookie}}, 2},
                      RoutingCase{"OneShotKind2", 2, true, {{2, kCookie}, {2, kCookie}}, 1},
                      RoutingCase{"LastingKind2", 2, false, {{2, kCookie}, {2, kCookie}, {2, kCookie}}, 3},
                      RoutingCase{"OtherKindsTable", 1, true, {{2, kCookie}}, 0},
                      RoutingCase{"UnknownCookie", 2, true, {{2, kCookie + 1}, {2, 0}}, 0},
                      RoutingCase{"UnknownKinds", 1, true, {{0, kCookie}, {3, kCookie}, {5, kCookie}, {-1, kCookie}}, 0},
                      RoutingCase{"EventKindIsNotAResult", 1, true, {{4, kCookie}}, 0}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(ResultRoutingTest, AsyncResultOfARequestReachesItsStubOnTheResultThread) {
  uint32_t dwSeenCookie = 0;
  // Keeps the cookie only if the call asked for an async result, so the later comparison checks
  // the flag and the cookie together.
  m_platform.RegisterHostApi("Zelto::Test::Send", [&](const HostApiInvocation& invocation) {
    dwSeenCookie = invocation.bAsyncResult ? invocation.dwCookie : 0;
    return HostApiOutcome::Result(CallBufferBuilder().Bool(true).Build());
  });

  // The module's side of a request whose answer comes later under its cookie.
  IZeltoApiRequest* pRequest = m_platform.CreateApi("Zelto::Test::Send");
  ASSERT_NE(pRequest, nullptr);
  pRequest->SetAsyncResult(1);
  pRequest->SetKeepResult(0);
  // The stub is stored under the cookie before Invoke, so even an immediate answer would find it.
  uint32_t dwCookie = pRequest->GetCookie();
  (*m_platform.GetResultTable2())[dwCookie] = new TrackedStub(true);
  ASSERT_TRUE(ApiBufferWriter<IZeltoApiRequest>(pRequest).WriteDword(5));
  ASSERT_EQ(pRequest->Invoke(1), 0);
  // This is the direct reply of the host API, the Bool built above. The async answer comes
  // separately, through the result table.
  IZeltoApiResult* pResult = pRequest->WaitResult(4000);
  ASSERT_NE(pResult, nullptr);
  EXPECT_TRUE(ApiBufferReader::Over(pResult).NextBool());
  pResult->Release();
  // The cookie was copied earlier, and the pending answer must still be deliverable after the
  // request is released.
  pRequest->Release();
  EXPECT_EQ(dwSeenCookie, dwCookie);

  Bytes answer = CallBufferBuilder().Dword(1).Dword(77).Buffer("key").Text("").Word(0).Build();
  ASSERT_TRUE(m_platform.PostAsyncResult(dwCookie, answer));
  EXPECT_FALSE(m_platform.PostAsyncResult(dwCookie, answer));  // one result only
  Deliver();

  ASSERT_EQ(g_vecSeen.size(), 1u);
  // An async answer arrives as kind 2, which is why the stub was put into table 2.
  EXPECT_EQ(g_vecSeen[0].nKind, 2);
  EXPECT_EQ(g_vecSeen[0].bytes, answer);
  // The answer was posted from the test thread, so a different id proves that the stub ran
  // elsewhere.
  EXPECT_NE(g_vecSeen[0].idThread, std::this_thread::get_id());
  EXPECT_EQ(m_platform.GetResultTable2()->count(dwCookie), 0u);
  EXPECT_EQ(g_nStubsDeleted, 1);
}

TEST_F(ResultRoutingTest, OnResultRefusesNullAndAnswersFalseWithoutPlatform) {
  EXPECT_FALSE(OnResult(nullptr));
  auto pResult = std::make_shared<HostApiResult>(1, kCookie, "", Bytes{4, 0, 0, 0});
  // No stub waits under this cookie, yet the result is accepted: true doesn't mean that anything
  // was called.
  EXPECT_TRUE(OnResult(pResult.get()));
  // TearDown calls Cleanup again after this, so a repeated call has to be harmless.
  Cleanup();
  EXPECT_FALSE(OnResult(pResult.get()));
}

}  // namespace
