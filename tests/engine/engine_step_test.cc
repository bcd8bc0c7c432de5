// The engine with a worker that makes no passes of its own: each case runs
// the worker's pass by hand against a fake cloud, and answers the requests
// (the tree request too) by hand, so that the order of writes, passes and answers is the case's
// own and nothing waits for a pass or goes over HTTP. The wall clock of
// the retry rule is the test's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/critical_section.h"
#include "engine/app_data_roam_impl.h"
#include "engine_harness.h"
#include "fake_cloud_commands.h"
#include "fault_fs.h"
#include "localstore/path_forms.h"
#include "localstore/tree_requester.h"
#include "native_path.h"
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

// Reads a file through the engine while its cache file is being removed,
// just before the removal itself.
class ReadDuringUnlink : public roamtest::FaultFs {
 public:
  ReadDuringUnlink(std::string strPath, std::function<void()> fnRead)
      : m_strPath(std::move(strPath)), m_fnRead(std::move(fnRead)) {}
  int Unlink(const std::string& strPath) override {
    if (strPath == m_strPath && !m_bRead.exchange(true)) m_fnRead();
    return FaultFs::Unlink(strPath);
  }
  std::atomic<bool> m_bRead{false};

 private:
  const std::string m_strPath;
  const std::function<void()> m_fnRead;
};

class StepTest : public testing::Test {
 protected:
  void SetUp() override {
    m_pHome = std::make_unique<roamtest::TempHome>();
    ASSERT_FALSE(m_pHome->Path().empty());
    m_strHome = m_pHome->Path();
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
    m_pHome.reset();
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
    // The cache file is written by a checkpoint.
    ASSERT_TRUE(EngineTestPeer::Checkpoint(m_pEngine.get()));
  }
  // A clean file whose last write ("new") is still held for its cache
  // file, which holds the version before it ("old").
  void HeldOverAnOlderCacheFile(const std::string& strPath) {
    Uploaded(strPath, "old", 100);
    ASSERT_TRUE(Write(strPath, "new"));
    Pass();
    ASSERT_TRUE(m_cloud.Answer(Last(CloudCommandKind::kUpload, strPath)->nRequestId, false,
                               FakeCloudCommands::UploadAnswer(101, 3, "store.test:1")));
    ASSERT_EQ(LocalFile(strPath), "old");
    ASSERT_EQ(LocalCopy(strPath), "new");
  }
  // fnRemove makes the engine remove the file's cache file: a read from
  // inside that removal gets the held write or nothing, never "old"; after
  // it, nothing is left.
  void ExpectNoOlderVersionWhileRemoved(const std::string& strPath, const std::function<void()>& fnRemove) {
    std::optional<std::string> oRead;
    ReadDuringUnlink oFs(GetAppDataFolder(kUin) + NativeSeparators(RoamPath(strPath)),
                         [&] { oRead = EngineTestPeer::ReadLocalCopy(m_pEngine.get(), RoamPath(strPath)); });
    {
      roamtest::ScopedFaultFs oScoped(&oFs);
      fnRemove();
    }
    ASSERT_TRUE(oFs.m_bRead.load()) << "the cache file was not removed";
    EXPECT_NE(oRead, std::optional<std::string>("old"));
    EXPECT_EQ(EngineTestPeer::ReadLocalCopy(m_pEngine.get(), RoamPath(strPath)), std::nullopt);
    EXPECT_EQ(LocalFile(strPath), std::nullopt);
  }

  std::unique_ptr<roamtest::TempHome> m_pHome;
  std::string m_strHome;  // m_pHome's path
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

// The tree request, answered by hand: the answer is given on a thread of
// the test's, as the HTTP library's thread would.
class HandTreeRequester : public ITreeRequester {
 public:
  bool StoreUserGetTree(std::string, ITreeAnswerSink* pCallback, uint32_t* pnRequestId) override {
    m_pCallback = pCallback;
    *pnRequestId = ++m_nLastId;
    return true;
  }
  void AnswerOnAnotherThread(uint32_t nRequestId, bool bFailed, const std::string& strBody) {
    std::thread([&] {
      m_pCallback->OnTreeAnswer(nRequestId, bFailed, reinterpret_cast<const uint8_t*>(strBody.data()),
                                static_cast<uint32_t>(strBody.size()));
    }).join();
  }

  ITreeAnswerSink* m_pCallback = nullptr;
  uint32_t m_nLastId = 0;
};

constexpr char kStatusWindowClass[] = "TreeStepStatusWnd";

intptr_t StatusWndProc(platform::HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam) {
  return platform::DefWindowProc(hWnd, nMsg, wParam, lParam);
}

// A tree answer holding the files of app 123 given (name, updatetime), on
// the default host.
std::string TreeAnswer(const std::vector<std::pair<std::string, int32_t>>& vecFiles) {
  std::string strFiles;
  for (const auto& [strName, nUpdate] : vecFiles) {
    if (!strFiles.empty()) strFiles += ",";
    strFiles += "\"" + strName + "\":{\"buildtime\":1,\"updatetime\":" + std::to_string(nUpdate) +
                ",\"fsize\":2,\"dirty\":false,\"location\":\"store.test:1\"}";
  }
  return R"({"location":["store.test:1"],"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{"123":{)"
         R"("buildtime":0,"updatetime":0,"filelist":{)" +
         strFiles + R"(},"foldertree":{}}}}})";
}

// The tree request goes to a hand requester and its status to a window of
// the test's.
class TreeStepTest : public StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    platform::WNDCLASS wc;
    wc.lpszClassName = kStatusWindowClass;
    wc.lpfnWndProc = &StatusWndProc;
    platform::RegisterClass(wc);
    m_hStatusWnd = platform::CreateWindow(kStatusWindowClass);
    ASSERT_NE(m_hStatusWnd, nullptr);
    m_pEngine->m_oVirtualDirMgr.SetTreeRequester(&m_oTrees);
  }
  void TearDown() override {
    StepTest::TearDown();
    platform::DestroyWindow(m_hStatusWnd);
    platform::UnregisterClass(kStatusWindowClass);
  }
  uint32_t RequestTree() {
    EXPECT_TRUE(m_pEngine->m_oVirtualDirMgr.RequestTree(m_hStatusWnd));
    return m_oTrees.m_nLastId;
  }
  // The statuses posted to the test's window since the last call.
  std::vector<uintptr_t> TakeStatuses() {
    std::vector<uintptr_t> vecStatuses;
    platform::MSG msg;
    while (platform::PeekMessage(&msg, true)) {
      if (msg.hwnd == m_hStatusWnd && msg.message == WM_ROAM_STATUS) {
        vecStatuses.push_back(msg.wParam);
      } else {
        platform::DispatchMessage(&msg);
      }
    }
    return vecStatuses;
  }
  std::vector<std::string> UploadedData(const std::string& strPath) {
    std::vector<std::string> vecData;
    for (const CloudCommand& oCommand : m_cloud.Commands(CloudCommandKind::kUpload)) {
      if (oCommand.strPath == RoamPath(strPath)) vecData.push_back(oCommand.strData);
    }
    return vecData;
  }

  HandTreeRequester m_oTrees;
  platform::HWND m_hStatusWnd = nullptr;
};

// The HTTP library's thread only hands the tree answer over: the worker's
// pass decodes and merges it. An answer to an older request stays ignored,
// and a failed one leaves the index local.
TEST_F(TreeStepTest, TreeAnswerIsAppliedByTheWorkersPass) {
  EngineTestPeer::OpenWorkerQueue(m_pEngine.get());
  struct Case {
    const char* pszName;
    bool bOlderRequest;
    bool bFailed;
    std::vector<uintptr_t> vecStatuses;
    bool bEntry;
  } cases[] = {
      {"loaded", false, false, {ROAM_STATUS_READY}, true},
      {"failed", false, true, {ROAM_STATUS_LOCAL}, false},
      {"answer to an older request", true, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::string strName = std::string(c.pszName).substr(0, 6) + ".dat";
    uint32_t nRequestId = RequestTree();
    if (c.bOlderRequest) RequestTree();
    m_oTrees.AnswerOnAnotherThread(nRequestId, c.bFailed, TreeAnswer({{strName, 50}}));
    EXPECT_FALSE(Entry("/" + strName)) << "applied on the answering thread";
    EXPECT_TRUE(TakeStatuses().empty());
    Pass();
    EXPECT_EQ(TakeStatuses(), c.vecStatuses);
    EXPECT_EQ(Entry("/" + strName).has_value(), c.bEntry);
  }
}

// With no worker taking answers, the answering thread applies it.
TEST_F(TreeStepTest, TreeAnswerWithoutAWorkerIsAppliedByTheAnsweringThread) {
  m_oTrees.AnswerOnAnotherThread(RequestTree(), false, TreeAnswer({{"a.dat", 50}}));
  std::optional<EntryState> oEntry = Entry("/a.dat");
  ASSERT_TRUE(oEntry);
  EXPECT_EQ(oEntry->nUpdateTime, 50);
  EXPECT_EQ(TakeStatuses(), std::vector<uintptr_t>{ROAM_STATUS_READY});
}

// A write whose cache file is written later (at the next checkpoint) is
// only in memory when the merge uploads the dirty file again: the
// re-upload sends that content, not the older one the cache file holds.
TEST_F(TreeStepTest, MergeReuploadSendsTheAcknowledgedContentTheCacheFileLacks) {
  Uploaded("/a.dat", "v1", 100);
  EngineTestPeer::OpenWorkerQueue(m_pEngine.get());
  uint32_t nRequestId = RequestTree();
  {
    CriticalSectionLock lock(m_pEngine->m_csLock);
    ASSERT_TRUE(Write("/a.dat", "v2"));
  }
  ASSERT_EQ(LocalFile("/a.dat"), "v1");
  m_oTrees.AnswerOnAnotherThread(nRequestId, false, TreeAnswer({{"a.dat", 100}}));
  Pass();
  ASSERT_EQ(TakeStatuses(), std::vector<uintptr_t>{ROAM_STATUS_READY});
  std::optional<EntryState> oEntry = Entry("/a.dat");
  ASSERT_TRUE(oEntry);
  EXPECT_TRUE(oEntry->bDirty);
  EXPECT_EQ(oEntry->nFileSize, 2);
  // Whatever went out before, the upload queued last holds v2.
  std::optional<CloudCommand> oInFlight = Last(CloudCommandKind::kUpload, "/a.dat");
  if (oInFlight && !oInFlight->bAnswered) {
    ASSERT_TRUE(m_cloud.Answer(oInFlight->nRequestId, false, FakeCloudCommands::UploadAnswer(101, 2)));
  }
  Pass();
  std::vector<std::string> vecData = UploadedData("/a.dat");
  ASSERT_GE(vecData.size(), 2u);
  EXPECT_EQ(std::count(vecData.begin() + 1, vecData.end(), "v1"), 0) << "the cache file's older content went up";
  EXPECT_EQ(vecData.back(), "v2");
}

// The first open of one file by a thread outside the engine lock runs a
// hook before it goes on (the checkpoint's opens, under the lock, do not).
class HookOnOpen : public roamtest::FaultFs {
 public:
  HookOnOpen(const CriticalSection& oEngineLock, std::string strPath, std::function<void()> fnHook)
      : m_oEngineLock(oEngineLock), m_strPath(std::move(strPath)), m_fnHook(std::move(fnHook)) {}
  int Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) override {
    if (strPath == m_strPath && !m_oEngineLock.IsHeldByCurrentThread() && !m_bRan.exchange(true)) m_fnHook();
    return FaultFs::Open(strPath, nFlags, phFile);
  }

 private:
  const CriticalSection& m_oEngineLock;
  const std::string m_strPath;
  const std::function<void()> m_fnHook;
  std::atomic<bool> m_bRan{false};
};

// The merge's re-upload reads the cache file outside the engine lock; a
// write that comes meanwhile queues its own upload, which the older content
// read must not replace.
TEST_F(TreeStepTest, WriteWhileTheMergeReuploadReadsTheCacheFileIsNotOverwritten) {
  Uploaded("/a.dat", "v1", 100);
  // Dirty here, and in its cache file, with no upload queued.
  EngineTest::SetOnline(false);
  ASSERT_TRUE(Write("/a.dat", "v2"));
  EngineTest::SetOnline(true);
  ASSERT_TRUE(EngineTestPeer::Checkpoint(m_pEngine.get()));
  ASSERT_EQ(LocalFile("/a.dat"), "v2");
  ASSERT_FALSE(Upload("/a.dat"));
  EngineTestPeer::OpenWorkerQueue(m_pEngine.get());
  uint32_t nRequestId = RequestTree();

  // The write holds the engine lock, so it needs no cache stripe (its cache
  // file is written later) and can finish while the read holds the stripe.
  std::atomic<bool> bWritten{false};
  std::thread writer;
  HookOnOpen oFs(m_pEngine->m_csLock, GetAppDataFolder(kUin) + NativeSeparators(RoamPath("/a.dat")), [&] {
    writer = std::thread([&] {
      CriticalSectionLock lock(m_pEngine->m_csLock);
      EXPECT_TRUE(Write("/a.dat", "v3"));
      bWritten = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return bWritten.load(); })) << "the write waited for the read";
  });
  {
    roamtest::ScopedFaultFs oScoped(&oFs);
    m_oTrees.AnswerOnAnotherThread(nRequestId, false, TreeAnswer({{"a.dat", 100}}));
    Pass();
  }
  ASSERT_TRUE(writer.joinable()) << "the cache file was not read outside the engine lock";
  writer.join();
  Pass();
  std::optional<CloudCommand> oSent = Last(CloudCommandKind::kUpload, "/a.dat");
  ASSERT_TRUE(oSent);
  EXPECT_EQ(oSent->strData, "v3");
  ASSERT_TRUE(m_cloud.Answer(oSent->nRequestId, false, FakeCloudCommands::UploadAnswer(102, 2)));
  Pass();
  EXPECT_EQ(UploadedData("/a.dat").back(), "v3");
  EXPECT_FALSE(Upload("/a.dat"));
  EXPECT_FALSE(Entry("/a.dat")->bDirty);
  ASSERT_TRUE(EngineTestPeer::Checkpoint(m_pEngine.get()));
  EXPECT_EQ(LocalFile("/a.dat"), "v3");
}

// Records whether the removals of one file came with the engine lock held.
class UnlinkWatch : public roamtest::FaultFs {
 public:
  UnlinkWatch(const CriticalSection& oEngineLock, std::string strPath)
      : m_oEngineLock(oEngineLock), m_strPath(std::move(strPath)) {}
  int Unlink(const std::string& strPath) override {
    if (strPath == m_strPath) (m_oEngineLock.IsHeldByCurrentThread() ? m_nUnderLock : m_nOutside)++;
    return FaultFs::Unlink(strPath);
  }
  std::atomic<int> m_nUnderLock{0};
  std::atomic<int> m_nOutside{0};

 private:
  const CriticalSection& m_oEngineLock;
  const std::string m_strPath;
};

// A confirmed delete of a file whose last write is held for its cache file
// (which still holds an older version): a read while the file is removed
// gets the last write or nothing, never the older version.
TEST_F(StepTest, AReadWhileADeleteRemovesTheCacheFileNeverGetsAnOlderVersion) {
  HeldOverAnOlderCacheFile("/a.dat");
  ASSERT_TRUE(m_pEngine->StoreDeleteFile(kApp, "/a.dat"));
  Pass();
  std::optional<CloudCommand> oDelete = Last(CloudCommandKind::kDelete, "/a.dat");
  ASSERT_TRUE(oDelete);
  ExpectNoOlderVersionWhileRemoved("/a.dat", [&] {
    m_cloud.Answer(oDelete->nRequestId, false);
    Pass();
  });
}

// The cache file of a file the cloud no longer has goes with the merge,
// removed outside the engine lock, before the merged index is saved.
TEST_F(TreeStepTest, MergeRemovesTheCacheFileOfADeletedFileOutsideTheEngineLock) {
  Uploaded("/gone.dat", "g", 100);
  Uploaded("/kept.dat", "k", 101);
  EngineTestPeer::OpenWorkerQueue(m_pEngine.get());
  uint32_t nRequestId = RequestTree();
  UnlinkWatch oFs(m_pEngine->m_csLock, GetAppDataFolder(kUin) + NativeSeparators(RoamPath("/gone.dat")));
  {
    roamtest::ScopedFaultFs oScoped(&oFs);
    m_oTrees.AnswerOnAnotherThread(nRequestId, false, TreeAnswer({{"kept.dat", 101}}));
    Pass();
  }
  EXPECT_EQ(TakeStatuses(), std::vector<uintptr_t>{ROAM_STATUS_READY});
  EXPECT_FALSE(LocalFile("/gone.dat"));
  EXPECT_EQ(LocalFile("/kept.dat"), "k");
  EXPECT_EQ(oFs.m_nUnderLock.load(), 0);
  EXPECT_EQ(oFs.m_nOutside.load(), 1);
  EXPECT_FALSE(EngineTest::SavedEntry(RoamPath("/gone.dat")));
}

// The merge drops a clean file the cloud no longer has, whose last write is
// still held for its cache file: a read while the file is removed gets
// that write (or nothing), never the file's older version.
TEST_F(TreeStepTest, AReadWhileTheMergeRemovesACacheFileNeverGetsAnOlderVersion) {
  HeldOverAnOlderCacheFile("/gone.dat");
  EngineTestPeer::OpenWorkerQueue(m_pEngine.get());
  uint32_t nRequestId = RequestTree();
  ExpectNoOlderVersionWhileRemoved("/gone.dat", [&] {
    m_oTrees.AnswerOnAnotherThread(nRequestId, false, TreeAnswer({}));
    Pass();
  });
}

// The store's refusal of an upload for good (413): the upload ends at once,
// is not tried again however long the worker runs, and the entry, still
// dirty with its local copy, keeps the reason. A 507 (a quota) stays a
// failure worth another try.
TEST_F(StepTest, AFinalRefusalEndsTheUploadAndIsKept) {
  const std::string strRefusal = R"({"error":"file would exceed the size limit","limit":4})";
  ASSERT_TRUE(Write("/big.dat", "too big"));
  Pass();
  ASSERT_TRUE(m_cloud.Answer(Last(CloudCommandKind::kUpload, "/big.dat")->nRequestId, true, strRefusal, 413));
  EXPECT_FALSE(Upload("/big.dat")) << "a refused upload stays queued";
  EngineTest::Clock().Advance(600);
  Pass();
  EXPECT_EQ(Count(CloudCommandKind::kUpload, "/big.dat"), 1u);
  {
    CriticalSectionLock lock(m_pEngine->m_csLock);
    VirtualDirNode* pEntry = m_pEngine->m_oVirtualDirMgr.FindNode(u"/123/big.dat");
    ASSERT_TRUE(pEntry);
    EXPECT_TRUE(pEntry->IsDirty());
    EXPECT_EQ(pEntry->GetRefusal(), "file would exceed the size limit (HTTP 413, limit 4 bytes)");
  }
  EXPECT_EQ(LocalCopy("/big.dat"), "too big");
  // A new write may be one the store takes.
  ASSERT_TRUE(Write("/big.dat", "ok"));
  {
    CriticalSectionLock lock(m_pEngine->m_csLock);
    VirtualDirNode* pEntry = m_pEngine->m_oVirtualDirMgr.FindNode(u"/123/big.dat");
    ASSERT_TRUE(pEntry);
    EXPECT_FALSE(pEntry->IsRefused());
  }
  Pass();
  EXPECT_EQ(Count(CloudCommandKind::kUpload, "/big.dat"), 2u);

  ASSERT_TRUE(Write("/quota.dat", "data"));
  Pass();
  ASSERT_TRUE(m_cloud.Answer(Last(CloudCommandKind::kUpload, "/quota.dat")->nRequestId, true,
                             R"({"error":"byte quota reached","quota":"bytes","limit":10,"used":9})", 507));
  ASSERT_TRUE(Upload("/quota.dat")) << "a quota's refusal ended the upload";
  EngineTest::Clock().Advance(60);
  Pass();
  EXPECT_EQ(Count(CloudCommandKind::kUpload, "/quota.dat"), 2u);
}

// Forget drops a change the cloud has not got: nothing is sent for it, and
// the local side is the cloud's as last known (clean and stale: a read
// fetches the cloud's copy) or, for a file the cloud never had, gone.
TEST_F(StepTest, ForgetDropsAChangeNotInTheCloud) {
  struct Case {
    const char* pszName;
    const char* pszPath;
    std::function<void()> fnChange;
    bool bCloudHasIt;
  } cases[] = {
      {"queued delete", "/deleted.dat", [&] { ASSERT_TRUE(m_pEngine->StoreDeleteFile(kApp, "/deleted.dat")); }, true},
      {"dirty change of a cloud file", "/changed.dat", [&] { ASSERT_TRUE(Write("/changed.dat", "local")); }, true},
      {"new file", "/new.dat", [&] { ASSERT_TRUE(Write("/new.dat", "local")); }, false},
      {"refused file", "/refused.dat",
       [&] {
         ASSERT_TRUE(Write("/refused.dat", "local"));
         Pass();
         ASSERT_TRUE(m_cloud.Answer(Last(CloudCommandKind::kUpload, "/refused.dat")->nRequestId, true, "{}", 413));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    if (c.bCloudHasIt) Uploaded(c.pszPath, "cloud", 100);
    c.fnChange();
    size_t nCommands = m_cloud.Commands().size();
    ASSERT_TRUE(m_pEngine->ForgetChange(kApp, c.pszPath));
    EXPECT_FALSE(m_pEngine->ForgetChange(kApp, c.pszPath)) << "nothing left to drop";
    Pass();
    EXPECT_EQ(m_cloud.Commands().size(), nCommands) << "something was sent";
    std::optional<EntryState> oEntry = Entry(c.pszPath);
    if (!c.bCloudHasIt) {
      EXPECT_FALSE(oEntry);
      EXPECT_EQ(LocalCopy(c.pszPath), std::nullopt);
      continue;
    }
    ASSERT_TRUE(oEntry);
    EXPECT_FALSE(oEntry->bDirty);
    EXPECT_EQ(oEntry->nUpdateTime, 100);
    if (std::string(c.pszName) == "queued delete") {
      EXPECT_EQ(LocalCopy(c.pszPath), "cloud");
    } else {
      EXPECT_TRUE(oEntry->bStale);
      EXPECT_EQ(LocalCopy(c.pszPath), std::nullopt) << "the dropped change is still served";
    }
  }
  // Not dropped: a change on its way, a file that is not there.
  ASSERT_TRUE(Write("/out.dat", "local"));
  Pass();
  EXPECT_FALSE(m_pEngine->ForgetChange(kApp, "/out.dat"));
  EXPECT_TRUE(Entry("/out.dat")->bDirty);
  EXPECT_FALSE(m_pEngine->ForgetChange(kApp, "/none.dat"));
  EXPECT_FALSE(m_pEngine->ForgetChange(kApp, "no-slash"));
}

// What forget did is in the journal: a crash right after it and a start
// (before any tree) find the file as forget left it.
TEST_F(StepTest, ForgetOutlivesACrash) {
  Uploaded("/changed.dat", "cloud", 100);
  ASSERT_TRUE(Write("/changed.dat", "local"));
  ASSERT_TRUE(Write("/new.dat", "local"));
  ASSERT_TRUE(m_pEngine->ForgetChange(kApp, "/changed.dat"));
  ASSERT_TRUE(m_pEngine->ForgetChange(kApp, "/new.dat"));
  std::string strFolder = GetAppDataFolder(kUin);
  std::string strImage = m_strHome + "/crash-image";
  {
    CriticalSectionLock lock(m_pEngine->m_csLock);
    fs::copy(strFolder, strImage, fs::copy_options::recursive);
  }
  m_pEngine.reset();
  fs::remove_all(strFolder);
  fs::rename(strImage, strFolder);
  m_pEngine = std::make_unique<HandWorkerEngine>();
  m_pEngine->SetCloud(&m_cloud);
  {
    CriticalSectionLock lock(m_pEngine->m_csLock);
    m_pEngine->m_oVirtualDirMgr.SetUin(kUin);
  }
  // Any call that needs the index opens the journal and replays it.
  EXPECT_FALSE(m_pEngine->ForgetChange(kApp, "/none.dat"));
  EXPECT_FALSE(Entry("/new.dat"));
  EXPECT_EQ(LocalFile("/new.dat"), std::nullopt);
  std::optional<EntryState> oEntry = Entry("/changed.dat");
  ASSERT_TRUE(oEntry);
  EXPECT_FALSE(oEntry->bDirty);
  EXPECT_TRUE(oEntry->bStale);
  EXPECT_EQ(LocalCopy("/changed.dat"), std::nullopt);
}

}  // namespace
}  // namespace enginetest
