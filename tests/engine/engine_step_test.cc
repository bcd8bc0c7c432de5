// The engine with a worker that makes no passes of its own: each case runs
// the worker's pass by hand against a fake cloud, and answers the requests
// by hand, so that the order of writes, passes and answers is the case's
// own and nothing waits for a pass or goes over HTTP. The wall clock of
// the retry rule is the test's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "common/critical_section.h"
#include "localstore/path_forms.h"
#include "engine/app_data_roam_impl.h"
#include "engine_harness.h"
#include "fake_cloud_commands.h"
#include "platform/clock.h"
#include "platform/window.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStopTimeoutMs = 60000;
constexpr uint32_t kWaitForeverMs = 3600000;

// Counts its wakes instead of making passes.
class HandWorkerEngine : public AppDataRoamImpl {
 public:
  ~HandWorkerEngine() override { StopThread(kStopTimeoutMs); }
  unsigned Run() override {
    while (!IsStopRequested()) {
      if (WaitForWake(kWaitForeverMs)) ++m_nWakes;
    }
    return 0;
  }
  std::atomic<int> m_nWakes{0};
};

bool WaitUntil(const std::function<bool()>& bDone) {
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bDone()) {
    if (std::chrono::steady_clock::now() > tDeadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class StepTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string strTemplate = (fs::temp_directory_path() / "engine_step_XXXXXX").string();
    std::vector<char> vecName(strTemplate.begin(), strTemplate.end());
    vecName.push_back('\0');
    ASSERT_NE(mkdtemp(vecName.data()), nullptr);
    m_strHome = vecName.data();
    setenv("HOME", m_strHome.c_str(), 1);
    unsetenv("XDG_DOCUMENTS_DIR");
    setenv("ZeltoStoreHost", "store.test:1", 1);
    platform::SetClockForTesting(&EngineTest::Clock());
    EngineTest::SetUin(kUin);
    EngineTest::SetOnline(true);
    m_pEngine = std::make_unique<HandWorkerEngine>();
    m_pEngine->SetCloud(&m_cloud);
    {
      CriticalSectionLock lock(m_pEngine->m_csLock);
      m_pEngine->m_oVirtualDirMgr.SetUin(kUin);
      // The default host, as a tree answer without locations gives it.
      m_pEngine->m_oVirtualDirMgr.SetHosts(nullptr);
    }
    ASSERT_TRUE(m_pEngine->StartThread());
  }
  void TearDown() override {
    m_pEngine.reset();
    std::error_code ec;
    fs::remove_all(m_strHome, ec);
  }

  static std::string RoamPath(const std::string& strPath) { return "/" + std::to_string(kApp) + strPath; }
  bool Write(const std::string& strPath, const std::string& strData) {
    return m_pEngine->StoreWriteFile(kApp, strPath.c_str(), reinterpret_cast<const uint8_t*>(strData.data()),
                                     static_cast<uint32_t>(strData.size()));
  }
  void Pass() { m_pEngine->RunWorkerPass(true); }
  std::optional<UploadState> Upload(const std::string& strPath) {
    return EngineTestPeer::Upload(m_pEngine.get(), RoamPath(strPath));
  }
  std::optional<EntryState> Entry(const std::string& strPath) {
    return EngineTest::EntryOf(m_pEngine.get(), RoamPath(strPath));
  }
  std::optional<CloudCommand> Last(CloudCommandKind eKind, const std::string& strPath) {
    return m_cloud.Last(eKind, RoamPath(strPath));
  }
  size_t Count(CloudCommandKind eKind) { return m_cloud.Commands(eKind).size(); }
  size_t Count(CloudCommandKind eKind, const std::string& strPath) {
    size_t nCount = 0;
    for (const CloudCommand& oCommand : m_cloud.Commands(eKind)) nCount += oCommand.strPath == RoamPath(strPath);
    return nCount;
  }
  std::optional<std::string> LocalFile(const std::string& strPath) {
    std::ifstream in(GetAppDataFolder(kUin) + RoamPath(strPath), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The engine's local copy: the content held until the next checkpoint
  // writes the cache file, else the cache file.
  std::optional<std::string> LocalCopy(const std::string& strPath) {
    if (std::optional<std::string> oHeld = EngineTestPeer::HeldContent(m_pEngine.get(), RoamPath(strPath)))
      return oHeld;
    return LocalFile(strPath);
  }
  // Runs bAction and waits until the worker was woken after it began.
  bool Wakes(const std::function<void()>& bAction) {
    int nBefore = m_pEngine->m_nWakes.load();
    bAction();
    return WaitUntil([&] { return m_pEngine->m_nWakes.load() > nBefore; });
  }
  // A file the cloud has, clean here: written, uploaded, answered.
  void Uploaded(const std::string& strPath, const std::string& strData, int32_t nStamp) {
    ASSERT_TRUE(Write(strPath, strData));
    Pass();
    std::optional<CloudCommand> oUpload = Last(CloudCommandKind::kUpload, strPath);
    ASSERT_TRUE(oUpload);
    ASSERT_TRUE(m_cloud.Answer(oUpload->nRequestId, false, FakeCloudCommands::UploadAnswer(nStamp, strData.size(), "store.test:1")));
    ASSERT_FALSE(Upload(strPath));
    ASSERT_FALSE(Entry(strPath)->bDirty);
  }

  std::string m_strHome;
  FakeCloudCommands m_cloud;
  std::unique_ptr<HandWorkerEngine> m_pEngine;
};

TEST_F(StepTest, UploadGoesOutInThePassAndItsAnswerCleansTheEntry) {
  ASSERT_TRUE(Write("/a.dat", "one"));
  EXPECT_EQ(Count(CloudCommandKind::kUpload), 0u) << "sent before a pass";
  Pass();
  std::optional<CloudCommand> oUpload = Last(CloudCommandKind::kUpload, "/a.dat");
  ASSERT_TRUE(oUpload);
  EXPECT_EQ(oUpload->strData, "one");
  EXPECT_EQ(oUpload->strHost, "store.test:1");
  Pass();
  EXPECT_EQ(Count(CloudCommandKind::kUpload), 1u) << "sent again while in flight";
  ASSERT_TRUE(m_cloud.Answer(oUpload->nRequestId, false, FakeCloudCommands::UploadAnswer(777, 3, "h2.test:9")));
  EXPECT_FALSE(Upload("/a.dat"));
  std::optional<EntryState> oEntry = Entry("/a.dat");
  ASSERT_TRUE(oEntry);
  EXPECT_FALSE(oEntry->bDirty);
  EXPECT_EQ(oEntry->nUpdateTime, 777);
  EXPECT_EQ(oEntry->strHost, "h2.test:9");
  // The pass saves what the answer changed.
  Pass();
  std::optional<EntryState> oSaved = EngineTest::SavedEntry(RoamPath("/a.dat"));
  ASSERT_TRUE(oSaved);
  EXPECT_FALSE(oSaved->bDirty);
  EXPECT_EQ(oSaved->nUpdateTime, 777);
  EXPECT_EQ(Count(CloudCommandKind::kUpload), 1u);
}

// An attempt fails by its answer or by not starting at all; either way a
// task gets three attempts, the first at once and the others at least 60
// seconds apart, and its data stays here, dirty.
TEST_F(StepTest, FailedUploadIsTriedThreeTimesSixtySecondsApart) {
  struct Case {
    const char* pszPath;
    bool bRefused;  // the command does not start, else its answer fails
  };
  for (const Case& c : {Case{"/answered.dat", false}, Case{"/refused.dat", true}}) {
    SCOPED_TRACE(c.pszPath);
    ASSERT_TRUE(Write(c.pszPath, "data"));
    m_cloud.Refuse(c.bRefused);
    for (int32_t nAttempt = 1; nAttempt <= 3; ++nAttempt) {
      SCOPED_TRACE(nAttempt);
      if (nAttempt > 1) {
        EngineTest::Clock().Advance(59);
        Pass();
        ASSERT_TRUE(Upload(c.pszPath));
        EXPECT_EQ(Upload(c.pszPath)->nTryCount, nAttempt - 1) << "tried again before 60 s";
        EngineTest::Clock().Advance(1);
      }
      Pass();
      if (!c.bRefused) {
        ASSERT_EQ(Count(CloudCommandKind::kUpload, c.pszPath), static_cast<size_t>(nAttempt));
        ASSERT_TRUE(m_cloud.Answer(Last(CloudCommandKind::kUpload, c.pszPath)->nRequestId, true));
      }
      if (nAttempt < 3) {
        ASSERT_TRUE(Upload(c.pszPath));
        EXPECT_EQ(Upload(c.pszPath)->nTryCount, nAttempt);
        EXPECT_EQ(Upload(c.pszPath)->nRequestId, 0u);
        Pass();  // no time has passed: no attempt
        EXPECT_EQ(Upload(c.pszPath)->nTryCount, nAttempt);
      }
    }
    Pass();
    EXPECT_FALSE(Upload(c.pszPath)) << "kept after three attempts";
    EngineTest::Clock().Advance(600);
    Pass();
    m_cloud.Refuse(false);
    EXPECT_EQ(Count(CloudCommandKind::kUpload, c.pszPath), c.bRefused ? 0u : 3u);
    std::optional<EntryState> oEntry = Entry(c.pszPath);
    ASSERT_TRUE(oEntry);
    EXPECT_TRUE(oEntry->bDirty);
    // A failed answer may hide an upload that reached the cloud.
    EXPECT_EQ(oEntry->bUnconfirmed, !c.bRefused);
    EXPECT_EQ(LocalCopy(c.pszPath), "data");
  }
}

// A write while the file's upload is in flight waits for that answer,
// whatever it is, and then goes out at once (the answer wakes the worker).
TEST_F(StepTest, WriteDuringAnUploadInFlightQueuesBehindIt) {
  for (bool bFirstFails : {false, true}) {
    SCOPED_TRACE(bFirstFails ? "first upload fails" : "first upload answered");
    const std::string strPath = bFirstFails ? "/f.dat" : "/a.dat";
    size_t nBefore = Count(CloudCommandKind::kUpload);
    ASSERT_TRUE(Write(strPath, "v1"));
    Pass();
    std::optional<CloudCommand> oFirst = Last(CloudCommandKind::kUpload, strPath);
    ASSERT_TRUE(oFirst);
    ASSERT_EQ(oFirst->strData, "v1");
    ASSERT_TRUE(Write(strPath, "v2"));
    Pass();
    EXPECT_EQ(Count(CloudCommandKind::kUpload), nBefore + 1) << "the newer upload overtook the older one";
    EXPECT_EQ(Upload(strPath)->strData, "v2");
    ASSERT_TRUE(Wakes([&] {
      m_cloud.Answer(oFirst->nRequestId, bFirstFails, FakeCloudCommands::UploadAnswer(500, 2));
    }));
    std::optional<EntryState> oEntry = Entry(strPath);
    EXPECT_TRUE(oEntry->bDirty);
    if (!bFirstFails) {
      // The cloud's stamp of the older data, saved before the newer upload.
      EXPECT_EQ(oEntry->nUpdateTime, 500);
      EXPECT_EQ(EngineTest::SavedEntry(RoamPath(strPath))->nUpdateTime, 500);
    }
    Pass();
    std::optional<CloudCommand> oSecond = Last(CloudCommandKind::kUpload, strPath);
    ASSERT_EQ(Count(CloudCommandKind::kUpload), nBefore + 2);
    EXPECT_EQ(oSecond->strData, "v2");
    ASSERT_TRUE(m_cloud.Answer(oSecond->nRequestId, false, FakeCloudCommands::UploadAnswer(501, 2)));
    EXPECT_FALSE(Upload(strPath));
    EXPECT_FALSE(Entry(strPath)->bDirty);
    EXPECT_FALSE(Entry(strPath)->bUnconfirmed);
    EXPECT_EQ(Entry(strPath)->nUpdateTime, 501);
    EXPECT_EQ(LocalCopy(strPath), "v2");
  }
}

// A write after a delete: a delete not yet sent is dropped; one in flight
// is waited for, and its answer leaves the newer local copy alone.
TEST_F(StepTest, WriteAfterADeleteReplacesIt) {
  for (bool bDeleteSent : {false, true}) {
    SCOPED_TRACE(bDeleteSent ? "delete in flight" : "delete queued");
    const std::string strPath = bDeleteSent ? "/sent.dat" : "/queued.dat";
    Uploaded(strPath, "old", 100);
    size_t nUploads = Count(CloudCommandKind::kUpload);
    ASSERT_TRUE(m_pEngine->StoreDeleteFile(kApp, strPath.c_str()));
    std::optional<CloudCommand> oDelete;
    if (bDeleteSent) {
      Pass();
      oDelete = Last(CloudCommandKind::kDelete, strPath);
      ASSERT_TRUE(oDelete);
    }
    ASSERT_TRUE(Write(strPath, "new"));
    EXPECT_FALSE(EngineTestPeer::HasDeleteTask(m_pEngine.get(), RoamPath(strPath)));
    Pass();
    if (bDeleteSent) {
      EXPECT_EQ(Count(CloudCommandKind::kUpload), nUploads) << "upload sent before the delete's answer";
      ASSERT_TRUE(Wakes([&] { m_cloud.Answer(oDelete->nRequestId, false); }));
      EXPECT_EQ(LocalCopy(strPath), "new") << "the delete's answer removed the newer copy";
      Pass();
    } else {
      EXPECT_FALSE(Last(CloudCommandKind::kDelete, strPath)) << "the dropped delete went out";
    }
    std::optional<CloudCommand> oUpload = Last(CloudCommandKind::kUpload, strPath);
    ASSERT_EQ(Count(CloudCommandKind::kUpload), nUploads + 1);
    EXPECT_EQ(oUpload->strData, "new");
    ASSERT_TRUE(m_cloud.Answer(oUpload->nRequestId, false, FakeCloudCommands::UploadAnswer(200, 3)));
    EXPECT_FALSE(Entry(strPath)->bDirty);
    EXPECT_EQ(LocalCopy(strPath), "new");
  }
}

// Each kind of work wakes the worker: none waits for the next pass.
TEST_F(StepTest, QueuedWorkWakesTheWorker) {
  Uploaded("/del.dat", "d", 10);
  Uploaded("/read.dat", "r", 11);
  {
    CriticalSectionLock lock(m_pEngine->m_csLock);
    m_pEngine->m_oVirtualDirMgr.FindNode(u"/123/read.dat")->SetStale(true);
  }
  ASSERT_TRUE(Write("/behind.dat", "v1"));
  Pass();
  uint32_t nInFlight = Last(CloudCommandKind::kUpload, "/behind.dat")->nRequestId;
  ASSERT_TRUE(Write("/behind.dat", "v2"));
  ReadOutcome oRead;

  struct Case {
    const char* pszName;
    std::function<void()> action;
  };
  const Case cases[] = {
      {"write", [&] { ASSERT_TRUE(Write("/w.dat", "w")); }},
      {"delete", [&] { ASSERT_TRUE(m_pEngine->StoreDeleteFile(kApp, "/del.dat")); }},
      {"read from the cloud",
       [&] {
         m_pEngine->StoreReadFile(kApp, "/read.dat", &RecordRead, &oRead);
         ASSERT_TRUE(EngineTestPeer::HasReadTask(m_pEngine.get(), "/123/read.dat"));
       }},
      {"answer that frees a queued upload", [&] { ASSERT_TRUE(m_cloud.Answer(nInFlight, false, "{}")); }},
      {"store key", [&] { m_pEngine->OnGetKey("option", "key"); }},
      {"pre-logout flush", [&] { m_pEngine->PreLogoutAppDataRoam([](void*) {}, nullptr); }},
      {"stop", [&] { m_pEngine->StopThread(kStopTimeoutMs); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_TRUE(Wakes(c.action));
  }
  EXPECT_FALSE(m_pEngine->IsThreadRunning());
}

}  // namespace
}  // namespace enginetest
