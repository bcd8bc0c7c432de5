/*
 * Drives the roaming engine inside a test process and reads back what it did, in memory and on
 * disk. SetUp builds a private home, a cloud store and the host platform, then creates the engine
 * on the test thread; StartReady answers the key request and pumps until the ready status arrives.
 * Reads go out through the C exports and come back through RecordRead into records that outlast
 * the fixture, while the test thread pumps messages. EngineTestPeer looks into the engine's tables
 * and hands out copies. TearDown lets requests settle before and after the stop, since a late
 * answer can still save the index.
 */
#include "localstore/index_record.h"
#include "localstore/journal.h"
#include "engine_harness.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud/rfs_api.h"
#include "common/paths.h"
#include "common/text_util.h"
#include "localstore/path_forms.h"
#include "native_path.h"
#include "platform/dynlib.h"
#include "platform/window.h"
#include "zelto/engine_host.h"

namespace fs = std::filesystem;

std::optional<enginetest::UploadState> EngineTestPeer::Upload(const std::string& strPath) {
  return Upload(Singlton<AppDataRoamImpl>::Instance(), strPath);
}

// The write task decides whether an upload is queued; without one the result is nullopt, even if
// the path has a sync state. The host and bytes are copied from the task, so the result stays
// valid after the lock is released and the task is gone.
std::optional<enginetest::UploadState> EngineTestPeer::Upload(AppDataRoamImpl* pEngine, const std::string& strPath) {
  CriticalSectionLock lock(pEngine->m_csLock);
  auto it = pEngine->m_mapWriteTask.find(strPath);
  if (it == pEngine->m_mapWriteTask.end()) return std::nullopt;
  const WriteTask& task = it->second;
  // The request id, the attempt count and the last try are kept in the path's sync state, not in
  // the task, so a full picture of an upload needs both tables.
  const CloudSyncState& oCloud = pEngine->m_mapSyncState[strPath].CloudSide();
  std::string strData = task.pData ? std::string(reinterpret_cast<const char*>(task.pData), task.ulDataLen) : "";
  return enginetest::UploadState{task.strHost, strData, oCloud.OwnUploadId(), oCloud.UploadAttempts(),
                                 oCloud.LastUploadTry()};
}

bool EngineTestPeer::HasDeleteTask(const std::string& strPath) {
  return HasDeleteTask(Singlton<AppDataRoamImpl>::Instance(), strPath);
}

bool EngineTestPeer::HasDeleteTask(AppDataRoamImpl* pEngine, const std::string& strPath) {
  CriticalSectionLock lock(pEngine->m_csLock);
  return pEngine->m_mapDeleteTask.count(strPath) != 0;
}

bool EngineTestPeer::HasReadTask(const std::string& strPath) {
  return HasReadTask(Singlton<AppDataRoamImpl>::Instance(), strPath);
}

bool EngineTestPeer::HasReadTask(AppDataRoamImpl* pEngine, const std::string& strPath) {
  CriticalSectionLock lock(pEngine->m_csLock);
  return pEngine->m_mapReadTask.count(strPath) != 0;
}

// Everything is emptied under one hold of the lock, so no thread that takes it meets half the old
// state. The directory manager is reset with the uin it already has: the user stays the same and
// the next start reads that user's folder again.
void EngineTestPeer::ForgetAsANewProcessWould(AppDataRoamImpl* pEngine) {
  CriticalSectionLock lock(pEngine->m_csLock);
  pEngine->CloseJournal();
  pEngine->m_mapSyncState.clear();
  pEngine->EmptyTaskTables();
  pEngine->m_bIndexUnsaved = false;
  pEngine->m_oVirtualDirMgr.ResetForUser(pEngine->m_oVirtualDirMgr.GetUin());
}

uint64_t EngineTestPeer::JournalLastSeq(AppDataRoamImpl* pEngine) {
  CriticalSectionLock lock(pEngine->m_csLock);
  return pEngine->m_pJournal ? pEngine->m_pJournal->LastSeq() : 0;
}

// Meant to be compared with JournalLastSeq: once this value has reached a number taken from there,
// the record with that number is synced. If the last number was 7, a wait for a durable number of
// at least 7 covers it and the records before it.
uint64_t EngineTestPeer::JournalDurableSeq(AppDataRoamImpl* pEngine) {
  CriticalSectionLock lock(pEngine->m_csLock);
  return pEngine->m_pJournal ? pEngine->m_pJournal->DurableSeq() : 0;
}

// No lock is taken here, unlike in the table readers: a hold around the whole checkpoint would
// block a writer on another thread until the files were written.
bool EngineTestPeer::Checkpoint(AppDataRoamImpl* pEngine) { return pEngine->WriteCheckpoint(); }

std::optional<std::string> EngineTestPeer::HeldContent(AppDataRoamImpl* pEngine, const std::string& strPath) {
  CriticalSectionLock lock(pEngine->m_csLock);
  auto it = pEngine->m_mapSyncState.find(strPath);
  if (it == pEngine->m_mapSyncState.end()) return std::nullopt;
  // The content is shared with the engine, so it is copied into the result while the lock is still
  // held.
  std::shared_ptr<const std::string> pHeld = it->second.DurableContentNotInCache();
  if (!pHeld) return std::nullopt;
  return *pHeld;
}

std::optional<std::string> EngineTestPeer::ReadLocalCopy(AppDataRoamImpl* pEngine, const std::string& strPath) {
  uint8_t* pData = nullptr;
  uint32_t ulDataLen = 0;
  // On success the engine hands over an array that the caller owns; it is copied into a string and
  // released with delete[] below.
  if (!pEngine->ReadLocalCopy(strPath, Utf8ToWide(strPath), &pData, ulDataLen)) return std::nullopt;
  std::string strData(reinterpret_cast<const char*>(pData), ulDataLen);
  delete[] pData;
  return strData;
}

bool EngineTestPeer::NeedsTreeLoad() { return Singlton<AppDataRoamImpl>::Instance()->m_bNeedLoadTree.load(); }

void EngineTestPeer::OpenWorkerQueue(AppDataRoamImpl* pEngine) { pEngine->m_oWorkerQueue.Open(); }

namespace enginetest {
namespace {

// The limit of one call, used by PumpUntil and WaitForNoRequestInFlight; a helper that waits twice
// can take twice as long.
constexpr uint32_t kPumpTimeoutMs = 30000;  // generous: wine on a busy machine

// The engine library the module loads, opened by the same path so that its
// state is shared; kept open, since unloading it would forget the values.
platform::LibraryHandle EngineLibrary() {
  static platform::LibraryHandle s_hLib = platform::LoadLibrary(WideToUtf8(GetEngineLibraryPath()));
  return s_hLib;
}

// Returns void because ASSERT needs it. A missing export ends this helper before the null pointer
// is called, but the calling test goes on, with the failure recorded.
void CallEngineSetter(const char* pszName, int32_t nValue) {
  auto pfnSet = reinterpret_cast<PFN_ZeltoEngineSetValue>(platform::GetProcAddress(EngineLibrary(), pszName));
  ASSERT_NE(pfnSet, nullptr) << pszName;
  pfnSet(nValue);
}

// Outcomes live until the process ends: a late callback never writes into
// a record that is gone.
std::deque<ReadOutcome>& Outcomes() {
  // A deque keeps its elements in place when it grows at the end, so the pointers NewOutcome gave
  // to reads still under way stay good. A vector would move the records.
  static std::deque<ReadOutcome> s_dqOutcomes;
  return s_dqOutcomes;
}

roamtest::TestResponse Status503() {
  roamtest::TestResponse oResponse;
  oResponse.nStatus = 503;
  return oResponse;
}

}  // namespace

// Installed for the whole process (the worker and the timer read it until
// exit).
roamtest::TestClock& EngineTest::Clock() {
  static roamtest::TestClock s_clock;
  return s_clock;
}

// Runs on the thread that pumps, so a wait on bCalled there does not see a half-filled record. The
// bytes are copied before the callback returns. A null pointer leaves data empty as nullopt, while
// a non-null pointer with size 0 gives an empty string, so tests can tell the two apart.
void RecordRead(const char* pszPath, bool bFailed, const uint8_t* pData, uint32_t ulSize, void* pUserData) {
  auto* pOutcome = static_cast<ReadOutcome*>(pUserData);
  pOutcome->bCalled = true;
  ++pOutcome->nCalls;
  pOutcome->strPath = pszPath ? pszPath : "(null)";
  pOutcome->bFailed = bFailed;
  if (pData) {
    pOutcome->data = std::string(reinterpret_cast<const char*>(pData), ulSize);
  } else {
    pOutcome->data.reset();
  }
  pOutcome->idThread = std::this_thread::get_id();
}

// The two vectors grow together: the thread at index i is the one that delivered the status at
// index i. There is no lock, as the engine delivers statuses on the test thread.
void EngineTest::OnStatus(void* pUserData, int32_t nStatus) {
  auto* pSelf = static_cast<EngineTest*>(pUserData);
  pSelf->m_vecStatuses.push_back(nStatus);
  pSelf->m_vecStatusThreads.push_back(std::this_thread::get_id());
}

// The home, the store's host, the clock, the user and the online state are set before the engine
// is first used. A fatal failure here makes gtest skip the test body, but TearDown still runs.
void EngineTest::SetUp() {
  m_pHome = std::make_unique<roamtest::TempHome>();
  ASSERT_FALSE(m_pHome->Path().empty());
  m_strHome = m_pHome->Path();
  setenv("ZeltoStoreHost", m_store.Host().c_str(), 1);
  platform::SetClockForTesting(&Clock());
  SetUin(kUin);
  SetOnline(true);

  // Records of earlier cases in the same process stay in the deque; TearDown checks from this
  // index on.
  m_nFirstOutcome = Outcomes().size();
  std::string strMarker = "/" + std::to_string(kMarkerApp) + kMarkerPath;
  m_store.PutFile(strMarker, "marker");
  // The marker, "/1/pass.marker", is kept stale and its download is answered with 503, so a read
  // of it has to go to the cloud again each time RunWorkerPass asks.
  m_store.KeepStale(strMarker);
  m_store.SetAnswer(kDownload, Status503(), strMarker);

  ASSERT_TRUE(Startup(&m_platform));
  m_platform.SetResultReceiver([](IZeltoApiResult* pResult) { return OnResult(pResult); });
  // The first use of the engine: its window belongs to this thread.
  AddAppDataRoamStatusChangeCallback(&EngineTest::OnStatus, this);
}

void EngineTest::TearDown() {
  // A request released at the end of a case is answered before the stop
  // and the store's tear-down: the woken worker sends what waited for it
  // at once, and its answer would otherwise save the index while the store
  // scans the process's descriptors. The lock is held while an answer is
  // applied.
  WaitForNoRequestInFlight();
  { CriticalSectionLock lock(Engine()->m_csLock); }
  // Results already posted are delivered before the check.
  platform::PumpMessagesUntil([] { return false; }, 0);
  // A count of 0 passes too: a case may end with a read that was not answered.
  for (size_t i = m_nFirstOutcome; i < Outcomes().size(); ++i) {
    EXPECT_LE(Outcomes()[i].nCalls, 1) << Outcomes()[i].strPath;
  }
  StoreStopAppDataRoamSystem();
  // An answer to a request sent just before the stop saves the index
  // itself; it is in before the store's tear-down scans the descriptors
  // (Cleanup below waits for one that is still being reported).
  WaitForNoRequestInFlight();
  { CriticalSectionLock lock(Engine()->m_csLock); }
  // The callback was registered with this fixture as its user data, so it has to go before the
  // fixture does.
  RemoveAppDataRoamStatusChangeCallback(&EngineTest::OnStatus);
  m_platform.SetResultReceiver(nullptr);
  Cleanup();
  m_pHome.reset();
}

// Can be called again after a stop, so the counts are taken before the start and compared as
// differences. With one status and one key request already seen, the start must send request 2 and
// status 2 must be ready. Waiting for a fixed count would be met by the earlier start.
void EngineTest::StartReady(const std::string& strKey) {
  size_t nStatuses = m_vecStatuses.size();
  size_t nSends = m_pKeys->SendCount();
  ASSERT_TRUE(StoreStartAppDataRoamSystem());
  ASSERT_EQ(m_pKeys->SendCount(), nSends + 1);
  ASSERT_TRUE(m_pKeys->AnswerKey(strKey));
  ASSERT_TRUE(WaitForStatusCount(nStatuses + 1));
  ASSERT_EQ(m_vecStatuses.back(), ROAM_STATUS_READY);
}

bool EngineTest::PumpUntil(const std::function<bool()>& bDone) {
  // In short slices: the condition may be changed by another thread
  // without a message arriving here.
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPumpTimeoutMs);
  for (;;) {
    // The condition is tried before the deadline is looked at, so one that comes true in the last
    // slice still counts. A time-out is only returned as false; the caller has to turn it into a
    // failure.
    if (platform::PumpMessagesUntil(bDone, 10)) return true;
    if (std::chrono::steady_clock::now() > tDeadline) return false;
  }
}

bool EngineTest::WaitForStatusCount(size_t nCount) {
  // Counts statuses since SetUp, not since this call, so callers add 1 to the size they noted
  // before the step that causes the change.
  return PumpUntil([&] { return m_vecStatuses.size() >= nCount; });
}

void EngineTest::StartRead(uint32_t ulAppId, const char* pstrPath, ReadOutcome* pOutcome) {
  StoreReadFile(ulAppId, pstrPath, &RecordRead, pOutcome);
}

ReadOutcome* EngineTest::NewOutcome() { return &Outcomes().emplace_back(); }

// EXPECT is used because ASSERT cannot return from a function with a result. After a time-out the
// caller gets the untouched record: bFailed true, no data and nCalls 0.
ReadOutcome EngineTest::Read(uint32_t ulAppId, const char* pstrPath) {
  ReadOutcome* pOutcome = NewOutcome();
  StartRead(ulAppId, pstrPath, pOutcome);
  EXPECT_TRUE(PumpUntil([&] { return pOutcome->bCalled; })) << "no read result for " << pstrPath;
  return *pOutcome;
}

bool EngineTest::Write(uint32_t ulAppId, const std::string& strPath, const std::string& strData) {
  return StoreWriteFile(ulAppId, strPath.c_str(), reinterpret_cast<const uint8_t*>(strData.data()),
                        static_cast<uint32_t>(strData.size()));
}

// Compares the number of marker downloads before and after one marker read. If the store had seen
// 2, it must have seen at least 3 afterwards. The read's own failure is expected and not looked
// at.
void EngineTest::RunWorkerPass() {
  std::string strMarker = "/" + std::to_string(kMarkerApp) + kMarkerPath;
  auto nMarkerDownloads = [&] {
    size_t nCount = 0;
    for (const StoreRequest& oRequest : m_store.Requests(kDownload)) nCount += oRequest.Path() == strMarker;
    return nCount;
  };
  size_t nBefore = nMarkerDownloads();
  Read(kMarkerApp, kMarkerPath);
  // Answered after a download, so after a pass that began after this call.
  ASSERT_GT(nMarkerDownloads(), nBefore) << "the marker read did not go to the cloud";
}

void EngineTest::SetOnline(bool bOnline) {
  CallEngineSetter(kZeltoEngineSetOnlineStateName, bOnline ? kZeltoOnline : 0);
}

void EngineTest::SetUin(uint32_t ulUin) { CallEngineSetter(kZeltoEngineSetUinName, static_cast<int32_t>(ulUin)); }

// Built for kUin, whatever user SetUin chose later. The index path brings its own leading slash,
// as in "/123/a.dat".
std::string EngineTest::LocalPath(const std::string& strPath) const {
  return GetAppDataFolder(kUin) + NativeSeparators(strPath);
}

// A file that cannot be opened gives nullopt and an empty file gives an empty string, so a test
// can tell a missing cache file from an empty one.
std::optional<std::string> EngineTest::LocalFile(const std::string& strPath) const {
  std::ifstream in(LocalPath(strPath), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::string> EngineTest::LocalCopy(const std::string& strPath) const {
  // Held content comes first because the cache file may be absent or older until the next
  // checkpoint.
  if (std::optional<std::string> oHeld = EngineTestPeer::HeldContent(Engine(), strPath)) return oHeld;
  return LocalFile(strPath);
}

void EngineTest::PutLocalFile(const std::string& strPath, const std::string& strData) const {
  fs::path oPath(LocalPath(strPath));
  fs::create_directories(oPath.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the engine is asked to look at it.
  std::ofstream(oPath, std::ios::binary) << strData;
}

// The values are copied under the lock, as the node belongs to the engine's tree and may change or
// go once it is released. The order in the braces must follow the fields of EntryState.
std::optional<EntryState> EngineTest::EntryOf(AppDataRoamImpl* pEngine, const std::string& strPath) {
  CriticalSectionLock lock(pEngine->m_csLock);
  VirtualDirNode* pNode = pEngine->m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  if (!pNode) return std::nullopt;
  return EntryState{pNode->IsFolder(), pNode->GetUpdateTime(), pNode->GetFileSize(), pNode->GetHost(),
                    pNode->IsStale(),    pNode->IsDirty(),       pNode->HasUnconfirmedUpload()};
}

std::optional<EntryState> EngineTest::SavedEntry(const std::string& strPath) {
  // What a start after a crash would find: dirinfo.json and the journal's
  // records after it (replayed from a copy, which opening may repair).
  VirtualDirMgr oSaved;
  DirInfoIdentity oId;
  // The result is not checked here: a load that leaves no tree is caught by the GetRoot test
  // below. The size and checksum it fills in are handed to the journal's Open, which ties the
  // records to this dirinfo.json.
  oSaved.LoadDirInfo(&oId);
  std::string strJournal = oSaved.DirInfoFolder() + "/dirinfo.journal";
  std::string strCopy = strJournal + ".saved-entry-copy";
  std::error_code ec;
  // Without a journal the copy fails through ec, with no exception, and dirinfo.json alone gives
  // the answer.
  if (fs::copy_file(strJournal, strCopy, fs::copy_options::overwrite_existing, ec)) {
    Journal oJournal(strCopy);
    std::vector<JournalRecord> vecRecords;
    if (oJournal.Open(oId.ulSize, oId.ulCrc, &vecRecords)) {
      for (const JournalRecord& oJournalRecord : vecRecords) {
        IndexRecord oRecord;
        // Records are applied in the order the journal returned them, so a later one for the same
        // path has the last word; one that does not decode is passed over.
        if (DecodeIndexRecord(oJournalRecord.nType, oJournalRecord.strPayload, &oRecord))
          oSaved.ApplyRecordedEntry(oRecord);
      }
    }
    // Closed before the copy is removed, since Windows may refuse to delete a file that is still
    // open.
    oJournal.Close();
    fs::remove(strCopy, ec);
  }
  if (!oSaved.GetRoot()) return std::nullopt;
  VirtualDirNode* pNode = oSaved.FindNode(Utf8ToWide(strPath));
  if (!pNode) return std::nullopt;
  return EntryState{pNode->IsFolder(), pNode->GetUpdateTime(), pNode->GetFileSize(), pNode->GetHost(),
                    pNode->IsStale(),    pNode->IsDirty(),       pNode->HasUnconfirmedUpload()};
}

std::vector<std::string> EngineTest::FilesUnderHome() const {
  std::vector<std::string> vecFiles;
  std::error_code ec;
  // A failed step leaves the iterator where it was: the walk ends there.
  for (auto it = fs::recursive_directory_iterator(m_strHome, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) vecFiles.push_back(fs::relative(it->path(), m_strHome).string());
  }
  // Directory order is unspecified; sorting lets two listings be compared directly.
  std::sort(vecFiles.begin(), vecFiles.end());
  return vecFiles;
}

std::vector<std::string> EngineTest::CacheFilesUnderHome() const {
  std::vector<std::string> vecFiles = FilesUnderHome();
  for (const char* pszIndexFile : {"/dirinfo.json", "/dirinfo.journal", "/host.lock"}) {
    // The names are made relative in the same way as the listing, so the strings match exactly. An
    // index file that is not there removes nothing.
    std::string strIndex = fs::relative(LocalPath(pszIndexFile), m_strHome).string();
    vecFiles.erase(std::remove(vecFiles.begin(), vecFiles.end(), strIndex), vecFiles.end());
  }
  return vecFiles;
}

// Sleeps without pumping, so results posted to the window meanwhile stay queued until the caller
// pumps. False means that the time ran out with something still pending.
bool EngineTest::WaitForNoRequestInFlight() {
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPumpTimeoutMs);
  while (Singlton<RfsApi>::Instance()->IsRequestOrAnswerPending()) {
    if (std::chrono::steady_clock::now() > tDeadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace enginetest
