// The read path: local answers, queued cloud reads and their delivery.
#include "cloud/rfs_api.h"
#include "common/fixed_log_texts.h"
#include "common/log.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"

#include <cstring>

void AppDataRoamImpl::PostReadResult(bool bFailed, const std::string& strPath, uint8_t* pData,
                                     uint32_t ulDataLen, void* pUserData, PFN_RoamReadCallback pCallback,
                                     PFN_RoamReadDrop pfnDrop) {
  auto* pResult = new ReadResult();
  pResult->bFailed = bFailed;
  pResult->strPath = strPath;
  pResult->pData = pData;
  pResult->ulDataLen = pData ? ulDataLen : 0;
  pResult->pUserData = pUserData;
  pResult->pCallback = pCallback;
  pResult->pfnDrop = pfnDrop;
  // Without a window the result cannot be delivered; it is freed here.
  if (!platform::PostMessage(m_hWnd.load(), WM_ROAM_READ_RESULT, reinterpret_cast<uintptr_t>(pResult), 0)) {
    delete pResult;
  }
}

void AppDataRoamImpl::AnswerLocally(const std::string& strPath, PFN_RoamReadCallback pCallback, void* pUserData,
                                    PFN_RoamReadDrop pfnDrop, const char16_t* pszFailure, const char16_t* pszSuccess,
                                    const std::u16string* pWidePath) {
  m_csLock.AssertNotHeld();
  uint8_t* pData = nullptr;
  uint32_t ulDataLen = 0;
  std::u16string strConverted;
  if (!pWidePath) {
    strConverted = Utf8ToWide(strPath);
    pWidePath = &strConverted;
  }
  if (ReadLocalCopy(strPath, *pWidePath, &pData, ulDataLen)) {
    RFS_LOG_TEXT(pszSuccess);
    PostReadResult(false, strPath, pData, ulDataLen, pUserData, pCallback, pfnDrop);
  } else {
    RFS_LOG_TEXT(pszFailure);
    PostReadResult(true, strPath, nullptr, 0, pUserData, pCallback, pfnDrop);
  }
}

bool AppDataRoamImpl::ReadLocalCopy(const std::string& strPath, const std::u16string& strWidePath, uint8_t** ppData,
                                    uint32_t& ulDataLen) {
  // No stripe: a cache file is replaced whole by a rename, so a read sees
  // one whole version, and one newer than the index's is as good; a
  // removal takes the file before the content held for it, so a read that
  // finds no content held finds the current file or none.
  std::u16string strLocalFilePath;
  {
    CriticalSectionLock lock(m_csLock);
    // An acknowledged write whose cache file is not written yet (or could
    // not be) is answered from memory.
    auto it = m_mapSyncState.find(strPath);
    if (it != m_mapSyncState.end()) {
      if (std::shared_ptr<const std::string> pContent = it->second.DurableContentNotInCache()) {
        *ppData = new uint8_t[pContent->size()];
        std::memcpy(*ppData, pContent->data(), pContent->size());
        ulDataLen = static_cast<uint32_t>(pContent->size());
        return true;
      }
    }
    strLocalFilePath = GetLocalFilePath(strWidePath);
  }
  return m_oLocalDirMgr.LocalReadFile(std::move(strLocalFilePath), ppData, ulDataLen);
}

namespace {

// The roaming path "/" + app id + pstrPath in UTF-16, built on the
// application path's conversion: the prefix is ASCII, so this is the
// conversion of the whole (empty when pstrPath is not UTF-8).
std::u16string WideRoamPath(uint32_t ulAppId, const std::u16string& strWideAppPath) {
  if (strWideAppPath.empty()) return std::u16string();
  return u"/" + Utf8ToWide(ULongToString(ulAppId)) + strWideAppPath;
}

}  // namespace

void AppDataRoamImpl::StoreReadFile(uint32_t ulAppId, const char* pstrPath, PFN_RoamReadCallback pCallback,
                                    void* pUserData, PFN_RoamReadDrop pfnDrop) {
  const std::u16string strWideAppPath = Utf8ToWide(pstrPath);
  RFS_LOG(u"appid=%lu, path=%s", ulAppId, strWideAppPath.c_str());
  if (!platform::IsWindow(m_hWnd.load())) {
    // No window would ever deliver a posted result: the caller hears of the
    // failure now instead of never.
    RFS_LOG_TEXT(u"StoreReadFile==if (!IsWindow(m_hWnd))");
    if (pCallback) {
      std::string strPath = pstrPath && ulAppId ? MakeRoamPath(ulAppId, pstrPath) : (pstrPath ? pstrPath : "");
      pCallback(strPath.c_str(), true, nullptr, 0, pUserData);
    } else if (pfnDrop) {
      pfnDrop(pUserData);
    }
    return;
  }
  if (!ulAppId || !pstrPath || !pCallback) {
    RFS_LOG_TEXT(fixed_log::kReadArgumentsRefused);
    PostReadResult(true, pstrPath ? pstrPath : "", nullptr, 0, pUserData, pCallback, pfnDrop);
    return;
  }
  if (!IsApplicationPath(pstrPath)) {
    // Reported like other refused arguments: the roaming path would name
    // another file.
    RFS_LOG_TEXT(u"StoreReadFile==if (!IsApplicationPath(pstrPath))");
    PostReadResult(true, pstrPath, nullptr, 0, pUserData, pCallback);
    return;
  }
  std::string strPath = MakeRoamPath(ulAppId, pstrPath);
  // Converted once: the index look-up and the cache path both take it.
  const std::u16string strWidePath = WideRoamPath(ulAppId, strWideAppPath);
  // Decided under the engine lock; the cache file is read after it.
  const char16_t* pszLocalFailure = nullptr;
  {
    CriticalSectionLock lock(m_csLock);
    const bool bAnswerLocally = !IsThreadRunning() || IsTaskPending(strPath);
    // The index is looked up only when no task or stopped worker has
    // decided the answer already.
    VirtualDirNode* pTarget = bAnswerLocally ? nullptr : m_oVirtualDirMgr.FindNode(strWidePath);
    if (bAnswerLocally) {
      RFS_LOG_TEXT(fixed_log::kTaskPending);
      pszLocalFailure = fixed_log::kLocalAnswerAfterTaskPendingFailed;
    } else if (!(pTarget && !pTarget->GetHost().empty() && !pTarget->IsFolder() && IsOnline() &&
                 pTarget->IsStale())) {
      pszLocalFailure = fixed_log::kLocalAnswerByChoiceFailed;
    } else if (!IsOnline()) {
      pszLocalFailure = fixed_log::kLocalAnswerOfflineFailed;
    } else {
      ReadTask task;
      task.strHost = pTarget->GetHost();
      task.strPath = strPath;
      task.pCallback = pCallback;
      task.pUserData = pUserData;
      task.pfnDrop = pfnDrop;
      m_mapReadTask[strPath] = task;
      // The download must not replace the cache file of a write made
      // after the read was asked for.
      FileSyncState& oState = m_mapSyncState[strPath];
      oState.CloudSide().ReadQueued(oState.LocalVersion());
      CheckTaskViews(strPath);
      WakeThread();
      return;
    }
  }
  AnswerLocally(strPath, pCallback, pUserData, pfnDrop, pszLocalFailure, kLocalAnswerText, &strWidePath);
}

std::optional<ReadTask> AppDataRoamImpl::DoReadFile() {
  m_csLock.AssertHeld();
  for (auto it = m_mapReadTask.begin(); it != m_mapReadTask.end(); ++it) {
    ReadTask& task = it->second;
    CloudSyncState& oCloud = m_mapSyncState[task.strPath].CloudSide();
    if (oCloud.IsDownloadSent()) continue;
    std::string strFolder, strName;
    SplitRoamPath(task.strPath, strFolder, strName);
    uint32_t nRequestId = 0;
    if (Cloud()->StoreFileDownload(task.strHost, strFolder.c_str(), strName.c_str(), this, &nRequestId) &&
        nRequestId) {
      oCloud.DownloadSent(nRequestId);
      m_mapRequestPath[nRequestId] = task.strPath;
      continue;
    }
    // Not issued: answered from the local copy once the engine lock is
    // left; the other reads wait for the next pass.
    ReadTask oUnsent = task;
    oCloud.ReadEnded();
    m_mapReadTask.erase(it);
    return oUnsent;
  }
  return std::nullopt;
}

void AppDataRoamImpl::CancelAllReadRequest() {
  CriticalSectionLock lock(m_csLock);
  DropReadTasks();
}

void AppDataRoamImpl::DropReadTasks() {
  m_csLock.AssertHeld();
  std::map<std::string, ReadTask> mapDropped;
  mapDropped.swap(m_mapReadTask);
  for (const auto& [strPath, task] : mapDropped) {
    m_mapSyncState[strPath].CloudSide().ReadEnded();
    if (task.pfnDrop) task.pfnDrop(task.pUserData);
  }
}
