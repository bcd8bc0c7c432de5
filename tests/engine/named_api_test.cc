// The module's four named host APIs through their in-process proxies and
// through OnCallAPI: registration, and the bytes of replies and messages.
#include "common/text_util.h"
#include "engine_harness.h"
#include "host_api_call.h"
#include "host_call_buffer.h"
#include "platform/debug.h"

namespace enginetest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kIsStatusOK[] = "Zelto::AppDataRoam::IsAppDataRoamStatusOK";
constexpr char kReadFile[] = "Zelto::AppDataRoam::RoamStoreReadFile";
constexpr char kWriteFile[] = "Zelto::AppDataRoam::RoamStoreWriteFile";
constexpr char kGetStoreKey[] = "Zelto::AppDataRoam::GetStoreKey";
// An empty reply is committed without any bytes.
const Bytes kEmptyReply = {};

// The first word is the whole reply's size, and the last one is the length of the single status
// byte before it.
Bytes StatusReply(bool bOk) { return {9, 0, 0, 0, static_cast<uint8_t>(bOk ? 1 : 0), 1, 0, 0, 0}; }

// Each text is followed by a zero byte and then its length, low byte first, counting that zero:
// "ab" becomes 61 62 00 03 00 00 00. The total is patched in at the end and fills only the first
// byte, so the reply must stay below 256 bytes.
Bytes TextItems(const std::string& strFirst, const std::string& strSecond) {
  Bytes vecOut = {0, 0, 0, 0};
  for (const std::string& strText : {strFirst, strSecond}) {
    vecOut.insert(vecOut.end(), strText.begin(), strText.end());
    vecOut.push_back(0);
    uint32_t nLen = static_cast<uint32_t>(strText.size() + 1);
    for (int i = 0; i < 4; ++i) vecOut.push_back(static_cast<uint8_t>(nLen >> (8 * i)));
  }
  vecOut[0] = static_cast<uint8_t>(vecOut.size());
  return vecOut;
}

// The debug sink is a plain function pointer and cannot capture, so the collected texts live in a
// function static.
std::vector<std::string>& DebugTexts() {
  static std::vector<std::string> s_vecTexts;
  return s_vecTexts;
}
void CollectDebugText(const char* pszText) { DebugTexts().push_back(pszText); }

using NamedApiTest = EngineTest;

TEST_F(NamedApiTest, StatusReplyIsNineBytes) {
  HostApiCall before(kIsStatusOK, CallBufferBuilder().Build());
  EXPECT_NE(IsAppDataRoamStatusOK____(&before), 0u);
  EXPECT_EQ(before.ReplyBytes(), StatusReply(false));
  StartReady();
  // Registered by the proxy's first call: reachable by name now.
  HostApiCall after(kIsStatusOK, CallBufferBuilder().Build());
  EXPECT_NE(OnCallAPI(&after), 0u);
  EXPECT_EQ(after.ReplyBytes(), StatusReply(true));
}

TEST_F(NamedApiTest, StoreKeyRepliesWithTwoTexts) {
  HostApiCall before(kGetStoreKey, CallBufferBuilder().Build());
  GetStoreKey____(&before);
  // Without a key the reply still has its full layout: 4 bytes of size plus twice a zero byte and
  // a 4-byte length, 14 in all.
  EXPECT_EQ(before.ReplyBytes(), TextItems("", ""));
  EXPECT_EQ(before.ReplyBytes().size(), 14u);
  StartReady();
  HostApiCall after(kGetStoreKey, CallBufferBuilder().Build());
  OnCallAPI(&after);
  // The second text must be the option string that went out with the first key request.
  EXPECT_EQ(after.ReplyBytes(), TextItems(kKey, m_pKeys->OptionOf(0)));
}

TEST_F(NamedApiTest, ReadSendsThePathTheFlagAndTheContent) {
  // The zero inside the content shows that it travels by length and is not cut at a terminator.
  PutLocalFile("/123/a.dat", std::string("ab\0c", 4));
  struct Case {
    const char16_t* pszPath;
    const char16_t* pszReported;
    bool bFailed;
    std::string strContent;
  };
  for (const Case& c : {Case{u"/a.dat", u"/123/a.dat", false, std::string("ab\0c", 4)},
                        Case{u"/none.dat", u"/123/none.dat", true, ""}}) {
    HostApiCall call(kReadFile, CallBufferBuilder().Dword(kApp).WideText(c.pszPath).Build());
    call.EnableAsyncReply(false);
    RoamStoreReadFile____(&call);
    // The direct reply is already committed, empty, when the proxy returns. The result comes later
    // as a message, which is why the test has to pump for it.
    EXPECT_TRUE(call.IsReplyCommitted());
    EXPECT_EQ(call.ReplyBytes(), kEmptyReply);
    std::shared_ptr<MessageSink> pSink = call.AsyncMessages();
    ASSERT_TRUE(PumpUntil([&] { return pSink->Count() == 1; }));
    HostMessage message = pSink->Snapshot()[0];
    size_t nChars = std::char_traits<char16_t>::length(c.pszReported);
    // For "/123/a.dat" this is 2 * 11 for the path with its terminator, 4 for the content and 21
    // fixed bytes, 47 in all. The failed read gives 28 + 0 + 21 = 49.
    EXPECT_EQ(message.vecBytes.size(), 2 * (nChars + 1) + c.strContent.size() + 21);
    ApiBufferReader reader(message.vecBytes.data(), static_cast<uint32_t>(message.vecBytes.size()));
    // The reader hands out the content first, then the flag, then the path; the three calls must
    // keep this order.
    ZeltoBuffer content = reader.NextBuffer();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.data), content.size), c.strContent);
    EXPECT_EQ(reader.NextBool(), c.bFailed);
    EXPECT_EQ(reader.NextWideText(), c.pszReported);
    // The message is sent from the thread that pumps, which is the test's own.
    EXPECT_EQ(message.idSender, std::this_thread::get_id());
    EXPECT_EQ(call.AsyncReleaseCount(), 1);
  }
}

TEST_F(NamedApiTest, ReadWithoutAnAsyncChannelRepliesEmptyAndSendsNothing) {
  PutLocalFile("/123/a.dat", "a");
  HostApiCall call(kReadFile, CallBufferBuilder().Dword(kApp).WideText(u"/a.dat").Build());
  RoamStoreReadFile____(&call);
  EXPECT_TRUE(call.IsReplyCommitted());
  EXPECT_EQ(call.ReplyBytes(), kEmptyReply);
  EXPECT_EQ(call.AsyncMessages(), nullptr);
  // The read itself ran: its result is delivered (and dropped) in order.
  EXPECT_FALSE(Read(kApp, "/a.dat").bFailed);
}

// A read that ends without an answer (its cloud read cancelled, or its
// result lost with the window at a stop) still gives its channel back.
TEST_F(NamedApiTest, ReadThatEndsUnansweredGivesItsChannelBack) {
  m_store.PutFile("/123/cloud.dat", "cloud");
  m_store.KeepStale("/123/cloud.dat");
  PutLocalFile("/123/local.dat", "local");
  StartReady();
  // With the file stale and downloads held, the first case's read stays pending until it is
  // cancelled; otherwise it could finish and send a message.
  m_store.Hold(kDownload);
  struct Case {
    const char* pszName;
    const char16_t* pszPath;
    std::function<void()> fnEnd;
  };
  // The stop has to be the last case, as the cancel case needs the running module.
  const std::vector<Case> cases = {
      {"cloud read cancelled", u"/cloud.dat",
       [&] {
         // The read task must exist before the cancel, or there might be nothing to cancel yet.
         ASSERT_TRUE(PumpUntil([] { return EngineTestPeer::HasReadTask("/123/cloud.dat"); }));
         CancelAllReadRequest();
       }},
      {"result lost with the window", u"/local.dat", [] { StoreStopAppDataRoamSystem(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    HostApiCall call(kReadFile, CallBufferBuilder().Dword(kApp).WideText(c.pszPath).Build());
    call.EnableAsyncReply(false);
    RoamStoreReadFile____(&call);
    // Nothing is pumped between the proxy call and the stop, so the local result cannot be
    // delivered first.
    c.fnEnd();
    EXPECT_TRUE(PumpUntil([&] { return call.AsyncReleaseCount() == 1; }));
    EXPECT_EQ(call.AsyncMessages()->Count(), 0u);
  }
  m_store.ReleaseHeld(kDownload);
}

TEST_F(NamedApiTest, WriteStoresTheBufferAndRepliesEmpty) {
  struct Case {
    const char16_t* pszPath;
    std::string strContent;
    bool bWritten;
  };
  // An empty buffer leaves no local file, yet the reply is the same empty one, so the caller
  // cannot tell the two outcomes apart from it.
  for (const Case& c : {Case{u"/w.dat", std::string("x\0y", 3), true}, Case{u"/empty.dat", "", false}}) {
    SCOPED_TRACE(c.bWritten);
    HostApiCall call(kWriteFile, CallBufferBuilder().Dword(kApp).WideText(c.pszPath).Buffer(c.strContent).Build());
    RoamStoreWriteFile____(&call);
    EXPECT_TRUE(call.IsReplyCommitted());
    EXPECT_EQ(call.ReplyBytes(), kEmptyReply);
    EXPECT_EQ(LocalCopy("/123" + WideToUtf8(c.pszPath)),
              c.bWritten ? std::optional<std::string>(c.strContent) : std::nullopt);
  }
}

TEST_F(NamedApiTest, ProxyFirstCalledWithoutPlatformNeverRegisters) {
  // The platform has to be gone before the proxy is called, as its first call is the one that
  // tries to register.
  Cleanup();
  platform::DebugSink pfnOld = platform::SetDebugSink(&CollectDebugText);
  for (int i = 0; i < 2; ++i) {
    HostApiCall call(kIsStatusOK, CallBufferBuilder().Build());
    EXPECT_EQ(IsAppDataRoamStatusOK____(&call), 0u);
    EXPECT_FALSE(call.IsReplyCommitted());
  }
  platform::SetDebugSink(pfnOld);
  // Two calls leave a single text: the second one returns 0 without trying to register again.
  EXPECT_EQ(DebugTexts(), std::vector<std::string>{"API_DISPATCH_FREE g_pPlatform is NULL\n"});
  ASSERT_TRUE(Startup(&m_platform));
  HostApiCall call(kIsStatusOK, CallBufferBuilder().Build());
  // The failed first attempt is final: even with the platform back, the proxy returns 0 and the
  // API table has no entry through which OnCallAPI could reach the function.
  EXPECT_EQ(IsAppDataRoamStatusOK____(&call), 0u);
  EXPECT_EQ(OnCallAPI(&call), 0u);
  EXPECT_EQ(m_platform.GetApiTable()->count(kIsStatusOK), 0u);
}

}  // namespace
}  // namespace enginetest
