// Run-time libraries over dlopen.
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform {
namespace {

thread_local std::string t_strLastError;

// The path of the running program; empty when it cannot be read.
std::string ProgramPath() {
  char szPath[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
  return n > 0 ? std::string(szPath, static_cast<size_t>(n)) : std::string();
}

// An absolute form of a path the loader recorded, which may be relative
// when the library was found through a relative search folder.
std::string AbsolutePath(const char* pszPath) {
  if (pszPath[0] == '/') return pszPath;
  char szPath[PATH_MAX];
  return realpath(pszPath, szPath) ? std::string(szPath) : std::string();
}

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

std::string GetLibraryFolderOf(const void* pAddress) {
  Dl_info info{};
  link_map* pMap = nullptr;
  if (!pAddress || !dladdr1(pAddress, &info, reinterpret_cast<void**>(&pMap), RTLD_DL_LINKMAP) || !pMap) {
    return std::string();
  }
  // The program itself has no name in the loader's list.
  std::string strFile = (pMap->l_name && pMap->l_name[0]) ? AbsolutePath(pMap->l_name) : ProgramPath();
  size_t nSep = strFile.rfind('/');
  if (nSep == std::string::npos) return std::string();
  return nSep == 0 ? std::string("/") : strFile.substr(0, nSep);
}

}  // namespace platform
