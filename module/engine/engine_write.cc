// The write and delete paths and the worker's processing of both.
#include <cassert>
#include <cstring>

#include "cloud/rfs_api.h"
#include "common/fixed_log_texts.h"
#include "common/log.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"
#include "platform/clock.h"

bool AppDataRoamImpl::StoreWriteFile(uint32_t ulAppId, const char* pstrPath, const uint8_t* pData,
                                     uint32_t ulDataLen) {
  RFS_LOG(u"appid=%lu, path=%s", ulAppId, Utf8ToWide(pstrPath).c_str());
  if (!ulAppId || !pstrPath || !pData || !ulDataLen) {
    RFS_LOG_TEXT(fixed_log::kWriteArgumentsRefused);
    return false;
  }
  if (!IsApplicationPath(pstrPath)) {
    RFS_LOG_TEXT(u"StoreWriteFile==if (!IsApplicationPath(pstrPath))");
    return false;
  }
  if (m_bStartRefused.load()) {
    RFS_LOG_TEXT(u"StoreWriteFile==if (m_bStartRefused): another host holds the user folder");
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
  // their cache files would grow without bound. Another writer's
  // checkpoint under way does it for this one.
  CheckpointOutsideLock();
}

bool AppDataRoamImpl::StageLocalWrite(const std::string& strPath, LocalWrite* pWrite) {
  m_csLock.AssertHeld();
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
  FileSyncState& oState = m_mapSyncState[strPath];
  oState.ApplyLocalWrite(*pTarget, static_cast<int32_t>(pWrite->pContent->size()));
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
  oState.Staged(pWrite->ulVersion, pWrite->ulSeq, oBefore, oAfter, pWrite->pContent);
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
  DropDeleteTask(strPath);
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  std::string strHost = pTarget ? pTarget->GetHost() : std::string();
  // A file written before any tree was loaded, or carried over by the
  // merge, has no storage location yet: it gets one like a new file, or it
  // could never be uploaded.
  if (strHost.empty()) strHost = m_oVirtualDirMgr.PickHost();
  auto itQueued = m_mapWriteTask.find(strPath);
  if (!strHost.empty() && IsOnline()) {
    QueueUpload(strHost, strPath, pData, ulDataLen, oWrite.ulVersion);
  } else if (itQueued != m_mapWriteTask.end()) {
    // An upload of older data is queued or in flight: its answer must not
    // mark this newer data as stored. The new data takes its place and goes
    // up once the host is online again.
    QueueUpload(itQueued->second.strHost, strPath, pData, ulDataLen, oWrite.ulVersion);
  } else {
    // Kept locally and dirty: it goes up after the next tree load.
    RFS_LOG_TEXT(fixed_log::kNoUploadHost);
  }
  RFS_LOG(u"strPath = %s", Utf8ToWide(strPath).c_str());
  return true;
}

void AppDataRoamImpl::WritePendingCacheCopies() {
  m_csLock.AssertNotHeld();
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
  m_csLock.AssertNotHeld();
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

bool AppDataRoamImpl::QueueReupload(const std::string& strPath, const uint8_t* pData, uint32_t ulDataLen) {
  m_csLock.AssertHeld();
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  if (!pTarget || pTarget->IsFolder()) return false;
  // The merge marked the entry; the size of a content read from the cache
  // file is only known now.
  if (pTarget->GetFileSize() != static_cast<int32_t>(ulDataLen)) {
    pTarget->SetFileSize(static_cast<int32_t>(ulDataLen));
    NoteEntryChanged(strPath);
  }
  std::string strHost = pTarget->GetHost();
  DropDeleteTask(strPath);
  if (strHost.empty() || !IsOnline()) {
    RFS_LOG_TEXT(fixed_log::kNoUploadHost);
    return false;
  }
  QueueUpload(strHost, strPath, pData, ulDataLen, LocalVersionOf(strPath));
  return true;
}

bool AppDataRoamImpl::IsUploadOut(const std::string& strPath) const {
  m_csLock.AssertHeld();
  auto it = m_mapSyncState.find(strPath);
  return it != m_mapSyncState.end() && it->second.CloudSide().IsUploadOut();
}

uint64_t AppDataRoamImpl::LocalVersionOf(const std::string& strPath) const {
  m_csLock.AssertHeld();
  auto it = m_mapSyncState.find(strPath);
  return it == m_mapSyncState.end() ? 0 : it->second.LocalVersion();
}

void AppDataRoamImpl::QueueUpload(const std::string& strHost, const std::string& strPath, const uint8_t* pData,
                                  uint32_t ulDataLen, uint64_t ulVersion) {
  m_csLock.AssertHeld();
  // The new task replaces any queued one. A change of the file already on
  // its way (an upload, or the delete the write dropped) is waited for:
  // sent at once, the new upload could reach the cloud before it and be
  // overwritten by it.
  m_mapWriteTask[strPath] = WriteTask(strHost, strPath, pData, ulDataLen);
  m_mapSyncState[strPath].CloudSide().UploadQueued(ulVersion);
  CheckTaskViews(strPath);
  // A task that waits for an earlier answer costs the woken worker one
  // empty pass; that answer wakes it again.
  WakeThread();
}

void AppDataRoamImpl::DropDeleteTask(const std::string& strPath) {
  m_csLock.AssertHeld();
  // A delete not yet confirmed is dropped: unsent, it would remove the new
  // data from the cloud; its completion would remove the new local copy.
  // One already on its way is still waited for (CloudSyncState).
  if (!m_mapDeleteTask.erase(strPath)) return;
  m_mapSyncState[strPath].CloudSide().DeleteDropped();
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
  m_mapSyncState[strPath].CloudSide().ReadEnded();
}

bool AppDataRoamImpl::StoreDeleteFile(uint32_t ulAppId, const char* pstrPath) {
  RFS_LOG(u"appid=%lu, path=%s", ulAppId, Utf8ToWide(pstrPath).c_str());
  CriticalSectionLock lock(m_csLock);
  if (!ulAppId || !pstrPath || !IsThreadRunning() || !IsOnline()) {
    RFS_LOG_TEXT(fixed_log::kDeleteRefused);
    return false;
  }
  if (!IsApplicationPath(pstrPath)) {
    RFS_LOG_TEXT(u"StoreDeleteFile==if (!IsApplicationPath(pstrPath))");
    return false;
  }
  if (m_bStartRefused.load()) {
    RFS_LOG_TEXT(u"StoreDeleteFile==if (m_bStartRefused): another host holds the user folder");
    return false;
  }
  std::string strPath = MakeRoamPath(ulAppId, pstrPath);
  if (IsTaskPending(strPath)) {
    RFS_LOG_TEXT(fixed_log::kTaskPending);
    return false;
  }
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  if (!pTarget || pTarget->GetHost().empty()) {
    RFS_LOG_TEXT(fixed_log::kDeleteNotInCloud);
    return false;
  }
  m_mapDeleteTask[strPath] = DeleteTask{pTarget->GetHost(), strPath};
  FileSyncState& oState = m_mapSyncState[strPath];
  oState.CloudSide().DeleteQueued(oState.LocalVersion());
  CheckTaskViews(strPath);
  WakeThread();
  return true;
}

void AppDataRoamImpl::ProcessDeleteTasks() {
  m_csLock.AssertHeld();
  for (auto it = m_mapDeleteTask.begin(); it != m_mapDeleteTask.end();) {
    DeleteTask& task = it->second;
    CloudSyncState& oCloud = m_mapSyncState[task.strPath].CloudSide();
    if (oCloud.OutKind() != CloudRequestKind::kNone) {
      ++it;
      continue;
    }
    std::string strFolder, strName;
    SplitRoamPath(task.strPath, strFolder, strName);
    uint32_t nRequestId = 0;
    if (Cloud()->StoreFileDelete(task.strHost, strFolder.c_str(), strName.c_str(), this, &nRequestId) &&
        nRequestId) {
      oCloud.DeleteSent(nRequestId);
      m_mapRequestPath[nRequestId] = task.strPath;
      ++it;
    } else {
      // A delete that cannot be issued is dropped without retry.
      oCloud.DeleteUnsent();
      it = m_mapDeleteTask.erase(it);
    }
  }
}

void AppDataRoamImpl::ProcessWriteTasks() {
  m_csLock.AssertHeld();
  int64_t tNow = platform::TimeNow();
  for (auto it = m_mapWriteTask.begin(); it != m_mapWriteTask.end();) {
    WriteTask& task = it->second;
    FileSyncState& oState = m_mapSyncState[task.strPath];
    CloudSyncState& oCloud = oState.CloudSide();
    // A newer write of the file that is staged and not finished waits too:
    // its record does not say that this older upload is on its way, so
    // after a crash the merge would take the stamp this upload brings for a
    // change made elsewhere. The newer write replaces the task once it is
    // finished.
    UploadStep eStep = oCloud.NextUploadStep(tNow, oState.LocalVersion(), m_bPreLogout.load());
    if (eStep == UploadStep::kWait) {
      ++it;
      continue;
    }
    if (eStep == UploadStep::kGiveUp) {
      oCloud.UploadDropped();
      it = m_mapWriteTask.erase(it);
      continue;
    }
    std::string strFolder, strName;
    SplitRoamPath(task.strPath, strFolder, strName);
    RFS_LOG(u"strPath = %s", Utf8ToWide(task.strPath).c_str());
    oCloud.UploadTried(tNow);
    uint32_t nRequestId = 0;
    if (Cloud()->StoreFileOverwrite(task.strHost, strFolder.c_str(), strName.c_str(), task.pData, task.ulDataLen,
                                    this, &nRequestId) &&
        nRequestId) {
      oCloud.UploadSent(nRequestId);
      m_mapRequestPath[nRequestId] = task.strPath;
      ++it;
    } else if (!oCloud.UploadAttemptsLeft()) {
      oCloud.UploadDropped();
      it = m_mapWriteTask.erase(it);
    } else {
      ++it;
    }
  }
}

void AppDataRoamImpl::CheckTaskViews(const std::string& strPath) const {
  m_csLock.AssertHeld();
#ifndef NDEBUG
  auto it = m_mapSyncState.find(strPath);
  const CloudSyncState oNone;
  const CloudSyncState& oCloud = it == m_mapSyncState.end() ? oNone : it->second.CloudSide();
  assert(m_mapWriteTask.count(strPath) == (oCloud.HasQueuedUpload() ? 1u : 0u));
  assert(m_mapDeleteTask.count(strPath) == (oCloud.HasQueuedDelete() ? 1u : 0u));
  assert(m_mapReadTask.count(strPath) == (oCloud.HasRead() ? 1u : 0u));
#else
  (void)strPath;
#endif
}
