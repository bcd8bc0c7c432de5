// Engine construction, start and stop, status, the window and the worker.
#include "engine/app_data_roam_impl.h"

#include <cstring>

#include "cloud/rfs_api.h"
#include "common/engine_wrapper.h"
#include "common/fixed_log_texts.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text_util.h"
#include "engine/cloud_tree_requester.h"
#include "frame/status_event.h"
#include "localstore/path_forms.h"
#include "platform/clock.h"
#include "platform/fs.h"

// The directory manager reports its statuses in the module's values.
static_assert(kTreeStatusReady == ROAM_STATUS_READY && kTreeStatusLocal == ROAM_STATUS_LOCAL);

namespace {

constexpr char kWindowClassName[] = "RFSWnd";
constexpr uint32_t kWorkerStopTimeoutMs = 60000;
constexpr uint32_t kWorkerPassMs = 500;
constexpr int kWindowExtraBytes = 4;

// The engine that the window procedure forwards to; set by the constructor.
std::atomic<AppDataRoamImpl*> g_pWindowEngine{nullptr};

// The direct exports reach the engine through this accessor, registered at
// library load so that they work before the host's Startup.
IRoamEngine* EngineInstance() { return Singlton<AppDataRoamImpl>::Instance(); }

intptr_t RoamWindowProc(platform::HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam) {
  if (AppDataRoamImpl* pEngine = g_pWindowEngine.load()) pEngine->HandleWindowMessage(nMsg, wParam, lParam);
  return platform::DefWindowProc(hWnd, nMsg, wParam, lParam);
}

// A read result whose window went away before it was dispatched is freed
// without calling the application.
void DropRoamMessage(uint32_t nMsg, uintptr_t wParam, intptr_t) {
  if (nMsg == WM_ROAM_READ_RESULT) delete reinterpret_cast<ReadResult*>(wParam);
}

}  // namespace

// Every program that links roam_engine asks the linker for this symbol (see
// module/engine/CMakeLists.txt), so that this unit, and the registration
// with it, is taken from the static library even where nothing else names
// the engine.
extern "C" const bool roam_engine_registered = (RegisterRoamEngine(&EngineInstance), true);

AppDataRoamImpl::AppDataRoamImpl() {
  g_pWindowEngine.store(this);
  CreateMessageWindow();
  m_nStatus.store(ROAM_STATUS_NONE);
  // The directory manager replaces the tree under the engine lock and hands
  // dirty files back to the engine for upload. Its answer is applied like
  // the file answers: on the worker, or by the answering thread when no
  // worker runs. The merge's re-uploads and cache-file removals are noted,
  // and done once it has left the lock.
  m_oVirtualDirMgr.SetEngineLock(&m_csLock);
  m_oVirtualDirMgr.SetTreeRequester(GetCloudTreeRequester());
  m_oVirtualDirMgr.SetTreeAnswerHandOff([this](std::function<void()> fnApply) {
    if (m_oWorkerQueue.Post(fnApply)) {
      WakeThread();
      return;
    }
    fnApply();
  });
  m_oVirtualDirMgr.SetStoreWriteFile([this](const std::string& strPath) { return NoteMergeReupload(strPath); });
  m_oVirtualDirMgr.SetDropLocalFile([this](const std::string& strPath) {
    m_vecMergeRemovals.push_back(MergeRemoval{strPath, m_oVirtualDirMgr.GetUin(), LocalVersionOf(strPath)});
  });
  m_oVirtualDirMgr.SetConflict([this](const std::string& strPath, int32_t nLocalStamp, int32_t nCloudStamp,
                                       bool bCloudKept) {
    NoteMergeConflict(strPath, nLocalStamp, nCloudStamp, bCloudKept);
  });
  m_oVirtualDirMgr.SetTreeMerged([this] {
    // First: a local copy that cannot be kept turns into a re-upload.
    KeepMergeConflicts();
    QueueMergeReuploads();
    RemoveMergeDroppedFiles();
  });
  // A loaded tree changes the index whole; it is saved once, merged. Left
  // unsaved when that fails, it is saved again at the end of a pass.
  m_oVirtualDirMgr.SetTreeLoaded([this] {
    m_bIndexUnsaved = true;
    SaveIndex();
  });
}

AppDataRoamImpl::~AppDataRoamImpl() {
  DestroyMessageWindow();
  m_bPreLogout.store(true);
  {
    CriticalSectionLock lock(m_csLock);
    EmptyTaskTables();
  }
  StopThread(kWorkerStopTimeoutMs);
  m_listStatusCallback.clear();
  m_listKeyCallback.clear();
  m_oVirtualDirMgr.SetStoreWriteFile(nullptr);
  m_oVirtualDirMgr.SetDropLocalFile(nullptr);
  m_oVirtualDirMgr.SetConflict(nullptr);
  m_oVirtualDirMgr.SetTreeLoaded(nullptr);
  m_oVirtualDirMgr.SetTreeMerged(nullptr);
  AppDataRoamImpl* pSelf = this;
  g_pWindowEngine.compare_exchange_strong(pSelf, nullptr);
}

void AppDataRoamImpl::Init() {}

void AppDataRoamImpl::Uninit() {
  DestroyMessageWindow();
  {
    CriticalSectionLock lock(m_csLock);
    m_bPreLogout.store(true);
    m_pfnPreLogoutCallback.store(nullptr);
    m_pPreLogoutUserData.store(nullptr);
    m_oKeyRequester.Cancel();
    m_bNeedLoadTree.store(false);
    m_bKeyReady.store(false);
    m_nStatus.store(ROAM_STATUS_NONE);
    EmptyTaskTables();
  }
  StopThread(kWorkerStopTimeoutMs);
  m_oFolderLock.Release();
}

bool AppDataRoamImpl::SaveIndex() {
  m_csLock.AssertHeld();
  m_csLock.AssertHeld();
  m_bIndexUnsaved = !Checkpoint();
  return !m_bIndexUnsaved;
}

bool AppDataRoamImpl::SyncIndexChanges() {
  m_csLock.AssertHeld();
  if (m_bIndexUnsaved || !m_pJournal) return SaveIndex();
  return m_pJournal->WaitDurable(m_pJournal->LastSeq()) || SaveIndex();
}

void AppDataRoamImpl::BindToUser(uint32_t ulUin) {
  m_csLock.AssertHeld();
  m_csLock.AssertHeld();
  uint32_t ulPrevious = m_oVirtualDirMgr.GetUin();
  if (ulPrevious == ulUin) return;
  if (!ulPrevious) {
    // Work made before the first start belongs to the signed-in user.
    m_oVirtualDirMgr.SetUin(ulUin);
    return;
  }
  RFS_LOG(u"BindToUser uin %lu parks the work of uin %lu", ulUin, ulPrevious);
  // Queued uploads are dirty entries of the index: saved for their user,
  // they go up at that user's next start. Queued deletes and reads end.
  if (!SaveIndex()) RFS_LOG_TEXT(u"BindToUser==if (!m_oVirtualDirMgr.SaveDirInfo())");
  CloseJournal();
  m_mapSyncState.clear();
  EmptyTaskTables();
  m_bIndexUnsaved = false;
  m_oVirtualDirMgr.ResetForUser(ulUin);
  // The previous user's key never goes out with the new user's requests.
  Cloud()->SetKey(std::string(), std::string());
}

bool AppDataRoamImpl::IsIndexUser() {
  // Nobody signed in is not another user: the requests then fail to form.
  uint32_t ulIndexUin = m_oVirtualDirMgr.GetUin();
  uint32_t ulSignedIn = static_cast<uint32_t>(EngineGetUin());
  return !ulIndexUin || !ulSignedIn || ulIndexUin == ulSignedIn;
}

void AppDataRoamImpl::EmptyTaskTables() {
  m_csLock.AssertHeld();
  DropReadTasks();
  m_mapWriteTask.clear();
  m_mapDeleteTask.clear();
  // Answers still on their way find no request and change nothing.
  m_mapRequestPath.clear();
  for (auto& [strPath, oState] : m_mapSyncState) oState.CloudSide() = CloudSyncState();
  m_vecMergeReuploads.clear();
  m_vecMergeRemovals.clear();
}

bool AppDataRoamImpl::StoreStartAppDataRoamSystem() {
  // A flush of an earlier run (an unload's, or one never called back)
  // ends with it; one whose callback still waits goes on.
  if (!m_pfnPreLogoutCallback.load()) m_bPreLogout.store(false);
  ResolveUserFolder();
  if (!m_hWnd.load()) CreateMessageWindow();
  // Before the index, the journal or the key: a refused start leaves the
  // other host's folder as it is and sends nothing.
  if (!TakeFolderLock()) return false;
  {
    // Without a tree in memory the index starts from dirinfo.json: changes
    // made before a tree arrives (offline, or with a refused key) then
    // update the saved index at the next stop instead of replacing it, and
    // a change to a known file keeps that file's updatetime for the merge.
    CriticalSectionLock lock(m_csLock);
    if (uint32_t ulUin = static_cast<uint32_t>(EngineGetUin())) {
      BindToUser(ulUin);
      // The previous user's work is parked: their folder is free again.
      m_oFolderLock.ReleaseAllBut(ulUin);
    }
    // The journal's records since the last checkpoint are replayed before
    // a tree answer can be merged with the index.
    if (!OpenJournal() && !m_oVirtualDirMgr.GetRoot()) m_oVirtualDirMgr.LoadDirInfo();
  }
  m_oKeyRequester.StartRefresh(this);
  // Cleared before the request goes out: its answer may arrive on the
  // result thread before RequestKey returns and must not be forgotten.
  m_bKeyReady.store(false);
  if (!m_oKeyRequester.RequestKey()) return false;
  m_nStatus.store(ROAM_STATUS_NONE);
  m_bNeedLoadTree.store(true);
  // A worker left running (the key came before this line) loads the tree
  // now rather than at its next pass.
  WakeThread();
  return true;
}

void AppDataRoamImpl::StoreStopAppDataRoamSystem() {
  DestroyMessageWindow();
  if (m_bStartRefused.load()) {
    // Nothing was started: the folder belongs to the host that holds it.
    StopThread(kWorkerStopTimeoutMs);
    m_bNeedLoadTree.store(false);
    m_bKeyReady.store(false);
    m_nStatus.store(ROAM_STATUS_NONE);
    return;
  }
  WriteCacheFilesForCheckpoint();
  {
    CriticalSectionLock lock(m_csLock);
    // Checkpointed, the journal is closed: a stopped system holds no file
    // open (on Windows an open file keeps its folder from being removed),
    // and the next start or write opens it again. After a failed
    // checkpoint it stays open: its records are all that keeps those
    // changes.
    if (SaveIndex()) CloseJournal();
  }
  StopThread(kWorkerStopTimeoutMs);
  // Given up once the worker, which writes checkpoints, has ended.
  m_oFolderLock.Release();
  m_bNeedLoadTree.store(false);
  m_bKeyReady.store(false);
  m_nStatus.store(ROAM_STATUS_NONE);
}

bool AppDataRoamImpl::IsAppDataRoamStatusOK() {
  int32_t nStatus = m_nStatus.load();
  return nStatus == ROAM_STATUS_READY || nStatus == ROAM_STATUS_LOCAL;
}

bool AppDataRoamImpl::GetIndexText(std::string* pstrText) {
  DirInfoSnapshot oSnapshot;
  {
    CriticalSectionLock lock(m_csLock);
    if (!m_oVirtualDirMgr.SnapshotDirInfo(&oSnapshot)) return false;
  }
  *pstrText = oSnapshot.bHasTree ? std::move(oSnapshot.strText) : std::string();
  return true;
}

bool AppDataRoamImpl::CreateMessageWindow() {
  if (!platform::IsClassRegistered(kWindowClassName)) {
    platform::WNDCLASS wc;
    wc.lpszClassName = kWindowClassName;
    wc.lpfnWndProc = &RoamWindowProc;
    wc.cbWndExtra = kWindowExtraBytes;
    wc.lpfnDropMessage = &DropRoamMessage;
    platform::RegisterClass(wc);
  }
  platform::HWND hWnd = platform::CreateWindow(kWindowClassName);
  if (hWnd) m_oWindowThread.BindToCurrentThread();
  m_bPreLogoutPosted.store(false);  // a message of an earlier window is gone
  m_hWnd.store(hWnd);
  return hWnd != nullptr;
}

void AppDataRoamImpl::DestroyMessageWindow() {
  if (platform::HWND hWnd = m_hWnd.exchange(nullptr)) platform::DestroyWindow(hWnd);
  if (platform::IsClassRegistered(kWindowClassName)) platform::UnregisterClass(kWindowClassName);
}

void AppDataRoamImpl::PostStatus(int32_t nStatus) {
  platform::PostMessage(m_hWnd.load(), WM_ROAM_STATUS, static_cast<uintptr_t>(nStatus), 0);
}

intptr_t AppDataRoamImpl::HandleWindowMessage(uint32_t nMsg, uintptr_t wParam, intptr_t) {
  ROAM_DCHECK_CALLED_ON_VALID_THREAD(m_oWindowThread);
  switch (nMsg) {
    case WM_ROAM_READ_RESULT: {
      auto* pResult = reinterpret_cast<ReadResult*>(wParam);
      if (!pResult) break;
      if (pResult->pCallback) {
        pResult->pCallback(pResult->strPath.c_str(), pResult->bFailed, pResult->pData, pResult->ulDataLen,
                           pResult->pUserData);
        pResult->pfnDrop = nullptr;  // answered
      }
      delete pResult;
      break;
    }
    case WM_ROAM_PRELOGOUT: {
      PFN_RoamUserCallback pCallback = m_pfnPreLogoutCallback.exchange(nullptr);
      void* pUserData = m_pPreLogoutUserData.exchange(nullptr);
      // The flush is over: a host that runs on (one that waits for the
      // cloud this way) gets the retry interval back. Cleared before the
      // look for a callback registered meanwhile, whose flush goes on.
      m_bPreLogout.store(false);
      // Cleared after the callback was taken, so that no second message
      // goes out for it; one registered meanwhile is judged by a new pass.
      m_bPreLogoutPosted.store(false);
      if (m_pfnPreLogoutCallback.load()) {
        m_bPreLogout.store(true);
        WakeThread();
      }
      if (pCallback) pCallback(pUserData);
      break;
    }
    case WM_ROAM_STATUS:
      m_nStatus.store(static_cast<int32_t>(wParam));
      NotifyStatusChange(static_cast<int32_t>(wParam));
      break;
    default:
      break;
  }
  return 0;
}

void AppDataRoamImpl::AddAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback, void* pUserData) {
  if (!pCallback) return;
  for (const auto& entry : m_listStatusCallback) {
    if (entry.pCallback == pCallback && entry.pUserData == pUserData) return;
  }
  m_listStatusCallback.push_back({pCallback, pUserData});
}

void AppDataRoamImpl::RemoveAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback) {
  for (auto it = m_listStatusCallback.begin(); it != m_listStatusCallback.end(); ++it) {
    if (it->pCallback == pCallback) {
      m_listStatusCallback.erase(it);
      return;
    }
  }
}

void AppDataRoamImpl::NotifyStatusChange(int32_t nStatus) {
  auto listCopy = m_listStatusCallback;
  for (const auto& entry : listCopy) {
    if (entry.pCallback) entry.pCallback(entry.pUserData, nStatus);
  }
  BroadcastStatusEvent(nStatus);
}

void AppDataRoamImpl::PreLogoutAppDataRoam(PFN_RoamUserCallback pCallback, void* pUserData) {
  if (!IsThreadRunning() && pCallback) pCallback(pUserData);
  m_pPreLogoutUserData.store(pUserData);
  m_pfnPreLogoutCallback.store(pCallback);
  m_bPreLogout.store(true);
  // The flush sends failed uploads again at once and reports when idle.
  WakeThread();
}

bool AppDataRoamImpl::IsOnline() { return EngineIsOnline(); }

bool AppDataRoamImpl::IsTaskPending(const std::string& strPath) {
  CriticalSectionLock lock(m_csLock);
  return m_mapDeleteTask.count(strPath) || m_mapWriteTask.count(strPath) || m_mapReadTask.count(strPath);
}

bool AppDataRoamImpl::IsIdle() {
  CriticalSectionLock lock(m_csLock);
  return m_mapDeleteTask.empty() && m_mapWriteTask.empty() && m_mapReadTask.empty() &&
         Cloud()->IsRequestListEmpty();
}

size_t AppDataRoamImpl::PendingTaskCount() {
  CriticalSectionLock lock(m_csLock);
  return m_mapDeleteTask.size() + m_mapWriteTask.size() + m_mapReadTask.size();
}

std::u16string AppDataRoamImpl::GetLocalFilePath(const std::u16string& strPath) {
  uint32_t ulUin = static_cast<uint32_t>(EngineGetUin());
  if (!ulUin) return std::u16string();
  if (!IsConfinedRoamPath(strPath)) {
    RFS_LOG_TEXT(u"GetLocalFilePath==if (!IsSafeStrPath(strPath))");
    return std::u16string();
  }
  return BuildLocalFilePath(ulUin, strPath);
}

bool IsConfinedRoamPath(const std::u16string& strPath) {
  // Only a path that names a file below the user's appdata folder: a name
  // after the app's folder (not "/123" or "/123/", which would put a file
  // in place of the app's folder; an empty text is what is left of one
  // that was not UTF-8), no "." or ".." component, no control character,
  // and no backslash, which the module's native platform would take as a
  // separator.
  size_t nLastSlash = strPath.rfind(u'/');
  if (nLastSlash == std::u16string::npos || nLastSlash == 0 || nLastSlash + 1 == strPath.size()) return false;
  return strPath.find(u'\\') == std::u16string::npos && IsSafeStrPath(strPath);
}

unsigned AppDataRoamImpl::Run() {
  m_oWorkerThread.BindToCurrentThread();
  m_oWorkerQueue.Open();
  unsigned nExitCode = RunPasses();
  // Answers handed over until now are applied; later ones are applied by
  // the thread that brings them.
  m_oWorkerQueue.Close();
  m_oWorkerQueue.RunAll();
  m_oWorkerThread.Detach();
  return nExitCode;
}

unsigned AppDataRoamImpl::RunPasses() {
  uint32_t nLastSaveTick = platform::GetTickCount() - kWorkerPassMs;
  for (;;) {
    if (IsStopRequested()) return 0;
    platform::MSG msg;
    while (platform::PeekMessage(&msg, true)) {
      if (msg.message == platform::WM_QUIT) return 0;
      platform::DispatchMessage(&msg);
    }
    // A checkpoint that a pass wants is written at most once a pass
    // interval: a pass woken for each write of a burst would otherwise
    // rewrite dirinfo.json for each, should the journal keep failing.
    uint32_t nNow = platform::GetTickCount();
    bool bSaveIndex = nNow - nLastSaveTick >= kWorkerPassMs;
    if (bSaveIndex) nLastSaveTick = nNow;
    RunWorkerPass(bSaveIndex);
    WaitForWake(m_nPassIntervalMs.load());
  }
}

void AppDataRoamImpl::RunWorkerPass(bool bSaveIndex) {
  ROAM_DCHECK_CALLED_ON_VALID_THREAD(m_oWorkerThread);
  m_csLock.AssertNotHeld();
  bool bOnline = IsOnline();
  // One message at a time: a second one, still queued when the first has
  // called back, would call the callback of the host's next pre-logout
  // before that flush is done.
  if (m_bPreLogout.load() && (IsIdle() || !bOnline) && m_pfnPreLogoutCallback.load() &&
      !m_bPreLogoutPosted.exchange(true)) {
    // What the last completions changed is on disk before the host hears
    // that all is done: it may stop, or be killed, right after.
    {
      CriticalSectionLock lock(m_csLock);
      SyncIndexChanges();
    }
    if (!platform::PostMessage(m_hWnd.load(), WM_ROAM_PRELOGOUT, 0, 0)) m_bPreLogoutPosted.store(false);
  }
  if (bOnline) {
    std::optional<ReadTask> oUnsent;
    {
      CriticalSectionLock lock(m_csLock);
      // Another user signed in: the queued work waits for the start that
      // parks it, instead of going out in that user's name.
      if (IsIndexUser()) {
        ProcessDeleteTasks();
        ProcessWriteTasks();
        oUnsent = DoReadFile();
      }
    }
    if (oUnsent) {
      AnswerLocally(oUnsent->strPath, oUnsent->pCallback, oUnsent->pUserData, oUnsent->pfnDrop,
                    fixed_log::kLocalAnswerUnsentDownloadFailed, u"DoReadFile==直接从本地获取数据");
    }
  }
  if (m_bKeyReady.load() && m_bNeedLoadTree.load()) {
    m_bNeedLoadTree.store(false);
    if (!m_oVirtualDirMgr.RequestTree(m_hWnd.load())) {
      m_nStatus.store(ROAM_STATUS_LOCAL);
      PostStatus(ROAM_STATUS_LOCAL);
    }
  }
  // The answers that came until now; one that frees an upload wakes the
  // worker for the pass that sends it.
  m_oWorkerQueue.RunAll();
  // Local writes' cache files are written here, at a checkpoint, never on
  // the writer's path.
  if (CheckpointDue(bSaveIndex)) {
    CheckpointOutsideLock();
    return;
  }
  std::shared_ptr<Journal> pJournal;
  {
    CriticalSectionLock lock(m_csLock);
    pJournal = m_pJournal;
  }
  // Answers' records need no sync of their own: a later write's sync or
  // the checkpoint takes them along; handed to the system now, a crash of
  // the process alone loses none. Not under the engine lock: the flush
  // waits for a sync that is running.
  if (pJournal) pJournal->Flush();
}

ICloudCommands* AppDataRoamImpl::Cloud() {
  if (ICloudCommands* pCloud = m_pCloud.load()) return pCloud;
  return Singlton<RfsApi>::Instance();
}

bool IsApplicationPath(const char* pstrPath) {
  // The app id and the path are joined without a separator of their own:
  // without its leading "/" the path would continue the id ("3/x.dat" of
  // app 12 is "/123/x.dat", a file of app 123). An empty component names
  // the same file as the path without it, under another key of the task
  // tables.
  return pstrPath && pstrPath[0] == '/' && !std::strstr(pstrPath, "//");
}

std::string MakeRoamPath(uint32_t ulAppId, const char* pstrPath) {
  return "/" + ULongToString(ulAppId) + (pstrPath ? pstrPath : "");
}

bool SplitRoamPath(const std::string& strPath, std::string& strFolder, std::string& strName) {
  return SplitPath(strPath, strFolder, strName);
}
