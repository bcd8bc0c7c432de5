/*
 * Joins a file name to a folder and sets environment variables on Windows and POSIX.
 */
#include "host_files.h"

#include <cstdlib>

#include "platform/env.h"

std::string PathInFolder(const std::string& strFolder, const char* pszName) {
  // An empty folder gives the bare name, which is a relative path.
  if (strFolder.empty() || strFolder.back() == platform::kPathSeparator) return strFolder + pszName;
  return strFolder + platform::kPathSeparator + pszName;
}

bool SetProcessSetting(const char* pszName, const std::string& strValue) {
#ifdef _WIN32
  // The C run-time's setter changes the system's environment block too.
  return _putenv_s(pszName, strValue.c_str()) == 0;
#else
  // The 1 replaces an existing value.
  return setenv(pszName, strValue.c_str(), 1) == 0;
#endif
}
