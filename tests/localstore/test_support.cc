/*
 * Prepares and inspects what the local store tests work on: the test user's folder, files on disk,
 * the engine's signed-in user and the index tree as text. Tests set up state through these
 * helpers, run the code they check, then compare strings or sorted name lists instead of walking
 * folders and trees. The signed-in user is held by the engine library, so it outlasts the call
 * that sets it.
 */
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

void SetEngineUin(uint32_t ulUin) {
  // The same library file as the module's engine wrapper loads, so the
  // handle and the value are shared.
  platform::LibraryHandle hLib = platform::LoadLibrary(WideToUtf8(GetEngineLibraryPath()));
  auto pfnSet = reinterpret_cast<PFN_ZeltoEngineSetValue>(platform::GetProcAddress(hLib, kZeltoEngineSetUinName));
  // Without the export nothing is set and no error is reported.
  if (pfnSet) pfnSet(static_cast<int32_t>(ulUin));
}

void WriteTestFile(const std::string& strPath, const std::string& strContent) {
  fs::create_directories(fs::path(strPath).parent_path());
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out << strContent;
}

// A file that cannot be opened reads as an empty string, just as an empty file does;
// TestPathExists tells them apart.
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
  // A folder that cannot be opened gives an empty list.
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
    // A file entry can have children too; both forms are then joined, as in
    // a.dat:1/1/1{c.dat:0/0/5*}.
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
