// The store key in the engine: arrival and refresh, GetStoreKey, the
// key-change callbacks, and start and stop around them.
#include <stdlib.h>

#include <cstring>

#include "cloud/store_key_requester.h"
#include "engine_harness.h"
#include "log_capture.h"

namespace enginetest {
namespace {

// Runs the engine against a key service and a store that the tests script, so each test decides
// when a key answer comes and what it holds. Most tests share one path: a start sends a key
// request, the answer is delivered on another thread, the worker starts, and the tree load leads
// to a ready status. Effects are read back through GetStoreKey, the recorded statuses and the
// requests the store saw. As answers arrive asynchronously, a test has to wait for a status, a
// request or delivery before it checks their effects.
struct KeyPair {
  std::string strKey;
  std::string strOption;
  bool operator==(const KeyPair&) const = default;
};

// GetStoreKey into buffers filled with '#'; "#" marks an untouched buffer.
KeyPair ReadKey(int32_t nKeySize = 256, int32_t nOptionSize = 256) {
  // Larger than any size the tests pass, so the size arguments alone decide what GetStoreKey may
  // write. The check of the first character tells a buffer left alone ("#") from one that received
  // an empty string ("").
  std::vector<char> vecKey(512, '#');
  std::vector<char> vecOption(512, '#');
  GetStoreKey(vecKey.data(), nKeySize, vecOption.data(), nOptionSize);
  auto Text = [](const std::vector<char>& vec) {
    return vec[0] == '#' ? std::string("#") : std::string(vec.data());
  };
  return {Text(vecKey), Text(vecOption)};
}

// A timer tick of the key refresh.
void RefreshKey() {
  // Calls the timer callback directly with the requester as its user data, so a refresh goes out
  // at once instead of after the refresh period.
  StoreKeyRequester::OnRefreshTimer(KEY_REFRESH_TIMER_ID, &Singlton<AppDataRoamImpl>::Instance()->m_oKeyRequester);
}

class KeyTest : public EngineTest {
 protected:
  // Waits until the key answers posted so far were handled by the engine.
  void WaitForKeyAnswers() { ASSERT_TRUE(m_platform.WaitResultsDelivered(10000)); }
};

TEST_F(KeyTest, GoodKeyStartsTheWorkerAndGoesIntoEveryRequest) {
  EXPECT_FALSE(Engine()->IsThreadRunning());
  ASSERT_TRUE(StoreStartAppDataRoamSystem());
  // A successful start only means that the request went out; until the answer comes, GetStoreKey
  // writes to neither buffer.
  EXPECT_EQ(ReadKey(), (KeyPair{"#", "#"}));
  ASSERT_TRUE(m_pKeys->AnswerKey(kKey));
  ASSERT_TRUE(WaitForStatusCount(1));
  EXPECT_EQ(Statuses().back(), ROAM_STATUS_READY);
  EXPECT_TRUE(Engine()->IsThreadRunning());
  std::string strOption = m_pKeys->OptionOf(0);
  ASSERT_EQ(strOption.size(), 16u);
  EXPECT_EQ(ReadKey(), (KeyPair{kKey, strOption}));
  std::vector<StoreRequest> vecTrees = m_store.Requests(kTree);
  ASSERT_EQ(vecTrees.size(), 1u);
  EXPECT_EQ(vecTrees[0].strAuthKey, kKey);
  EXPECT_EQ(vecTrees[0].strOption, strOption);
  EXPECT_EQ(vecTrees[0].strUin, "12345");
}

TEST_F(KeyTest, GetStoreKeyWritesOnlyWhatFits) {
  const std::string kLongKey(200, 'k');
  StartReady(kLongKey);
  std::string strOption = m_pKeys->OptionOf(0);
  struct Case {
    const char* pszName;
    int32_t nKeySize;
    int32_t nOptionSize;
    KeyPair expected;
  };
  // The key has 200 characters, so it needs 201 bytes with its NUL: 201 passes and 200 does not.
  // The 16-character option would fit in 127 bytes, so that row fails on the minimum of 128 alone.
  // A refusal for one buffer leaves the other untouched too.
  const std::vector<Case> cases = {
      {"both fit", 201, 128, {kLongKey, strOption}},
      {"key buffer under 128", 127, 256, {"#", "#"}},
      {"option buffer under 128", 256, 127, {"#", "#"}},
      {"key without room for its NUL", 200, 256, {"#", "#"}},
      {"key buffer of 128", 128, 256, {"#", "#"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(ReadKey(c.nKeySize, c.nOptionSize), c.expected);
  }
  char szOption[256];
  GetStoreKey(nullptr, 256, szOption, 256);  // no crash, nothing to see
  char szKey[256] = "#";
  GetStoreKey(szKey, 256, nullptr, 256);
  EXPECT_STREQ(szKey, "#");
}

// Filled on the thread that delivers key answers and without a lock, so tests read it only after
// StartReady or WaitForKeyAnswers has returned.
struct KeyCallbackRecord {
  std::vector<KeyPair> vecSeen;  // what GetStoreKey gave inside the callback
  std::vector<std::thread::id> vecThreads;
};

// Calls GetStoreKey from inside the callback, which shows the pair in force at that moment: the
// new one replaces it only after the callbacks have run.
void OnKeyChange(void* pUserData) {
  auto* pRecord = static_cast<KeyCallbackRecord*>(pUserData);
  pRecord->vecSeen.push_back(ReadKey());
  pRecord->vecThreads.push_back(std::this_thread::get_id());
}

TEST_F(KeyTest, RefreshReplacesThePairAndCallbacksSeeThePreviousOne) {
  // Static because the engine keeps its address and this test never removes the callback; a local
  // would be gone if a call came after the test body.
  static KeyCallbackRecord s_record;
  AddStoreKeyChangeCallback(&OnKeyChange, &s_record);
  StartReady();
  ASSERT_EQ(s_record.vecSeen.size(), 1u);
  EXPECT_EQ(s_record.vecSeen[0], (KeyPair{"#", "#"}));  // the first answer of the process
#ifndef _WIN32  // with the static run-time each DLL numbers std::thread ids itself
  EXPECT_EQ(s_record.vecThreads[0], m_platform.ResultThreadId());
#endif
  EXPECT_NE(s_record.vecThreads[0], std::this_thread::get_id());

  Clock().Advance(1);  // a new option string
  RefreshKey();
  ASSERT_EQ(m_pKeys->SendCount(), 2u);
  ASSERT_TRUE(m_pKeys->AnswerKey("second-key"));
  WaitForKeyAnswers();
  ASSERT_EQ(s_record.vecSeen.size(), 2u);
  EXPECT_EQ(s_record.vecSeen[1], (KeyPair{kKey, m_pKeys->OptionOf(0)}));
  EXPECT_NE(m_pKeys->OptionOf(1), m_pKeys->OptionOf(0));
  EXPECT_EQ(ReadKey(), (KeyPair{"second-key", m_pKeys->OptionOf(1)}));
  // Later requests carry the new pair; the tree is not loaded again.
  ASSERT_TRUE(Write(kApp, "/a.dat", "data"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, 1));
  EXPECT_EQ(m_store.Requests(kUpload)[0].strAuthKey, "second-key");
  EXPECT_EQ(m_store.Requests(kUpload)[0].strOption, m_pKeys->OptionOf(1));
  EXPECT_EQ(m_store.Count(kTree), 1u);
}

// An entry is the pair of function and user data. The second add of s_a is a duplicate and the
// null function is ignored, so two entries remain and the first answer counts one call for each.
// After the remove, which takes s_a's entry, the next answer raises only s_b, from 1 to 2,
// although the key text is the same as before.
TEST_F(KeyTest, KeyCallbackRegistrationRules) {
  static KeyCallbackRecord s_a, s_b;
  AddStoreKeyChangeCallback(&OnKeyChange, &s_a);
  AddStoreKeyChangeCallback(&OnKeyChange, &s_a);
  AddStoreKeyChangeCallback(&OnKeyChange, &s_b);
  AddStoreKeyChangeCallback(nullptr, &s_b);
  StartReady();
  EXPECT_EQ(s_a.vecSeen.size(), 1u);
  EXPECT_EQ(s_b.vecSeen.size(), 1u);
  // One remove takes the first entry of that callback only.
  RemoveStoreKeyChangeCallback(&OnKeyChange);
  RefreshKey();
  ASSERT_TRUE(m_pKeys->AnswerKey(kKey));
  WaitForKeyAnswers();
  EXPECT_EQ(s_a.vecSeen.size(), 1u);
  EXPECT_EQ(s_b.vecSeen.size(), 2u);
}

TEST_F(KeyTest, UnusableKeyReportsStatusThree) {
  struct Case {
    const char* pszName;
    std::function<bool(KeyService&)> fnAnswer;
  };
  const std::vector<Case> cases = {
      {"empty key", [](KeyService& keys) { return keys.AnswerKey(""); }},
      {"refused by the service", [](KeyService& keys) { return keys.AnswerRefused(); }},
      {"failed exchange", [](KeyService& keys) { return keys.AnswerFailed(); }},
  };
  ASSERT_TRUE(StoreStartAppDataRoamSystem());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    size_t nStatuses = Statuses().size();
    ASSERT_TRUE(c.fnAnswer(*m_pKeys));
    ASSERT_TRUE(WaitForStatusCount(nStatuses + 1));
    EXPECT_EQ(Statuses().back(), ROAM_STATUS_LOCAL);
    // Status three still counts as OK for callers, even with no key and no worker running.
    EXPECT_TRUE(IsAppDataRoamStatusOK());
    EXPECT_FALSE(Engine()->IsThreadRunning());
    // Puts a new request out for the next case to answer; the one sent after the last case gets
    // the good key below.
    RefreshKey();
  }
  // The first good key after the start still loads the tree.
  ASSERT_TRUE(m_pKeys->AnswerKey(kKey));
  ASSERT_TRUE(WaitForStatusCount(Statuses().size() + 1));
  EXPECT_EQ(Statuses().back(), ROAM_STATUS_READY);
  EXPECT_EQ(m_store.Count(kTree), 1u);
}

// A failed refresh keeps the key in use (uploads go on with it), reports
// status 3 and asks again on the retry timer until a key comes.
TEST_F(KeyTest, EmptyKeyAfterAGoodOneKeepsTheKeyReportsStatusThreeAndRetries) {
  setenv("ZeltoKeyRetryMs", "200", 1);
  StartReady();
  RefreshKey();
  ASSERT_TRUE(m_pKeys->AnswerKey(""));
  ASSERT_TRUE(WaitForStatusCount(2));
  EXPECT_EQ(Statuses(), (std::vector<int32_t>{ROAM_STATUS_READY, ROAM_STATUS_LOCAL}));
  EXPECT_TRUE(Engine()->IsThreadRunning());
  EXPECT_EQ(ReadKey(), (KeyPair{kKey, m_pKeys->OptionOf(0)}));
  ASSERT_TRUE(Write(kApp, "/after-refresh.dat", "data"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, 1));
  EXPECT_EQ(m_store.Requests(kUpload)[0].strAuthKey, kKey);

  // The start sent the first request and RefreshKey the second, so a third can only come from the
  // retry timer.
  ASSERT_TRUE(PumpUntil([&] { return m_pKeys->SendCount() >= 3; })) << "no retry of the key request";
  const std::string kNewKey = "the-next-key-of-the-user";
  // A retry sent between the answer and its delivery supersedes the answer;
  // then the latest request is answered again.
  ASSERT_TRUE(PumpUntil([&] {
    // Looks first, so that no further answer is sent once the key is in. The result of AnswerKey
    // is ignored because a failed pass is simply repeated.
    if (ReadKey().strKey == kNewKey) return true;
    m_pKeys->AnswerKey(kNewKey);
    return m_platform.WaitResultsDelivered(10000) && ReadKey().strKey == kNewKey;
  }));
}

TEST_F(KeyTest, StartFailsWhenTheKeyRequestIsRefused) {
  m_pKeys->SetRefuse(true);
  EXPECT_FALSE(StoreStartAppDataRoamSystem());
  EXPECT_FALSE(IsAppDataRoamStatusOK());
  // The refresh still runs: a later request may get through.
  m_pKeys->SetRefuse(false);
  RefreshKey();
  ASSERT_TRUE(m_pKeys->AnswerKey(kKey));
  WaitForKeyAnswers();
  EXPECT_TRUE(Engine()->IsThreadRunning());
  EXPECT_EQ(ReadKey(), (KeyPair{kKey, m_pKeys->OptionOf(0)}));
}

TEST_F(KeyTest, KeyAfterStopRestartsTheWorkerWithoutATreeLoad) {
  StartReady();
  StoreStopAppDataRoamSystem();
  EXPECT_FALSE(Engine()->IsThreadRunning());
  EXPECT_FALSE(IsAppDataRoamStatusOK());
  // No second start is made here: the key answer alone brings the worker back, and the tree loaded
  // before the stop stays in use. An explicit start, as in the next test, loads the tree again.
  RefreshKey();
  ASSERT_TRUE(m_pKeys->AnswerKey(kKey));
  WaitForKeyAnswers();
  EXPECT_TRUE(Engine()->IsThreadRunning());
  EXPECT_FALSE(EngineTestPeer::NeedsTreeLoad());
  EXPECT_EQ(m_store.Count(kTree), 1u);
}

TEST_F(KeyTest, StopAndStartKeepQueuedWork) {
  StartReady();
  roamtest::TestResponse oFailure;
  oFailure.nStatus = 500;
  m_store.SetAnswer(kUpload, oFailure);
  ASSERT_TRUE(Write(kApp, "/a.dat", "data"));
  ASSERT_TRUE(PumpUntil([] {
    std::optional<UploadState> task = EngineTestPeer::Upload("/123/a.dat");
    // One counted try and no request id mean that the failed answer has been handled and the task
    // is waiting in the queue, not in flight, when the stop comes.
    return task && task->nTryCount == 1 && task->nRequestId == 0;
  }));
  StoreStopAppDataRoamSystem();
  EXPECT_TRUE(EngineTestPeer::Upload("/123/a.dat"));
  m_store.ClearAnswer(kUpload);
  StartReady();
  EXPECT_EQ(m_store.Count(kTree), 2u);
  // Moves the test clock past the wait that follows a failed try, so the queued upload becomes due
  // without a real delay.
  Clock().Advance(60);
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/a.dat"); }));
  EXPECT_EQ(m_store.File("/123/a.dat"), "data");
  // One upload from before the stop, answered with 500, and one after the restart that succeeded.
  EXPECT_EQ(m_store.Count(kUpload), 2u);
}

TEST_F(KeyTest, DeleteAndReadInFlightAcrossStopAndStartComplete) {
  m_store.PutFile("/123/d.dat", "cloud-d");
  m_store.PutFile("/123/r.dat", "cloud-r");
  PutLocalFile("/123/d.dat", "local-d");
  StartReady();
  // Both kinds are held before the calls are made, so the two requests are certain to be
  // unanswered when the engine stops.
  m_store.Hold(kDelete);
  m_store.Hold(kDownload);
  ASSERT_TRUE(StoreDeleteFile(kApp, "/d.dat"));
  ReadOutcome* pRead = NewOutcome();
  StartRead(kApp, "/r.dat", pRead);
  ASSERT_TRUE(m_store.WaitFor(kDelete, 1));
  ASSERT_TRUE(m_store.WaitFor(kDownload, 1));
  StoreStopAppDataRoamSystem();
  EXPECT_TRUE(EngineTestPeer::HasDeleteTask("/123/d.dat"));
  EXPECT_TRUE(EngineTestPeer::HasReadTask("/123/r.dat"));
  StartReady();
  EXPECT_TRUE(EngineTestPeer::HasDeleteTask("/123/d.dat"));
  EXPECT_TRUE(EngineTestPeer::HasReadTask("/123/r.dat"));
  // Answered after the restart: applied as usual, and the read's result
  // reaches the new window.
  m_store.ReleaseHeld(kDelete);
  m_store.ReleaseHeld(kDownload);
  ASSERT_TRUE(PumpUntil([&] { return pRead->bCalled && !EngineTestPeer::HasDeleteTask("/123/d.dat"); }));
  EXPECT_FALSE(pRead->bFailed);
  EXPECT_EQ(pRead->data, "cloud-r");
  EXPECT_EQ(LocalFile("/123/r.dat"), "cloud-r");
  EXPECT_EQ(LocalFile("/123/d.dat"), std::nullopt);
  // Still one request of each kind: the restart took up the pending tasks without sending them
  // again.
  EXPECT_EQ(m_store.Count(kDelete), 1u);
  EXPECT_EQ(m_store.Requests(kDownload).size(), 1u);
}

TEST_F(KeyTest, KeyIsNeverLogged) {
  std::vector<roamtest::LogRecord> vecRecords;
  {
    roamtest::LogCapture log;
    StartReady();
    ASSERT_TRUE(Write(kApp, "/a.dat", "data"));
    ASSERT_TRUE(m_store.WaitFor(kUpload, 1));
    ReadKey();
    vecRecords = log.Records();
  }
  // Guards against an empty pass: with nothing captured, the loop would find no key and prove
  // nothing, so the message about the key's arrival must be among the records.
  bool bArrivalLogged = false;
  for (const roamtest::LogRecord& oRecord : vecRecords) {
    EXPECT_EQ(oRecord.strMessage.find(kKey), std::string::npos) << oRecord.strMessage;
    if (oRecord.nLevel == 3 && oRecord.strMessage.find("arrived") != std::string::npos) bArrivalLogged = true;
  }
  EXPECT_TRUE(bArrivalLogged);
}

}  // namespace
}  // namespace enginetest
