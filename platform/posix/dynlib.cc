// Run-time libraries over dlopen.
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace platform {
namespace {

thread_local std::string t_strLastError;

}  // namespace

LibraryHandle LoadLibrary(const std::string& strPath) {
  // dlopen searches the library path for a name without '/'; only a path
  // may name the library, so such names are refused.
  if (strPath.find('/') == std::string::npos) {
    t_strLastError = "not a path: \"" + strPath + "\"";
    return nullptr;
  }
  void* hLib = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!hLib) {
    const char* pszError = dlerror();
    t_strLastError = pszError ? pszError : "cannot load \"" + strPath + "\"";
  }
  return hLib;
}

void* GetProcAddress(LibraryHandle hLib, const char* pszName) {
  if (!hLib || !pszName) return nullptr;
  return dlsym(hLib, pszName);
}

void FreeLibrary(LibraryHandle hLib) {
  if (hLib) dlclose(hLib);
}

std::string LastLibraryError() { return t_strLastError; }

}  // namespace platform
