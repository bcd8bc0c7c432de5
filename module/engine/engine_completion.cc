// Cloud completions: deletes, uploads and downloads applied to the local
// cache and the index.
#include <json-c/json.h>

#include "common/log.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"
#include "engine/store_file_answer.h"

void AppDataRoamImpl::OnRfsApiResult(uint32_t nRequestId, bool bFailed, const uint8_t* pData,
                                     uint32_t ulDataLen) {
  CriticalSectionLock lock(m_csLock);
  OnDeleteResult(nRequestId, bFailed);
  OnWriteResult(nRequestId, bFailed, pData, ulDataLen);
  OnReadResult(nRequestId, bFailed, pData, ulDataLen);
  bool bUploadFreed = OnSupersededResult(nRequestId, bFailed, pData, ulDataLen);
  // The upload that waited for this answer goes now; during the pre-logout
  // flush a failed upload is sent again and the end of the last request
  // is reported.
  if (bUploadFreed || m_bPreLogout.load()) WakeThread();
  // After a stop no worker pass saves what the answer changed; the host
  // may end the process before the next start.
  if (m_bIndexUnsaved && !IsThreadRunning()) SaveIndex();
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

void AppDataRoamImpl::OnDeleteResult(uint32_t nRequestId, bool bFailed) {
  auto it = FindTaskByRequestId(m_mapDeleteTask, nRequestId);
  if (it == m_mapDeleteTask.end()) return;
  if (!bFailed) m_oLocalDirMgr.LocalDeleteFile(GetLocalFilePath(Utf8ToWide(it->second.strPath)));
  m_mapDeleteTask.erase(it);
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
      m_bIndexUnsaved = true;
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
  if (VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(strWidePath)) {
    if (!pTarget->IsFolder()) {
      pTarget->SetUpdateTime(nUpdateTime);
      pTarget->SetFileSize(nFileSize);
      pTarget->SetStale(false);
      pTarget->SetDirty(false);
      pTarget->SetUnconfirmedUpload(false);
      if (!strLocation.empty()) pTarget->SetHost(strLocation);
      m_oVirtualDirMgr.NoteLocalChange(pTarget);
    }
  } else {
    std::string strFolder, strName;
    SplitRoamPath(strPath, strFolder, strName);
    VirtualDirNode entry(false, Utf8ToWide(strName), 0, nUpdateTime, nFileSize, strLocation, false, false);
    m_oVirtualDirMgr.AddFileNode(Utf8ToWide(strFolder), entry);
    VirtualDirNode* pAdded = m_oVirtualDirMgr.FindNode(strWidePath);
    if (pAdded && !pAdded->IsFolder()) m_oVirtualDirMgr.NoteLocalChange(pAdded);
  }
  m_bIndexUnsaved = true;
  m_mapWriteTask.erase(it);
}

void AppDataRoamImpl::OnReadResult(uint32_t nRequestId, bool bFailed, const uint8_t* pData, uint32_t ulDataLen) {
  auto it = FindTaskByRequestId(m_mapReadTask, nRequestId);
  if (it == m_mapReadTask.end()) return;
  ReadTask task = it->second;
  std::u16string strLocalFilePath = GetLocalFilePath(Utf8ToWide(task.strPath));
  if (!bFailed) {
    RFS_LOG_TEXT(u"ReadFile 成功");
    // Only a cache file that now holds the download matches the cloud: after
    // a failed write the entry stays stale, so that the next read downloads
    // again instead of serving the old copy as current.
    if (m_oLocalDirMgr.LocalWriteFile(strLocalFilePath, pData, ulDataLen)) {
      VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(task.strPath));
      if (pTarget && !pTarget->IsFolder()) pTarget->SetStale(false);
    }
  }
  if (task.pCallback) {
    uint8_t* pLocal = nullptr;
    uint32_t ulLocalLen = 0;
    if (m_oLocalDirMgr.LocalReadFile(strLocalFilePath, &pLocal, ulLocalLen)) {
      RFS_LOG_TEXT(u"直接从本地获取数据");
      PostReadResult(false, task.strPath, pLocal, ulLocalLen, task.pUserData, task.pCallback, task.pfnDrop);
    } else {
      RFS_LOG_TEXT(u"if(it->second.pCallback)==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))");
      PostReadResult(true, task.strPath, nullptr, 0, task.pUserData, task.pCallback, task.pfnDrop);
    }
  } else if (task.pfnDrop) {
    task.pfnDrop(task.pUserData);
  }
  m_mapReadTask.erase(it);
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
  // dirty with the newer data, takes that stamp, and dirinfo.json gets it
  // before the newer upload is sent: after a crash the merge then finds the
  // stamps equal and uploads the local copy, instead of taking the cloud's
  // older data as a change made elsewhere.
  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(task.strPath));
  if (!pTarget || pTarget->IsFolder()) return true;
  pTarget->SetUpdateTime(nUpdateTime);
  pTarget->SetUnconfirmedUpload(false);
  if (!strLocation.empty()) pTarget->SetHost(strLocation);
  m_oVirtualDirMgr.NoteLocalChange(pTarget);
  SaveIndex();
  return true;
}
