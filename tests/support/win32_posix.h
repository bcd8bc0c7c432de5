// The few POSIX calls the tests use, for the Windows build (forced into
// every test source there). setenv and unsetenv go through _putenv_s,
// which changes the environment that GetEnvironmentVariableW reads too;
// mkdtemp makes a folder of a fresh name. A test's private HOME holds the
// Documents folder on Linux; here setting HOME also points
// ZeltoDocumentsDir (which the Windows platform layer takes in place of the
// shell's folder) at HOME\Documents, so the same tests keep their files
// private. Any thread, like their POSIX counterparts (none of them is safe
// against a concurrent change of the environment).
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <errno.h>
#include <process.h>
#include <stdlib.h>
#include <string.h>

#include <string>

inline int setenv(const char* pszName, const char* pszValue, int bOverwrite) {
  if (!bOverwrite && getenv(pszName)) return 0;
  // _putenv_s treats an empty value as removal; a set but empty variable
  // cannot be had through the C run-time.
  if (_putenv_s(pszName, pszValue) != 0) return -1;
  if (strcmp(pszName, "HOME") == 0) {
    std::string strDocuments = *pszValue ? std::string(pszValue) + "\\Documents" : std::string();
    _putenv_s("ZeltoDocumentsDir", strDocuments.c_str());
  }
  return 0;
}

inline int unsetenv(const char* pszName) {
  if (strcmp(pszName, "HOME") == 0) _putenv_s("ZeltoDocumentsDir", "");
  return _putenv_s(pszName, "") == 0 ? 0 : -1;
}

inline char* mkdtemp(char* pszTemplate) {
  size_t nLen = strlen(pszTemplate);
  if (nLen < 6 || strcmp(pszTemplate + nLen - 6, "XXXXXX") != 0) return nullptr;
  static unsigned s_nCounter = 0;
  for (int nAttempt = 0; nAttempt < 100; ++nAttempt) {
    unsigned nValue = static_cast<unsigned>(_getpid()) * 2654435761u + ++s_nCounter * 40503u + nAttempt;
    for (size_t i = 0; i < 6; ++i) {
      pszTemplate[nLen - 6 + i] = "abcdefghijklmnopqrstuvwxyz0123456789"[nValue % 36];
      nValue /= 36;
    }
    if (_mkdir(pszTemplate) == 0) return pszTemplate;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}
#endif
