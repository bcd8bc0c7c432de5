// The delete path: which deletes are queued, and what the cloud's answer
// does to the local copy and the index.
#include <filesystem>

#include "engine_harness.h"

namespace enginetest {
namespace {

using DeleteTest = EngineTest;

TEST_F(DeleteTest, RefusedWithoutTheWorker) {
  m_store.PutFile("/123/a.dat", "cloud");
  EXPECT_FALSE(StoreDeleteFile(kApp, "/a.dat"));
  ASSERT_TRUE(StoreStartAppDataRoamSystem());
  EXPECT_FALSE(StoreDeleteFile(kApp, "/a.dat"));
}

TEST_F(DeleteTest, RefusalTable) {
  m_store.PutFile("/123/a.dat", "cloud");
  m_store.PutFile("/123/nohost.dat", "cloud", false);
  m_store.PutFile("/123/written.dat", "cloud");
  StartReady();
  m_store.Hold(kUpload);
  struct Case {
    const char* pszName;
    uint32_t ulAppId;
    const char* pszPath;
    std::function<void()> fnPrepare;
  };
  const std::vector<Case> cases = {
      {"app 0", 0, "/a.dat", {}},
      {"no path", kApp, nullptr, {}},
      {"offline", kApp, "/a.dat", [] { SetOnline(false); }},
      {"not in the index", kApp, "/unlisted.dat", {}},
      {"entry without a location", kApp, "/nohost.dat", {}},
      {"upload queued for the path", kApp, "/written.dat", [&] { ASSERT_TRUE(Write(kApp, "/written.dat", "w")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    if (c.fnPrepare) c.fnPrepare();
    EXPECT_FALSE(StoreDeleteFile(c.ulAppId, c.pszPath));
    SetOnline(true);
  }
  EXPECT_FALSE(EngineTestPeer::HasDeleteTask("/123/a.dat"));
  RunWorkerPass();
  EXPECT_EQ(m_store.Count(kDelete), 0u);
  m_store.ReleaseHeld(kUpload);
}

TEST_F(DeleteTest, LocalCopyGoesWhenTheCloudConfirms) {
  m_store.PutFile("/123/a.dat", "cloud");
  PutLocalFile("/123/a.dat", "local");
  StartReady();
  m_store.Hold(kDelete);
  ASSERT_TRUE(StoreDeleteFile(kApp, "/a.dat"));
  // A second delete and a read meanwhile: refused, and answered locally.
  EXPECT_FALSE(StoreDeleteFile(kApp, "/a.dat"));
  ASSERT_TRUE(m_store.WaitFor(kDelete, 1));
  EXPECT_EQ(Read(kApp, "/a.dat").data, "local");
  EXPECT_EQ(LocalFile("/123/a.dat"), "local");
  m_store.ReleaseHeld(kDelete);
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::HasDeleteTask("/123/a.dat"); }));
  EXPECT_EQ(LocalFile("/123/a.dat"), std::nullopt);
  EXPECT_EQ(m_store.File("/123/a.dat"), std::nullopt);
  std::vector<StoreRequest> vecDeletes = m_store.Requests(kDelete);
  ASSERT_EQ(vecDeletes.size(), 1u);
  EXPECT_EQ(vecDeletes[0].strDir, "/123/");
  EXPECT_EQ(vecDeletes[0].strName, "a.dat");
  EXPECT_EQ(vecDeletes[0].strAuthKey, kKey);
  // The index forgets the file at once, not only at the next tree load.
  EXPECT_FALSE(Entry("/123/a.dat"));
  std::string strIndex;
  ASSERT_TRUE(Engine()->GetIndexText(&strIndex));
  EXPECT_EQ(strIndex.find("a.dat"), std::string::npos) << strIndex;
}

// The entry's removal is in the journal: a crash after the delete's answer
// and an offline start (no tree to load) do not bring the entry back.
TEST_F(DeleteTest, TheRemovedEntryStaysGoneAfterACrashAndAnOfflineStart) {
  m_store.PutFile("/123/a.dat", "cloud");
  PutLocalFile("/123/a.dat", "local");
  StartReady();
  ASSERT_TRUE(Entry("/123/a.dat"));
  ASSERT_TRUE(StoreDeleteFile(kApp, "/a.dat"));
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::HasDeleteTask("/123/a.dat"); }));
  RunWorkerPass();
  std::string strUserFolder = std::filesystem::path(LocalPath("/dirinfo.json")).parent_path().string();
  std::string strImage = m_strHome + "/crash-image";
  {
    CriticalSectionLock lock(Engine()->m_csLock);
    std::filesystem::copy(strUserFolder, strImage, std::filesystem::copy_options::recursive);
  }
  StoreStopAppDataRoamSystem();
  ASSERT_TRUE(WaitForNoRequestInFlight());
  EngineTestPeer::ForgetAsANewProcessWould(Engine());
  std::filesystem::remove_all(strUserFolder);
  std::filesystem::rename(strImage, strUserFolder);
  ASSERT_NE(LocalFile("/dirinfo.json")->find("a.dat"), std::string::npos) << "no crash image: dirinfo.json has it";
  SetOnline(false);
  StoreStartAppDataRoamSystem();
  EXPECT_FALSE(Entry("/123/a.dat"));
  SetOnline(true);
}

TEST_F(DeleteTest, FailedDeleteKeepsTheLocalCopyAndIsNotRetried) {
  m_store.PutFile("/123/a.dat", "cloud");
  PutLocalFile("/123/a.dat", "local");
  StartReady();
  roamtest::TestResponse oFailure;
  oFailure.nStatus = 500;
  m_store.SetAnswer(kDelete, oFailure);
  ASSERT_TRUE(StoreDeleteFile(kApp, "/a.dat"));
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::HasDeleteTask("/123/a.dat"); }));
  RunWorkerPass();
  EXPECT_EQ(m_store.Count(kDelete), 1u);
  EXPECT_EQ(LocalFile("/123/a.dat"), "local");
  EXPECT_TRUE(Entry("/123/a.dat"));
}

// A confirmed delete of a file whose acknowledged content still waits for
// its cache file: the held content goes too, so that neither the next
// checkpoint nor the journal's replay after a crash brings the file back.
TEST_F(DeleteTest, AConfirmedDeleteAlsoDropsTheContentHeldForTheCacheFile) {
  namespace fs = std::filesystem;
  StartReady();
  ASSERT_TRUE(Write(kApp, "/a.dat", "mine"));
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/a.dat"); }));
  ASSERT_EQ(LocalFile("/123/a.dat"), std::nullopt) << "the cache file was written before a checkpoint";
  ASSERT_TRUE(StoreDeleteFile(kApp, "/a.dat"));
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::HasDeleteTask("/123/a.dat"); }));
  EXPECT_EQ(LocalCopy("/123/a.dat"), std::nullopt);
  EXPECT_EQ(Read(kApp, "/a.dat").data, std::nullopt);
  // The folder as a crash would leave it: the removal's record handed to
  // the system by the pass, no checkpoint since the write.
  RunWorkerPass();
  std::string strUserFolder = fs::path(LocalPath("/dirinfo.json")).parent_path().string();
  std::string strImage = m_strHome + "/crash-image";
  {
    CriticalSectionLock lock(Engine()->m_csLock);
    fs::copy(strUserFolder, strImage, fs::copy_options::recursive);
  }
  ASSERT_TRUE(EngineTestPeer::Checkpoint(Engine()));
  EXPECT_EQ(LocalFile("/123/a.dat"), std::nullopt) << "the checkpoint wrote the deleted file";
  StoreStopAppDataRoamSystem();
  ASSERT_TRUE(WaitForNoRequestInFlight());
  EngineTestPeer::ForgetAsANewProcessWould(Engine());
  fs::remove_all(strUserFolder);
  fs::rename(strImage, strUserFolder);
  StartReady();
  EXPECT_EQ(LocalFile("/123/a.dat"), std::nullopt) << "the replay brought the deleted file back";
}

}  // namespace
}  // namespace enginetest
