// The conflicts a tree merge finds: a file changed here and in the cloud
// since this machine last saw the cloud's copy. The merge keeps the side
// it always kept; the other side is kept here (the local copy, in the
// conflicts folder) or in the store (the cloud's copy, as the version the
// re-upload replaces), and every conflict is recorded in conflicts.json.
#include <algorithm>
#include <set>

#include "common/log.h"
#include "common/paths.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"
#include "localstore/conflict_record.h"
#include "localstore/path_forms.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

// The local copy's place for the index path strPath that lost to the
// cloud's stamp: the file's index path below the conflicts folder beside
// the cache, with ".conflict-" and the stamp added. Empty for a path that
// could leave that folder (the cache paths' rule) or without a user folder.
std::string BuildConflictCopyPath(uint32_t ulUin, const std::string& strPath, int32_t nCloudStamp) {
  if (!ulUin || !IsConfinedRoamPath(Utf8ToWide(strPath))) return std::string();
  std::string strRoot = GetUserDataPath(ulUin);
  if (strRoot.empty()) return std::string();
  std::string strLocal = strPath;
  std::replace(strLocal.begin(), strLocal.end(), '/', platform::kPathSeparator);
  return strRoot + "conflicts" + strLocal + ".conflict-" + std::to_string(nCloudStamp);
}

// Splits "/<app id>/<path>" into the app id and the application's path.
bool SplitAppPath(const std::string& strPath, uint32_t* pulAppId, std::string* pstrAppPath) {
  size_t nSlash = strPath.find('/', 1);
  if (strPath.empty() || strPath[0] != '/' || nSlash == std::string::npos || nSlash == 1) return false;
  uint32_t ulAppId = 0;
  for (size_t i = 1; i < nSlash; ++i) {
    if (strPath[i] < '0' || strPath[i] > '9') return false;
    ulAppId = ulAppId * 10 + static_cast<uint32_t>(strPath[i] - '0');
  }
  *pulAppId = ulAppId;
  *pstrAppPath = strPath.substr(nSlash);
  return true;
}

}  // namespace

void AppDataRoamImpl::NoteMergeConflict(const std::string& strPath, int32_t nLocalStamp, int32_t nCloudStamp,
                                        bool bCloudKept) {
  m_csLock.AssertHeld();
  m_csLock.AssertHeld();
  MergeConflict oConflict{strPath, m_oVirtualDirMgr.GetUin(), nLocalStamp, nCloudStamp, bCloudKept,
                          LocalVersionOf(strPath), nullptr};
  auto itState = m_mapSyncState.find(strPath);
  if (bCloudKept && itState != m_mapSyncState.end()) oConflict.pContent = itState->second.DurableContentNotInCache();
  m_vecMergeConflicts.push_back(std::move(oConflict));
}

void AppDataRoamImpl::KeepMergeConflicts() {
  m_csLock.AssertNotHeld();
  std::vector<MergeConflict> vecConflicts;
  {
    CriticalSectionLock lock(m_csLock);
    vecConflicts.swap(m_vecMergeConflicts);
  }
  std::map<uint32_t, std::vector<ConflictRecord>> mapRecords;  // by user
  for (const MergeConflict& oConflict : vecConflicts) {
    ConflictRecord oRecord;
    if (!SplitAppPath(oConflict.strPath, &oRecord.ulAppId, &oRecord.strPath)) continue;
    oRecord.nLocalStamp = oConflict.nLocalStamp;
    oRecord.nCloudStamp = oConflict.nCloudStamp;
    oRecord.bCloudKept = oConflict.bCloudKept;
    if (oConflict.bCloudKept) oRecord.strOther = KeepConflictCopy(oConflict);
    if (oConflict.bCloudKept && oRecord.strOther.empty()) {
      CriticalSectionLock lock(m_csLock);
      // Nothing to record when a write since made the conflict moot.
      if (!TakeLocalSideOfConflict(oConflict)) continue;
      oRecord.bCloudKept = false;
    }
    if (!oRecord.bCloudKept) oRecord.strOther = StoreVersionText(oConflict.nCloudStamp);
    std::u16string strWidePath = Utf8ToWide(oConflict.strPath);
    std::u16string strOther = Utf8ToWide(oRecord.strOther);
    RFS_LOG(u"conflict %s: local stamp %d, cloud stamp %d, %s copy kept, the other: %s", strWidePath.c_str(),
            oRecord.nLocalStamp, oRecord.nCloudStamp, oRecord.bCloudKept ? u"cloud" : u"local", strOther.c_str());
    USER_EVENT(u"conflict %s (%s copy kept, the other: %s)", strWidePath.c_str(),
               oRecord.bCloudKept ? u"cloud" : u"local", strOther.c_str());
    mapRecords[oConflict.ulUin].push_back(std::move(oRecord));
  }
  for (const auto& [ulUin, vecRecords] : mapRecords) {
    if (!AddConflictRecords(ConflictRecordFile(ulUin), vecRecords)) {
      RFS_LOG_TEXT(u"if (!AddConflictRecords(ConflictRecordFile(ulUin), vecRecords))");
    }
  }
}

std::string AppDataRoamImpl::KeepConflictCopy(const MergeConflict& oConflict) {
  std::string strCopy = BuildConflictCopyPath(oConflict.ulUin, oConflict.strPath, oConflict.nCloudStamp);
  if (strCopy.empty()) {
    RFS_LOG_TEXT(u"KeepConflictCopy==if (!IsSafeStrPath(strPath))");
    return std::string();
  }
  std::shared_ptr<const std::string> pContent = oConflict.pContent;
  // The stripe keeps a download of the cloud's copy from replacing the
  // cache file while it is read.
  std::lock_guard<std::mutex> stripe(m_oCacheLocks.For(oConflict.strPath));
  if (!pContent) {
    std::u16string strCacheFile = BuildLocalFilePath(oConflict.ulUin, Utf8ToWide(oConflict.strPath));
    uint8_t* pData = nullptr;
    uint32_t ulDataLen = 0;
    if (strCacheFile.empty() || !m_oLocalDirMgr.LocalReadFile(strCacheFile, &pData, ulDataLen) || !pData) {
      delete[] pData;
      RFS_LOG_TEXT(u"KeepConflictCopy==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, &pData, ulDataLen))");
      return std::string();
    }
    pContent = std::make_shared<const std::string>(reinterpret_cast<const char*>(pData), ulDataLen);
    delete[] pData;
  }
  // Durable (the file and its folder chain) before the merged index, which
  // no longer holds the local change, is saved.
  std::set<std::string> setSynced;
  std::string strFolder = platform::FolderOf(strCopy);
  if (platform::CreateDirectoryChain(strFolder) != platform::fserr::kOk ||
      platform::ReplaceFileContents(strCopy, pContent->data(), pContent->size()) != platform::fserr::kOk ||
      platform::SyncDirectoryChain(strFolder, &setSynced) != platform::fserr::kOk) {
    RFS_LOG_TEXT(u"KeepConflictCopy==if (!ReplaceFileContents(strCopy, pData, ulDataLen))");
    return std::string();
  }
  return strCopy;
}

bool AppDataRoamImpl::TakeLocalSideOfConflict(const MergeConflict& oConflict) {
  m_csLock.AssertHeld();
  m_csLock.AssertHeld();
  if (oConflict.ulUin != m_oVirtualDirMgr.GetUin() || LocalVersionOf(oConflict.strPath) != oConflict.ulLocalVersion) {
    return false;
  }
  VirtualDirNode* pEntry = m_oVirtualDirMgr.FindNode(Utf8ToWide(oConflict.strPath));
  if (!pEntry || pEntry->IsFolder() || pEntry->IsDirty()) return false;
  RFS_LOG_TEXT(u"the local copy of a conflict could not be kept: it is uploaded");
  return NoteMergeReupload(oConflict.strPath);
}
