// The write and delete paths and the worker's processing of both.
#include <cstring>

#include "cloud/rfs_api.h"
#include "common/log.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"
#include "platform/clock.h"

namespace {
constexpr int32_t kMaxUploadAttempts = 3;
constexpr int64_t kUploadRetrySeconds = 60;
}  // namespace

bool AppDataRoamImpl::StoreWriteFile(uint32_t ulAppId, const char* pstrPath, const uint8_t* pData,
                                     uint32_t ulDataLen) {
  RFS_LOG(u"appid=%lu, path=%s", ulAppId, Utf8ToWide(pstrPath).c_str());
  if (!ulAppId || !pstrPath || !pData || !ulDataLen) {
    RFS_LOG_TEXT(u"if (!appid || !pstrPath || !pData || !ulDataLen || !IsThreadRunning() || !IsOnline())");
    return false;
  }
  if (!IsApplicationPath(pstrPath)) {
    RFS_LOG_TEXT(u"StoreWriteFile==if (!IsApplicationPath(pstrPath))");
    return false;
  }
  std::string strPath = MakeRoamPath(ulAppId, pstrPath);
  LocalWrite oWrite;
  oWrite.pContent = std::make_shared<const std::string>(reinterpret_cast<const char*>(pData), ulDataLen);
  {
    CriticalSectionLock lock(m_csLock);
    if (!StageLocalWrite(strPath, &oWrite)) return false;
  }
  // The engine lock is not held while the record is synced: writers that
  // come meanwhile stage theirs and share the next sync.
  bool bDurable = oWrite.pJournal->WaitDurable(oWrite.ulSeq);
  if (!FinishLocalWrite(strPath, oWrite, bDurable)) return false;
  CheckpointWithoutWorker();
  return true;
}

void AppDataRoamImpl::CheckpointWithoutWorker() {
  {
    CriticalSectionLock lock(m_csLock);
    if (IsThreadRunning() || !JournalPastSize()) return;
  }
  // Before the first start's key there is no worker to fold the journal:
  // the writer that finds it past its size does, or the contents held for
  // their cache files would grow without bound.
  WriteCacheFilesForCheckpoint();
  CriticalSectionLock lock(m_csLock);
  // Another writer may have written it meanwhile.
  if (!IsThreadRunning() && JournalPastSize()) SaveIndex();
}

bool AppDataRoamImpl::StageLocalWrite(const std::string& strPath, LocalWrite* pWrite) {
  m_csLock.AssertHeld();
  RFS_LOG(u"ulDataLen = %lu", static_cast<uint32_t>(pWrite->pContent->size()));
  std::u16string strWidePath = Utf8ToWide(strPath);
  // Refused before anything is written or queued: such a file could never
  // be kept locally, and its upload would name another place in the cloud.
  if (!IsConfinedRoamPath(strWidePath)) {
    RFS_LOG_TEXT(u"DoWriteFile==if (!IsSafeStrPath(strPath))");
    return false;
  }
  // Without a signed-in user there is no folder to keep the file in.
  if (GetLocalFilePath(strWidePath).empty() || !OpenJournal()) {
    RFS_LOG_TEXT(u"if (!m_oLocalDirMgr.LocalWriteFile(strLocalFilePath, pData, ulDataLen))");
    return false;
  }
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(strWidePath);
  if (pTarget && pTarget->IsFolder()) {
    RFS_LOG_TEXT(u"if (!m_oLocalDirMgr.LocalWriteFile(strLocalFilePath, pData, ulDataLen))");
    return false;
  }
  bool bOlderUploadOut = IsUploadOut(strPath);
  // What a failed write puts back; a new entry goes back to not dirty, so
  // that no later merge uploads a local file this write never wrote.
  EntryLocalImage oBefore;
  if (pTarget) {
    oBefore = EntryLocalImage{pTarget->GetFileSize(), pTarget->IsDirty(), pTarget->IsStale(),
                              pTarget->HasUnconfirmedUpload()};
  } else {
    std::string strFolder, strName;
    SplitRoamPath(strPath, strFolder, strName);
    VirtualDirNode entry(false, Utf8ToWide(strName), 0, 0, 0, std::string(), true, false);
    m_oVirtualDirMgr.AddFileNode(Utf8ToWide(strFolder), entry);
    pTarget = m_oVirtualDirMgr.FindNode(strWidePath);
    if (!pTarget || pTarget->IsFolder()) return false;
  }
  pTarget->SetFileSize(static_cast<int32_t>(pWrite->pContent->size()));
  pTarget->SetDirty(true);
  // The local copy is now the newest: a read must not replace it with the
  // cloud's older copy while the upload is still to come (offline, or
  // after failed attempts).
  pTarget->SetStale(false);
  if (bOlderUploadOut) pTarget->SetUnconfirmedUpload(true);
  pWrite->ulSeq = StageLocalWriteRecord(strPath, *pTarget, *pWrite->pContent);
  if (!pWrite->ulSeq) {
    // The journal refuses records after a failure until a checkpoint: the
    // worker writes one.
    RFS_LOG_TEXT(u"if (!m_oVirtualDirMgr.SaveDirInfo())");
    RestoreEntry(strPath, oBefore);
    m_bIndexUnsaved = true;
    WakeThread();
    return false;
  }
  pWrite->ulVersion = ++m_ulLastLocalVersion;
  pWrite->pJournal = m_pJournal;
  EntryLocalImage oAfter{pTarget->GetFileSize(), true, false, pTarget->HasUnconfirmedUpload()};
  m_mapSyncState[strPath].Staged(pWrite->ulVersion, pWrite->ulSeq, oBefore, oAfter, pWrite->pContent);
  return true;
}

bool AppDataRoamImpl::FinishLocalWrite(const std::string& strPath, const LocalWrite& oWrite, bool bDurable) {
  if (!bDurable) {
    CriticalSectionLock lock(m_csLock);
    RFS_LOG_TEXT(u"if (!m_oVirtualDirMgr.SaveDirInfo())");
    // Undone here unless a checkpoint got to it first (it asks the journal
    // the same question and undoes it too).
    auto it = m_mapSyncState.find(strPath);
    if (it != m_mapSyncState.end() && it->second.IsPending(oWrite.ulVersion)) {
      RestoreEntry(strPath, it->second.Failed(oWrite.ulVersion));
    }
    // The journal takes records again only after a checkpoint.
    m_bIndexUnsaved = true;
    WakeThread();
    return false;
  }
  CriticalSectionLock lock(m_csLock);
  FileSyncState& oState = m_mapSyncState[strPath];
  // Acknowledged. The cache file is not written here: its create and
  // rename would go into the file system's journal, which the next
  // writer's sync must then commit with its record. The content stays in
  // memory (reads are answered from it) until the next checkpoint writes
  // the file; the worker is woken once the journal passes its size, which
  // bounds that memory by the journal's size.
  oState.Durable(oWrite.ulVersion);
  if (JournalPastSize()) WakeThread();
  // Only the newest acknowledged version goes on to the cloud side: a
  // later write that finished first already answered, dropped and queued.
  if (!oState.TakeUploadTurn(oWrite.ulVersion)) return true;
  const auto* pData = reinterpret_cast<const uint8_t*>(oWrite.pContent->data());
  auto ulDataLen = static_cast<uint32_t>(oWrite.pContent->size());
  // Only a write that succeeded answers a waiting read and supersedes a
  // delete: after a failed one, the read still gets the cloud's copy and
  // the accepted delete still goes out.
  AnswerReadWithWrite(strPath, pData, ulDataLen);
  uint32_t nDeleteInFlight = DropDeleteTask(strPath);
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  std::string strHost = pTarget ? pTarget->GetHost() : std::string();
  // A file written before any tree was loaded, or carried over by the
  // merge, has no storage location yet: it gets one like a new file, or it
  // could never be uploaded.
  if (strHost.empty()) strHost = m_oVirtualDirMgr.PickHost();
  auto itQueued = m_mapWriteTask.find(strPath);
  if (!strHost.empty() && IsOnline()) {
    QueueUpload(strHost, strPath, pData, ulDataLen, nDeleteInFlight, oWrite.ulVersion);
  } else if (itQueued != m_mapWriteTask.end()) {
    // An upload of older data is queued or in flight: its answer must not
    // mark this newer data as stored. The new data takes its place and goes
    // up once the host is online again.
    QueueUpload(itQueued->second.strHost, strPath, pData, ulDataLen, nDeleteInFlight, oWrite.ulVersion);
  } else {
    // Kept locally and dirty: it goes up after the next tree load.
    RFS_LOG_TEXT(u"if (strHost.empty())");
  }
  RFS_LOG(u"strPath = %s", Utf8ToWide(strPath).c_str());
  return true;
}

void AppDataRoamImpl::WritePendingCacheCopies() {
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> vecPending;
  std::vector<uint64_t> vecVersions;
  {
    CriticalSectionLock lock(m_csLock);
    for (const auto& [strPath, oState] : m_mapSyncState) {
      if (std::shared_ptr<const std::string> pContent = oState.DurableContentNotInCache()) {
        vecPending.emplace_back(strPath, pContent);
        vecVersions.push_back(oState.DurableVersion());
      }
    }
  }
  for (size_t i = 0; i < vecPending.size(); ++i) WriteCacheCopy(vecPending[i].first, vecVersions[i], *vecPending[i].second);
}

void AppDataRoamImpl::WriteCacheCopy(const std::string& strPath, uint64_t ulVersion, const std::string& strContent) {
  std::lock_guard<std::mutex> stripe(m_oCacheLocks.For(strPath));
  std::u16string strLocalFilePath;
  {
    CriticalSectionLock lock(m_csLock);
    FileSyncState& oState = m_mapSyncState[strPath];
    oState.Durable(ulVersion);
    // A later write already put its content there.
    if (oState.CacheVersion() >= ulVersion) return;
    strLocalFilePath = GetLocalFilePath(Utf8ToWide(strPath));
  }
  // No sync here: the checkpoint that called this syncs the file and its
  // folder before it drops the record. Should the write fail, reads are
  // answered from memory and the checkpoint carries the record over.
  bool bWritten = !strLocalFilePath.empty() &&
                  m_oLocalDirMgr.LocalWriteFile(strLocalFilePath, reinterpret_cast<const uint8_t*>(strContent.data()),
                                                static_cast<uint32_t>(strContent.size()), false);
  CriticalSectionLock lock(m_csLock);
  if (!bWritten) {
    RFS_LOG_TEXT(u"if (!m_oLocalDirMgr.LocalWriteFile(strLocalFilePath, pData, ulDataLen))");
    return;
  }
  m_mapSyncState[strPath].CacheWritten(ulVersion);
  NoteUnsyncedCacheFile(WideToUtf8(strLocalFilePath));
}

bool AppDataRoamImpl::StoreWriteFile(const std::string& strPath) {
  CriticalSectionLock lock(m_csLock);
  if (strPath.empty()) {
    RFS_LOG_TEXT(u"if (!appid || !pstrPath || !pData || !ulDataLen || !IsThreadRunning() || !IsOnline())");
    return false;
  }
  // An acknowledged write whose cache file waits for the next checkpoint
  // is uploaded from the content held for it.
  auto itState = m_mapSyncState.find(strPath);
  if (itState != m_mapSyncState.end()) {
    if (std::shared_ptr<const std::string> pHeld = itState->second.DurableContentNotInCache()) {
      return QueueReupload(strPath, reinterpret_cast<const uint8_t*>(pHeld->data()),
                           static_cast<uint32_t>(pHeld->size()));
    }
  }
  uint8_t* pData = nullptr;
  uint32_t ulDataLen = 0;
  if (!m_oLocalDirMgr.LocalReadFile(GetLocalFilePath(Utf8ToWide(strPath)), &pData, ulDataLen) || !pData ||
      !ulDataLen) {
    delete[] pData;
    RFS_LOG_TEXT(
        u"AppDataRoamImpl::StoreWriteFile==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))");
    return false;
  }
  bool bQueued = QueueReupload(strPath, pData, ulDataLen);
  delete[] pData;
  return bQueued;
}

bool AppDataRoamImpl::QueueReupload(const std::string& strPath, const uint8_t* pData, uint32_t ulDataLen) {
  std::u16string strWidePath = Utf8ToWide(strPath);
  if (!IsConfinedRoamPath(strWidePath)) {
    RFS_LOG_TEXT(u"DoWriteFile==if (!IsSafeStrPath(strPath))");
    return false;
  }
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(strWidePath);
  if (!pTarget || pTarget->IsFolder()) return false;
  // The merge saves the index at its end; saved now, the half-merged index
  // would lack the dirty records the walk has not reached yet.
  pTarget->SetFileSize(static_cast<int32_t>(ulDataLen));
  pTarget->SetDirty(true);
  pTarget->SetStale(false);
  if (IsUploadOut(strPath)) pTarget->SetUnconfirmedUpload(true);
  if (pTarget->GetHost().empty()) pTarget->SetHost(m_oVirtualDirMgr.PickHost());
  m_bIndexUnsaved = true;
  std::string strHost = pTarget->GetHost();
  uint32_t nDeleteInFlight = DropDeleteTask(strPath);
  if (strHost.empty() || !IsOnline()) {
    RFS_LOG_TEXT(u"if (strHost.empty())");
    return false;
  }
  QueueUpload(strHost, strPath, pData, ulDataLen, nDeleteInFlight, LocalVersionOf(strPath));
  return true;
}

bool AppDataRoamImpl::IsUploadOut(const std::string& strPath) const {
  // An upload of older data of this file is on its way: its answer, which
  // a crash may take, would bring the stamp the cloud then has.
  auto it = m_mapWriteTask.find(strPath);
  return it != m_mapWriteTask.end() &&
         (it->second.nRequestId || (it->second.nWaitForRequestId && it->second.bWaitForUpload));
}

uint64_t AppDataRoamImpl::LocalVersionOf(const std::string& strPath) const {
  auto it = m_mapSyncState.find(strPath);
  return it == m_mapSyncState.end() ? 0 : it->second.LocalVersion();
}

void AppDataRoamImpl::QueueUpload(const std::string& strHost, const std::string& strPath, const uint8_t* pData,
                                  uint32_t ulDataLen, uint32_t nDeleteInFlight, uint64_t ulVersion) {
  WriteTask task(strHost, strPath, pData, ulDataLen);
  task.ulVersion = ulVersion;
  // The new task replaces any queued one. A request of the file already on
  // its way is waited for: sent at once, the new upload could reach the
  // cloud before the older one (or the delete) and be overwritten by it.
  auto itQueued = m_mapWriteTask.find(strPath);
  if (itQueued != m_mapWriteTask.end() && itQueued->second.nRequestId) {
    task.nWaitForRequestId = itQueued->second.nRequestId;
    task.bWaitForUpload = true;
  } else if (itQueued != m_mapWriteTask.end() && itQueued->second.nWaitForRequestId) {
    task.nWaitForRequestId = itQueued->second.nWaitForRequestId;
    task.bWaitForUpload = itQueued->second.bWaitForUpload;
  } else if (nDeleteInFlight) {
    task.nWaitForRequestId = nDeleteInFlight;
    task.bWaitForUpload = false;
  }
  m_mapWriteTask[strPath] = task;
  // A task that waits for an earlier answer costs the woken worker one
  // empty pass; that answer wakes it again.
  WakeThread();
}

uint32_t AppDataRoamImpl::DropDeleteTask(const std::string& strPath) {
  // A delete not yet confirmed is dropped: unsent, it would remove the new
  // data from the cloud; its completion would remove the new local copy.
  // One already sent is still waited for (QueueUpload).
  auto itDelete = m_mapDeleteTask.find(strPath);
  if (itDelete == m_mapDeleteTask.end()) return 0;
  uint32_t nDeleteInFlight = itDelete->second.nRequestId;
  m_mapDeleteTask.erase(itDelete);
  return nDeleteInFlight;
}

void AppDataRoamImpl::AnswerReadWithWrite(const std::string& strPath, const uint8_t* pData, uint32_t ulDataLen) {
  // A read still waiting for its download would get, and keep as the local
  // copy, the cloud's copy from before this write. It is answered with the
  // written data now; its download's completion then finds no task.
  auto it = m_mapReadTask.find(strPath);
  if (it == m_mapReadTask.end()) return;
  auto* pCopy = new uint8_t[ulDataLen];
  std::memcpy(pCopy, pData, ulDataLen);
  PostReadResult(false, strPath, pCopy, ulDataLen, it->second.pUserData, it->second.pCallback, it->second.pfnDrop);
  m_mapReadTask.erase(it);
}

bool AppDataRoamImpl::StoreDeleteFile(uint32_t ulAppId, const char* pstrPath) {
  RFS_LOG(u"appid=%lu, path=%s", ulAppId, Utf8ToWide(pstrPath).c_str());
  CriticalSectionLock lock(m_csLock);
  if (!ulAppId || !pstrPath || !IsThreadRunning() || !IsOnline()) {
    RFS_LOG_TEXT(u"if (!appid || !pstrPath || !IsThreadRunning() || !IsOnline())");
    return false;
  }
  if (!IsApplicationPath(pstrPath)) {
    RFS_LOG_TEXT(u"StoreDeleteFile==if (!IsApplicationPath(pstrPath))");
    return false;
  }
  std::string strPath = MakeRoamPath(ulAppId, pstrPath);
  if (IsTaskPending(strPath)) {
    RFS_LOG_TEXT(u"if (IsTaskPending(strPath))");
    return false;
  }
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  if (!pTarget || pTarget->GetHost().empty()) {
    RFS_LOG_TEXT(u"if (!pTarget || pTarget->GetHost().empty())");
    return false;
  }
  m_mapDeleteTask[strPath] = DeleteTask{pTarget->GetHost(), strPath, 0, LocalVersionOf(strPath)};
  WakeThread();
  return true;
}

void AppDataRoamImpl::ProcessDeleteTasks() {
  for (auto it = m_mapDeleteTask.begin(); it != m_mapDeleteTask.end();) {
    DeleteTask& task = it->second;
    if (task.nRequestId) {
      ++it;
      continue;
    }
    std::string strFolder, strName;
    SplitRoamPath(task.strPath, strFolder, strName);
    uint32_t nRequestId = 0;
    if (Cloud()->StoreFileDelete(task.strHost, strFolder.c_str(), strName.c_str(), this,
                                                      &nRequestId) &&
        nRequestId) {
      task.nRequestId = nRequestId;
      ++it;
    } else {
      // A delete that cannot be issued is dropped without retry.
      it = m_mapDeleteTask.erase(it);
    }
  }
}

void AppDataRoamImpl::ProcessWriteTasks() {
  int64_t tNow = platform::TimeNow();
  for (auto it = m_mapWriteTask.begin(); it != m_mapWriteTask.end();) {
    WriteTask& task = it->second;
    // A newer write of the file is staged and not finished: its record does
    // not say that this older upload is on its way, so after a crash the
    // merge would take the stamp this upload brings for a change made
    // elsewhere. The newer write replaces the task once it is finished.
    if (task.nRequestId || task.nWaitForRequestId || task.ulVersion < LocalVersionOf(task.strPath)) {
      ++it;
      continue;
    }
    if (task.nTryCount >= kMaxUploadAttempts) {
      it = m_mapWriteTask.erase(it);
      continue;
    }
    if (tNow - task.tLastTry < kUploadRetrySeconds && !m_bPreLogout.load()) {
      ++it;
      continue;
    }
    task.tLastTry = tNow;
    std::string strFolder, strName;
    SplitRoamPath(task.strPath, strFolder, strName);
    RFS_LOG(u"strPath = %s", Utf8ToWide(task.strPath).c_str());
    ++task.nTryCount;
    uint32_t nRequestId = 0;
    if (Cloud()->StoreFileOverwrite(task.strHost, strFolder.c_str(), strName.c_str(),
                                                         task.pData, task.ulDataLen, this, &nRequestId) &&
        nRequestId) {
      task.nRequestId = nRequestId;
      ++it;
    } else if (task.nTryCount >= kMaxUploadAttempts) {
      it = m_mapWriteTask.erase(it);
    } else {
      ++it;
    }
  }
}
