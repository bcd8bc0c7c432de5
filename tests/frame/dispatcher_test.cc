// The three dispatchers, handler replies and asynchronous messages, run with
// the host's real call, reply and channel objects, both directly and through
// OnCallAPI and the platform's API table.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "frame/zelto_dispatchers.h"
#include "host_api_call.h"
#include "host_call_buffer.h"
#include "host_platform.h"
#include "zelto/appdataroam.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Seen {
  bool bRan = false;
  uint32_t dwValue = 0;
  std::u16string strText;
  bool bTextNull = false;
  std::optional<Bytes> block;  // nullopt: data was null
  uint32_t dwBlockSize = 0;
  uint32_t dwTag = 0;
  AsyncReplyContext* pAsync = nullptr;
};
Seen g_seen;

void Record(ZLAPI& api) {
  g_seen.bRan = true;
  g_seen.dwTag = api.dwCallTag;
  g_seen.pAsync = api.pAsyncContext;
}

uintptr_t Handler0(ZLAPI& api) {
  Record(api);
  return api.ReplyEmpty();
}

uintptr_t Handler2(ZLAPI& api, uint32_t dwValue, const char16_t* pszText) {
  Record(api);
  g_seen.dwValue = dwValue;
  g_seen.bTextNull = pszText == nullptr;
  if (pszText) g_seen.strText = pszText;
  return api.ReplyEmpty();
}

uintptr_t Handler3(ZLAPI& api, uint32_t dwValue, const char16_t* pszText, const ZeltoBuffer& buffer) {
  uintptr_t nResult = Handler2(api, dwValue, pszText);
  g_seen.dwBlockSize = buffer.size;
  if (buffer.data) g_seen.block = Bytes(buffer.data, buffer.data + buffer.size);
  return nResult;
}

ZeltoApiDispatcher* MakeDispatcher(int nKind) {
  switch (nKind) {
    case 0:
      return new ZeltoApiDispatcher0(ZeltoApiHandler0(&Handler0));
    case 2:
      return new ZeltoApiDispatcher2(ZeltoApiHandler2(&Handler2));
    default:
      return new ZeltoApiDispatcher3(ZeltoApiHandler3(&Handler3));
  }
}

constexpr char kApiName[] = "Zelto::Test::Api";

enum class Route { kDirect, kOnCallAPI };

class ModuleStarted : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen();
    ASSERT_TRUE(Startup(&m_platform));
  }
  void TearDown() override { Cleanup(); }

  // Runs the call through the dispatcher, or through OnCallAPI with the
  // dispatcher registered in the platform's table (which then owns it).
  uintptr_t Dispatch(ZeltoApiDispatcher* pDispatcher, HostApiCall& call, Route route) {
    if (route == Route::kDirect) {
      std::unique_ptr<ZeltoApiDispatcher> pOwned(pDispatcher);
      return pOwned->Invoke(&call);
    }
    ZeltoApiDispatcher*& pEntry = (*m_platform.GetApiTable())[kApiName];
    delete pEntry;
    pEntry = pDispatcher;
    return OnCallAPI(&call);
  }

  HostPlatform m_platform;
};

struct DispatchCase {
  const char* pszName;
  int nKind;
  Bytes args;
  uint32_t dwValue;
  std::u16string strText;
  std::optional<Bytes> block;
};
void PrintTo(const DispatchCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class DispatchTest : public ModuleStarted, public ::testing::WithParamInterface<std::tuple<DispatchCase, Route>> {};

TEST_P(DispatchTest, HandlerSeesTheArguments) {
  const auto& [c, route] = GetParam();
  HostApiCall call(kApiName, c.args, 0x5150);
  uintptr_t nResult = Dispatch(MakeDispatcher(c.nKind), call, route);

  ASSERT_TRUE(g_seen.bRan);
  EXPECT_EQ(g_seen.dwTag, 0x5150u);
  EXPECT_EQ(g_seen.dwValue, c.dwValue);
  EXPECT_FALSE(g_seen.bTextNull);
  EXPECT_EQ(g_seen.strText, c.strText);
  EXPECT_EQ(g_seen.block, c.block);
  if (!c.block) {
    EXPECT_EQ(g_seen.dwBlockSize, 0u);
  }
  EXPECT_EQ(g_seen.pAsync, nullptr);
  EXPECT_NE(nResult, 0u);
  EXPECT_EQ(nResult, call.ReplyHandle());
}

const Bytes kHeaderOnly = {4, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Dispatchers, DispatchTest,
    ::testing::Combine(
        ::testing::Values(
            DispatchCase{"NoItems", 0, kHeaderOnly, 0, u"", std::nullopt},
            DispatchCase{"DwordAndText", 2, CallBufferBuilder().Dword(7).WideText(u"/cfg/a.dat").Build(), 7,
                         u"/cfg/a.dat", std::nullopt},
            DispatchCase{"TwoItemsHeaderOnly", 2, kHeaderOnly, 0, u"", std::nullopt},
            DispatchCase{"TwoItemsNoBuffer", 2, {}, 0, u"", std::nullopt},
            DispatchCase{"TwoItemsFirstWordWrong", 2, {9, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}, 0, u"", std::nullopt},
            DispatchCase{"ShortDwordReadsZero", 2, CallBufferBuilder().Word(7).WideText(u"x").Build(), 0, u"x",
                         std::nullopt},
            DispatchCase{"ThreeItems", 3, CallBufferBuilder().Dword(5).WideText(u"/b").Buffer("data").Build(), 5,
                         u"/b", Bytes{'d', 'a', 't', 'a'}},
            DispatchCase{"ThreeItemsHeaderOnly", 3, kHeaderOnly, 0, u"", std::nullopt},
            DispatchCase{"ThreeItemsEmptyBlock", 3, CallBufferBuilder().Dword(5).WideText(u"/b").Buffer("").Build(),
                         5, u"/b", std::nullopt},
            DispatchCase{"ThreeItemsBlockCountBeyondItem", 3,
                         CallBufferBuilder().Dword(5).WideText(u"/b").Raw({9, 0, 0, 0, 'a'}).Build(), 5, u"/b",
                         std::nullopt}),
        ::testing::Values(Route::kDirect, Route::kOnCallAPI)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).pszName) +
             (std::get<1>(info.param) == Route::kDirect ? "_Direct" : "_OnCallAPI");
    });

// --- Replies ---

uintptr_t ReplyTrue(ZLAPI& api) { return api.ReplyBool(true); }
uintptr_t ReplyKeyAndOption(ZLAPI& api) { return api.ReplyTexts("key", "opt"); }
uintptr_t ReplyEmptyTexts(ZLAPI& api) { return api.ReplyTexts("", ""); }
uintptr_t ReplyNothing(ZLAPI& api) { return api.ReplyEmpty(); }
uintptr_t ReplyTwice(ZLAPI& api) {
  uintptr_t nFirst = api.ReplyBool(false);
  return api.ReplyEmpty() == 0 ? nFirst : 0;
}

struct ReplyCase {
  const char* pszName;
  uintptr_t (*pfnHandler)(ZLAPI&);
  Bytes expected;
};
void PrintTo(const ReplyCase& c, std::ostream* pOut) { *pOut << c.pszName; }

enum class ReplyMode { kNormal, kNoReplyObject, kAllocRefused };

std::string ReplyCaseName(const ::testing::TestParamInfo<std::tuple<ReplyCase, ReplyMode>>& info) {
  static const char* const kModes[] = {"WithReply", "NoReplyObject", "AllocRefused"};
  return std::string(std::get<0>(info.param).pszName) + "_" + kModes[static_cast<int>(std::get<1>(info.param))];
}

class ReplyTest : public ModuleStarted, public ::testing::WithParamInterface<std::tuple<ReplyCase, ReplyMode>> {};

TEST_P(ReplyTest, CommitsAndReleasesTheReply) {
  const auto& [c, mode] = GetParam();
  HostApiCall call(kApiName, kHeaderOnly);
  if (mode == ReplyMode::kNoReplyObject) call.SetNoReply();
  if (mode == ReplyMode::kAllocRefused) call.SetReplyAllocLimit(0);
  uintptr_t nResult = Dispatch(new ZeltoApiDispatcher0(ZeltoApiHandler0(c.pfnHandler)), call, Route::kOnCallAPI);

  if (mode == ReplyMode::kNoReplyObject) {
    EXPECT_EQ(nResult, 0u);
    return;
  }
  EXPECT_NE(nResult, 0u);
  EXPECT_EQ(nResult, call.ReplyHandle());
  EXPECT_TRUE(call.IsReplyCommitted());
  EXPECT_EQ(call.ReplyReleaseCount(), 1);
  EXPECT_EQ(call.ReplyBytes(), mode == ReplyMode::kAllocRefused ? Bytes() : c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    ::testing::Combine(
        ::testing::Values(
            ReplyCase{"OneBool", &ReplyTrue, {9, 0, 0, 0, 1, 1, 0, 0, 0}},
            ReplyCase{"TwoTexts", &ReplyKeyAndOption,
                      {20, 0, 0, 0, 'k', 'e', 'y', 0, 4, 0, 0, 0, 'o', 'p', 't', 0, 4, 0, 0, 0}},
            ReplyCase{"TwoEmptyTextsAreOneByteEach", &ReplyEmptyTexts, {14, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0}},
            ReplyCase{"Empty", &ReplyNothing, {}},
            ReplyCase{"SecondReplyAnswersZero", &ReplyTwice, {9, 0, 0, 0, 0, 1, 0, 0, 0}}),
        ::testing::Values(ReplyMode::kNormal, ReplyMode::kNoReplyObject, ReplyMode::kAllocRefused)),
    &ReplyCaseName);

// --- Calls that no handler answers ---

using DispatchNothingTest = ModuleStarted;

TEST_F(DispatchNothingTest, UnknownNameAnswersZeroAndTouchesNothing) {
  (*m_platform.GetApiTable())[kApiName] = MakeDispatcher(0);
  HostApiCall call("Zelto::Test::Other", kHeaderOnly);
  call.EnableAsyncReply(false);
  EXPECT_EQ(OnCallAPI(&call), 0u);
  EXPECT_FALSE(g_seen.bRan);
  EXPECT_FALSE(call.IsReplyCommitted());
  EXPECT_EQ(call.ReplyReleaseCount(), 0);
  EXPECT_EQ(call.AsyncReleaseCount(), 0);
  EXPECT_EQ(m_platform.GetApiTable()->size(), 1u);
}

TEST_F(DispatchNothingTest, EmptyOrInvalidHandlerAnswersZeroWithoutTakingTheReply) {
  auto* pHolder = new MethodDetail::MethodObjectFunction<uintptr_t, ZLAPI&>(&Handler0);
  ZeltoApiHandler0 invalid(pHolder);
  pHolder->Invalidate();
  for (ZeltoApiHandler0 handler : {ZeltoApiHandler0(), ZeltoApiHandler0(static_cast<uintptr_t (*)(ZLAPI&)>(nullptr)), invalid}) {
    HostApiCall call(kApiName, kHeaderOnly);
    EXPECT_EQ(Dispatch(new ZeltoApiDispatcher0(handler), call, Route::kOnCallAPI), 0u);
    EXPECT_FALSE(g_seen.bRan);
    EXPECT_EQ(call.ReplyReleaseCount(), 0);
  }
}

// --- Asynchronous messages ---

class AsyncMessageTest : public ModuleStarted {
 protected:
  // Dispatches a call like a read: the handler keeps the context and
  // replies empty at once.
  void Call(HostApiCall& call) {
    uintptr_t nResult = Dispatch(MakeDispatcher(2), call, Route::kOnCallAPI);
    EXPECT_EQ(nResult, call.ReplyHandle());
    EXPECT_TRUE(call.ReplyBytes().empty());
  }

  static void SendFromOtherThread(AsyncReplyContext* pContext, std::thread::id* pidSender) {
    std::thread sender([=] {
      *pidSender = std::this_thread::get_id();
      const uint8_t data[] = {'h', 'i'};
      SendAsyncReply(pContext, u"/1/a", false, ZeltoBuffer{false, 2, const_cast<uint8_t*>(data)});
    });
    sender.join();
  }
};

const Bytes kReadMessage = CallBufferBuilder().WideText(u"/1/a").Bool(false).Buffer("hi").Build();

TEST_F(AsyncMessageTest, OneMessageChannelIsGivenBackAfterItsMessage) {
  HostApiCall call(kApiName, CallBufferBuilder().Dword(1).WideText(u"/a").Build());
  call.EnableAsyncReply(false);
  Call(call);
  ASSERT_NE(g_seen.pAsync, nullptr);
  EXPECT_TRUE(g_seen.pAsync->releaseAfterSend);
  EXPECT_EQ(call.AsyncReleaseCount(), 0);

  std::thread::id idSender;
  SendFromOtherThread(g_seen.pAsync, &idSender);
  auto messages = call.AsyncMessages()->Snapshot();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].vecBytes, kReadMessage);
  EXPECT_EQ(messages[0].vecBytes.size(), 2u * 5 + 2 + 21);
  EXPECT_EQ(messages[0].idSender, idSender);
  EXPECT_EQ(call.AsyncReleaseCount(), 1);
}

TEST_F(AsyncMessageTest, KeptChannelStaysOpenUntilReleased) {
  HostApiCall call(kApiName, CallBufferBuilder().Dword(1).WideText(u"/a").Build());
  call.EnableAsyncReply(true);
  Call(call);
  ASSERT_NE(g_seen.pAsync, nullptr);
  EXPECT_FALSE(g_seen.pAsync->releaseAfterSend);

  std::thread::id idSender;
  SendFromOtherThread(g_seen.pAsync, &idSender);
  SendFromOtherThread(g_seen.pAsync, &idSender);
  EXPECT_EQ(call.AsyncMessages()->Count(), 2u);
  EXPECT_EQ(call.AsyncReleaseCount(), 0);
  ReleaseAsyncReplyContext(g_seen.pAsync);
  EXPECT_EQ(call.AsyncReleaseCount(), 1);
}

TEST_F(AsyncMessageTest, ChannelOutlivesTheCall) {
  std::shared_ptr<MessageSink> pSink;
  {
    HostApiCall call(kApiName, CallBufferBuilder().Dword(1).WideText(u"/a").Build());
    call.EnableAsyncReply(false);
    Call(call);
    pSink = call.AsyncMessages();
  }
  std::thread::id idSender;
  SendFromOtherThread(g_seen.pAsync, &idSender);
  ASSERT_EQ(pSink->Count(), 1u);
  EXPECT_EQ(pSink->Snapshot()[0].vecBytes, kReadMessage);
}

TEST_F(AsyncMessageTest, CallWithoutChannelHasNoContextAndSendingToNoneIsHarmless) {
  HostApiCall call(kApiName, CallBufferBuilder().Dword(1).WideText(u"/a").Build());
  Call(call);
  EXPECT_EQ(g_seen.pAsync, nullptr);
  SendAsyncReply(nullptr, u"/a", true, ZeltoBuffer());

  HostApiCall flagged(kApiName, CallBufferBuilder().Dword(1).WideText(u"/a").Build());
  flagged.EnableAsyncReplyWithoutChannel();
  Call(flagged);
  ASSERT_NE(g_seen.pAsync, nullptr);
  EXPECT_EQ(g_seen.pAsync->pChannel, nullptr);
  SendAsyncReply(g_seen.pAsync, u"/a", true, ZeltoBuffer());  // frees the context
}

}  // namespace
