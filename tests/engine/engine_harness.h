// The engine tests' host: the real host platform object with its
// client-server channel (key answers given by the test), a cloud store on a
// loopback server reached through the real ZLHttp.so, a private HOME, a
// wall clock the test sets, and the engine driven through its C exports.
//
// The engine is a process-wide singleton whose window belongs to the first
// thread that uses it, so every test case runs in a process of its own
// (gtest_discover_tests starts one per case) and the fixture creates the
// engine on the test thread, which then pumps its queue: read results,
// status changes and the pre-logout callback arrive there. Key answers and
// cloud completions come on the host's result thread and the HTTP library's
// thread. The fixture's records are written on the test thread only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cs_channel_host.h"
#include "engine/app_data_roam_impl.h"
#include "fake_cloud_store.h"
#include "host_platform.h"
#include "key_service.h"
#include "platform/clock.h"
#include "temp_dir.h"
#include "test_clock.h"
#include "zelto/appdataroam.h"

namespace enginetest {

constexpr uint32_t kUin = 12345;  // ZeltoUin of the test run
constexpr uint32_t kApp = 123;
const std::string kKey = "K3y-0f-the-us3r-24-bytes";
// A file of app 1 in every tree whose download always fails: reading it
// proves that the worker made a pass (see RunWorkerPass).
constexpr uint32_t kMarkerApp = 1;
constexpr char kMarkerPath[] = "/pass.marker";

// What a read callback delivered.
struct ReadOutcome {
  bool bCalled = false;
  int nCalls = 0;  // a read is answered once
  std::string strPath;
  bool bFailed = true;
  std::optional<std::string> data;  // nullopt for a null data pointer
  std::thread::id idThread;
};

// A copy of an index entry.
struct EntryState {
  bool bFolder = false;
  int32_t nUpdateTime = 0;
  int32_t nFileSize = 0;
  std::string strHost;
  bool bStale = false;
  bool bDirty = false;
  bool bUnconfirmed = false;
};

// A copy of a queued upload.
struct UploadState {
  std::string strHost;
  std::string strData;
  uint32_t nRequestId = 0;
  int32_t nTryCount = 0;
  int64_t tLastTry = 0;
};

}  // namespace enginetest

// Reads the engine's tables, under its lock.
class EngineTestPeer {
 public:
  // Of the singleton, or of the engine given.
  static std::optional<enginetest::UploadState> Upload(const std::string& strPath);
  static std::optional<enginetest::UploadState> Upload(AppDataRoamImpl* pEngine, const std::string& strPath);
  static bool HasDeleteTask(const std::string& strPath);
  static bool HasDeleteTask(AppDataRoamImpl* pEngine, const std::string& strPath);
  static bool HasReadTask(const std::string& strPath);
  static bool HasReadTask(AppDataRoamImpl* pEngine, const std::string& strPath);
  // Drops the index, the journal and the tables of a stopped engine without
  // saving anything, so that the next start begins from the files alone.
  static void ForgetAsANewProcessWould(AppDataRoamImpl* pEngine);
  // The last sequence number the engine's journal handed out (0: none open).
  static uint64_t JournalLastSeq(AppDataRoamImpl* pEngine);
  static uint64_t JournalDurableSeq(AppDataRoamImpl* pEngine);
  // The worker will load the tree once a key is ready.
  static bool NeedsTreeLoad();
  // Makes answers wait for the next worker pass, as a running worker's loop
  // does, for an engine whose worker makes no loop of its own.
  static void OpenWorkerQueue(AppDataRoamImpl* pEngine);
  // The checkpoint a worker pass writes (cache files first, outside the
  // engine lock); its result.
  static bool Checkpoint(AppDataRoamImpl* pEngine);
  // The acknowledged content held for strPath until its cache file is
  // written (nullopt: none held).
  static std::optional<std::string> HeldContent(AppDataRoamImpl* pEngine, const std::string& strPath);
  // What a local read answers now (the engine's own choice of held content
  // or cache file).
  static std::optional<std::string> ReadLocalCopy(AppDataRoamImpl* pEngine, const std::string& strPath);
};

namespace enginetest {

class EngineTest : public testing::Test {
 public:
  // Also for fixtures of their own (an engine that is not the singleton).
  static void SetOnline(bool bOnline);
  static void SetUin(uint32_t ulUin);
  static roamtest::TestClock& Clock();
  static std::optional<EntryState> EntryOf(AppDataRoamImpl* pEngine, const std::string& strPath);
  // The entry as the signed-in user's dirinfo.json holds it.
  static std::optional<EntryState> SavedEntry(const std::string& strPath);

 protected:
  void SetUp() override;
  void TearDown() override;

  static AppDataRoamImpl* Engine() { return Singlton<AppDataRoamImpl>::Instance(); }

  // StoreStartAppDataRoamSystem, the key answer, and pumping until the
  // status callback saw 2.
  void StartReady(const std::string& strKey = kKey);
  // Pumps the window thread's queue until bDone holds (10 s at most).
  bool PumpUntil(const std::function<bool()>& bDone);
  // The status callback's calls so far, then waits for the next one.
  const std::vector<int32_t>& Statuses() const { return m_vecStatuses; }
  bool WaitForStatusCount(size_t nCount);

  // StoreReadFile and pumping until its callback ran.
  ReadOutcome Read(uint32_t ulAppId, const char* pstrPath);
  // Starts a read whose outcome lands in *pOutcome (pumped by the caller).
  void StartRead(uint32_t ulAppId, const char* pstrPath, ReadOutcome* pOutcome);
  // A record for StartRead that lives until the process ends, so that a
  // late callback never writes into one that is gone; TearDown checks that
  // none of them was answered twice.
  static ReadOutcome* NewOutcome();
  bool Write(uint32_t ulAppId, const std::string& strPath, const std::string& strData);

  // Returns once the worker made a whole pass after the call began: the
  // marker read is only answered after a pass issued its download.
  void RunWorkerPass();

  // The file of the local cache for an index path, and its content.
  std::string LocalPath(const std::string& strPath) const;
  std::optional<std::string> LocalFile(const std::string& strPath) const;
  // The module's local copy: the content held until the next checkpoint
  // writes the cache file, else the cache file.
  std::optional<std::string> LocalCopy(const std::string& strPath) const;
  void PutLocalFile(const std::string& strPath, const std::string& strData) const;
  std::optional<EntryState> Entry(const std::string& strPath) { return EntryOf(Engine(), strPath); }
  // Every file below HOME, relative to it, sorted.
  std::vector<std::string> FilesUnderHome() const;
  // The same without the index, which every loaded tree saves, and the
  // host's lock file, which every start takes.
  std::vector<std::string> CacheFilesUnderHome() const;
  // Waits until the cloud client has no request in flight.
  static bool WaitForNoRequestInFlight();


  std::unique_ptr<roamtest::TempHome> m_pHome;
  std::string m_strHome;  // m_pHome's path
  HostPlatform m_platform;
  std::shared_ptr<KeyService> m_pKeys = std::make_shared<KeyService>();
  CsChannelHost m_channel{m_platform, m_pKeys};
  FakeCloudStore m_store;
  std::vector<int32_t> m_vecStatuses;
  std::vector<std::thread::id> m_vecStatusThreads;

 private:
  static void OnStatus(void* pUserData, int32_t nStatus);
  size_t m_nFirstOutcome = 0;  // the first record of this test
};

// Read callback recording into the ReadOutcome given as user data.
void RecordRead(const char* pszPath, bool bFailed, const uint8_t* pData, uint32_t ulSize, void* pUserData);

}  // namespace enginetest
