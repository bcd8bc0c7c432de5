// Loads a module library by its full path and drives its entry points.
//
// Load resolves the module entry points (ROAM_MODULE_ENTRY_POINTS of
// zelto/appdataroam.h: Startup, Run, Update, Exit, Cleanup, OnCallAPI and
// OnResult; a library without one of them is not loaded); any other export
// is found by name. Startup with a HostPlatform connects the platform's result
// delivery to the module's OnResult; Cleanup disconnects it first. Unload
// cleans a started module up, deletes what the module left in the
// platform's tables while its code is still loaded, and closes the library.
// The platform given to Startup must outlive Unload.
//
// The entry points that change the module's state (Load, Startup, Run,
// Update, Exit, Cleanup, Unload) are for one host thread at a time;
// OnCallAPI, OnResult and the exports may be used from any thread while the
// library is loaded. No lock: the loader's members are changed only by those
// state-changing calls.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dynlib.h"
#include "zelto/appdataroam.h"

class HostPlatform;
class IZeltoApiCall;
class IZeltoApiResult;

class ModuleLoader {
 public:
  ModuleLoader() = default;
  ~ModuleLoader() { Unload(); }
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  // False when a library is loaded already, the file cannot be loaded or an
  // entry point is missing (LastError says which).
  bool Load(const std::string& strPath);
  void Unload();
  bool IsLoaded() const { return m_hLibrary != nullptr; }
  const std::string& LastError() const { return m_strLastError; }

  // Null when not loaded or not exported.
  void* GetExport(const char* pszName) const;
  template <class Fn>
  Fn GetExportAs(const char* pszName) const {
    return reinterpret_cast<Fn>(GetExport(pszName));
  }

  // The module's entry points; false or 0 when no library is loaded.
  // pPlatform may be null (the module then refuses to start).
  bool Startup(HostPlatform* pPlatform);
  bool Run(uint32_t a, uint32_t b);
  bool Update(uint32_t a, uint32_t b);
  bool Exit();
  bool Cleanup();
  uintptr_t OnCallAPI(IZeltoApiCall* pCall);
  bool OnResult(IZeltoApiResult* pResult);

 private:
  void Forget();

  platform::LibraryHandle m_hLibrary = nullptr;
  std::string m_strLastError;
  // m_pfnStartup ... m_pfnOnResult: one for each module entry point.
#define ROAM_ENTRY_POINT_MEMBER(name, result, parameters) PFN_##name m_pfn##name = nullptr;
  ROAM_MODULE_ENTRY_POINTS(ROAM_ENTRY_POINT_MEMBER)
#undef ROAM_ENTRY_POINT_MEMBER
  // The platform of the last successful Startup: it receives results while
  // started, and its tables are cleared at Unload.
  HostPlatform* m_pPlatform = nullptr;
  bool m_bStarted = false;
};
