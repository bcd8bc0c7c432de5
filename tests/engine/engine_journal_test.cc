// The write path on the journal: a write is acknowledged once its record
// is synced, shares that sync with writers that come meanwhile, changes
// nothing when its record is not kept, leaves its cache file to the next
// checkpoint (which writes and syncs it before it drops the record), and
// survives the loss of its cache file (the record holds the content).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "engine_harness.h"
#include "fault_fs.h"
#include "platform/env.h"
#include "localstore/virtual_dir_mgr.h"
#ifndef _WIN32
#include "power_cut_fs.h"
#endif

namespace enginetest {
namespace {

namespace fs = std::filesystem;

roamtest::TestResponse Refusal() {
  roamtest::TestResponse oResponse;
  oResponse.nStatus = 500;
  return oResponse;
}

// Forwards every call; once armed, the first Sync waits until fnReady
// holds (30 s at most), so that writers arrive while a sync is under way
// however fast the disk is.
class FirstSyncGate : public roamtest::FaultFs {
 public:
  explicit FirstSyncGate(platform::FileSystem* pInner) : FaultFs(pInner) {}
  void Arm(std::function<bool()> fnReady) {
    m_fnReady = std::move(fnReady);
    m_bArmed.store(true);
  }
  int Sync(platform::FileHandle hFile) override {
    if (m_bArmed.exchange(false)) {
      auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!m_fnReady() && std::chrono::steady_clock::now() < tDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return FaultFs::Sync(hFile);
  }

 private:
  std::function<bool()> m_fnReady;
  std::atomic<bool> m_bArmed{false};
};

class JournalWriteTest : public EngineTest {
 protected:
  std::string JournalPath() const { return LocalPath("/dirinfo.journal"); }
  static size_t CountOps(const std::vector<std::string>& vecTrace, const std::string& strOp) {
    size_t nCount = 0;
    for (const std::string& strCall : vecTrace) nCount += strCall.rfind(strOp + " ", 0) == 0;
    return nCount;
  }
  std::string UserFolder() const { return fs::path(LocalPath("/dirinfo.json")).parent_path().string(); }
  // The user folder as a crash now would leave it (copied under the engine
  // lock, so that no change is half made); then the module stops and
  // forgets everything, as a new process would.
  std::string CrashImageThenForget() {
    std::string strImage = m_strHome + "/crash-image";
    {
      CriticalSectionLock lock(Engine()->m_csLock);
      fs::copy(UserFolder(), strImage, fs::copy_options::recursive);
    }
    StoreStopAppDataRoamSystem();
    EXPECT_TRUE(WaitForNoRequestInFlight());
    EngineTestPeer::ForgetAsANewProcessWould(Engine());
    return strImage;
  }
  // Puts the crash image back in place of the user folder.
  void RestoreCrashImage(const std::string& strImage) {
    fs::remove_all(UserFolder());
    fs::rename(strImage, UserFolder());
  }
};

TEST_F(JournalWriteTest, AWriteWhoseRecordIsNotKeptChangesNothing) {
  // Installed before the start: rules match the journal's handle by the
  // path it was opened with.
  roamtest::FaultFs oFs;
  roamtest::ScopedFaultFs oScopedFs(&oFs);
  m_store.PutFile("/123/a.dat", "cloud");
  StartReady();
  ASSERT_TRUE(Write(kApp, "/a.dat", "v1"));
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/a.dat"); }));
  size_t nUploads = m_store.Count(kUpload);
  std::optional<EntryState> oBefore = Entry("/123/a.dat");
  struct Case {
    const char* pszName;
    const char* pszPath;  // an existing entry, or a new one
  };
  for (const Case& c : {Case{"existing entry", "/a.dat"}, Case{"new entry", "/new.dat"}}) {
    SCOPED_TRACE(c.pszName);
    roamtest::FaultRule oRule;
    oRule.strPrefix = JournalPath();
    oRule.nFailAt = 1;
    oRule.nErr = platform::fserr::kIo;
    oRule.bPersistent = true;
    oFs.AddRule(oRule);
    EXPECT_FALSE(Write(kApp, c.pszPath, "lost"));
    std::string strRoamPath = "/123" + std::string(c.pszPath);
    std::optional<EntryState> oAfter = Entry(strRoamPath);
    if (std::string(c.pszPath) == "/a.dat") {
      ASSERT_TRUE(oAfter);
      EXPECT_EQ(oAfter->bDirty, oBefore->bDirty);
      EXPECT_EQ(oAfter->nFileSize, oBefore->nFileSize);
      EXPECT_EQ(LocalCopy(strRoamPath), "v1");
    } else {
      EXPECT_TRUE(!oAfter || !oAfter->bDirty);
      EXPECT_EQ(LocalFile(strRoamPath), std::nullopt);
    }
    EXPECT_EQ(Read(kApp, c.pszPath).data, std::string(c.pszPath) == "/a.dat" ? std::optional<std::string>("v1")
                                                                              : std::nullopt);
    oFs.ClearRules();
  }
  RunWorkerPass();
  EXPECT_EQ(m_store.Count(kUpload), nUploads) << "a refused write went to the cloud";
  // The worker's checkpoint makes the journal take records again.
  ASSERT_TRUE(PumpUntil([&] { return Write(kApp, "/b.dat", "after"); }));
  ASSERT_TRUE(PumpUntil([&] { return m_store.File("/123/b.dat") == "after"; }));
  StoreStopAppDataRoamSystem();
  // The upload's answer saves the index through the faulty file system,
  // which goes with this test.
  ASSERT_TRUE(WaitForNoRequestInFlight());
  std::optional<EntryState> oSaved = SavedEntry("/123/a.dat");
  ASSERT_TRUE(oSaved);
  EXPECT_FALSE(oSaved->bDirty);
  EXPECT_EQ(oSaved->nFileSize, 2);
}

TEST_F(JournalWriteTest, WritersThatComeDuringASyncShareTheNextOne) {
  roamtest::FaultFs oFs;
  FirstSyncGate oGate(&oFs);
  roamtest::ScopedFaultFs oScopedFs(&oFs);
  platform::SetFileSystemForTesting(&oGate);
  StartReady();
  m_store.Hold(kUpload);
  roamtest::FaultRule oCount;
  oCount.strPrefix = JournalPath();
  size_t nRule = oFs.AddRule(oCount);
  constexpr int kThreads = 8, kWritesEach = 25;
  // The first writer's sync waits until every other writer has staged its
  // first record: those then share the next sync.
  uint64_t ulStart = EngineTestPeer::JournalLastSeq(Engine());
  oGate.Arm([&] { return EngineTestPeer::JournalLastSeq(Engine()) >= ulStart + kThreads; });
  std::atomic<int> nAccepted{0};
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kThreads; ++t) {
    vecThreads.emplace_back([&, t] {
      for (int i = 0; i < kWritesEach; ++i) {
        std::string strPath = "/t" + std::to_string(t) + "/f" + std::to_string(i);
        nAccepted += Write(kApp, strPath, "data " + strPath);
      }
    });
  }
  for (std::thread& oThread : vecThreads) oThread.join();
  EXPECT_EQ(nAccepted.load(), kThreads * kWritesEach);
  size_t nSyncs = CountOps(oFs.Trace(nRule), "Sync");
  EXPECT_GT(nSyncs, 0u);
  EXPECT_LT(nSyncs, static_cast<size_t>(kThreads * kWritesEach)) << "every write paid a sync of its own";
  // Nothing else was written for them: cache files wait for a checkpoint,
  // the content is held until then.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWritesEach; ++i) {
      std::string strPath = "/123/t" + std::to_string(t) + "/f" + std::to_string(i);
      ASSERT_EQ(LocalFile(strPath), std::nullopt);
      ASSERT_EQ(LocalCopy(strPath), "data " + strPath.substr(4));
      ASSERT_TRUE(SavedEntry(strPath)->bDirty);
    }
  }
  m_store.ReleaseHeld(kUpload);
  platform::SetFileSystemForTesting(&oFs);
}

// A stop is a checkpoint: dirinfo.json alone holds the write, and the
// journal is left with its header only.
TEST_F(JournalWriteTest, AStopFoldsTheJournalIntoDirInfo) {
  StartReady();
  m_store.SetAnswer(kUpload, Refusal());
  ASSERT_TRUE(Write(kApp, "/s.dat", "kept"));
  StoreStopAppDataRoamSystem();
  m_store.ClearAnswer(kUpload);
  std::error_code ec;
  EXPECT_EQ(fs::file_size(JournalPath(), ec), 32u) << "records left after the checkpoint";
  VirtualDirMgr oSaved;
  ASSERT_TRUE(oSaved.LoadDirInfo());
  VirtualDirNode* pNode = oSaved.FindNode(u"/123/s.dat");
  ASSERT_NE(pNode, nullptr);
  EXPECT_TRUE(pNode->IsDirty());
  EXPECT_EQ(pNode->GetFileSize(), 4);
}

TEST_F(JournalWriteTest, AnAcknowledgedWriteSurvivesACrashThatLostItsCacheFile) {
  StartReady();
  // Refused by the cloud: the write is only here.
  m_store.SetAnswer(kUpload, Refusal());
  ASSERT_TRUE(Write(kApp, "/cfg/a.dat", "acknowledged"));
  // The folder as a crash would leave it after the acknowledgment: the
  // journal synced, the cache file (never synced) lost.
  std::string strImage = CrashImageThenForget();
  m_store.ClearAnswer(kUpload);
  ASSERT_EQ(m_store.File("/123/cfg/a.dat"), std::nullopt);
  RestoreCrashImage(strImage);
  fs::remove(LocalPath("/123/cfg/a.dat"));
  StartReady();
  EXPECT_EQ(LocalFile("/123/cfg/a.dat"), "acknowledged");
  EXPECT_EQ(Read(kApp, "/cfg/a.dat").data, "acknowledged");
  ASSERT_TRUE(PumpUntil([&] { return m_store.File("/123/cfg/a.dat") == "acknowledged"; }));
}

// The write's path touches no cache file; the next checkpoint writes the
// file, syncs it and its folder, and only then replaces dirinfo.json.
TEST_F(JournalWriteTest, TheCacheFileIsWrittenAndSyncedByTheNextCheckpointNotByTheWrite) {
  roamtest::FaultFs oFs;
  roamtest::ScopedFaultFs oScopedFs(&oFs);
  StartReady();
  m_store.SetAnswer(kUpload, Refusal());
  const std::string strFolder = fs::path(LocalPath("/123/lazy/a.dat")).parent_path().string();
  roamtest::FaultRule oCacheCalls;
  oCacheCalls.strPrefix = strFolder;
  size_t nCacheRule = oFs.AddRule(oCacheCalls);
  size_t nAllRule = oFs.AddRule(roamtest::FaultRule{});
  for (const char* pszData : {"first", "second"}) ASSERT_TRUE(Write(kApp, "/lazy/a.dat", pszData));
  EXPECT_EQ(oFs.MatchingCalls(nCacheRule), 0u) << "the write touched its cache file";
  EXPECT_EQ(LocalFile("/123/lazy/a.dat"), std::nullopt);
  EXPECT_EQ(Read(kApp, "/lazy/a.dat").data, "second");

  ASSERT_TRUE(EngineTestPeer::Checkpoint(Engine()));
  EXPECT_EQ(LocalFile("/123/lazy/a.dat"), "second");
  EXPECT_EQ(EngineTestPeer::HeldContent(Engine(), "/123/lazy/a.dat"), std::nullopt) << "content still held";
  std::vector<std::string> vecTrace = oFs.Trace(nAllRule);
  auto First = [&](const std::string& strCall) {
    for (size_t i = 0; i < vecTrace.size(); ++i)
      if (vecTrace[i].rfind(strCall, 0) == 0) return i;
    return vecTrace.size();
  };
  const std::string strCacheFile = LocalPath("/123/lazy/a.dat");
  size_t nFileSync = First("Sync " + strCacheFile);
  size_t nFolderSync = First("SyncDirectory " + strFolder);
  // dirinfo.json is replaced by the rename of its temporary file.
  size_t nDirInfo = First("Rename " + fs::path(LocalPath("/dirinfo.json")).parent_path().string() +
                          platform::kPathSeparator + ".dirinfo.json");
  std::string strTrace;
  for (const std::string& strCall : vecTrace) strTrace += strCall + "\n";
  ASSERT_LT(nFileSync, vecTrace.size()) << "the cache file was never synced:\n" << strTrace;
  ASSERT_LT(nFolderSync, vecTrace.size()) << "its folder was never synced:\n" << strTrace;
  ASSERT_LT(nDirInfo, vecTrace.size()) << "dirinfo.json was never replaced:\n" << strTrace;
  EXPECT_LT(nFileSync, nDirInfo) << strTrace;
  EXPECT_LT(nFolderSync, nDirInfo) << strTrace;
  EXPECT_EQ(CountOps(oFs.Trace(nCacheRule), "Rename"), 1u) << "two writes, one cache file write";
  m_store.ClearAnswer(kUpload);
}

// Before the first start there is no worker: the writer that finds the
// journal past ZeltoJournalBytes folds it, so that the contents held for
// their cache files stay within about that size.
TEST_F(JournalWriteTest, WithoutAWorkerTheWriterFoldsAJournalPastItsSize) {
  setenv("ZeltoJournalBytes", "4096", 1);
  const std::string strData(1500, 'j');
  std::vector<std::string> vecPaths;
  for (int i = 0; i < 8; ++i) {
    vecPaths.push_back("/nw/f" + std::to_string(i));
    ASSERT_TRUE(Write(kApp, vecPaths.back(), strData));
    ASSERT_LT(fs::file_size(JournalPath()), 4096u + 2 * 1600u) << "write " << i << ": the journal was not folded";
  }
  unsetenv("ZeltoJournalBytes");
  size_t nHeld = 0;
  for (const std::string& strPath : vecPaths) {
    std::optional<std::string> oHeld = EngineTestPeer::HeldContent(Engine(), "/123" + strPath);
    nHeld += oHeld.has_value();
    EXPECT_EQ(oHeld ? oHeld : LocalFile("/123" + strPath), strData) << strPath;
  }
  EXPECT_LT(nHeld, vecPaths.size() / 2) << "contents held past the journal's size";
}

// Runs fnHook once, on the opening thread, when a file whose name holds
// strPart is opened to be written.
class HookOnOpenOf : public roamtest::FaultFs {
 public:
  HookOnOpenOf(std::string strPart, std::function<void()> fnHook)
      : m_strPart(std::move(strPart)), m_fnHook(std::move(fnHook)) {}
  int Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) override {
    if ((nFlags & platform::kOpenWrite) && strPath.find(m_strPart) != std::string::npos && !m_bRan.exchange(true)) {
      m_fnHook();
    }
    return FaultFs::Open(strPath, nFlags, phFile);
  }

 private:
  const std::string m_strPart;
  const std::function<void()> m_fnHook;
  std::atomic<bool> m_bRan{false};
};

// The worker's checkpoint holds the engine lock only for its snapshot: a
// write made while the new dirinfo.json is being written is acknowledged
// at once, and it is the rotated journal that keeps it (dirinfo.json was
// taken before it), through a crash and a restart.
TEST_F(JournalWriteTest, AWriteDuringACheckpointIsAcknowledgedAndKeptByTheRotatedJournal) {
  StartReady();
  m_store.SetAnswer(kUpload, Refusal());  // the writes stay here only
  ASSERT_TRUE(Write(kApp, "/ck/a.dat", "before"));
  std::atomic<bool> bAcknowledged{false};
  std::thread writer;
  HookOnOpenOf oFs(".dirinfo.json.tmp", [&] {
    writer = std::thread([&] { bAcknowledged = Write(kApp, "/ck/b.dat", "during"); });
    auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bAcknowledged.load() && std::chrono::steady_clock::now() < tDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  bool bCheckpointed = false;
  {
    roamtest::ScopedFaultFs oScoped(&oFs);
    bCheckpointed = EngineTestPeer::Checkpoint(Engine());
  }
  ASSERT_TRUE(writer.joinable()) << "no new dirinfo.json was written";
  writer.join();
  EXPECT_TRUE(bCheckpointed);
  EXPECT_TRUE(bAcknowledged.load()) << "the write waited for the checkpoint";
  EXPECT_FALSE(fs::exists(UserFolder() + "/dirinfo.journal.new"));
  std::string strImage = CrashImageThenForget();
  m_store.ClearAnswer(kUpload);
  RestoreCrashImage(strImage);
  StartReady();
  EXPECT_EQ(Read(kApp, "/ck/a.dat").data, "before");
  EXPECT_EQ(Read(kApp, "/ck/b.dat").data, "during");
  ASSERT_TRUE(PumpUntil([&] { return m_store.File("/123/ck/b.dat") == "during"; }));
}

#ifndef _WIN32
// A power cut after the acknowledgment and before any checkpoint: the
// disk holds no cache file, only the journal, and the next start rebuilds
// the file from it.
TEST_F(JournalWriteTest, APowerCutBeforeTheCheckpointLosesNoAcknowledgedWrite) {
  roamtest::PowerCutFs oFs;
  platform::SetFileSystemForTesting(&oFs);
  // Armed first: the model follows only handles opened after it.
  ASSERT_TRUE(oFs.Arm(m_strHome));
  StartReady();
  // Refused by the cloud: the write is only here.
  m_store.SetAnswer(kUpload, Refusal());
  ASSERT_TRUE(Write(kApp, "/cut/a.dat", "acknowledged"));
  oFs.CutNow();
  StoreStopAppDataRoamSystem();
  ASSERT_TRUE(WaitForNoRequestInFlight());
  EngineTestPeer::ForgetAsANewProcessWould(Engine());
  ASSERT_TRUE(oFs.Reboot());
  EXPECT_EQ(LocalFile("/123/cut/a.dat"), std::nullopt) << "a cache file reached the disk before a checkpoint";
  m_store.ClearAnswer(kUpload);
  StartReady();
  EXPECT_EQ(LocalFile("/123/cut/a.dat"), "acknowledged");
  EXPECT_EQ(Read(kApp, "/cut/a.dat").data, "acknowledged");
  ASSERT_TRUE(PumpUntil([&] { return m_store.File("/123/cut/a.dat") == "acknowledged"; }));
  // The module has applied the answer too: applied after the stop, on the
  // HTTP library's thread, it would still be writing through oFs when the
  // test ends.
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/cut/a.dat"); }));
  StoreStopAppDataRoamSystem();
  ASSERT_TRUE(WaitForNoRequestInFlight());
  platform::SetFileSystemForTesting(nullptr);
}

// The store's final refusal and a forget are synced when they are made: a
// power cut right after either, and the next start, find them, and nothing
// is sent again.
class PowerCutRefusalTest : public JournalWriteTest {
 protected:
  void SetUp() override {
    JournalWriteTest::SetUp();
    platform::SetFileSystemForTesting(&m_oFs);
    ASSERT_TRUE(m_oFs.Arm(m_strHome));
    m_store.PutFile("/123/cut/kept.dat", "cloud");
    StartReady();
    ASSERT_EQ(Read(kApp, "/cut/kept.dat").data, "cloud");
    roamtest::TestResponse oTooLarge;
    oTooLarge.nStatus = 413;
    oTooLarge.strBody = R"({"error":"body exceeds the size limit of 4 bytes"})";
    oTooLarge.strContentType = "application/json";
    m_store.SetAnswer(kUpload, oTooLarge);
  }
  void TearDown() override {
    StoreStopAppDataRoamSystem();
    EXPECT_TRUE(WaitForNoRequestInFlight());
    platform::SetFileSystemForTesting(nullptr);
    JournalWriteTest::TearDown();
  }
  // Written, refused, and the refusal's record synced by the engine (the
  // task goes first, under the engine lock; the sync follows outside it).
  void WriteRefused(const std::string& strPath, const std::string& strData) {
    ASSERT_TRUE(Write(kApp, strPath, strData));
    ASSERT_TRUE(PumpUntil([&] { return !EngineTestPeer::Upload("/123" + strPath); }));
    uint64_t ulRecorded = EngineTestPeer::JournalLastSeq(Engine());
    ASSERT_TRUE(PumpUntil([&] { return EngineTestPeer::JournalDurableSeq(Engine()) >= ulRecorded; }))
        << "the refusal's record was not synced";
  }
  // Cuts the power, then starts again on what the disk kept.
  void CutAndStartAgain() {
    m_nUploads = m_store.Count(kUpload);
    m_oFs.CutNow();
    StoreStopAppDataRoamSystem();
    ASSERT_TRUE(WaitForNoRequestInFlight());
    EngineTestPeer::ForgetAsANewProcessWould(Engine());
    ASSERT_TRUE(m_oFs.Reboot());
    m_store.ClearAnswer(kUpload);
    StartReady();
  }
  std::string RefusalOf(const std::u16string& strPath) {
    CriticalSectionLock lock(Engine()->m_csLock);
    VirtualDirNode* pEntry = Engine()->m_oVirtualDirMgr.FindNode(strPath);
    return pEntry && pEntry->IsDirty() ? pEntry->GetRefusal() : "(not dirty)";
  }

  roamtest::PowerCutFs m_oFs;
  size_t m_nUploads = 0;
};

TEST_F(PowerCutRefusalTest, ARefusalOutlivesAPowerCut) {
  WriteRefused("/cut/big.dat", "refused");
  CutAndStartAgain();
  EXPECT_EQ(RefusalOf(u"/123/cut/big.dat"), "body exceeds the size limit of 4 bytes (HTTP 413)");
  EXPECT_EQ(Read(kApp, "/cut/big.dat").data, "refused");
  EXPECT_EQ(m_store.Count(kUpload), m_nUploads) << "the refused file went out again";
}

TEST_F(PowerCutRefusalTest, AForgetOutlivesAPowerCut) {
  WriteRefused("/cut/gone.dat", "refused");
  WriteRefused("/cut/kept.dat", "local change");
  ASSERT_TRUE(Engine()->ForgetChange(kApp, "/cut/gone.dat"));
  ASSERT_TRUE(Engine()->ForgetChange(kApp, "/cut/kept.dat"));
  CutAndStartAgain();
  EXPECT_FALSE(Entry("/123/cut/gone.dat"));
  EXPECT_EQ(LocalFile("/123/cut/gone.dat"), std::nullopt);
  EXPECT_EQ(Read(kApp, "/cut/kept.dat").data, "cloud");
  EXPECT_EQ(m_store.Count(kUpload), m_nUploads) << "a forgotten change went out";
}
#endif

}  // namespace
}  // namespace enginetest
