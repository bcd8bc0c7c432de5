// The read path: local answers, queued cloud reads and their delivery.
#include "cloud/rfs_api.h"
#include "common/log.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"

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

void AppDataRoamImpl::AnswerLocally(const std::string& strPath, const std::u16string& strLocalFilePath,
                                    PFN_RoamReadCallback pCallback, void* pUserData, PFN_RoamReadDrop pfnDrop,
                                    const char16_t* pszFailure) {
  uint8_t* pData = nullptr;
  uint32_t ulDataLen = 0;
  if (m_oLocalDirMgr.LocalReadFile(strLocalFilePath, &pData, ulDataLen)) {
    RFS_LOG_TEXT(u"直接从本地获取数据");
    PostReadResult(false, strPath, pData, ulDataLen, pUserData, pCallback, pfnDrop);
  } else {
    RFS_LOG_TEXT(pszFailure);
    PostReadResult(true, strPath, nullptr, 0, pUserData, pCallback, pfnDrop);
  }
}

void AppDataRoamImpl::StoreReadFile(uint32_t ulAppId, const char* pstrPath, PFN_RoamReadCallback pCallback,
                                    void* pUserData, PFN_RoamReadDrop pfnDrop) {
  RFS_LOG(u"appid=%lu, path=%s", ulAppId, Utf8ToWide(pstrPath).c_str());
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
  CriticalSectionLock lock(m_csLock);
  if (!ulAppId || !pstrPath || !pCallback) {
    RFS_LOG_TEXT(u"StoreReadFile==if (!appid || !pstrPath || !pCallback || !IsThreadRunning())");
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
  std::u16string strLocalFilePath = GetLocalFilePath(Utf8ToWide(strPath));

  if (!IsThreadRunning() || IsTaskPending(strPath)) {
    RFS_LOG_TEXT(u"if (IsTaskPending(strPath))");
    AnswerLocally(strPath, strLocalFilePath, pCallback, pUserData, pfnDrop,
                  u"if (IsTaskPending(strPath))==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, "
                  u"ulDataLen))");
    return;
  }

  VirtualDirNode* pTarget = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  bool bReadLocally = !(pTarget && !pTarget->GetHost().empty() && !pTarget->IsFolder() && IsOnline() &&
                        pTarget->IsStale());
  if (bReadLocally) {
    AnswerLocally(strPath, strLocalFilePath, pCallback, pUserData, pfnDrop,
                  u"if (bReadLocally)==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))");
    return;
  }
  if (!IsOnline()) {
    AnswerLocally(strPath, strLocalFilePath, pCallback, pUserData, pfnDrop,
                  u"if (!IsOnline())==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))");
    return;
  }
  ReadTask task;
  task.strHost = pTarget->GetHost();
  task.strPath = strPath;
  task.pCallback = pCallback;
  task.pUserData = pUserData;
  task.pfnDrop = pfnDrop;
  m_mapReadTask[strPath] = task;
  WakeThread();
}

void AppDataRoamImpl::DoReadFile() {
  for (auto it = m_mapReadTask.begin(); it != m_mapReadTask.end(); ++it) {
    ReadTask& task = it->second;
    if (task.nRequestId) continue;
    std::string strFolder, strName;
    SplitRoamPath(task.strPath, strFolder, strName);
    uint32_t nRequestId = 0;
    if (Cloud()->StoreFileDownload(task.strHost, strFolder.c_str(), strName.c_str(), this,
                                                        &nRequestId) &&
        nRequestId) {
      task.nRequestId = nRequestId;
      continue;
    }
    // Not issued: answer from the local copy; the other reads wait for the
    // next pass.
    uint8_t* pData = nullptr;
    uint32_t ulDataLen = 0;
    if (m_oLocalDirMgr.LocalReadFile(GetLocalFilePath(Utf8ToWide(task.strPath)), &pData, ulDataLen)) {
      RFS_LOG_TEXT(u"DoReadFile==直接从本地获取数据");
      PostReadResult(false, task.strPath, pData, ulDataLen, task.pUserData, task.pCallback, task.pfnDrop);
    } else {
      RFS_LOG_TEXT(u"DoReadFile==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))");
      PostReadResult(true, task.strPath, nullptr, 0, task.pUserData, task.pCallback, task.pfnDrop);
    }
    m_mapReadTask.erase(it);
    return;
  }
}

void AppDataRoamImpl::CancelAllReadRequest() {
  CriticalSectionLock lock(m_csLock);
  DropReadTasks();
}

void AppDataRoamImpl::DropReadTasks() {
  std::map<std::string, ReadTask> mapDropped;
  mapDropped.swap(m_mapReadTask);
  for (const auto& [strPath, task] : mapDropped) {
    if (task.pfnDrop) task.pfnDrop(task.pUserData);
  }
}
