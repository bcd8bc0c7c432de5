/*
 * Binds a module library's entry points to function pointers and forwards host calls through them.
 * Load stores the library handle only after every entry point has resolved, so a non-null handle
 * means that all the pointers are set. A successful Startup records the platform and starts result
 * delivery; Unload uses that record to undo both before it closes the library and Forget nulls the
 * pointers.
 */
#include "module_loader.h"

#include "host_platform.h"

namespace {

template <class Fn>
bool Resolve(platform::LibraryHandle hLibrary, const char* pszName, Fn* ppfn, std::string* pstrError) {
  *ppfn = reinterpret_cast<Fn>(platform::GetProcAddress(hLibrary, pszName));
  if (*ppfn) return true;
  // Keeps the first missing name when several are absent.
  if (pstrError->empty()) *pstrError = std::string("missing entry point ") + pszName;
  return false;
}

}  // namespace

bool ModuleLoader::Load(const std::string& strPath) {
  if (m_hLibrary) {
    m_strLastError = "a module is loaded already";
    return false;
  }
  m_strLastError.clear();
  platform::LibraryHandle hLibrary = platform::LoadLibrary(strPath);
  if (!hLibrary) {
    m_strLastError = platform::LastLibraryError();
    if (m_strLastError.empty()) m_strLastError = "cannot load " + strPath;
    return false;
  }
  bool bOk = true;
// Resolve stands left of &&, so the remaining entry points are still looked up after one has
// failed.
#define ROAM_RESOLVE_ENTRY_POINT(name, result, parameters) \
  bOk = Resolve(hLibrary, #name, &m_pfn##name, &m_strLastError) && bOk;
  ROAM_MODULE_ENTRY_POINTS(ROAM_RESOLVE_ENTRY_POINT)
#undef ROAM_RESOLVE_ENTRY_POINT
  if (!bOk) {
    platform::FreeLibrary(hLibrary);
    // Drops the pointers that did resolve, since they point into the closed library;
    // m_strLastError survives for the caller.
    Forget();
    return false;
  }
  m_hLibrary = hLibrary;
  return true;
}

void ModuleLoader::Unload() {
  if (!m_hLibrary) return;
  if (m_bStarted) Cleanup();
  // Runs after Cleanup has stopped delivery and before FreeLibrary, because deleting the module's
  // objects runs code inside the library.
  if (m_pPlatform) m_pPlatform->ReleaseModuleEntries();
  platform::FreeLibrary(m_hLibrary);
  m_hLibrary = nullptr;
  Forget();
}

void ModuleLoader::Forget() {
#define ROAM_FORGET_ENTRY_POINT(name, result, parameters) m_pfn##name = nullptr;
  ROAM_MODULE_ENTRY_POINTS(ROAM_FORGET_ENTRY_POINT)
#undef ROAM_FORGET_ENTRY_POINT
  m_pPlatform = nullptr;
  m_bStarted = false;
}

void* ModuleLoader::GetExport(const char* pszName) const {
  if (!m_hLibrary || !pszName) return nullptr;
  return platform::GetProcAddress(m_hLibrary, pszName);
}

bool ModuleLoader::Startup(HostPlatform* pPlatform) {
  if (!m_pfnStartup) return false;
  if (!m_pfnStartup(pPlatform)) return false;
  m_bStarted = true;
  if (pPlatform) {
    m_pPlatform = pPlatform;
    // The lambda captures a copy of the pointer, so the result thread never reads the loader's
    // members.
    PFN_OnResult pfnOnResult = m_pfnOnResult;
    pPlatform->SetResultReceiver([pfnOnResult](IZeltoApiResult* pResult) { return pfnOnResult(pResult); });
  }
  return true;
}

bool ModuleLoader::Run(uint32_t a, uint32_t b) { return m_pfnRun ? m_pfnRun(a, b) : false; }

bool ModuleLoader::Update(uint32_t a, uint32_t b) { return m_pfnUpdate ? m_pfnUpdate(a, b) : false; }

bool ModuleLoader::Exit() { return m_pfnExit ? m_pfnExit() : false; }

bool ModuleLoader::Cleanup() {
  if (!m_pfnCleanup) return false;
  // No result may reach the module once it has forgotten its platform.
  if (m_pPlatform) m_pPlatform->SetResultReceiver(nullptr);
  // Cleared whatever the module answers, so Unload does not clean up twice; m_pPlatform stays set
  // for Unload's table release.
  m_bStarted = false;
  return m_pfnCleanup();
}

uintptr_t ModuleLoader::OnCallAPI(IZeltoApiCall* pCall) { return m_pfnOnCallAPI ? m_pfnOnCallAPI(pCall) : 0; }

bool ModuleLoader::OnResult(IZeltoApiResult* pResult) { return m_pfnOnResult ? m_pfnOnResult(pResult) : false; }
