// The read path: when a read goes to the cloud and when it is answered from
// the local cache, what the callback gets, and cancelled reads.
#include "engine_harness.h"

namespace enginetest {
namespace {

size_t DownloadsOf(const FakeCloudStore& store, const std::string& strPath) {
  size_t nCount = 0;
  for (const StoreRequest& oRequest : store.Requests(kDownload)) nCount += oRequest.Path() == strPath;
  return nCount;
}

using ReadTest = EngineTest;

TEST_F(ReadTest, DecisionTable) {
  m_store.PutFile("/123/stale.dat", "cloud-stale");
  m_store.PutFile("/123/nohost.dat", "cloud-nohost", false);
  m_store.PutFile("/123/dir/inner.dat", "cloud-inner");
  m_store.PutFile("/123/fresh.dat", "cloud-fresh");
  m_store.PutFile("/123/offline.dat", "cloud-offline");
  PutLocalFile("/123/stale.dat", "local-stale");
  PutLocalFile("/123/nohost.dat", "local-nohost");
  PutLocalFile("/123/unlisted.dat", "local-unlisted");
  PutLocalFile("/123/offline.dat", "local-offline");
  StartReady();

  struct Case {
    const char* pszName;
    const char* pszPath;  // the application's path of app 123
    std::function<void()> fnPrepare;
    bool bDownload;
    bool bFailed;
    std::optional<std::string> data;
  };
  const std::vector<Case> cases = {
      {"stale file with a location, online: downloaded", "/stale.dat", {}, true, false, "cloud-stale"},
      {"entry without a location", "/nohost.dat", {}, false, false, "local-nohost"},
      {"entry is a folder", "/dir", {}, false, true, std::nullopt},
      {"not in the index", "/unlisted.dat", {}, false, false, "local-unlisted"},
      {"not in the index, no local copy", "/missing.dat", {}, false, true, std::nullopt},
      {"not stale once downloaded", "/fresh.dat", [&] { Read(kApp, "/fresh.dat"); }, false, false, "cloud-fresh"},
      {"offline", "/offline.dat", [] { SetOnline(false); }, false, false, "local-offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::string strPath = "/123" + std::string(c.pszPath);
    if (c.fnPrepare) c.fnPrepare();
    size_t nDownloads = DownloadsOf(m_store, strPath);
    ReadOutcome outcome = Read(kApp, c.pszPath);
    SetOnline(true);
    EXPECT_EQ(outcome.strPath, strPath);
    EXPECT_EQ(outcome.bFailed, c.bFailed);
    EXPECT_EQ(outcome.data, c.data);
    EXPECT_EQ(outcome.idThread, std::this_thread::get_id());
    EXPECT_EQ(DownloadsOf(m_store, strPath) - nDownloads, c.bDownload ? 1u : 0u);
  }
  // The download replaced the local copy and cleared the stale flag.
  EXPECT_EQ(LocalFile("/123/stale.dat"), "cloud-stale");
  EXPECT_FALSE(Entry("/123/stale.dat")->bStale);
  EXPECT_TRUE(Entry("/123/offline.dat")->bStale);
}

TEST_F(ReadTest, WithoutTheWorkerEveryReadIsLocal) {
  m_store.PutFile("/123/a.dat", "cloud");
  PutLocalFile("/123/a.dat", "local");
  // Before the first start, and between the start and its key.
  ReadOutcome before = Read(kApp, "/a.dat");
  EXPECT_FALSE(before.bFailed);
  EXPECT_EQ(before.data, "local");
  ASSERT_TRUE(StoreStartAppDataRoamSystem());
  EXPECT_EQ(Read(kApp, "/a.dat").data, "local");
  // After a stop the window is created again by the next start only;
  // until then results cannot be delivered, so the read is made after one.
  ASSERT_TRUE(m_pKeys->AnswerKey(kKey));
  ASSERT_TRUE(WaitForStatusCount(1));
  StoreStopAppDataRoamSystem();
  ASSERT_TRUE(StoreStartAppDataRoamSystem());
  EXPECT_EQ(Read(kApp, "/a.dat").data, "local");
  EXPECT_EQ(DownloadsOf(m_store, "/123/a.dat"), 0u);
}

TEST_F(ReadTest, SecondReadWhileTheFirstIsInFlightIsLocal) {
  m_store.PutFile("/123/a.dat", "cloud");
  PutLocalFile("/123/a.dat", "local");
  StartReady();
  m_store.Hold(kDownload);
  ReadOutcome* pFirst = NewOutcome();
  StartRead(kApp, "/a.dat", pFirst);
  ASSERT_TRUE(m_store.WaitFor(kDownload, 1));
  ReadOutcome second = Read(kApp, "/a.dat");
  EXPECT_FALSE(pFirst->bCalled);
  EXPECT_EQ(second.data, "local");
  m_store.ReleaseHeld(kDownload);
  ASSERT_TRUE(PumpUntil([&] { return pFirst->bCalled; }));
  EXPECT_FALSE(pFirst->bFailed);
  EXPECT_EQ(pFirst->data, "cloud");
  EXPECT_EQ(DownloadsOf(m_store, "/123/a.dat"), 1u);
}

TEST_F(ReadTest, QueuedUploadIsReadFromTheFreshLocalCopy) {
  m_store.PutFile("/123/a.dat", "cloud");
  StartReady();
  m_store.Hold(kUpload);
  ASSERT_TRUE(Write(kApp, "/a.dat", "written"));
  ReadOutcome outcome = Read(kApp, "/a.dat");
  EXPECT_FALSE(outcome.bFailed);
  EXPECT_EQ(outcome.data, "written");
  EXPECT_EQ(DownloadsOf(m_store, "/123/a.dat"), 0u);
  m_store.ReleaseHeld(kUpload);
}

TEST_F(ReadTest, RejectedArgumentsReportTheApplicationsPath) {
  PutLocalFile("/123/a.dat", "local");
  struct Case {
    uint32_t ulAppId;
    const char* pszPath;
    const char* pszReported;
  };
  for (const Case& c : {Case{0, "/a.dat", "/a.dat"}, Case{kApp, nullptr, ""}}) {
    SCOPED_TRACE(c.pszReported);
    ReadOutcome outcome = Read(c.ulAppId, c.pszPath);
    EXPECT_TRUE(outcome.bFailed);
    EXPECT_EQ(outcome.data, std::nullopt);
    EXPECT_EQ(outcome.strPath, c.pszReported);
  }
  // Without a callback nothing is called; the next result still arrives.
  StoreReadFile(kApp, "/a.dat", nullptr, nullptr);
  EXPECT_EQ(Read(kApp, "/a.dat").data, "local");
}

TEST_F(ReadTest, CancelledReadIsNeverAnswered) {
  m_store.PutFile("/123/a.dat", "cloud");
  StartReady();
  m_store.Hold(kDownload);
  ReadOutcome* pCancelled = NewOutcome();
  StartRead(kApp, "/a.dat", pCancelled);
  ASSERT_TRUE(m_store.WaitFor(kDownload, 1));
  CancelAllReadRequest();
  EXPECT_FALSE(EngineTestPeer::HasReadTask("/123/a.dat"));
  m_store.ReleaseHeld(kDownload);
  ASSERT_TRUE(WaitForNoRequestInFlight());
  // Results are delivered in order: one posted later arrives after any
  // result of the cancelled read would have.
  PutLocalFile("/123/b.dat", "b");
  EXPECT_EQ(Read(kApp, "/b.dat").data, "b");
  EXPECT_FALSE(pCancelled->bCalled);
  // The download still went through and was ignored: the entry stays stale.
  EXPECT_TRUE(Entry("/123/a.dat")->bStale);
  EXPECT_EQ(LocalFile("/123/a.dat"), std::nullopt);
}

TEST_F(ReadTest, CallbackMayReadAgain) {
  PutLocalFile("/123/a.dat", "a");
  PutLocalFile("/123/b.dat", "b");
  static ReadOutcome s_inner;
  struct Chain {
    static void OnFirst(const char*, bool, const uint8_t*, uint32_t, void*) {
      StoreReadFile(kApp, "/b.dat", &RecordRead, &s_inner);
    }
  };
  StoreReadFile(kApp, "/a.dat", &Chain::OnFirst, nullptr);
  ASSERT_TRUE(PumpUntil([] { return s_inner.bCalled; }));
  EXPECT_EQ(s_inner.data, "b");
}

// Without the window no posted result would ever arrive: the read fails at
// once, on the caller's thread, also for a file the cache holds.
TEST_F(ReadTest, ReadWithoutAWindowFailsAtOnce) {
  PutLocalFile("/123/a.dat", "local");
  StartReady();
  StoreStopAppDataRoamSystem();
  struct Case {
    const char* pszPath;
    const char* pszReported;
  };
  for (const Case& c : {Case{"/a.dat", "/123/a.dat"}, Case{nullptr, ""}}) {
    SCOPED_TRACE(c.pszReported);
    ReadOutcome* pOutcome = NewOutcome();
    StartRead(kApp, c.pszPath, pOutcome);
    EXPECT_EQ(pOutcome->nCalls, 1);
    EXPECT_TRUE(pOutcome->bFailed);
    EXPECT_EQ(pOutcome->strPath, c.pszReported);
    EXPECT_EQ(pOutcome->data, std::nullopt);
    EXPECT_EQ(pOutcome->idThread, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace enginetest
