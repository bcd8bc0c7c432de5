// dirinfo.json: the index saved when the roaming system stops and read as
// the previous local state when a tree answer finds no tree in memory.
#include <json-c/json.h>

#include <algorithm>

#include "common/crc32c.h"
#include "common/engine_wrapper.h"
#include "common/log.h"
#include "common/text_util.h"
#include "localstore/index_record.h"
#include "localstore/path_forms.h"
#include "localstore/virtual_dir_mgr.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

constexpr char kDirInfoName[] = "dirinfo.json";

// The index file in the appdata folder.
std::string DirInfoPath(const std::string& strFolder) {
  return strFolder + platform::kPathSeparator + kDirInfoName;
}
constexpr size_t kDirInfoPieceBytes = 64 * 1024;

}  // namespace

std::string VirtualDirMgr::DirInfoFolder() const {
  uint32_t ulUin = m_ulUin ? m_ulUin : static_cast<uint32_t>(EngineGetUin());
  return ulUin ? GetAppDataFolder(ulUin) : std::string();
}

bool VirtualDirMgr::SaveDirInfo(DirInfoIdentity* pId) {
  AssertEngineLockHeld();
  if (!m_pRoot) return true;
  std::string strFolder = DirInfoFolder();
  if (strFolder.empty()) return false;  // no user folder: nothing is written
  DirInfoTempFile oTemp;
  oTemp.strPath = DirInfoPath(strFolder);
  platform::CreateDirectoryChain(strFolder);
  // Streamed into the file as it is rendered (the engine lock is held for
  // the whole save anyway): the whole text of a large tree would be the
  // largest allocation of a stop. Replaced whole through a temporary file:
  // a failed write keeps the previous index and is reported.
  DirInfoIdentity oId;
  auto fnWrite = [this, &oId](platform::FileHandle hFile) {
    int nErr = platform::fserr::kOk;
    bool bWritten = m_pRoot->WriteDirInfoText(
        [&](const std::string& strPiece) {
          nErr = platform::WriteAll(hFile, strPiece.data(), strPiece.size());
          oId.ulSize += strPiece.size();
          oId.ulCrc = Crc32c(strPiece.data(), strPiece.size(), oId.ulCrc);
          return nErr == platform::fserr::kOk;
        },
        kDirInfoPieceBytes);
    if (bWritten) return platform::fserr::kOk;
    return nErr != platform::fserr::kOk ? nErr : platform::fserr::kIo;
  };
  int nErr = platform::WriteTemporaryFile(oTemp.strPath, fnWrite, true, &oTemp.strTempPath);
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"WriteDirInfoTemp==if (!WriteTemporaryFile()) err %lu", static_cast<uint32_t>(nErr));
    return false;
  }
  oTemp.oId = oId;
  // A folder that cannot be synced after the rename only makes the new file
  // less durable; the previous one is gone from the folder.
  if (InstallDirInfo(oTemp) == DirInfoInstall::kNotInstalled) return false;
  if (pId) *pId = oTemp.oId;
  return true;
}

bool VirtualDirMgr::SnapshotDirInfo(DirInfoSnapshot* pSnapshot) const {
  AssertEngineLockHeld();
  *pSnapshot = DirInfoSnapshot();
  if (!m_pRoot) return true;
  std::string strFolder = DirInfoFolder();
  if (strFolder.empty()) return false;  // no user folder: nothing is written
  pSnapshot->strPath = DirInfoPath(strFolder);
  pSnapshot->strText = m_pRoot->BuildDirInfoText();
  pSnapshot->bHasTree = true;
  return true;
}

bool VirtualDirMgr::WriteDirInfoTemp(const DirInfoSnapshot& oSnapshot, DirInfoTempFile* pTemp) {
  *pTemp = DirInfoTempFile();
  pTemp->strPath = oSnapshot.strPath;
  if (!oSnapshot.bHasTree) return true;
  if (oSnapshot.strPath.empty()) return false;
  platform::CreateDirectoryChain(platform::FolderOf(oSnapshot.strPath));
  const std::string& strText = oSnapshot.strText;
  // In 64 KiB pieces, the size of the write calls from when the document
  // was streamed rather than rendered whole.
  auto fnWrite = [&strText](platform::FileHandle hFile) {
    for (size_t nPos = 0; nPos < strText.size(); nPos += kDirInfoPieceBytes) {
      size_t nLen = std::min(kDirInfoPieceBytes, strText.size() - nPos);
      int nErr = platform::WriteAll(hFile, strText.data() + nPos, nLen);
      if (nErr != platform::fserr::kOk) return nErr;
    }
    return platform::fserr::kOk;
  };
  int nErr = platform::WriteTemporaryFile(oSnapshot.strPath, fnWrite, true, &pTemp->strTempPath);
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"WriteDirInfoTemp==if (!WriteTemporaryFile()) err %lu", static_cast<uint32_t>(nErr));
    return false;
  }
  pTemp->oId = DirInfoIdentity{strText.size(), Crc32c(strText.data(), strText.size())};
  return true;
}

DirInfoInstall VirtualDirMgr::InstallDirInfo(const DirInfoTempFile& oTemp) {
  if (oTemp.strTempPath.empty()) return DirInfoInstall::kDurable;
  platform::FileSystem* pFs = platform::GetFileSystem();
  int nErr = pFs->Rename(oTemp.strTempPath, oTemp.strPath);
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"InstallDirInfo==if (!Rename()) err %lu", static_cast<uint32_t>(nErr));
    pFs->Unlink(oTemp.strTempPath);
    return DirInfoInstall::kNotInstalled;
  }
  nErr = pFs->SyncDirectory(platform::FolderOf(oTemp.strPath));
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"InstallDirInfo==if (!SyncDirectory()) err %lu", static_cast<uint32_t>(nErr));
    return DirInfoInstall::kNotDurable;
  }
  return DirInfoInstall::kDurable;
}

void VirtualDirMgr::DiscardDirInfoTemp(const DirInfoTempFile& oTemp) {
  if (!oTemp.strTempPath.empty()) platform::GetFileSystem()->Unlink(oTemp.strTempPath);
}

VirtualDirNode* VirtualDirMgr::ApplyRecordedEntry(const IndexRecord& oRecord) {
  if (oRecord.eKind == IndexRecordKind::kCacheRemoved || oRecord.eKind == IndexRecordKind::kEntryRemoved)
    return nullptr;
  std::u16string strWidePath = Utf8ToWide(oRecord.strPath);
  VirtualDirNode* pEntry = FindNode(strWidePath);
  if (!pEntry) {
    size_t nSep = oRecord.strPath.rfind('/');
    if (nSep == std::string::npos) return nullptr;
    VirtualDirNode oNew(false, Utf8ToWide(oRecord.strPath.substr(nSep + 1)), oRecord.nBuildTime, 0, 0,
                        std::string(), true, false);
    AddFileNode(Utf8ToWide(oRecord.strPath.substr(0, nSep + 1)), oNew);
    pEntry = FindNode(strWidePath);
  }
  if (!pEntry || pEntry->IsFolder()) return nullptr;
  pEntry->SetUpdateTime(oRecord.nUpdateTime);
  pEntry->SetFileSize(oRecord.nFileSize);
  pEntry->SetHost(oRecord.strLocation);
  pEntry->SetStale(oRecord.bStale);
  pEntry->SetDirty(oRecord.bDirty);
  pEntry->SetUnconfirmedUpload(oRecord.bUnconfirmedUpload);
  pEntry->SetRefusal(oRecord.bDirty ? oRecord.strRefusal : std::string());
  return pEntry;
}

void VirtualDirMgr::ResetForUser(uint32_t ulUin) {
  m_pRoot.reset();
  m_nTreeRequestId = 0;
  m_ulUin = ulUin;
}

bool VirtualDirMgr::LoadDirInfo(DirInfoIdentity* pId) {
  if (pId) *pId = DirInfoIdentity();
  std::string strFolder = DirInfoFolder();
  std::string strText;
  if (strFolder.empty() || platform::ReadFileContents(DirInfoPath(strFolder), &strText) != platform::fserr::kOk)
    return false;
  if (pId) *pId = DirInfoIdentity{strText.size(), Crc32c(strText.data(), strText.size())};
  json_object* pDocument = ParseJsonDocument(strText.data(), strText.size(), kTreeJsonDepth);
  if (!pDocument) return false;
  json_object* pRootJson = nullptr;
  if (!json_object_object_get_ex(pDocument, "/", &pRootJson)) {
    json_object_put(pDocument);
    return false;
  }
  m_pRoot = std::make_unique<VirtualDirNode>();
  bool bOk = m_pRoot->ParseDirInfoJson(pRootJson);
  json_object_put(pDocument);
  if (!bOk) m_pRoot.reset();
  return bOk;
}
