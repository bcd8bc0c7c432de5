// Cloud completions: deletes, uploads and downloads applied to the local
// cache and the index. The HTTP library's thread only hands an answer to
// the worker; the worker applies it (or the answering thread itself when
// no worker runs). Cache files are written and removed outside the engine
// lock, under their stripe of m_oCacheLocks.
#include <json-c/json.h>

#include "common/log.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"
#include "engine/store_file_answer.h"
#include "platform/fs.h"

void AppDataRoamImpl::OnRfsApiResult(uint32_t nRequestId, bool bFailed, const uint8_t* pData,
                                     uint32_t ulDataLen) {
  std::string strData(pData ? reinterpret_cast<const char*>(pData) : "", pData ? ulDataLen : 0);
  if (m_oWorkerQueue.Post([this, nRequestId, bFailed, strData] { ApplyCloudAnswer(nRequestId, bFailed, strData); })) {
    WakeThread();
    return;
  }
  ApplyCloudAnswer(nRequestId, bFailed, strData);
}

void AppDataRoamImpl::ApplyCloudAnswer(uint32_t nRequestId, bool bFailed, const std::string& strData) {
  const auto* pData = reinterpret_cast<const uint8_t*>(strData.data());
  auto ulDataLen = static_cast<uint32_t>(strData.size());
  std::optional<CacheFileChange> oRemoval;
  std::optional<ReadTask> oDownload;
  {
    CriticalSectionLock lock(m_csLock);
    oRemoval = OnDeleteResult(nRequestId, bFailed);
    OnWriteResult(nRequestId, bFailed, pData, ulDataLen);
    oDownload = TakeReadTask(nRequestId);
    bool bUploadFreed = OnSupersededResult(nRequestId, bFailed, pData, ulDataLen);
    // The upload that waited for this answer goes now; during the pre-logout
    // flush a failed upload is sent again and the end of the last request
    // is reported.
    if (bUploadFreed || m_bPreLogout.load()) WakeThread();
  }
  if (oRemoval) RemoveCacheFile(*oRemoval);
  if (oDownload) FinishDownload(*oDownload, oDownload->ulVersion, bFailed, strData);
  // After a stop no worker pass saves what the answer changed; the host
  // may end the process before the next start.
  CriticalSectionLock lock(m_csLock);
  if (IsThreadRunning()) return;
  if (m_bIndexUnsaved) {
    SaveIndex();
  } else if (m_pJournal) {
    m_pJournal->Flush();
  }
}

namespace {

template <class Map>
typename Map::iterator FindTaskByRequestId(Map& map, uint32_t nRequestId) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second.nRequestId == nRequestId) return it;
  }
  return map.end();
}

}  // namespace

std::optional<AppDataRoamImpl::CacheFileChange> AppDataRoamImpl::OnDeleteResult(uint32_t nRequestId,
                                                                                bool bFailed) {
  auto it = FindTaskByRequestId(m_mapDeleteTask, nRequestId);
  if (it == m_mapDeleteTask.end()) return std::nullopt;
  std::optional<CacheFileChange> oRemoval;
  if (!bFailed) oRemoval = CacheFileChange{it->second.strPath, it->second.ulVersion};
  m_mapDeleteTask.erase(it);
  return oRemoval;
}

void AppDataRoamImpl::RemoveCacheFile(const CacheFileChange& oRemoval) {
  std::lock_guard<std::mutex> stripe(m_oCacheLocks.For(oRemoval.strPath));
  std::u16string strLocalFilePath;
  bool bHeldContent = false;
  {
    // A write since the delete was answered owns the file now.
    CriticalSectionLock lock(m_csLock);
    if (LocalVersionOf(oRemoval.strPath) != oRemoval.ulVersion) return;
    strLocalFilePath = GetLocalFilePath(Utf8ToWide(oRemoval.strPath));
    // Content that was still to be written to the file goes with it (its
    // journal record too: the removal's record follows it).
    auto it = m_mapSyncState.find(oRemoval.strPath);
    bHeldContent = it != m_mapSyncState.end() && it->second.CacheGone();
  }
  bool bRemoved = m_oLocalDirMgr.LocalDeleteFile(strLocalFilePath);
  if (!bRemoved && !bHeldContent) return;
  CriticalSectionLock lock(m_csLock);
  if (bRemoved) m_setChangedFolders.insert(platform::FolderOf(WideToUtf8(strLocalFilePath)));
  NoteCacheRemoved(oRemoval.strPath);
}

void AppDataRoamImpl::OnWriteResult(uint32_t nRequestId, bool bFailed, const uint8_t* pData, uint32_t ulDataLen) {
  auto it = FindTaskByRequestId(m_mapWriteTask, nRequestId);
  if (it == m_mapWriteTask.end()) return;
  if (bFailed) {
    // The upload may have reached the cloud all the same, its answer lost
    // on the way: the cloud may now hold this data under a stamp the entry
    // never learnt. Marked, so that after a restart the merge keeps a later
    // local change instead of taking that stamp for a change made elsewhere.
    VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(it->second.strPath));
    if (pTarget && !pTarget->IsFolder() && pTarget->IsDirty() && !pTarget->HasUnconfirmedUpload()) {
      pTarget->SetUnconfirmedUpload(true);
      NoteEntryChanged(it->second.strPath);
    }
    it->second.nRequestId = 0;
    return;
  }
  RFS_LOG_TEXT(u"write file 成功");
  const std::string& strPath = it->second.strPath;
  int32_t nUpdateTime = 0, nFileSize = 0;
  std::string strLocation;
  std::string strAnswer(reinterpret_cast<const char*>(pData), pData ? ulDataLen : 0);
  if (!ParseStoreFileAnswer(strAnswer, nUpdateTime, nFileSize, strLocation)) {
    // The upload went through but its stamps are unknown: the entry stays
    // dirty, so the next tree load uploads it again.
    RFS_LOG_TEXT(u"if (!ParseStoreFileAnswer(strAnswer, nUpdateTime, nFileSize, strLocation))");
    m_mapWriteTask.erase(it);
    return;
  }
  std::u16string strWidePath = Utf8ToWide(strPath);
  // A local write staged since this upload was queued is newer than what
  // the cloud now holds: the entry takes the stamp and stays dirty.
  bool bNewerLocal = LocalVersionOf(strPath) != it->second.ulVersion;
  if (VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(strWidePath)) {
    if (!pTarget->IsFolder()) {
      pTarget->SetUpdateTime(nUpdateTime);
      pTarget->SetUnconfirmedUpload(false);
      if (!strLocation.empty()) pTarget->SetHost(strLocation);
      if (!bNewerLocal) {
        pTarget->SetFileSize(nFileSize);
        pTarget->SetStale(false);
        pTarget->SetDirty(false);
      }
      m_oVirtualDirMgr.NoteLocalChange(pTarget);
      NoteEntryChanged(strPath);
    }
  } else {
    std::string strFolder, strName;
    SplitRoamPath(strPath, strFolder, strName);
    VirtualDirNode entry(false, Utf8ToWide(strName), 0, nUpdateTime, nFileSize, strLocation, false, false);
    m_oVirtualDirMgr.AddFileNode(Utf8ToWide(strFolder), entry);
    VirtualDirNode* pAdded = m_oVirtualDirMgr.FindNode(strWidePath);
    if (pAdded && !pAdded->IsFolder()) m_oVirtualDirMgr.NoteLocalChange(pAdded);
    NoteEntryChanged(strPath);
  }
  m_mapWriteTask.erase(it);
}

std::optional<ReadTask> AppDataRoamImpl::TakeReadTask(uint32_t nRequestId) {
  auto it = FindTaskByRequestId(m_mapReadTask, nRequestId);
  if (it == m_mapReadTask.end()) return std::nullopt;
  ReadTask task = it->second;
  m_mapReadTask.erase(it);
  return task;
}

void AppDataRoamImpl::FinishDownload(const ReadTask& task, uint64_t ulVersion, bool bFailed,
                                     const std::string& strData) {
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
                  u"if(it->second.pCallback)==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))");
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
  if (!bWritten || LocalVersionOf(strPath) != ulVersion) return;
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  if (!pTarget || pTarget->IsFolder()) return;
  pTarget->SetStale(false);
  NoteDownloadStored(strPath, strData);
}

bool AppDataRoamImpl::OnSupersededResult(uint32_t nRequestId, bool bFailed, const uint8_t* pData,
                                         uint32_t ulDataLen) {
  if (!nRequestId) return false;
  auto it = m_mapWriteTask.begin();
  while (it != m_mapWriteTask.end() && it->second.nWaitForRequestId != nRequestId) ++it;
  if (it == m_mapWriteTask.end()) return false;
  WriteTask& task = it->second;
  task.nWaitForRequestId = 0;
  int32_t nUpdateTime = 0, nFileSize = 0;
  std::string strLocation;
  std::string strAnswer(reinterpret_cast<const char*>(pData), pData ? ulDataLen : 0);
  if (!task.bWaitForUpload || bFailed || !ParseStoreFileAnswer(strAnswer, nUpdateTime, nFileSize, strLocation)) {
    return true;
  }
  // The cloud now holds the older data under a new stamp. The entry, still
  // dirty with the newer data, takes that stamp, and the index records it
  // before the newer upload is sent: after a crash the merge then finds the
  // stamps equal and uploads the local copy, instead of taking the cloud's
  // older data as a change made elsewhere.
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(task.strPath));
  if (!pTarget || pTarget->IsFolder()) return true;
  pTarget->SetUpdateTime(nUpdateTime);
  pTarget->SetUnconfirmedUpload(false);
  if (!strLocation.empty()) pTarget->SetHost(strLocation);
  m_oVirtualDirMgr.NoteLocalChange(pTarget);
  NoteEntryChanged(task.strPath);
  SyncIndexChanges();
  return true;
}
