// The roaming status: its values through start, key, tree and stop, the
// status callbacks, the host event, and the engine's local paths.
#include "cloud/store_key_requester.h"
#include "common/text_util.h"
#include "engine_harness.h"

namespace enginetest {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs the refresh timer's handler by hand, with the engine's own key requester as its user data,
// so a test gets another key request without waiting for the timer. The next AnswerKey answers
// that request and so leads to another status message.
void RefreshKey() {
  StoreKeyRequester::OnRefreshTimer(KEY_REFRESH_TIMER_ID, &Singlton<AppDataRoamImpl>::Instance()->m_oKeyRequester);
}

using StatusTest = EngineTest;

TEST_F(StatusTest, StatusThroughStartTreeAndStop) {
  EXPECT_FALSE(IsAppDataRoamStatusOK());
  ASSERT_TRUE(StoreStartAppDataRoamSystem());
  // The start alone does not make the status OK: it stays unset until the key is answered and the
  // tree load has ended.
  EXPECT_FALSE(IsAppDataRoamStatusOK());
  ASSERT_TRUE(m_pKeys->AnswerKey(kKey));
  ASSERT_TRUE(WaitForStatusCount(1));
  EXPECT_EQ(Statuses(), std::vector<int32_t>{ROAM_STATUS_READY});
  // The callback runs on the thread that pumps messages, here the test's. The count awaited above
  // guarantees that element 0 exists.
  EXPECT_EQ(m_vecStatusThreads[0], std::this_thread::get_id());
  EXPECT_TRUE(IsAppDataRoamStatusOK());
  StoreStopAppDataRoamSystem();
  EXPECT_FALSE(IsAppDataRoamStatusOK());
  EXPECT_EQ(Engine()->GetStatus(), ROAM_STATUS_NONE);
  // The stop saved the index.
  EXPECT_TRUE(LocalFile("/dirinfo.json"));
}

TEST_F(StatusTest, FailedTreeLoadReportsStatusThree) {
  roamtest::TestResponse oFailure;
  oFailure.nStatus = 500;
  m_store.SetAnswer(kTree, oFailure);
  ASSERT_TRUE(StoreStartAppDataRoamSystem());
  ASSERT_TRUE(m_pKeys->AnswerKey(kKey));
  ASSERT_TRUE(WaitForStatusCount(1));
  EXPECT_EQ(Statuses(), std::vector<int32_t>{ROAM_STATUS_LOCAL});
  // Status 3 counts as OK just as status 2 does, so this call alone cannot tell a loaded tree from
  // a failed one.
  EXPECT_TRUE(IsAppDataRoamStatusOK());
}

// One record per registration: both use the same function, so only the user data shows which entry
// was called.
struct StatusRecord {
  std::vector<int32_t> vecSeen;
};

void OnStatusRecord(void* pUserData, int32_t nStatus) { static_cast<StatusRecord*>(pUserData)->vecSeen.push_back(nStatus); }

TEST_F(StatusTest, CallbackRegistrationRules) {
  StatusRecord a, b;
  AddAppDataRoamStatusChangeCallback(&OnStatusRecord, &a);
  // The same function with the same data is kept once, so a sees one status, not two. With other
  // data, as for b, it is an entry of its own.
  AddAppDataRoamStatusChangeCallback(&OnStatusRecord, &a);
  AddAppDataRoamStatusChangeCallback(&OnStatusRecord, &b);
  AddAppDataRoamStatusChangeCallback(nullptr, &b);
  ASSERT_TRUE(StoreStartAppDataRoamSystem());
  ASSERT_TRUE(m_pKeys->AnswerKey(""));
  ASSERT_TRUE(WaitForStatusCount(1));
  EXPECT_EQ(a.vecSeen, std::vector<int32_t>{ROAM_STATUS_LOCAL});
  EXPECT_EQ(b.vecSeen, std::vector<int32_t>{ROAM_STATUS_LOCAL});
  // One remove takes the first entry of that callback, whatever its data.
  RemoveAppDataRoamStatusChangeCallback(&OnStatusRecord);
  RefreshKey();
  ASSERT_TRUE(m_pKeys->AnswerKey(""));
  ASSERT_TRUE(WaitForStatusCount(2));
  EXPECT_EQ(a.vecSeen.size(), 1u);
  EXPECT_EQ(b.vecSeen, (std::vector<int32_t>{ROAM_STATUS_LOCAL, ROAM_STATUS_LOCAL}));
  // Takes b's entry, the one still left. The records are locals of this test, so no entry may keep
  // pointing at them after it returns.
  RemoveAppDataRoamStatusChangeCallback(&OnStatusRecord);
}

TEST_F(StatusTest, EveryStatusMessageRaisesTheEventForEachTarget) {
  std::shared_ptr<MessageSink> pFirst = m_platform.AddEventTarget(7);
  std::shared_ptr<MessageSink> pRefused = m_platform.AddEventTarget(8);
  std::shared_ptr<MessageSink> pLast = m_platform.AddEventTarget(9);
  // The refusing target sits between the two others, so the last one shows that a refusal does not
  // end the round.
  m_platform.SetNotifyRefused(8, true);
  ASSERT_TRUE(StoreStartAppDataRoamSystem());
  // The same status twice: both are announced.
  for (size_t i = 1; i <= 2; ++i) {
    // The first round answers the request made by the start; only the second needs a new one.
    if (i > 1) RefreshKey();
    ASSERT_TRUE(m_pKeys->AnswerKey(""));
    ASSERT_TRUE(WaitForStatusCount(i));
  }
  EXPECT_EQ(Statuses(), (std::vector<int32_t>{ROAM_STATUS_LOCAL, ROAM_STATUS_LOCAL}));
  const Bytes kEvent = {0x0C, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  for (const auto& [dwTarget, pSink] : {std::pair{7u, pFirst}, std::pair{9u, pLast}}) {
    SCOPED_TRACE(dwTarget);
    std::vector<HostMessage> vecMessages = pSink->Snapshot();
    ASSERT_EQ(vecMessages.size(), 2u);
    for (const HostMessage& message : vecMessages) {
      EXPECT_EQ(message.dwTarget, dwTarget);
      EXPECT_EQ(message.nTaskId, -4);
      EXPECT_EQ(message.strName, "Zelto::AppDataRoam::AppDataRoamStatusOK");
      EXPECT_EQ(message.vecBytes, kEvent);
      EXPECT_EQ(message.idSender, std::this_thread::get_id());
    }
  }
  EXPECT_EQ(pRefused->Count(), 0u);
}

TEST_F(StatusTest, StatusAfterStopIsNotDelivered) {
  StartReady();
  StoreStopAppDataRoamSystem();
  RefreshKey();
  ASSERT_TRUE(m_pKeys->AnswerKey(""));
  ASSERT_TRUE(m_platform.WaitResultsDelivered(10000));
  // The condition never holds, so this pumps for the full 50 ms and gives a wrongly posted status
  // time to arrive.
  platform::PumpMessagesUntil([] { return false; }, 50);
  EXPECT_EQ(Statuses(), std::vector<int32_t>{ROAM_STATUS_READY});
}

TEST_F(StatusTest, LocalPathNeedsASignedInUser) {
  EXPECT_EQ(WideToUtf8(Engine()->GetLocalFilePath(u"/123/cfg/a.dat")), LocalPath("/123/cfg/a.dat"));
  // Uin 0 stands for no signed-in user: the local path is then empty, and a write is refused.
  SetUin(0);
  EXPECT_EQ(Engine()->GetLocalFilePath(u"/123/cfg/a.dat"), u"");
  EXPECT_FALSE(Write(kApp, "/a.dat", "data"));
  EXPECT_TRUE(Read(kApp, "/a.dat").bFailed);
  SetUin(kUin);
}

}  // namespace
}  // namespace enginetest
