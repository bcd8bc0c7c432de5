// The file work a tree merge asks for: the re-upload of files dirty here
// and the removal of cache files of files the cloud no longer has. The
// merge runs under the engine lock and only notes them; they are done once
// it has left the lock, each cache file under its stripe.
#include "common/fixed_log_texts.h"
#include "common/log.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"
#include "platform/fs.h"

bool AppDataRoamImpl::NoteMergeReupload(const std::string& strPath) {
  m_csLock.AssertHeld();
  m_csLock.AssertHeld();
  if (strPath.empty()) {
    RFS_LOG_TEXT(fixed_log::kWriteArgumentsRefused);
    return false;
  }
  std::u16string strWidePath = Utf8ToWide(strPath);
  if (!IsConfinedRoamPath(strWidePath)) {
    RFS_LOG_TEXT(u"DoWriteFile==if (!IsSafeStrPath(strPath))");
    return false;
  }
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(strWidePath);
  if (!pTarget || pTarget->IsFolder()) return false;
  MergeReupload oReupload{strPath, m_oVirtualDirMgr.GetUin(), 0, 0, nullptr};
  auto itState = m_mapSyncState.find(strPath);
  if (itState != m_mapSyncState.end()) {
    oReupload.ulLocalVersion = itState->second.LocalVersion();
    oReupload.ulDurableVersion = itState->second.DurableVersion();
    // The cache file may lack the acknowledged content (it is written
    // later): then only memory holds what is to go up.
    oReupload.pContent = itState->second.DurableContentNotInCache();
  }
  // The merge saves the index at its end; saved now, the half-merged index
  // would lack the dirty records the walk has not reached yet. The size of
  // a content still to be read from the cache file is set once it is read.
  int32_t nSize = oReupload.pContent ? static_cast<int32_t>(oReupload.pContent->size()) : pTarget->GetFileSize();
  m_mapSyncState[strPath].ApplyLocalWrite(*pTarget, nSize);
  if (pTarget->GetHost().empty()) pTarget->SetHost(m_oVirtualDirMgr.PickHost());
  m_bIndexUnsaved = true;
  m_vecMergeReuploads.push_back(std::move(oReupload));
  return true;
}

void AppDataRoamImpl::QueueMergeReuploads() {
  m_csLock.AssertNotHeld();
  std::vector<MergeReupload> vecReuploads;
  {
    CriticalSectionLock lock(m_csLock);
    vecReuploads.swap(m_vecMergeReuploads);
  }
  for (const MergeReupload& oReupload : vecReuploads) QueueMergeReupload(oReupload);
}

void AppDataRoamImpl::QueueMergeReupload(const MergeReupload& oReupload) {
  std::shared_ptr<const std::string> pContent = oReupload.pContent;
  if (!pContent) {
    std::lock_guard<std::mutex> stripe(m_oCacheLocks.For(oReupload.strPath));
    std::u16string strLocalFilePath;
    {
      CriticalSectionLock lock(m_csLock);
      if (!IsMergeReuploadCurrent(oReupload)) return;
      strLocalFilePath = GetLocalFilePath(Utf8ToWide(oReupload.strPath));
    }
    uint8_t* pData = nullptr;
    uint32_t ulDataLen = 0;
    bool bRead = m_oLocalDirMgr.LocalReadFile(strLocalFilePath, &pData, ulDataLen) && pData && ulDataLen;
    if (bRead) pContent = std::make_shared<const std::string>(reinterpret_cast<const char*>(pData), ulDataLen);
    delete[] pData;
    if (!bRead) {
      RFS_LOG_TEXT(fixed_log::kReuploadReadFailed);
      return;
    }
  }
  CriticalSectionLock lock(m_csLock);
  // A write while the file was read queued its own, newer upload.
  if (!IsMergeReuploadCurrent(oReupload)) return;
  QueueReupload(oReupload.strPath, reinterpret_cast<const uint8_t*>(pContent->data()),
                static_cast<uint32_t>(pContent->size()));
}

bool AppDataRoamImpl::IsMergeReuploadCurrent(const MergeReupload& oReupload) {
  m_csLock.AssertHeld();
  if (oReupload.ulUin != m_oVirtualDirMgr.GetUin()) return false;
  auto itState = m_mapSyncState.find(oReupload.strPath);
  uint64_t ulDurable = itState == m_mapSyncState.end() ? 0 : itState->second.DurableVersion();
  // A write acknowledged since queued its own upload; one still pending
  // replaces this one once acknowledged.
  if (LocalVersionOf(oReupload.strPath) != oReupload.ulLocalVersion || ulDurable != oReupload.ulDurableVersion) {
    return false;
  }
  // An upload answered since the merge may have made the entry clean.
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(oReupload.strPath));
  return pTarget && !pTarget->IsFolder() && pTarget->IsDirty();
}

void AppDataRoamImpl::RemoveMergeDroppedFiles() {
  m_csLock.AssertNotHeld();
  std::vector<MergeRemoval> vecRemovals;
  {
    CriticalSectionLock lock(m_csLock);
    vecRemovals.swap(m_vecMergeRemovals);
  }
  for (const MergeRemoval& oRemoval : vecRemovals) RemoveMergeDroppedFile(oRemoval);
}

bool AppDataRoamImpl::IsMergeRemovalCurrent(const MergeRemoval& oRemoval) {
  m_csLock.AssertHeld();
  // A write since the merge owns the file now.
  VirtualDirNode* pNow = m_oVirtualDirMgr.FindNode(Utf8ToWide(oRemoval.strPath));
  return oRemoval.ulUin == m_oVirtualDirMgr.GetUin() && LocalVersionOf(oRemoval.strPath) == oRemoval.ulLocalVersion &&
         !(pNow && !pNow->IsFolder());
}

void AppDataRoamImpl::RemoveMergeDroppedFile(const MergeRemoval& oRemoval) {
  std::lock_guard<std::mutex> stripe(m_oCacheLocks.For(oRemoval.strPath));
  std::u16string strLocalFilePath;
  {
    CriticalSectionLock lock(m_csLock);
    if (!IsMergeRemovalCurrent(oRemoval)) return;
    strLocalFilePath = GetLocalFilePath(Utf8ToWide(oRemoval.strPath));
  }
  // The file first, then the content still waiting for it (as for a
  // delete): a read meanwhile gets that content, never the file's older
  // version.
  bool bRemoved = m_oLocalDirMgr.LocalDeleteFile(strLocalFilePath);
  CriticalSectionLock lock(m_csLock);
  if (bRemoved) m_setChangedFolders.insert(platform::FolderOf(WideToUtf8(strLocalFilePath)));
  if (!IsMergeRemovalCurrent(oRemoval)) return;
  auto it = m_mapSyncState.find(oRemoval.strPath);
  if (it != m_mapSyncState.end()) it->second.CacheGone();
}
