// Environment variables and the Documents folder.
#include "platform/env.h"

#include <cstdlib>

#include "platform/fs.h"

namespace platform {
namespace {

// A set variable that names a folder from the root. A relative name would
// put the user's files below whatever the working directory is.
bool GetAbsolute(const char* pszName, std::string* pstrValue) {
  return GetEnvironmentVariable(pszName, pstrValue) && IsAbsolutePath(*pstrValue);
}

}  // namespace

bool GetEnvironmentVariable(const char* pszName, std::string* pstrValue) {
  if (!pszName || !pstrValue) return false;
  const char* pszValue = std::getenv(pszName);
  if (!pszValue) return false;
  pstrValue->assign(pszValue);
  return true;
}

bool IsAbsolutePath(const std::string& strPath) { return !strPath.empty() && strPath[0] == kPathSeparator; }

bool GetDocumentsFolder(std::string* pstrPath) {
  if (!pstrPath) return false;
  std::string strDir;
  if (!GetAbsolute("XDG_DOCUMENTS_DIR", &strDir)) {
    if (!GetAbsolute("HOME", &strDir)) return false;
    while (strDir.size() > 1 && strDir.back() == kPathSeparator) strDir.pop_back();
    if (strDir.back() != kPathSeparator) strDir += kPathSeparator;
    strDir += "Documents";
  }
  while (strDir.size() > 1 && strDir.back() == kPathSeparator) strDir.pop_back();
  if (CreateDirectoryChain(strDir) != fserr::kOk) return false;
  *pstrPath = strDir;
  return true;
}

}  // namespace platform
