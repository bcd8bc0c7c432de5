// A write of a path whose read, delete or upload is still under way: the
// newest local data is never lost, locally or for the cloud.
#include "engine_harness.h"
#include "fault_fs.h"

namespace enginetest {
namespace {

using OverlapTest = EngineTest;

TEST_F(OverlapTest, WriteAnswersAReadWaitingForItsDownload) {
  m_store.PutFile("/123/a.dat", "cloud-old");
  StartReady();
  m_store.Hold(kDownload);
  ReadOutcome* pRead = NewOutcome();
  StartRead(kApp, "/a.dat", pRead);
  ASSERT_TRUE(m_store.WaitFor(kDownload, 1));
  ASSERT_TRUE(Write(kApp, "/a.dat", "mine"));
  // The reader gets the newest data, from the write.
  ASSERT_TRUE(PumpUntil([&] { return pRead->bCalled; }));
  EXPECT_FALSE(pRead->bFailed);
  EXPECT_EQ(pRead->data, "mine");
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/a.dat"); }));
  // The old download ends after the upload; it must not replace the file.
  m_store.ReleaseHeld(kDownload);
  ASSERT_TRUE(WaitForNoRequestInFlight());
  RunWorkerPass();
  EXPECT_EQ(LocalCopy("/123/a.dat"), "mine");
  EXPECT_EQ(Read(kApp, "/a.dat").data, "mine");
  EXPECT_EQ(m_store.File("/123/a.dat"), "mine");
}

// A write that fails (disk full for the journal, the write's durable
// record) takes nothing from the path's other work: a read waiting for its
// download gets the cloud's copy, and a delete accepted before it still
// goes out. A cache file that cannot be written does not fail the write:
// its record holds the content (CacheFileFailureDoesNotLoseTheWrite).
TEST_F(OverlapTest, FailedWriteLeavesAWaitingReadAndAQueuedDeleteAlone) {
  struct Case {
    const char* pszName;
    std::string strFailing;  // calls on files under this index path fail
  };
  const Case cases[] = {{"journal", "/dirinfo.journal"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    m_store.PutFile("/123/r" + std::to_string(i), "cloud-r");
    m_store.PutFile("/123/d" + std::to_string(i), "cloud-d");
  }
  // Installed before the start: rules match the journal's handle by the
  // path it was opened with.
  roamtest::FaultFs oFs;
  roamtest::ScopedFaultFs oScopedFs(&oFs);
  StartReady();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].pszName);
    const std::string strRead = "/r" + std::to_string(i), strDelete = "/d" + std::to_string(i);
    m_store.Hold(kDownload);
    size_t nDownloads = m_store.Count(kDownload);
    ReadOutcome* pRead = NewOutcome();
    StartRead(kApp, strRead.c_str(), pRead);
    ASSERT_TRUE(m_store.WaitFor(kDownload, nDownloads + 1));
    m_store.HoldNoMore(kDownload);
    {
      // The delete stays unsent while the lock is held here.
      CriticalSectionLock lock(Engine()->m_csLock);
      ASSERT_TRUE(StoreDeleteFile(kApp, strDelete.c_str()));
      roamtest::FaultRule oRule;
      oRule.strPrefix = LocalPath(cases[i].strFailing);
      oRule.nFailAt = 1;
      oRule.nErr = platform::fserr::kNoSpace;
      oRule.bPersistent = true;
      oFs.AddRule(oRule);
      EXPECT_FALSE(Write(kApp, strRead, "mine"));
      EXPECT_FALSE(Write(kApp, strDelete, "mine"));
      oFs.ClearRules();
    }
    RunWorkerPass();
    EXPECT_FALSE(pRead->bCalled);
    ASSERT_TRUE(PumpUntil([&] { return !m_store.File("/123" + strDelete); }));
    m_store.ReleaseHeld(kDownload);
    ASSERT_TRUE(PumpUntil([&] { return pRead->bCalled; }));
    EXPECT_FALSE(pRead->bFailed);
    EXPECT_EQ(pRead->data, "cloud-r");
    EXPECT_EQ(LocalFile("/123" + strRead), "cloud-r");
    EXPECT_FALSE(Entry("/123" + strRead)->bDirty);
  }
}

TEST_F(OverlapTest, WriteAfterAQueuedDeleteWins) {
  m_store.PutFile("/123/a.dat", "cloud");
  StartReady();
  {
    // Both before the worker's next pass.
    CriticalSectionLock lock(Engine()->m_csLock);
    ASSERT_TRUE(StoreDeleteFile(kApp, "/a.dat"));
    ASSERT_TRUE(Write(kApp, "/a.dat", "mine"));
  }
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/a.dat"); }));
  RunWorkerPass();
  EXPECT_EQ(m_store.Count(kDelete), 0u);
  EXPECT_EQ(m_store.File("/123/a.dat"), "mine");
  EXPECT_EQ(LocalCopy("/123/a.dat"), "mine");
}

TEST_F(OverlapTest, WriteDuringADeleteKeepsTheNewLocalCopy) {
  m_store.PutFile("/123/a.dat", "cloud");
  StartReady();
  m_store.Hold(kDelete);
  ASSERT_TRUE(StoreDeleteFile(kApp, "/a.dat"));
  ASSERT_TRUE(m_store.WaitFor(kDelete, 1));
  ASSERT_TRUE(Write(kApp, "/a.dat", "mine"));
  // The upload waits for the delete's answer: sent before it, the upload
  // could reach the store first and then be deleted.
  RunWorkerPass();
  EXPECT_EQ(m_store.Count(kUpload), 0u);
  m_store.ReleaseHeld(kDelete);
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/a.dat"); }));
  ASSERT_TRUE(WaitForNoRequestInFlight());
  RunWorkerPass();
  EXPECT_EQ(LocalCopy("/123/a.dat"), "mine");
  EXPECT_EQ(m_store.File("/123/a.dat"), "mine");
}

TEST_F(OverlapTest, WriteWhileOfflineDuringAnUploadStillReachesTheCloud) {
  StartReady();
  m_store.Hold(kUpload);
  ASSERT_TRUE(Write(kApp, "/a.dat", "first"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, 1));
  SetOnline(false);
  // Queued in place of the first upload.
  EXPECT_TRUE(Write(kApp, "/a.dat", "second"));
  // The first upload succeeds; it must not mark the file as stored.
  m_store.HoldNoMore(kUpload);
  m_store.ReleaseHeld(kUpload);
  ASSERT_TRUE(WaitForNoRequestInFlight());
  EXPECT_TRUE(Entry("/123/a.dat")->bDirty);
  SetOnline(true);
  ASSERT_TRUE(PumpUntil([&] { return m_store.File("/123/a.dat") == "second"; }));
  ASSERT_TRUE(PumpUntil([&] { return !Entry("/123/a.dat")->bDirty; }));
  EXPECT_EQ(LocalCopy("/123/a.dat"), "second");
}

}  // namespace
}  // namespace enginetest
