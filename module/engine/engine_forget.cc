// Dropping a change of a file that is not in the cloud yet, at the user's
// request: a queued delete, or a local write that is dirty (waiting for its
// upload, or refused by the store). Nothing is sent; the local side goes
// back to what the cloud holds as this machine last knew it.
#include "common/log.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"

bool AppDataRoamImpl::ForgetChange(uint32_t ulAppId, const char* pstrPath) {
  m_csLock.AssertNotHeld();
  std::optional<CacheFileChange> oRemoval;
  std::shared_ptr<Journal> pJournal;
  {
    CriticalSectionLock lock(m_csLock);
    if (!ulAppId || !pstrPath || !IsApplicationPath(pstrPath) || m_bStartRefused.load()) {
      RFS_LOG_TEXT(u"ForgetChange==if (!ulAppId || !IsApplicationPath(pstrPath) || m_bStartRefused)");
      return false;
    }
    std::string strPath = MakeRoamPath(ulAppId, pstrPath);
    std::u16string strWidePath = Utf8ToWide(strPath);
    if (GetLocalFilePath(strWidePath).empty() || !OpenJournal()) {
      RFS_LOG_TEXT(u"ForgetChange==if (GetLocalFilePath(strPath).empty() || !OpenJournal())");
      return false;
    }
    VirtualDirNode* pEntry = m_oVirtualDirMgr.FindNode(strWidePath);
    if (!pEntry || pEntry->IsFolder()) {
      RFS_LOG(u"forget %s: no such file here", strWidePath.c_str());
      return false;
    }
    FileSyncState& oState = m_mapSyncState[strPath];
    CloudSyncState& oCloud = oState.CloudSide();
    // A request on its way may change the cloud whatever is done here, and
    // a write still being recorded is not the user's to drop yet.
    if (oState.HasPendingWrite() || oCloud.OutKind() != CloudRequestKind::kNone) {
      RFS_LOG(u"forget %s: a change of the file is on its way", strWidePath.c_str());
      return false;
    }
    bool bDropped = false;
    if (oCloud.HasQueuedDelete()) {
      oCloud.DeleteUnsent();
      m_mapDeleteTask.erase(strPath);
      bDropped = true;
    }
    if (oCloud.HasQueuedUpload()) {
      oCloud.UploadDropped();
      m_mapWriteTask.erase(strPath);
    }
    CheckTaskViews(strPath);
    if (!pEntry->IsDirty()) {
      RFS_LOG(bDropped ? u"forget %s: the delete is dropped" : u"forget %s: nothing to drop", strWidePath.c_str());
      return bDropped;
    }
    // The local content goes with its cache file, below: the file first,
    // then the content held for it, so that no read meanwhile gets an
    // older version from the file.
    if (pEntry->GetUpdateTime() == 0) {
      // Never in the cloud as far as this machine knows.
      m_oVirtualDirMgr.RemoveFileNode(strWidePath);
      NoteEntryRemoved(strPath);
      RFS_LOG(u"forget %s: the local file is dropped (not in the cloud)", strWidePath.c_str());
    } else {
      pEntry->SetDirty(false);
      pEntry->SetRefusal(std::string());
      pEntry->SetUnconfirmedUpload(false);
      pEntry->SetStale(true);
      NoteEntryChanged(strPath);
      RFS_LOG(u"forget %s: back to the cloud's copy", strWidePath.c_str());
    }
    oRemoval = CacheFileChange{strPath, LocalVersionOf(strPath)};
    pJournal = m_pJournal;
  }
  RemoveCacheFile(*oRemoval);
  // Durable before the caller hears of it (a journal that refuses records
  // leaves it to the next checkpoint, which the engine owes then anyway).
  uint64_t ulSeq = 0;
  {
    CriticalSectionLock lock(m_csLock);
    if (pJournal && pJournal == m_pJournal) ulSeq = pJournal->LastSeq();
  }
  if (ulSeq) pJournal->WaitDurable(ulSeq);
  return true;
}
