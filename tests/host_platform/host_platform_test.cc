// The host platform object on its own: outgoing requests and the host APIs
// behind them, results and events posted for a module, event targets and
// their messages, and the objects it hands out.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host_api_call.h"
#include "host_call_buffer.h"
#include "host_platform.h"
#include "zelto/api_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A copy of what the receiver saw for one result, so a test can examine it after the receiver has
// returned. idThread records the thread the receiver ran on, which the asynchronous tests compare
// with ResultThreadId().
struct Received {
  int32_t nKind;
  uint32_t dwCookie;
  std::string strName;
  Bytes bytes;
  std::thread::id idThread;
};

class HostPlatformTest : public ::testing::Test {
 protected:
  // Runs before the body of a test, so results posted there find this receiver unless the test
  // replaces it. Returning true is what makes the platform count a result as accepted.
  void SetUp() override {
    m_platform.SetResultReceiver([this](IZeltoApiResult* pResult) {
      char szName[128] = {};
      pResult->GetName(szName, sizeof(szName));
      // A null argument buffer is recorded as empty Bytes, so no range is built from a null
      // pointer.
      const uint8_t* p = pResult->GetArgBuffer();
      // The receiver runs on the platform's result thread while the test thread reads the records,
      // so both sides take this lock.
      std::lock_guard<std::mutex> lock(m_csReceived);
      m_vecReceived.push_back({pResult->GetKind(), pResult->GetCookie(), szName,
                               p ? Bytes(p, p + pResult->GetArgSize()) : Bytes(), std::this_thread::get_id()});
      return true;
    });
  }
  // Waits up to ten seconds for the queue to drain, then returns a copy taken under the lock. A
  // timeout marks the test as failed but still returns what has arrived. Records are not cleared,
  // so a second call in the same test also returns the earlier ones.
  std::vector<Received> Delivered() {
    EXPECT_TRUE(m_platform.WaitResultsDelivered(10000));
    std::lock_guard<std::mutex> lock(m_csReceived);
    return m_vecReceived;
  }

  std::mutex m_csReceived;
  std::vector<Received> m_vecReceived;
  // Declared last and therefore destroyed first: its receiver captures this and uses the mutex and
  // the vector above, which have to outlive it.
  HostPlatform m_platform;
};

constexpr char kApi[] = "Zelto::Test::Echo";

// --- Requests ---

struct RequestCase {
  const char* pszName;
  // When false, fnApi is left empty and is not registered, so the request names an API the
  // platform does not know.
  bool bRegistered;
  std::function<HostApiOutcome(const HostApiInvocation&)> fnApi;
  // 0 when the host API took the request, even if no answer ever follows; -1 when the API is
  // unknown or refuses.
  int32_t nExpectedInvoke;
  bool bExpectResult;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class RequestTest : public HostPlatformTest, public ::testing::WithParamInterface<RequestCase> {};

// Sends the dword 21 and, where a result is due, expects 42 under the request's own cookie. The
// same steps serve answers given at once, given later, refused or failed, so the cases differ just
// in the registered function.
TEST_P(RequestTest, InvokeAndWaitResult) {
  const RequestCase& c = GetParam();
  if (c.bRegistered) m_platform.RegisterHostApi(kApi, c.fnApi);
  IZeltoApiRequest* pRequest = m_platform.CreateApi(kApi);
  ASSERT_NE(pRequest, nullptr);
  ASSERT_TRUE(ApiBufferWriter<IZeltoApiRequest>(pRequest).WriteDword(21));
  EXPECT_EQ(pRequest->Invoke(1), c.nExpectedInvoke);
  // Where an answer must come, the wait is long enough for a slow machine. Where none may come,
  // the test has to sit out the whole wait, so it is kept to 50 ms.
  IZeltoApiResult* pResult = pRequest->WaitResult(c.bExpectResult ? 4000 : 50);
  EXPECT_EQ(pResult != nullptr, c.bExpectResult);
  if (pResult) {
    EXPECT_EQ(ApiBufferReader::Over(pResult).NextDword(), 42u);
    EXPECT_EQ(pResult->GetCookie(), pRequest->GetCookie());
    // The result is released separately from the request that produced it; releasing one does not
    // stand in for the other.
    pResult->Release();
  }
  pRequest->Release();

  // The record outlives the released request, and it is made for unknown and refused requests too:
  // bKnown is the field that tells an unregistered name apart.
  auto records = m_platform.InvokedRequests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strName, kApi);
  EXPECT_EQ(records[0].bKnown, c.bRegistered);
  EXPECT_EQ(records[0].vecArgs, CallBufferBuilder().Dword(21).Build());
}

// Reads the first dword of the arguments and answers with twice its value, so the 21 written by
// RequestTest comes back as 42. A changed value shows that the result came from here and is not an
// echo of the arguments.
HostApiOutcome Doubled(const HostApiInvocation& invocation) {
  ApiBufferReader reader(invocation.vecArgs.data(), static_cast<uint32_t>(invocation.vecArgs.size()));
  return HostApiOutcome::Result(CallBufferBuilder().Dword(2 * reader.NextDword()).Build());
}

// A function that returns Later() makes Invoke succeed whatever happens to the answer afterwards:
// completed from another thread, failed, or left open. Those three cases all expect 0 from Invoke
// and differ in whether WaitResult yields a result.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTest,
    ::testing::Values(
        RequestCase{"UnknownApi", false, {}, -1, false},
        RequestCase{"SynchronousResult", true, &Doubled, 0, true},
        RequestCase{"Refused", true, [](const HostApiInvocation&) { return HostApiOutcome::Refused(); }, -1, false},
        RequestCase{"AnsweredLaterFromAnotherThread", true,
                    [](const HostApiInvocation& invocation) {
                      // Captures pAnswer by itself and not the invocation reference, which may no
                      // longer be valid when the detached thread runs.
                      std::thread([pAnswer = invocation.pAnswer] {
                        pAnswer->Complete(CallBufferBuilder().Dword(42).Build());
                      }).detach();
                      return HostApiOutcome::Later();
                    },
                    0, true},
        RequestCase{"NeverAnswered", true, [](const HostApiInvocation&) { return HostApiOutcome::Later(); }, 0, false},
        RequestCase{"AnswerFailed", true,
                    [](const HostApiInvocation& invocation) {
                      // The answer is settled as failed before the function has even returned
                      // Later(). Invoke still reports 0, and WaitResult then yields null.
                      invocation.pAnswer->Fail();
                      return HostApiOutcome::Later();
                    },
                    0, false}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A second Invoke on the same request returns -1 and adds no record, and neither does the request
// that is released without being invoked, which leaves one record. A null name yields no request
// at all.
TEST_F(HostPlatformTest, RequestsHaveDistinctCookiesAndInvokeOnlyOnce) {
  m_platform.RegisterHostApi(kApi, &Doubled);
  EXPECT_EQ(m_platform.CreateApi(nullptr), nullptr);
  IZeltoApiRequest* pFirst = m_platform.CreateApi(kApi);
  IZeltoApiRequest* pSecond = m_platform.CreateApi(kApi);
  EXPECT_NE(pFirst->GetCookie(), 0u);
  EXPECT_NE(pFirst->GetCookie(), pSecond->GetCookie());
  EXPECT_EQ(pFirst->Invoke(1), 0);
  EXPECT_EQ(pFirst->Invoke(1), -1);
  pFirst->Release();
  pSecond->Release();
  EXPECT_EQ(m_platform.InvokedRequests().size(), 1u);
}

// --- Asynchronous results under a request's cookie ---

struct AsyncCase {
  const char* pszName;
  bool bAsync;
  // With 0 the cookie closes after its first result; with 1 it stays open for further ones.
  int32_t nKeep;
  bool bRefuse;
  // Holds one entry per post, so its length also sets how many posts the test makes.
  std::vector<bool> expectedPosts;
};
void PrintTo(const AsyncCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class AsyncResultTest : public HostPlatformTest, public ::testing::WithParamInterface<AsyncCase> {};

// Invokes a request, then posts results under its cookie and checks which are accepted. Accepted
// posts must reach the receiver in order, on the result thread; rejected ones must leave no trace
// there.
TEST_P(AsyncResultTest, CookieOpensForItsResults) {
  const AsyncCase& c = GetParam();
  HostApiInvocation seen;
  m_platform.RegisterHostApi(kApi, [&](const HostApiInvocation& invocation) {
    // Copied out so that the cookie and the flag the host API saw can be compared once Invoke has
    // returned.
    seen = invocation;
    return c.bRefuse ? HostApiOutcome::Refused() : HostApiOutcome::Result(CallBufferBuilder().Bool(true).Build());
  });
  IZeltoApiRequest* pRequest = m_platform.CreateApi(kApi);
  if (c.bAsync) {
    pRequest->SetAsyncResult(1);
    pRequest->SetKeepResult(c.nKeep);
  }
  // Read before Release, because the request pointer may not be used afterwards while the posts
  // below still need the cookie.
  uint32_t dwCookie = pRequest->GetCookie();
  pRequest->Invoke(1);
  pRequest->Release();
  EXPECT_EQ(seen.dwCookie, dwCookie);
  EXPECT_EQ(seen.bAsyncResult, c.bAsync);

  std::vector<bool> posts;
  for (size_t i = 0; i < c.expectedPosts.size(); ++i) {
    // The payload is the index of the post, which lets the loop below check the order of delivery
    // as well as the contents.
    posts.push_back(m_platform.PostAsyncResult(dwCookie, CallBufferBuilder().Dword(static_cast<uint32_t>(i)).Build()));
  }
  EXPECT_EQ(posts, c.expectedPosts);
  auto received = Delivered();
  size_t nAccepted = static_cast<size_t>(std::count(posts.begin(), posts.end(), true));
  ASSERT_EQ(received.size(), nAccepted);
  // Comparing record i with payload i works because accepted posts come before rejected ones in
  // the cases: {true, false} delivers just payload 0, and {true, true, true} delivers 0, 1 and 2.
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].nKind, kResultKindAsync);
    EXPECT_EQ(received[i].dwCookie, dwCookie);
    EXPECT_EQ(received[i].strName, kApi);
    EXPECT_EQ(received[i].bytes, CallBufferBuilder().Dword(static_cast<uint32_t>(i)).Build());  // in posting order
    EXPECT_EQ(received[i].idThread, m_platform.ResultThreadId());
    EXPECT_NE(received[i].idThread, std::this_thread::get_id());
  }
}

INSTANTIATE_TEST_SUITE_P(Results, AsyncResultTest,
                         ::testing::Values(AsyncCase{"OneResult", true, 0, false, {true, false}},
                                           AsyncCase{"KeptForMore", true, 1, false, {true, true, true}},
                                           AsyncCase{"NotAsync", false, 0, false, {false}},
                                           AsyncCase{"RefusedRequest", true, 0, true, {false}}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The cookie must already accept results while the host API is still running inside Invoke. If it
// opened after Invoke returned, an API that answers quickly would lose its result.
TEST_F(HostPlatformTest, HostApiMayPostItsAsyncResultBeforeInvokeReturns) {
  m_platform.RegisterHostApi(kApi, [&](const HostApiInvocation& invocation) {
    EXPECT_TRUE(m_platform.PostAsyncResult(invocation.dwCookie, CallBufferBuilder().Bool(true).Build()));
    return HostApiOutcome::Result(CallBufferBuilder().Bool(true).Build());
  });
  IZeltoApiRequest* pRequest = m_platform.CreateApi(kApi);
  pRequest->SetAsyncResult(1);
  pRequest->SetKeepResult(0);
  EXPECT_EQ(pRequest->Invoke(1), 0);
  pRequest->Release();
  EXPECT_EQ(Delivered().size(), 1u);
}

// A request marked asynchronous but not yet invoked holds back delivery on the whole platform, not
// just results under its own cookie. Invoking it, even without success, or releasing it lets the
// queue move again.
TEST_F(HostPlatformTest, NoResultIsDeliveredWhileARequestEntersItsStub) {
  IZeltoApiRequest* pRequest = m_platform.CreateApi(kApi);
  pRequest->SetAsyncResult(1);
  // The four bytes are an empty argument buffer: a little-endian length that counts itself, here
  // 4, with no values behind it.
  m_platform.PostResult(kResultKindAsync, 99, "", {4, 0, 0, 0});
  // Held back for as long as the request has not been invoked.
  EXPECT_FALSE(m_platform.WaitResultsDelivered(200));
  EXPECT_EQ(pRequest->Invoke(1), -1);  // unknown API; the gate opens all the same
  EXPECT_EQ(Delivered().size(), 1u);

  IZeltoApiRequest* pReleased = m_platform.CreateApi(kApi);
  pReleased->SetAsyncResult(1);
  m_platform.PostResult(kResultKindAsync, 99, "", {4, 0, 0, 0});
  // Released without Invoke, which must open the gate too, or an abandoned request would block
  // delivery for good.
  pReleased->Release();
  EXPECT_EQ(Delivered().size(), 2u);
  pRequest->Release();
}

// Kind, cookie and name pass through unchanged, even a kind such as 7 that no request produced,
// and the order of posting is kept between events and raw results.
TEST_F(HostPlatformTest, EventsAndRawResultsArriveAsPosted) {
  m_platform.PostEvent("Zelto::Test::Changed", CallBufferBuilder().Dword(3).Build());
  m_platform.PostResult(7, 123, "odd", {});
  auto received = Delivered();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].nKind, kResultKindEvent);
  EXPECT_EQ(received[0].strName, "Zelto::Test::Changed");
  EXPECT_EQ(received[0].bytes, CallBufferBuilder().Dword(3).Build());
  EXPECT_EQ(received[1].nKind, 7);
  EXPECT_EQ(received[1].dwCookie, 123u);
  EXPECT_EQ(m_platform.AcceptedResultCount(), 2);
}

// With no receiver the queue must still drain, so the wait in Delivered() succeeds, but nothing is
// counted as accepted.
TEST_F(HostPlatformTest, WithoutReceiverResultsAreDropped) {
  m_platform.SetResultReceiver(nullptr);
  m_platform.PostEvent("Zelto::Test::Changed", {});
  EXPECT_TRUE(Delivered().empty());
  EXPECT_EQ(m_platform.AcceptedResultCount(), 0);
}

// --- Event targets and their messages ---

TEST_F(HostPlatformTest, EventMessagesReachTheirTarget) {
  const uint32_t* pTargets = nullptr;
  // Starts at 7 so that the check for 0 proves the call wrote the count.
  uint32_t nCount = 7;
  m_platform.GetEventTargets(&pTargets, &nCount);
  EXPECT_EQ(nCount, 0u);
  EXPECT_EQ(m_platform.CreateNotify(9, -4, "Zelto::Test::Changed"), nullptr);

  auto pSink9 = m_platform.AddEventTarget(9);
  auto pSink3 = m_platform.AddEventTarget(3);
  // Adding a target twice returns the existing sink and adds no second entry. The list keeps the
  // order of adding, 9 before 3, and is not sorted.
  EXPECT_EQ(m_platform.AddEventTarget(9), pSink9);
  m_platform.GetEventTargets(&pTargets, &nCount);
  ASSERT_EQ(nCount, 2u);
  EXPECT_EQ(pTargets[0], 9u);
  EXPECT_EQ(pTargets[1], 3u);

  IZeltoPushMessage* pMessage = m_platform.CreateNotify(3, -4, "Zelto::Test::Changed");
  ASSERT_NE(pMessage, nullptr);
  ASSERT_TRUE(ApiBufferWriter<IZeltoPushMessage>(pMessage).WriteDword(2));
  EXPECT_TRUE(pMessage->Send());
  pMessage->Release();
  ASSERT_EQ(pSink3->Count(), 1u);
  HostMessage message = pSink3->Snapshot()[0];
  EXPECT_EQ(message.dwTarget, 3u);
  EXPECT_EQ(message.nTaskId, -4);
  EXPECT_EQ(message.strName, "Zelto::Test::Changed");
  // The first dword is the total length, 12. Then comes the value 2, followed by its own size, 4,
  // which lets a reader walk the buffer from its end.
  EXPECT_EQ(message.vecBytes, (Bytes{12, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(pSink9->Count(), 0u);

  // A module may still read the array it was given after the list changed.
  m_platform.RemoveEventTarget(9);
  EXPECT_EQ(pTargets[0], 9u);
  EXPECT_EQ(m_platform.CreateNotify(9, -4, "Zelto::Test::Changed"), nullptr);
  m_platform.GetEventTargets(&pTargets, &nCount);
  ASSERT_EQ(nCount, 1u);
  EXPECT_EQ(pTargets[0], 3u);

  // A refused target stays registered but yields no message object. Lifting the refusal first
  // makes sure that the null result after it comes from the missing name.
  m_platform.SetNotifyRefused(3, true);
  EXPECT_EQ(m_platform.CreateNotify(3, -4, "Zelto::Test::Changed"), nullptr);
  m_platform.SetNotifyRefused(3, false);
  EXPECT_EQ(m_platform.CreateNotify(3, -4, nullptr), nullptr);
}

// The platform takes the event name from the request's arguments at Release, without an Invoke.
// The second request carries the same kind of text under another API name and must not be
// recorded.
TEST_F(HostPlatformTest, UnregisterRequestIsRecordedWhenReleased) {
  IZeltoApiRequest* pRequest = m_platform.CreateApi(kUnregisterEventApi);
  ASSERT_TRUE(ApiBufferWriter<IZeltoApiRequest>(pRequest).WriteText("Zelto::Test::Changed"));
  pRequest->Release();
  IZeltoApiRequest* pOther = m_platform.CreateApi(kApi);
  ApiBufferWriter<IZeltoApiRequest>(pOther).WriteText("Zelto::Test::Other");
  pOther->Release();
  EXPECT_EQ(m_platform.UnregisteredEvents(), (std::vector<std::string>{"Zelto::Test::Changed"}));
  EXPECT_TRUE(m_platform.InvokedRequests().empty());
}

TEST_F(HostPlatformTest, CountsModuleExits) {
  m_platform.OnModuleExit();
  EXPECT_EQ(m_platform.ModuleExitCount(), 1);
}

// --- Tables ---

int g_nDeleted = 0;
// This type and the two after it do nothing but count their own destruction, one for each kind of
// object a module puts into the platform's tables.
struct CountedDispatcher : ZeltoApiDispatcher {
  ~CountedDispatcher() override { ++g_nDeleted; }
  uintptr_t Invoke(IZeltoApiCall*) override { return 0; }
};
struct CountedStub : ZeltoCallbackStub {
  CountedStub() : ZeltoCallbackStub(false) {}
  ~CountedStub() override { ++g_nDeleted; }
  void OnResult(IZeltoApiResult*) override {}
};
struct CountedHandler : EventHandler {
  ~CountedHandler() override { ++g_nDeleted; }
  void OnEvent(IZeltoApiResult*) override {}
};

TEST_F(HostPlatformTest, ReleaseModuleEntriesDeletesWhatTheTablesHold) {
  // The counter is a global and keeps its value when the test is repeated in one process, so it is
  // reset first.
  g_nDeleted = 0;
  (*m_platform.GetApiTable())["a"] = new CountedDispatcher;
  (*m_platform.GetResultTable1())[1] = new CountedStub;
  (*m_platform.GetResultTable2())[2] = new CountedStub;
  (*m_platform.GetEventTable())["e"] = {new CountedHandler, new CountedHandler};
  m_platform.ReleaseModuleEntries();
  // One dispatcher, one stub in each of the two result tables and two handlers for the one event
  // make five.
  EXPECT_EQ(g_nDeleted, 5);
  EXPECT_TRUE(m_platform.GetApiTable()->empty());
  EXPECT_TRUE(m_platform.GetResultTable1()->empty());
  EXPECT_TRUE(m_platform.GetResultTable2()->empty());
  EXPECT_TRUE(m_platform.GetEventTable()->empty());
}

// --- Incoming calls ---

TEST(HostApiCallTest, HandsOutItsNameArgumentsAndReply) {
  HostApiCall call("Zelto::Test::Name", {}, 17);
  // Room for four characters and the terminator, so the name must be cut to "Zelt" and still be
  // terminated.
  char szShort[5];
  call.GetName(szShort, sizeof(szShort));
  EXPECT_STREQ(szShort, "Zelt");
  EXPECT_EQ(call.GetArgBuffer(), nullptr);
  EXPECT_EQ(call.GetArgSize(), 0u);
  EXPECT_EQ(call.GetCallTag(), 17u);
  EXPECT_FALSE(call.HasAsyncReply());
  EXPECT_EQ(call.GetAsyncReply(), nullptr);

  IZeltoReply* pReply = call.GetReply();
  ASSERT_TRUE(ApiBufferWriter<IZeltoReply>(pReply).WriteBool(true));
  uintptr_t nHandle = pReply->Commit();
  pReply->Release();
  EXPECT_NE(nHandle, 0u);
  EXPECT_EQ(call.ReplyHandle(), nHandle);
  // Total length 9 in four bytes, the bool in one byte, then its size, 1, in four bytes: 4 + 1 + 4
  // = 9.
  EXPECT_EQ(call.ReplyBytes(), (Bytes{9, 0, 0, 0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(call.ReplyReleaseCount(), 1);

  HostApiCall other("Zelto::Test::Name", {});
  IZeltoReply* pOtherReply = other.GetReply();
  // The first call still exists here, so two live replies must not share a handle.
  EXPECT_NE(pOtherReply->Commit(), nHandle);
  pOtherReply->Release();
}

// One channel sends two messages. Each must hold just what was written since the previous Send:
// the second is the dword 5 alone, without the bool before it.
TEST(HostApiCallTest, ChannelSendsWhatWasWrittenSinceAlloc) {
  HostApiCall call("Zelto::Test::Name", {});
  call.EnableAsyncReply(true);
  EXPECT_TRUE(call.HasAsyncReply());
  EXPECT_TRUE(call.KeepsAsyncReply());
  IZeltoPushMessage* pChannel = call.GetAsyncReply();
  ApiBufferWriter<IZeltoPushMessage>(pChannel).WriteBool(false);
  pChannel->Send();
  ApiBufferWriter<IZeltoPushMessage>(pChannel).WriteDword(5);
  pChannel->Send();
  pChannel->Release();
  auto messages = call.AsyncMessages()->Take();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].vecBytes, (Bytes{9, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(messages[1].vecBytes, CallBufferBuilder().Dword(5).Build());
  EXPECT_EQ(messages[1].strName, "Zelto::Test::Name");
  EXPECT_EQ(call.AsyncReleaseCount(), 1);
}

}  // namespace
