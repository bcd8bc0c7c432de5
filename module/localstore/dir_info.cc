// dirinfo.json: the index saved when the roaming system stops and read as
// the previous local state when a tree answer finds no tree in memory.
#include <json-c/json.h>

#include "common/engine_wrapper.h"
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

bool VirtualDirMgr::SaveDirInfo() {
  if (!m_pRoot) return true;
  uint32_t ulUin = m_ulUin ? m_ulUin : static_cast<uint32_t>(EngineGetUin());
  if (!ulUin) return false;
  std::string strFolder = GetAppDataFolder(ulUin);
  if (strFolder.empty()) return false;  // no user folder: nothing is written
  platform::CreateDirectoryChain(strFolder);
  // Replaced whole through a temporary file: a failed write keeps the
  // previous index and is reported. The text goes out in pieces as it is
  // made, so a large index never has its whole text in memory.
  auto fnWrite = [this](platform::FileHandle hFile) {
    int nErr = platform::fserr::kOk;
    bool bWritten = m_pRoot->WriteDirInfoText(
        [&](const std::string& strPiece) {
          nErr = platform::WriteAll(hFile, strPiece.data(), strPiece.size());
          return nErr == platform::fserr::kOk;
        },
        kDirInfoPieceBytes);
    return bWritten ? platform::fserr::kOk : nErr;
  };
  return platform::ReplaceFileContentsWith(DirInfoPath(strFolder), fnWrite) == platform::fserr::kOk;
}

void VirtualDirMgr::ResetForUser(uint32_t ulUin) {
  m_pRoot.reset();
  m_nTreeRequestId = 0;
  m_ulUin = ulUin;
}

bool VirtualDirMgr::LoadDirInfo() {
  uint32_t ulUin = m_ulUin ? m_ulUin : static_cast<uint32_t>(EngineGetUin());
  if (!ulUin) return false;
  std::string strFolder = GetAppDataFolder(ulUin);
  std::string strText;
  if (strFolder.empty() || platform::ReadFileContents(DirInfoPath(strFolder), &strText) != platform::fserr::kOk)
    return false;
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
