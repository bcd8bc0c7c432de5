// The write path: the local copy and the index at once, the upload queued
// while a storage host is known and the host is online, replacing writes,
// the retry rule and the pre-logout flush.
#include "engine_harness.h"

namespace enginetest {
namespace {

std::vector<std::string> UploadedBodies(const FakeCloudStore& store, const std::string& strPath) {
  std::vector<std::string> vecBodies;
  for (const StoreRequest& oRequest : store.Requests(kUpload)) {
    if (oRequest.Path() == strPath) vecBodies.push_back(oRequest.strBody);
  }
  return vecBodies;
}

roamtest::TestResponse Failure() {
  roamtest::TestResponse oResponse;
  oResponse.nStatus = 500;
  return oResponse;
}

using WriteTest = EngineTest;

TEST_F(WriteTest, UploadCarriesTheBytesAndItsAnswerUpdatesTheEntry) {
  StartReady();
  const std::string kData("raw\0bytes\xFF\x80", 12);
  ASSERT_TRUE(Write(kApp, "/cfg/a.dat", kData));
  EXPECT_EQ(LocalCopy("/123/cfg/a.dat"), kData);
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/cfg/a.dat"); }));

  std::vector<StoreRequest> vecUploads = m_store.Requests(kUpload);
  ASSERT_EQ(vecUploads.size(), 1u);
  EXPECT_EQ(vecUploads[0].strDir, "/123/cfg/");
  EXPECT_EQ(vecUploads[0].strName, "a.dat");
  EXPECT_EQ(vecUploads[0].strBody, kData);
  EXPECT_EQ(vecUploads[0].strUin, "12345");
  EXPECT_EQ(vecUploads[0].strAuthKey, kKey);
  EXPECT_EQ(vecUploads[0].strOption, m_pKeys->OptionOf(0));
  EXPECT_EQ(m_store.File("/123/cfg/a.dat"), kData);

  std::optional<EntryState> entry = Entry("/123/cfg/a.dat");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->nUpdateTime, m_store.UpdateTime("/123/cfg/a.dat"));
  EXPECT_EQ(entry->nFileSize, 12);
  EXPECT_EQ(entry->strHost, m_store.Host());
  EXPECT_FALSE(entry->bDirty);
  EXPECT_FALSE(entry->bStale);
}

TEST_F(WriteTest, BadArgumentsWriteNothing) {
  StartReady();
  const uint8_t abyData[] = {1, 2, 3};
  struct Case {
    const char* pszName;
    uint32_t ulAppId;
    const char* pszPath;
    const uint8_t* pData;
    uint32_t ulDataLen;
  };
  for (const Case& c : {Case{"app 0", 0, "/a.dat", abyData, 3}, Case{"no path", kApp, nullptr, abyData, 3},
                        Case{"no data", kApp, "/a.dat", nullptr, 3}, Case{"no bytes", kApp, "/a.dat", abyData, 0}}) {
    SCOPED_TRACE(c.pszName);
    EXPECT_FALSE(StoreWriteFile(c.ulAppId, c.pszPath, c.pData, c.ulDataLen));
  }
  EXPECT_EQ(CacheFilesUnderHome(), std::vector<std::string>{});
  EXPECT_FALSE(Entry("/123/a.dat"));
  EXPECT_FALSE(Entry("/0/a.dat"));
}

TEST_F(WriteTest, OfflineWriteIsLocalAndDirtyAndGoesUpAfterTheNextTreeLoad) {
  StartReady();
  SetOnline(false);
  // Kept locally and durable: the write is accepted.
  EXPECT_TRUE(Write(kApp, "/a.dat", "offline"));
  EXPECT_EQ(Read(kApp, "/a.dat").data, "offline");
  std::optional<EntryState> entry = Entry("/123/a.dat");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->bDirty);
  EXPECT_FALSE(entry->bStale);
  EXPECT_FALSE(EngineTestPeer::Upload("/123/a.dat"));

  SetOnline(true);
  StoreStopAppDataRoamSystem();
  StartReady();
  ASSERT_TRUE(PumpUntil([&] { return m_store.File("/123/a.dat") == "offline"; }));
  ASSERT_TRUE(PumpUntil([&] { return !Entry("/123/a.dat")->bDirty; }));
  EXPECT_EQ(UploadedBodies(m_store, "/123/a.dat"), std::vector<std::string>{"offline"});
}

TEST_F(WriteTest, OwnWriteIsNotReplacedByTheOlderCloudCopy) {
  // Known from the tree and never downloaded here: stale.
  m_store.PutFile("/123/a.dat", "cloud");
  StartReady();
  ASSERT_TRUE(Entry("/123/a.dat")->bStale);
  SetOnline(false);
  EXPECT_TRUE(Write(kApp, "/a.dat", "mine"));
  SetOnline(true);
  ReadOutcome outcome = Read(kApp, "/a.dat");
  EXPECT_FALSE(outcome.bFailed);
  EXPECT_EQ(outcome.data, "mine");
  EXPECT_EQ(LocalCopy("/123/a.dat"), "mine");
  EXPECT_EQ(m_store.Count(kDownload), 0u);
  EXPECT_TRUE(Entry("/123/a.dat")->bDirty);
}

TEST_F(WriteTest, WriteBeforeAnyTreeHasNoHostUntilTheTreeLoads) {
  EXPECT_TRUE(Write(kApp, "/early.dat", "early"));
  EXPECT_EQ(LocalCopy("/123/early.dat"), "early");
  std::optional<EntryState> entry = Entry("/123/early.dat");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->strHost, "");
  EXPECT_TRUE(entry->bDirty);

  StartReady();
  ASSERT_TRUE(PumpUntil([&] { return m_store.File("/123/early.dat") == "early"; }));
  ASSERT_TRUE(PumpUntil([&] { return !Entry("/123/early.dat")->bDirty; }));
  EXPECT_EQ(Entry("/123/early.dat")->strHost, m_store.Host());
}

TEST_F(WriteTest, EntryWithoutLocationGetsAStorageHost) {
  m_store.PutFile("/123/a.dat", "cloud", false);
  StartReady();
  ASSERT_EQ(Entry("/123/a.dat")->strHost, "");
  ASSERT_TRUE(Write(kApp, "/a.dat", "mine"));
  ASSERT_TRUE(PumpUntil([&] { return m_store.File("/123/a.dat") == "mine"; }));
  ASSERT_TRUE(PumpUntil([&] { return !Entry("/123/a.dat")->bDirty; }));
  EXPECT_EQ(Entry("/123/a.dat")->strHost, m_store.Host());
}

TEST_F(WriteTest, WriteOverAFolderIsNotUploaded) {
  m_store.PutFile("/123/dir/inner.dat", "cloud");
  StartReady();
  EXPECT_FALSE(Write(kApp, "/dir", "x"));
  RunWorkerPass();
  EXPECT_EQ(m_store.Count(kUpload), 0u);
  EXPECT_TRUE(Entry("/123/dir")->bFolder);
}

TEST_F(WriteTest, TwoWritesBeforeThePassUploadTheSecondData) {
  StartReady();
  {
    // The worker cannot take its pass while the engine lock is held here.
    CriticalSectionLock lock(Engine()->m_csLock);
    ASSERT_TRUE(Write(kApp, "/a.dat", "first"));
    ASSERT_TRUE(Write(kApp, "/a.dat", "second"));
  }
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/a.dat"); }));
  RunWorkerPass();
  EXPECT_EQ(UploadedBodies(m_store, "/123/a.dat"), std::vector<std::string>{"second"});
  EXPECT_EQ(LocalCopy("/123/a.dat"), "second");
}

TEST_F(WriteTest, ManyRequestsInOnePassAllComplete) {
  // More requests than the HTTP library runs at once per host, issued under
  // the engine lock while their completions wait for it.
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) m_store.PutFile("/123/r" + std::to_string(i), "cloud" + std::to_string(i));
  StartReady();
  std::vector<ReadOutcome*> vecReads;
  {
    CriticalSectionLock lock(Engine()->m_csLock);
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(Write(kApp, "/w" + std::to_string(i), "data" + std::to_string(i)));
      vecReads.push_back(NewOutcome());
      StartRead(kApp, ("/r" + std::to_string(i)).c_str(), vecReads.back());
    }
  }
  ASSERT_TRUE(PumpUntil([&] {
    for (ReadOutcome* pRead : vecReads)
      if (!pRead->bCalled) return false;
    return Engine()->PendingTaskCount() == 0;
  }));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(m_store.File("/123/w" + std::to_string(i)), "data" + std::to_string(i));
    EXPECT_EQ(vecReads[i]->data, "cloud" + std::to_string(i));
  }
}

TEST_F(WriteTest, WriteDuringAnUploadReplacesItAndGoesAfterTheFirstAnswer) {
  StartReady();
  m_store.Hold(kUpload);
  ASSERT_TRUE(Write(kApp, "/a.dat", "first"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, 1));
  m_store.HoldNoMore(kUpload);
  ASSERT_TRUE(Write(kApp, "/a.dat", "second"));
  std::optional<UploadState> task = EngineTestPeer::Upload("/123/a.dat");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->strData, "second");
  EXPECT_EQ(task->nRequestId, 0u);
  EXPECT_EQ(task->nTryCount, 0);
  // Sent while the first is on its way, the second could reach the store
  // first and then be overwritten by the older data.
  RunWorkerPass();
  RunWorkerPass();
  EXPECT_EQ(m_store.Count(kUpload), 1u);
  int32_t nFirstStamp = m_store.UpdateTime("/123/a.dat");
  m_store.ReleaseHeld(kUpload);
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/a.dat"); }));
  ASSERT_TRUE(WaitForNoRequestInFlight());
  EXPECT_EQ(UploadedBodies(m_store, "/123/a.dat"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(m_store.File("/123/a.dat"), "second");
  std::optional<EntryState> entry = Entry("/123/a.dat");
  EXPECT_EQ(entry->nUpdateTime, m_store.UpdateTime("/123/a.dat"));
  EXPECT_NE(entry->nUpdateTime, nFirstStamp);
  EXPECT_EQ(entry->nFileSize, 6);
  EXPECT_FALSE(entry->bDirty);
}

TEST_F(WriteTest, FailingUploadIsTriedAtZeroSixtyAndOneHundredTwentySeconds) {
  StartReady();
  m_store.SetAnswer(kUpload, Failure());
  const int64_t tStart = Clock().WallSeconds();
  ASSERT_TRUE(Write(kApp, "/a.dat", "data"));
  // The attempt reached the store and its failure was taken. After the
  // last one the worker's next pass may drop the task before this looks.
  auto WaitForAttempt = [&](size_t nAttempt) {
    return PumpUntil([&] {
      std::optional<UploadState> task = EngineTestPeer::Upload("/123/a.dat");
      bool bAnswered = task ? task->nTryCount == static_cast<int32_t>(nAttempt) && task->nRequestId == 0
                            : nAttempt == CloudSyncState::kMaxUploadAttempts;
      return bAnswered && UploadedBodies(m_store, "/123/a.dat").size() == nAttempt;
    });
  };
  ASSERT_TRUE(WaitForAttempt(1));
  EXPECT_EQ(EngineTestPeer::Upload("/123/a.dat")->tLastTry, tStart);

  struct Step {
    int64_t nSecondsLater;  // since the first attempt
    int32_t nAttempts;      // attempts made after a pass at that time
  };
  for (const Step& step : {Step{59, 1}, Step{60, 2}, Step{119, 2}, Step{120, 3}}) {
    SCOPED_TRACE(step.nSecondsLater);
    Clock().Advance(tStart + step.nSecondsLater - Clock().WallSeconds());
    if (step.nAttempts > EngineTestPeer::Upload("/123/a.dat")->nTryCount) {
      ASSERT_TRUE(WaitForAttempt(step.nAttempts));
      if (std::optional<UploadState> task = EngineTestPeer::Upload("/123/a.dat")) {
        EXPECT_EQ(task->tLastTry, tStart + step.nSecondsLater);
      }
    } else {
      RunWorkerPass();
      EXPECT_EQ(EngineTestPeer::Upload("/123/a.dat")->nTryCount, step.nAttempts);
    }
  }
  // After the third failure the task goes at the next pass, whatever the
  // time; the entry stays dirty for the next tree load.
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/a.dat"); }));
  Clock().Advance(1000);
  RunWorkerPass();
  EXPECT_EQ(UploadedBodies(m_store, "/123/a.dat").size(), 3u);
  EXPECT_TRUE(Entry("/123/a.dat")->bDirty);
}

struct PreLogoutRecord {
  int nCalls = 0;
  std::thread::id idThread;
};

void OnPreLogout(void* pUserData) {
  auto* pRecord = static_cast<PreLogoutRecord*>(pUserData);
  ++pRecord->nCalls;
  pRecord->idThread = std::this_thread::get_id();
}

TEST_F(WriteTest, PreLogoutRetriesAtOnceThenCallsBackWhenIdle) {
  StartReady();
  m_store.SetAnswer(kUpload, Failure());
  static PreLogoutRecord s_record;
  // Written first: the woken worker calls an idle engine back at once.
  ASSERT_TRUE(Write(kApp, "/a.dat", "data"));
  PreLogoutAppDataRoam(&OnPreLogout, &s_record);
  EXPECT_EQ(s_record.nCalls, 0);  // the worker runs: the call is deferred
  // Three attempts without any clock change, then the task is dropped and
  // the idle engine calls back once, on the window thread.
  ASSERT_TRUE(PumpUntil([] { return s_record.nCalls > 0; }));
  EXPECT_EQ(UploadedBodies(m_store, "/123/a.dat").size(), 3u);
  EXPECT_FALSE(EngineTestPeer::Upload("/123/a.dat"));
  EXPECT_EQ(s_record.idThread, std::this_thread::get_id());
  RunWorkerPass();
  EXPECT_EQ(s_record.nCalls, 1);
}

// The flush ends with its callback: a host that runs on afterwards (one
// that waits for the cloud this way) has a failed upload tried again at
// its interval, not three times at once.
TEST_F(WriteTest, AfterThePreLogoutCallbackAFailedUploadWaitsItsInterval) {
  StartReady();
  static PreLogoutRecord s_record;
  PreLogoutAppDataRoam(&OnPreLogout, &s_record);
  ASSERT_TRUE(PumpUntil([] { return s_record.nCalls == 1; }));
  m_store.SetAnswer(kUpload, Failure());
  ASSERT_TRUE(Write(kApp, "/a.dat", "data"));
  auto TriedAndAnswered = [](int32_t nAttempts) {
    std::optional<UploadState> task = EngineTestPeer::Upload("/123/a.dat");
    return task && task->nTryCount == nAttempts && task->nRequestId == 0;
  };
  ASSERT_TRUE(PumpUntil([&] { return TriedAndAnswered(1); }));
  RunWorkerPass();
  EXPECT_EQ(EngineTestPeer::Upload("/123/a.dat")->nTryCount, 1) << "tried again at once";
  Clock().Advance(60);
  ASSERT_TRUE(PumpUntil([&] { return TriedAndAnswered(2); }));
}

TEST_F(WriteTest, PreLogoutBeforeTheWorkerCallsAtOnceAndAgainOnceItRuns) {
  static PreLogoutRecord s_record;
  PreLogoutAppDataRoam(&OnPreLogout, &s_record);
  EXPECT_EQ(s_record.nCalls, 1);
  ASSERT_TRUE(StoreStartAppDataRoamSystem());
  ASSERT_TRUE(m_pKeys->AnswerKey(kKey));
  // Nothing is pumped for a few passes, so that the worker queues the flush
  // more than once; the callback still runs once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(PumpUntil([] { return s_record.nCalls == 2; }));
  EXPECT_EQ(s_record.idThread, std::this_thread::get_id());
  ASSERT_TRUE(WaitForStatusCount(1));
  RunWorkerPass();
  EXPECT_EQ(s_record.nCalls, 2);
}

TEST_F(WriteTest, PreLogoutWhileOfflineCallsBackDespiteQueuedWork) {
  StartReady();
  m_store.Hold(kUpload);
  static PreLogoutRecord s_record;
  ASSERT_TRUE(Write(kApp, "/a.dat", "data"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, 1));
  PreLogoutAppDataRoam(&OnPreLogout, &s_record);
  SetOnline(false);
  ASSERT_TRUE(PumpUntil([] { return s_record.nCalls == 1; }));
  EXPECT_TRUE(EngineTestPeer::Upload("/123/a.dat"));
  SetOnline(true);
  m_store.ReleaseHeld(kUpload);
}

}  // namespace
}  // namespace enginetest
