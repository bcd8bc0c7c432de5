#include "common/paths.h"

#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/text_util.h"
#include "platform/dynlib.h"
#include "platform/env.h"

const char16_t kEngineLibraryName[] = u"coreserviceengine" PLATFORM_LIBRARY_SUFFIX;

namespace {

constexpr size_t kMaxBinPathChars = 259;

// Computed at load, before any export can run, and kept until unload.
const std::u16string g_strEngineLibraryPath = GetBinPath() + kEngineLibraryName;

std::mutex g_mutexUserFolder;
std::optional<std::string> g_strResolvedDocuments;  // guarded by g_mutexUserFolder

// The last GetUserDataPath answer built on the resolved Documents folder:
// every cache path starts with it, so a read does not build it again.
struct UserDataPathMemo {
  uint32_t ulUin = 0;
  std::string strPath;
};
std::optional<UserDataPathMemo> g_oUserDataMemo;  // guarded by g_mutexUserFolder

std::string LookUpDocumentsPath() {
  std::string strFolder;
  if (!platform::GetDocumentsFolder(&strFolder)) return std::string();
  // A name that does not convert cleanly is treated as unavailable.
  std::u16string strWide = Utf8ToWide(strFolder);
  if (strWide.empty()) return std::string();
  return WideToUtf8(strWide) + platform::kPathSeparator;
}

std::string BuildUserDataPath(const std::string& strDocuments, uint32_t ulUin) {
  std::u16string strRoot = Utf8ToWide(strDocuments + "Varnok Files/Zelto/");
  NormalizePath(strRoot);
  std::u16string strUser = Utf8ToWide(WideToUtf8(strRoot) + ULongToString(ulUin) + platform::kPathSeparator);
  NormalizePath(strUser);
  return WideToUtf8(strUser);
}

}  // namespace

std::u16string GetBinPath() {
  std::string strValue;
  std::u16string strPath;
  if (platform::GetEnvironmentVariable("ZeltoBinPath", &strValue)) strPath = Utf8ToWide(strValue);
  if (strPath.empty() || strPath.size() > kMaxBinPathChars) {
    // The host normally sets the folder; without it, look beside the module.
    strPath = Utf8ToWide(platform::GetLibraryFolderOf(reinterpret_cast<const void*>(&GetBinPath)));
  }
  strPath += char16_t(platform::kPathSeparator);
  NormalizePath(strPath);
  return strPath;
}

void ResolveUserFolder() {
  std::string strFolder = LookUpDocumentsPath();
  std::lock_guard<std::mutex> lock(g_mutexUserFolder);
  g_strResolvedDocuments = std::move(strFolder);
  g_oUserDataMemo.reset();
}

std::string GetDocumentsPath() {
  {
    std::lock_guard<std::mutex> lock(g_mutexUserFolder);
    if (g_strResolvedDocuments) return *g_strResolvedDocuments;
  }
  return LookUpDocumentsPath();
}

std::string GetUserDataPath(uint32_t ulUin) {
  {
    std::lock_guard<std::mutex> lock(g_mutexUserFolder);
    if (g_oUserDataMemo && g_oUserDataMemo->ulUin == ulUin) return g_oUserDataMemo->strPath;
  }
  std::string strDocuments = GetDocumentsPath();
  if (strDocuments.empty()) {
    // No user folder: a root below the working directory is no root.
    RFS_LOG_TEXT(u"GetUserDataPath==if (strDocuments.empty())");
    return std::string();
  }
  std::string strUserPath = BuildUserDataPath(strDocuments, ulUin);
  std::lock_guard<std::mutex> lock(g_mutexUserFolder);
  // Kept only when built on the folder that is still the resolved one; an
  // unresolved folder is looked up anew by every call.
  if (g_strResolvedDocuments && *g_strResolvedDocuments == strDocuments) {
    g_oUserDataMemo = UserDataPathMemo{ulUin, strUserPath};
  }
  return strUserPath;
}

const std::u16string& GetEngineLibraryPath() { return g_strEngineLibraryPath; }
