#include "test_support.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/paths.h"
#include "common/text_util.h"
#include "localstore/path_forms.h"
#include "localstore/virtual_dir_node.h"
#include "platform/dynlib.h"
#include "zelto/engine_host.h"

namespace fs = std::filesystem;

std::string TestAppData() {
  std::string strFolder = GetAppDataFolder(kTestUin);
  fs::create_directories(strFolder);
  return strFolder;
}

FaultFs::FaultFs(Op eOp, int nError, std::string strMatch)
    : m_eOp(eOp), m_nError(nError), m_strMatch(std::move(strMatch)), m_pReal(platform::DefaultFileSystem()) {
  platform::SetFileSystemForTesting(this);
}

FaultFs::~FaultFs() { platform::SetFileSystemForTesting(nullptr); }

bool FaultFs::Matches(const std::string& strPath) const { return strPath.find(m_strMatch) != std::string::npos; }

int FaultFs::Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) {
  bool bWrite = (nFlags & platform::kOpenWrite) != 0;
  if (Matches(strPath) && ((m_eOp == kOpenWrite && bWrite) || (m_eOp == kOpenRead && !bWrite))) return m_nError;
  return m_pReal->Open(strPath, nFlags, phFile);
}

int FaultFs::Read(platform::FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) {
  if (m_eOp == kRead) return m_nError;
  return m_pReal->Read(hFile, pBuf, nLen, pnRead);
}

int FaultFs::Write(platform::FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) {
  if (m_eOp == kWrite) {
    if (m_nPassWrites == 0) return m_nError;
    --m_nPassWrites;
  }
  return m_pReal->Write(hFile, pBuf, nLen, pnWritten);
}

int FaultFs::Sync(platform::FileHandle hFile) { return m_pReal->Sync(hFile); }
int FaultFs::Close(platform::FileHandle hFile) { return m_pReal->Close(hFile); }
int FaultFs::Truncate(platform::FileHandle hFile, uint64_t ulSize) { return m_pReal->Truncate(hFile, ulSize); }

int FaultFs::Stat(const std::string& strPath, platform::FileInfo* pInfo) {
  if (m_eOp == kStat && Matches(strPath)) return m_nError;
  return m_pReal->Stat(strPath, pInfo);
}

int FaultFs::MakeDirectory(const std::string& strPath) { return m_pReal->MakeDirectory(strPath); }
int FaultFs::Unlink(const std::string& strPath) { return m_pReal->Unlink(strPath); }

int FaultFs::Rename(const std::string& strFrom, const std::string& strTo) {
  if (m_eOp == kRename && Matches(strTo)) return m_nError;
  return m_pReal->Rename(strFrom, strTo);
}

int FaultFs::SyncDirectory(const std::string& strPath) { return m_pReal->SyncDirectory(strPath); }

void SetEngineUin(uint32_t ulUin) {
  // The same library file as the module's engine wrapper loads, so the
  // handle and the value are shared.
  platform::LibraryHandle hLib = platform::LoadLibrary(WideToUtf8(GetEngineLibraryPath()));
  auto pfnSet = reinterpret_cast<PFN_ZeltoEngineSetValue>(platform::GetProcAddress(hLib, kZeltoEngineSetUinName));
  if (pfnSet) pfnSet(static_cast<int32_t>(ulUin));
}

void WriteTestFile(const std::string& strPath, const std::string& strContent) {
  fs::create_directories(fs::path(strPath).parent_path());
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out << strContent;
}

std::string ReadTestFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool TestPathExists(const std::string& strPath) {
  std::error_code ec;
  return fs::exists(strPath, ec);
}

std::vector<std::string> ListFolder(const std::string& strPath) {
  std::vector<std::string> vecNames;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(strPath, ec)) vecNames.push_back(entry.path().filename().string());
  std::sort(vecNames.begin(), vecNames.end());
  return vecNames;
}

std::string Describe(const VirtualDirNode& oEntry) {
  std::string strText = WideToUtf8(oEntry.GetEntryName());
  if (!oEntry.IsFolder()) {
    strText += ":" + std::to_string(oEntry.GetBuildTime()) + "/" + std::to_string(oEntry.GetUpdateTime()) + "/" +
               std::to_string(oEntry.GetFileSize());
    if (oEntry.IsDirty()) strText += "*";
    if (oEntry.IsStale()) strText += "~";
    if (!oEntry.GetHost().empty()) strText += "@" + oEntry.GetHost();
    if (oEntry.GetChildren().empty()) return strText;
  }
  strText += "{";
  bool bFirst = true;
  for (const auto& pChild : oEntry.GetChildren()) {
    if (!bFirst) strText += " ";
    bFirst = false;
    strText += Describe(*pChild);
  }
  return strText + "}";
}
