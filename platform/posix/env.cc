// Environment variables and the Documents folder.
#include "platform/env.h"

#include <cstdlib>

#include "platform/fs.h"

namespace platform {
namespace {

// A set, non-empty variable.
bool GetNonEmpty(const char* pszName, std::string* pstrValue) {
  return GetEnvironmentVariable(pszName, pstrValue) && !pstrValue->empty();
}

}  // namespace

bool GetEnvironmentVariable(const char* pszName, std::string* pstrValue) {
  if (!pszName || !pstrValue) return false;
  const char* pszValue = std::getenv(pszName);
  if (!pszValue) return false;
  pstrValue->assign(pszValue);
  return true;
}

bool GetDocumentsFolder(std::string* pstrPath) {
  if (!pstrPath) return false;
  std::string strDir;
  if (!GetNonEmpty("XDG_DOCUMENTS_DIR", &strDir)) {
    if (!GetNonEmpty("HOME", &strDir)) return false;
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
