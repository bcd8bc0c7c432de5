// dirinfo.json: the index saved when the roaming system stops and read as
// the previous local state when a tree answer finds no tree in memory.
#include <json-c/json.h>

#include "common/crc32c.h"
#include "common/engine_wrapper.h"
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
  if (!m_pRoot) return true;
  std::string strFolder = DirInfoFolder();
  if (strFolder.empty()) return false;  // no user folder: nothing is written
  platform::CreateDirectoryChain(strFolder);
  // Replaced whole through a temporary file: a failed write keeps the
  // previous index and is reported. The text goes out in pieces as it is
  // made, so a large index never has its whole text in memory.
  DirInfoIdentity oId;
  auto fnWrite = [this, &oId](platform::FileHandle hFile) {
    int nErr = platform::fserr::kOk;
    bool bWritten = m_pRoot->WriteDirInfoText(
        [&](const std::string& strPiece) {
          oId.ulSize += strPiece.size();
          oId.ulCrc = Crc32c(strPiece.data(), strPiece.size(), oId.ulCrc);
          nErr = platform::WriteAll(hFile, strPiece.data(), strPiece.size());
          return nErr == platform::fserr::kOk;
        },
        kDirInfoPieceBytes);
    return bWritten ? platform::fserr::kOk : nErr;
  };
  if (platform::ReplaceFileContentsWith(DirInfoPath(strFolder), fnWrite) != platform::fserr::kOk) return false;
  if (pId) *pId = oId;
  return true;
}

VirtualDirNode* VirtualDirMgr::ApplyRecordedEntry(const IndexRecord& oRecord) {
  if (oRecord.eKind == IndexRecordKind::kCacheRemoved) return nullptr;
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
