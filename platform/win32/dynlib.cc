// Run-time libraries over LoadLibraryW / GetProcAddress.
#include "platform/dynlib.h"

#include "platform/win32_api.h"

#include "win32_text.h"

namespace platform {
namespace {

// A plain buffer: thread-locals of a DLL with destructors hang the process
// exit with this run-time.
thread_local char t_szLastError[512];

void SetLastLibraryError(const std::string& strText) {
  // copy adds no terminator and takes at most 511 characters, which leaves room for the one
  // written next.
  size_t n = strText.copy(t_szLastError, sizeof(t_szLastError) - 1);
  t_szLastError[n] = '\0';
}

// A full path: a drive ("C:\..."), a share ("\\server\...") or a rooted one.
bool IsFullPath(const std::string& strPath) {
  // "C:/x" passes, but "C:x" does not, since it depends on the current folder of that drive.
  if (strPath.size() >= 3 && strPath[1] == ':' && (strPath[2] == '\\' || strPath[2] == '/')) return true;
  return !strPath.empty() && (strPath[0] == '\\' || strPath[0] == '/');
}

}  // namespace

namespace detail {

std::string ErrorText(unsigned long dwError) {
  wchar_t* pszText = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, hence the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as
  // %1 as they are, because no arguments are passed for them.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, dwError, 0, reinterpret_cast<wchar_t*>(&pszText), 0, nullptr);
  // The number comes first and stands alone when the system has no text for the code.
  std::string strText = "error " + std::to_string(dwError);
  if (n && pszText) {
    // System messages usually end in a line break, which is stripped so that the text can be
    // embedded in a longer one.
    std::wstring strWide(pszText, n);
    while (!strWide.empty() && (strWide.back() == L'\n' || strWide.back() == L'\r')) strWide.pop_back();
    strText += ": " + Utf8FromWide(strWide);
  }
  if (pszText) ::LocalFree(pszText);
  return strText;
}

}  // namespace detail

// On failure returns null and leaves the reason in the calling thread's LastLibraryError; a
// success does not clear an earlier text.
LibraryHandle LoadLibrary(const std::string& strPath) {
  // LoadLibraryW searches several folders for a bare name; only a full
  // path may name the library.
  if (!IsFullPath(strPath)) {
    SetLastLibraryError("not a path: \"" + strPath + "\"");
    return nullptr;
  }
  bool bOk = false;
  std::wstring strWide = detail::WideFromUtf8(strPath, &bOk);
  if (!bOk) {
    SetLastLibraryError("not UTF-8: \"" + strPath + "\"");
    return nullptr;
  }
  HMODULE hLib = ::LoadLibraryW(strWide.c_str());
  if (!hLib) SetLastLibraryError("cannot load \"" + strPath + "\": " + detail::ErrorText(::GetLastError()));
  return reinterpret_cast<LibraryHandle>(hLib);
}

// A missing symbol yields null without touching the LastLibraryError text.
void* GetProcAddress(LibraryHandle hLib, const char* pszName) {
  if (!hLib || !pszName) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(hLib), pszName));
}

void FreeLibrary(LibraryHandle hLib) {
  if (hLib) ::FreeLibrary(static_cast<HMODULE>(hLib));
}

std::string LastLibraryError() { return t_szLastError; }

// Finds the module that contains the address and returns its folder without the trailing
// separator, or an empty string on failure.
std::string GetLibraryFolderOf(const void* pAddress) {
  HMODULE hModule = nullptr;
  // FROM_ADDRESS makes the call read the pointer as an address inside the module, not as a name.
  // UNCHANGED_REFCOUNT takes no reference, so the handle must not be freed here.
  if (!pAddress || !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                         static_cast<LPCWSTR>(pAddress), &hModule)) {
    return std::string();
  }
  std::wstring strFile(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(hModule, strFile.data(), static_cast<DWORD>(strFile.size()));
    if (n == 0) return std::string();
    // A result equal to the buffer size means the name was cut: with 260 characters, 259 still fit
    // beside the terminator, while 260 leads to another try with 520.
    if (n < strFile.size()) {
      strFile.resize(n);
      break;
    }
    strFile.resize(strFile.size() * 2);
  }
  size_t nSep = strFile.find_last_of(L"\\/");
  if (nSep == std::wstring::npos) return std::string();
  return detail::Utf8FromWide(strFile.substr(0, nSep));
}

}  // namespace platform
