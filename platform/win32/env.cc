// Environment variables and the Documents folder through the shell.
#include "platform/env.h"

#include "platform/win32_api.h"
#include <shlobj.h>

#include "platform/fs.h"
#include "win32_text.h"

namespace platform {
namespace {

// The user's Documents folder as the shell names it.
bool ShellDocumentsFolder(std::string* pstrDir) {
  wchar_t szPath[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, szPath))) {
    return false;
  }
  *pstrDir = detail::Utf8FromWide(szPath);
  return true;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool GetEnvironmentVariable(const char* pszName, std::string* pstrValue) {
  if (!pszName || !pstrValue) return false;
  bool bOk = false;
  std::wstring strName = detail::WideFromUtf8(pszName, &bOk);
  if (!bOk || strName.empty()) return false;
  std::wstring strValue(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(strName.c_str(), strValue.data(), static_cast<DWORD>(strValue.size()));
    if (n == 0) {
      // Set but empty, or not set at all.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      pstrValue->clear();
      return true;
    }
    if (n < strValue.size()) {
      strValue.resize(n);
      break;
    }
    strValue.resize(n);  // n counts the terminator when the buffer was short
  }
  *pstrValue = detail::Utf8FromWide(strValue);
  return true;
}

// "C:\..." or a UNC path ("\\server\share", "\\?\..."); "C:x" and "\x"
// depend on the current drive's folder or the current drive.
bool IsAbsolutePath(const std::string& strPath) {
  if (strPath.size() >= 3 && IsDriveLetter(strPath[0]) && strPath[1] == ':' && IsSeparator(strPath[2])) return true;
  return strPath.size() >= 3 && IsSeparator(strPath[0]) && IsSeparator(strPath[1]) && !IsSeparator(strPath[2]);
}

bool GetDocumentsFolder(std::string* pstrPath) {
  if (!pstrPath) return false;
  std::string strDir;
  // A folder of the user's choice (a portable setup, or a test's private
  // one) comes before the shell's; a relative one would land below the
  // working directory and is passed over.
  if (!GetEnvironmentVariable("ZeltoDocumentsDir", &strDir) || !IsAbsolutePath(strDir)) {
    if (!ShellDocumentsFolder(&strDir) || !IsAbsolutePath(strDir)) return false;
  }
  while (strDir.size() > 3 && IsSeparator(strDir.back())) strDir.pop_back();
  if (CreateDirectoryChain(strDir) != fserr::kOk) return false;
  *pstrPath = strDir;
  return true;
}

}  // namespace platform
