// The real libappdataroam.so as the host runs it, in one process: loaded
// and started through the module loader with the host platform object, the
// store key given through the host's channel, and the cloud store on a
// loopback server reached through the real ZLHttp.so. One run goes from the
// start through the key and the tree to status 2, then writes and uploads a
// file, and reads a stale file, which is downloaded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cs_channel_host.h"
#include "fake_cloud_store.h"
#include "host_api_call.h"
#include "host_call_buffer.h"
#include "host_platform.h"
#include "key_service.h"
#include "module_loader.h"
#include "platform/window.h"
#include "temp_dir.h"
#include "zelto/appdataroam.h"
#ifdef _WIN32
#include "platform/win32_api.h"
#include <tlhelp32.h>
#endif

namespace fs = std::filesystem;

namespace {

using enginetest::FakeCloudStore;
using enginetest::kDownload;
using enginetest::kTree;
using enginetest::kUpload;

constexpr uint32_t kApp = 123;
const std::string kKey = "module-test-key";

struct ReadOutcome {
  bool bCalled = false;
  bool bFailed = true;
  std::string strPath;
  std::string strData;
};

void OnRead(const char* pszPath, bool bFailed, const uint8_t* pData, uint32_t ulSize, void* pUserData) {
  auto* pOutcome = static_cast<ReadOutcome*>(pUserData);
  pOutcome->bCalled = true;
  pOutcome->bFailed = bFailed;
  pOutcome->strPath = pszPath;
  pOutcome->strData = pData ? std::string(reinterpret_cast<const char*>(pData), ulSize) : std::string();
}

void OnStatus(void* pUserData, int32_t nStatus) { static_cast<std::vector<int32_t>*>(pUserData)->push_back(nStatus); }

// Pumps this thread's queue in short slices until bDone holds (10 s).
bool PumpUntil(const std::function<bool()>& bDone) {
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (platform::PumpMessagesUntil(bDone, 10)) return true;
    if (std::chrono::steady_clock::now() > tDeadline) return false;
  }
}

std::optional<std::string> ReadFile(const fs::path& oPath) {
  std::ifstream in(oPath, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The module loaded and started up as the host does it: the host platform
// object, its channel to a key service that the test answers, and the
// loader. These tests drive the loader itself (unload while running, the
// named API through OnCallAPI, exports called from other threads), which
// the client host class does not let a caller do.
struct LoadedModule {
  // Loaded, started up, and the exports below found.
  bool Load() {
    if (!loader.Load(ROAM_MODULE_PATH) || !loader.Startup(&platform)) return false;
    pfnAddStatus = loader.GetExportAs<PFN_AddAppDataRoamStatusChangeCallback>("AddAppDataRoamStatusChangeCallback");
    pfnStart = loader.GetExportAs<PFN_StoreStartAppDataRoamSystem>("StoreStartAppDataRoamSystem");
    pfnStop = loader.GetExportAs<PFN_StoreStopAppDataRoamSystem>("StoreStopAppDataRoamSystem");
    pfnWrite = loader.GetExportAs<PFN_StoreWriteFile>("StoreWriteFile");
    pfnRead = loader.GetExportAs<PFN_StoreReadFile>("StoreReadFile");
    pfnPreLogout = loader.GetExportAs<PFN_PreLogoutAppDataRoam>("PreLogoutAppDataRoam");
    return pfnAddStatus && pfnStart && pfnStop && pfnWrite && pfnRead && pfnPreLogout;
  }

  HostPlatform platform;
  std::shared_ptr<enginetest::KeyService> pKeys = std::make_shared<enginetest::KeyService>();
  CsChannelHost channel{platform, pKeys};
  ModuleLoader loader;
  PFN_AddAppDataRoamStatusChangeCallback pfnAddStatus = nullptr;
  PFN_StoreStartAppDataRoamSystem pfnStart = nullptr;
  PFN_StoreStopAppDataRoamSystem pfnStop = nullptr;
  PFN_StoreWriteFile pfnWrite = nullptr;
  PFN_StoreReadFile pfnRead = nullptr;
  PFN_PreLogoutAppDataRoam pfnPreLogout = nullptr;
};

size_t CountFor(const FakeCloudStore& store, const char* pszCommand, const std::string& strPath) {
  size_t nCount = 0;
  for (const auto& oRequest : store.Requests(pszCommand)) nCount += oRequest.Path() == strPath;
  return nCount;
}

TEST(EngineModuleTest, StartKeyTreeWriteUploadAndDownloadOfAStaleFile) {
  roamtest::TempHome home;
  ASSERT_FALSE(home.Path().empty());
  const fs::path oHome = home.Path();
  const fs::path oAppData = oHome / "Documents" / "Varnok Files" / "Zelto" / "12345" / "appdata";

  FakeCloudStore store;
  setenv("ZeltoStoreHost", store.Host().c_str(), 1);
  // Written by another machine: in the tree, not here.
  store.PutFile("/123/remote.dat", "from the other machine");

  LoadedModule module;
  ASSERT_TRUE(module.Load()) << module.loader.LastError();
  ModuleLoader& loader = module.loader;
  auto& pKeys = module.pKeys;
  auto pfnStatusProxy = loader.GetExportAs<PFN_NamedApiProxy>("IsAppDataRoamStatusOK____");
  ASSERT_TRUE(pfnStatusProxy);

  // Start, key, tree, status 2.
  std::vector<int32_t> vecStatuses;
  module.pfnAddStatus(&OnStatus, &vecStatuses);
  ASSERT_TRUE(module.pfnStart());
  ASSERT_TRUE(pKeys->AnswerKey(kKey));
  ASSERT_TRUE(PumpUntil([&] { return !vecStatuses.empty(); }));
  EXPECT_EQ(vecStatuses, std::vector<int32_t>{ROAM_STATUS_READY});
  ASSERT_EQ(store.Count(kTree), 1u);
  EXPECT_EQ(store.Requests(kTree)[0].strAuthKey, kKey);

  // The named API answers through the host's OnCallAPI once its proxy ran.
  HostApiCall statusCall("Zelto::AppDataRoam::IsAppDataRoamStatusOK", CallBufferBuilder().Build());
  pfnStatusProxy(&statusCall);
  HostApiCall statusByName("Zelto::AppDataRoam::IsAppDataRoamStatusOK", CallBufferBuilder().Build());
  loader.OnCallAPI(&statusByName);
  EXPECT_EQ(statusByName.ReplyBytes(), (std::vector<uint8_t>{9, 0, 0, 0, 1, 1, 0, 0, 0}));

  // Write, upload.
  const std::string kNotes = "notes written here";
  ASSERT_TRUE(module.pfnWrite(kApp, "/notes.txt", reinterpret_cast<const uint8_t*>(kNotes.data()),
                       static_cast<uint32_t>(kNotes.size())));
  // Read back at once: answered from memory, the cache file is written at
  // the next checkpoint (here the stop's).
  ReadOutcome written;
  module.pfnRead(kApp, "/notes.txt", &OnRead, &written);
  ASSERT_TRUE(PumpUntil([&] { return written.bCalled; }));
  EXPECT_EQ(written.strData, kNotes);
  ASSERT_TRUE(PumpUntil([&] { return store.File("/123/notes.txt") == kNotes; }));

  // Read of the stale file: downloaded, kept, and read locally afterwards.
  ReadOutcome remote;
  module.pfnRead(kApp, "/remote.dat", &OnRead, &remote);
  ASSERT_TRUE(PumpUntil([&] { return remote.bCalled; }));
  EXPECT_FALSE(remote.bFailed);
  EXPECT_EQ(remote.strPath, "/123/remote.dat");
  EXPECT_EQ(remote.strData, "from the other machine");
  EXPECT_EQ(ReadFile(oAppData / "123" / "remote.dat"), "from the other machine");
  EXPECT_EQ(CountFor(store, kDownload, "/123/remote.dat"), 1u);
  for (const char* pszPath : {"/remote.dat", "/notes.txt"}) {
    ReadOutcome again;
    module.pfnRead(kApp, pszPath, &OnRead, &again);
    ASSERT_TRUE(PumpUntil([&] { return again.bCalled; }));
    EXPECT_FALSE(again.bFailed);
  }
  EXPECT_EQ(CountFor(store, kDownload, "/123/remote.dat"), 1u);
  EXPECT_EQ(CountFor(store, kDownload, "/123/notes.txt"), 0u);
  EXPECT_EQ(CountFor(store, kUpload, "/123/notes.txt"), 1u);

  // The live index names the written file with its upload's stamp; the
  // dirinfo.json of the tree load does not yet (it waits for a checkpoint).
  auto pfnGetIndex = loader.GetExportAs<PFN_GetAppDataRoamIndex>("GetAppDataRoamIndex");
  ASSERT_TRUE(pfnGetIndex);
  std::string strIndex;
  ASSERT_TRUE(pfnGetIndex(
      [](const char* pszJson, uint32_t ulSize, void* pUser) { static_cast<std::string*>(pUser)->assign(pszJson, ulSize); },
      &strIndex));
  EXPECT_NE(strIndex.find("\"notes.txt\""), std::string::npos) << strIndex;
  EXPECT_NE(strIndex.find("\"remote.dat\""), std::string::npos) << strIndex;
  std::optional<std::string> oSaved = ReadFile(oAppData / "dirinfo.json");
  EXPECT_EQ(oSaved ? oSaved->find("\"notes.txt\"") : std::string::npos, std::string::npos);
  EXPECT_FALSE(pfnGetIndex(nullptr, nullptr));

  module.pfnStop();
  EXPECT_TRUE(ReadFile(oAppData / "dirinfo.json"));
  EXPECT_EQ(ReadFile(oAppData / "123" / "notes.txt"), kNotes);
  loader.Cleanup();
  loader.Unload();
}

#ifdef _WIN32
constexpr char kModuleFileName[] = "appdataroam.dll";
bool IsMapped(const std::string& strLibrary) { return ::GetModuleHandleA(strLibrary.c_str()) != nullptr; }
#else
constexpr char kModuleFileName[] = "libappdataroam.so";
bool IsMapped(const std::string& strLibrary) {
  std::ifstream maps("/proc/self/maps");
  std::string strLine;
  while (std::getline(maps, strLine))
    if (strLine.find(strLibrary) != std::string::npos) return true;
  return false;
}
#endif

TEST(EngineModuleTest, UnloadWhileRunningWithAnUploadInFlightEnds) {
  roamtest::TempHome home;
  ASSERT_FALSE(home.Path().empty());
  FakeCloudStore store;
  setenv("ZeltoStoreHost", store.Host().c_str(), 1);
  LoadedModule module;
  ASSERT_TRUE(module.Load()) << module.loader.LastError();
  ModuleLoader& loader = module.loader;
  auto& pKeys = module.pKeys;
  std::vector<int32_t> vecStatuses;
  module.pfnAddStatus(&OnStatus, &vecStatuses);
  ASSERT_TRUE(module.pfnStart());
  ASSERT_TRUE(pKeys->AnswerKey(kKey));
  ASSERT_TRUE(PumpUntil([&] { return !vecStatuses.empty(); }));
  store.Hold(kUpload);
  const std::string kData = "data";
  ASSERT_TRUE(module.pfnWrite(
      kApp, "/a.dat", reinterpret_cast<const uint8_t*>(kData.data()), static_cast<uint32_t>(kData.size())));
  ASSERT_TRUE(store.WaitFor(kUpload, 1));
  // No stop: the unload tears the running system down (worker, window,
  // key refresh, the request in flight).
  loader.Cleanup();
  loader.Unload();
  EXPECT_FALSE(IsMapped(kModuleFileName));
  store.ReleaseHeld(kUpload);
}

#ifdef _WIN32
constexpr char kNullDevice[] = "NUL";
size_t ThreadCount() {
  HANDLE hSnapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (hSnapshot == INVALID_HANDLE_VALUE) return 0;
  size_t nCount = 0;
  THREADENTRY32 oEntry{};
  oEntry.dwSize = sizeof(oEntry);
  for (BOOL bMore = ::Thread32First(hSnapshot, &oEntry); bMore; bMore = ::Thread32Next(hSnapshot, &oEntry)) {
    if (oEntry.th32OwnerProcessID == ::GetCurrentProcessId()) ++nCount;
  }
  ::CloseHandle(hSnapshot);
  return nCount;
}
#else
constexpr char kNullDevice[] = "/dev/null";
size_t ThreadCount() {
  size_t nCount = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++nCount;
  return nCount;
}
#endif

size_t StoreRequestCount(const FakeCloudStore& store) {
  size_t nCount = 0;
  for (const char* pszCommand : {enginetest::kTree, kUpload, kDownload, enginetest::kDelete})
    nCount += store.Count(pszCommand);
  return nCount;
}

void IgnoreRead(const char*, bool, const uint8_t*, uint32_t, void*) {}
void IgnorePreLogout(void*) {}

// An application thread reads and asks for the pre-logout flush all the
// time while the key answers start the worker and stops end it: there is
// never more than the one worker, each stop ends it, and nothing of the
// module runs after the unload.
TEST(EngineModuleTest, ReadsDuringStartsAndStopsLeaveOneWorkerThatEachStopEnds) {
  // The reads log a few lines each, hundreds of thousands in all.
  setenv("ZeltoLogFile", kNullDevice, 1);
  roamtest::TempHome home;
  ASSERT_FALSE(home.Path().empty());
  FakeCloudStore store;
  setenv("ZeltoStoreHost", store.Host().c_str(), 1);
  LoadedModule module;
  ASSERT_TRUE(module.Load()) << module.loader.LastError();
  ModuleLoader& loader = module.loader;
  auto& pKeys = module.pKeys;
  std::vector<int32_t> vecStatuses;
  module.pfnAddStatus(&OnStatus, &vecStatuses);

  std::atomic<bool> bReading{true};
  std::thread reader([&] {
    while (bReading.load()) {
      module.pfnRead(kApp, "/cycle.dat", &IgnoreRead, nullptr);
      module.pfnPreLogout(&IgnorePreLogout, nullptr);
    }
  });
  constexpr int kCycles = 4;
  size_t nThreadsAfterFirstStop = 0;
  size_t nRequestsAtLastStop = 0;
  for (int nCycle = 0; nCycle < kCycles; ++nCycle) {
    SCOPED_TRACE(nCycle);
    size_t nStatuses = vecStatuses.size();
    ASSERT_TRUE(module.pfnStart());
    ASSERT_TRUE(pKeys->AnswerKey(kKey));
    // Status 2 comes with the tree, which the worker requested.
    ASSERT_TRUE(PumpUntil([&] { return vecStatuses.size() > nStatuses; }));
    EXPECT_EQ(store.Count(enginetest::kTree), static_cast<size_t>(nCycle + 1));
    module.pfnStop();
    nRequestsAtLastStop = StoreRequestCount(store);
    if (nCycle == 0) nThreadsAfterFirstStop = ThreadCount();
  }
#ifdef _WIN32
  // The WinHTTP library starts its pool threads on demand and keeps them,
  // so its pool may have grown by one since the first stop. A worker left
  // running that goes on sending is caught by the request count below.
  EXPECT_LE(ThreadCount(), nThreadsAfterFirstStop + 1);
#else
  EXPECT_EQ(ThreadCount(), nThreadsAfterFirstStop);
#endif
  bReading = false;
  reader.join();
  loader.Cleanup();
  loader.Unload();
  EXPECT_FALSE(IsMapped(kModuleFileName));
  EXPECT_EQ(StoreRequestCount(store), nRequestsAtLastStop);
}

}  // namespace
