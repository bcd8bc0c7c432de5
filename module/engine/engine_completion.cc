// Cloud completions: deletes, uploads and downloads applied to the local
// cache and the index. The HTTP library's thread only hands an answer to
// the worker; the worker applies it (or the answering thread itself when
// no worker runs). Cache files are written and removed outside the engine
// lock, under their stripe of m_oCacheLocks.
#include <json-c/json.h>

#include "common/fixed_log_texts.h"
#include "common/log.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"
#include "engine/store_file_answer.h"
#include "platform/fs.h"

void AppDataRoamImpl::OnRfsApiResult(uint32_t nRequestId, bool bFailed, const uint8_t* pData,
                                     uint32_t ulDataLen) {
  OnRfsApiAnswer(nRequestId, bFailed ? 0 : 200, bFailed, pData, ulDataLen);
}

void AppDataRoamImpl::OnRfsApiAnswer(uint32_t nRequestId, int32_t nHttpStatus, bool bFailed, const uint8_t* pData,
                                     uint32_t ulDataLen) {
  std::string strData(pData ? reinterpret_cast<const char*>(pData) : "", pData ? ulDataLen : 0);
  if (m_oWorkerQueue.Post([this, nRequestId, nHttpStatus, bFailed, strData] {
        ApplyCloudAnswer(nRequestId, nHttpStatus, bFailed, strData);
      })) {
    WakeThread();
    return;
  }
  ApplyCloudAnswer(nRequestId, nHttpStatus, bFailed, strData);
}

void AppDataRoamImpl::ApplyCloudAnswer(uint32_t nRequestId, int32_t nHttpStatus, bool bFailed,
                                       const std::string& strData) {
  std::optional<CacheFileChange> oRemoval;
  std::optional<ReadTask> oDownload;
  uint64_t ulReadVersion = 0;
  uint64_t ulRefusalSeq = 0;
  std::shared_ptr<Journal> pRefusalJournal;
  {
    CriticalSectionLock lock(m_csLock);
    bool bUploadFreed = false;
    auto itRequest = m_mapRequestPath.find(nRequestId);
    if (itRequest != m_mapRequestPath.end()) {
      std::string strPath = itRequest->second;
      m_mapRequestPath.erase(itRequest);
      CloudSyncState& oCloud = m_mapSyncState[strPath].CloudSide();
      uint64_t ulDeleteVersion = oCloud.QueuedDeleteVersion();
      ulReadVersion = oCloud.ReadVersion();
      switch (oCloud.Answered(nRequestId, bFailed)) {
        case CloudAnswerFor::kOwnDelete:
          m_mapDeleteTask.erase(strPath);
          if (!bFailed) {
            oRemoval = CacheFileChange{strPath, ulDeleteVersion};
            ForgetDeletedEntry(strPath, ulDeleteVersion);
          }
          break;
        case CloudAnswerFor::kSupersededDelete:
          bUploadFreed = true;
          break;
        case CloudAnswerFor::kOwnUpload:
          if (std::string strRefusal = bFailed ? FinalUploadRefusal(nHttpStatus, strData) : std::string();
              !strRefusal.empty()) {
            // Synced below: lost to a power cut, it would be sent again.
            if (OnUploadRefused(strPath, strRefusal) && m_pJournal) {
              pRefusalJournal = m_pJournal;
              ulRefusalSeq = m_pJournal->LastSeq();
            }
          } else {
            OnWriteResult(strPath, bFailed, strData);
          }
          break;
        case CloudAnswerFor::kSupersededUpload:
          OnSupersededResult(strPath, bFailed, strData);
          bUploadFreed = true;
          break;
        case CloudAnswerFor::kDownload:
          oDownload = TakeReadTask(strPath);
          break;
        case CloudAnswerFor::kNone:
          // A read that a write answered meanwhile: its download is late.
          break;
      }
      CheckTaskViews(strPath);
    }
    // The upload that waited for this answer goes now; during the pre-logout
    // flush a failed upload is sent again and the end of the last request
    // is reported.
    if (bUploadFreed || m_bPreLogout.load()) WakeThread();
  }
  if (oRemoval) RemoveCacheFile(*oRemoval);
  if (ulRefusalSeq) pRefusalJournal->WaitDurable(ulRefusalSeq);
  if (oDownload) FinishDownload(*oDownload, ulReadVersion, bFailed, strData);
  // After a stop no worker pass saves what the answer changed; the host
  // may end the process before the next start. That includes answers the
  // stopping worker applies on its way out.
  std::shared_ptr<Journal> pJournal;
  {
    CriticalSectionLock lock(m_csLock);
    if (IsThreadRunning() && !IsStopRequested()) return;
    if (m_bIndexUnsaved) {
      SaveIndex();
      return;
    }
    pJournal = m_pJournal;
  }
  if (pJournal) pJournal->Flush();
}

void AppDataRoamImpl::ForgetDeletedEntry(const std::string& strPath, uint64_t ulDeleteVersion) {
  m_csLock.AssertHeld();
  // A write since the delete was queued made the file again.
  if (LocalVersionOf(strPath) != ulDeleteVersion) return;
  VirtualDirNode* pEntry = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  if (!pEntry || pEntry->IsFolder() || pEntry->IsDirty()) return;
  m_oVirtualDirMgr.RemoveFileNode(Utf8ToWide(strPath));
  NoteEntryRemoved(strPath);
}

void AppDataRoamImpl::RemoveCacheFile(const CacheFileChange& oRemoval) {
  std::lock_guard<std::mutex> stripe(m_oCacheLocks.For(oRemoval.strPath));
  std::u16string strLocalFilePath;
  {
    // A write since the delete was answered owns the file now.
    CriticalSectionLock lock(m_csLock);
    if (LocalVersionOf(oRemoval.strPath) != oRemoval.ulVersion) return;
    strLocalFilePath = GetLocalFilePath(Utf8ToWide(oRemoval.strPath));
  }
  // The file goes before the content held for it: reads take no stripe,
  // and one that found the content dropped while the file was still there
  // would get the file's older version. Until the state changes below, a
  // read gets the held content.
  bool bRemoved = m_oLocalDirMgr.LocalDeleteFile(strLocalFilePath);
  CriticalSectionLock lock(m_csLock);
  if (bRemoved) m_setChangedFolders.insert(platform::FolderOf(WideToUtf8(strLocalFilePath)));
  // A write meanwhile keeps its content, and its record must not be
  // followed by a removal.
  if (LocalVersionOf(oRemoval.strPath) != oRemoval.ulVersion) return;
  // Content that was still to be written to the file goes with it (its
  // journal record too: the removal's record follows it).
  auto it = m_mapSyncState.find(oRemoval.strPath);
  bool bHeldContent = it != m_mapSyncState.end() && it->second.CacheGone();
  if (bRemoved || bHeldContent) NoteCacheRemoved(oRemoval.strPath);
}

void AppDataRoamImpl::OnWriteResult(const std::string& strPath, bool bFailed, const std::string& strAnswer) {
  if (bFailed) {
    // The task stays queued for its next try.
    VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
    if (pTarget && !pTarget->IsFolder() && FileSyncState::ApplyUploadFailed(*pTarget)) NoteEntryChanged(strPath);
    return;
  }
  RFS_LOG_TEXT(u"write file 成功");
  FileSyncState& oState = m_mapSyncState[strPath];
  uint64_t ulUploaded = oState.CloudSide().QueuedUploadVersion();
  m_mapWriteTask.erase(strPath);
  UploadStamp oStamp;
  if (!ParseStoreFileAnswer(strAnswer, oStamp.nUpdateTime, oStamp.nFileSize, oStamp.strLocation)) {
    // The upload went through but its stamps are unknown: the entry stays
    // dirty, so the next tree load uploads it again.
    RFS_LOG_TEXT(u"if (!ParseStoreFileAnswer(strAnswer, nUpdateTime, nFileSize, strLocation))");
    return;
  }
  std::u16string strWidePath = Utf8ToWide(strPath);
  if (VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(strWidePath)) {
    if (!pTarget->IsFolder()) {
      oState.ApplyUploadAnswer(*pTarget, oStamp, ulUploaded);
      m_oVirtualDirMgr.NoteLocalChange(pTarget);
      NoteEntryChanged(strPath);
      USER_EVENT(u"uploaded %s", strWidePath.c_str());
    }
  } else {
    std::string strFolder, strName;
    SplitRoamPath(strPath, strFolder, strName);
    VirtualDirNode entry(false, Utf8ToWide(strName), 0, oStamp.nUpdateTime, oStamp.nFileSize, oStamp.strLocation,
                         false, false);
    m_oVirtualDirMgr.AddFileNode(Utf8ToWide(strFolder), entry);
    VirtualDirNode* pAdded = m_oVirtualDirMgr.FindNode(strWidePath);
    if (pAdded && !pAdded->IsFolder()) m_oVirtualDirMgr.NoteLocalChange(pAdded);
    NoteEntryChanged(strPath);
    USER_EVENT(u"uploaded %s", strWidePath.c_str());
  }
}

bool AppDataRoamImpl::OnUploadRefused(const std::string& strPath, const std::string& strRefusal) {
  m_csLock.AssertHeld();
  FileSyncState& oState = m_mapSyncState[strPath];
  CloudSyncState& oCloud = oState.CloudSide();
  bool bLatest = oCloud.QueuedUploadVersion() == oState.LocalVersion();
  // Another try would be refused the same way: the upload ends here. A
  // newer write still being recorded queues its own once it is durable.
  oCloud.UploadDropped();
  m_mapWriteTask.erase(strPath);
  std::u16string strWidePath = Utf8ToWide(strPath);
  RFS_LOG(u"upload refused %s: %s", strWidePath.c_str(), Utf8ToWide(strRefusal).c_str());
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(strWidePath);
  if (!bLatest || !pTarget || pTarget->IsFolder() || !pTarget->IsDirty()) return false;
  USER_EVENT(u"refused %s (%s)", strWidePath.c_str(), Utf8ToWide(strRefusal).c_str());
  pTarget->SetRefusal(strRefusal);
  NoteEntryChanged(strPath);
  return true;
}

std::optional<ReadTask> AppDataRoamImpl::TakeReadTask(const std::string& strPath) {
  auto it = m_mapReadTask.find(strPath);
  if (it == m_mapReadTask.end()) return std::nullopt;
  ReadTask task = it->second;
  m_mapReadTask.erase(it);
  return task;
}

void AppDataRoamImpl::FinishDownload(const ReadTask& task, uint64_t ulVersion, bool bFailed,
                                     const std::string& strData) {
  m_csLock.AssertNotHeld();
  if (!bFailed) {
    RFS_LOG_TEXT(u"ReadFile 成功");
    StoreDownloadedCopy(task.strPath, ulVersion, strData);
  }
  if (!task.pCallback) {
    if (task.pfnDrop) task.pfnDrop(task.pUserData);
    return;
  }
  // A name that could leave the user's folder is never kept, nor answered.
  if (bFailed || GetLocalFilePath(Utf8ToWide(task.strPath)).empty()) {
    AnswerLocally(task.strPath, task.pCallback, task.pUserData, task.pfnDrop,
                  fixed_log::kLocalAnswerAfterDownloadFailed);
    return;
  }
  // The read gets the bytes that came, whether or not the cache file could
  // keep them.
  auto* pCopy = new uint8_t[strData.size() ? strData.size() : 1];
  if (!strData.empty()) std::memcpy(pCopy, strData.data(), strData.size());
  PostReadResult(false, task.strPath, pCopy, static_cast<uint32_t>(strData.size()), task.pUserData, task.pCallback,
                 task.pfnDrop);
}

void AppDataRoamImpl::StoreDownloadedCopy(const std::string& strPath, uint64_t ulVersion, const std::string& strData) {
  std::lock_guard<std::mutex> stripe(m_oCacheLocks.For(strPath));
  std::u16string strLocalFilePath;
  {
    // A local write since the download was asked for is newer than the
    // cloud's copy: the cache file stays its.
    CriticalSectionLock lock(m_csLock);
    if (LocalVersionOf(strPath) != ulVersion) return;
    strLocalFilePath = GetLocalFilePath(Utf8ToWide(strPath));
  }
  // A copy of cloud data needs no sync: lost in a crash, it is fetched
  // again (the entry is stale until its record says otherwise).
  bool bWritten = m_oLocalDirMgr.LocalWriteFile(strLocalFilePath, reinterpret_cast<const uint8_t*>(strData.data()),
                                                static_cast<uint32_t>(strData.size()), false);
  CriticalSectionLock lock(m_csLock);
  // Only a cache file that now holds the download matches the cloud: after
  // a failed write the entry stays stale, so that the next read downloads
  // again instead of serving the old copy as current.
  if (!bWritten) return;
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  if (!pTarget || pTarget->IsFolder() || !m_mapSyncState[strPath].ApplyDownloadStored(*pTarget, ulVersion)) return;
  NoteDownloadStored(strPath, strData);
  USER_EVENT(u"downloaded %s", Utf8ToWide(strPath).c_str());
}

void AppDataRoamImpl::OnSupersededResult(const std::string& strPath, bool bFailed, const std::string& strAnswer) {
  UploadStamp oStamp;
  if (bFailed || !ParseStoreFileAnswer(strAnswer, oStamp.nUpdateTime, oStamp.nFileSize, oStamp.strLocation)) return;
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  if (!pTarget || pTarget->IsFolder()) return;
  FileSyncState::ApplySupersededUploadAnswer(*pTarget, oStamp);
  m_oVirtualDirMgr.NoteLocalChange(pTarget);
  NoteEntryChanged(strPath);
  SyncIndexChanges();
}
