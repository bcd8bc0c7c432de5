// The module entry points called by the host's module loader.
#include "frame/api_dispatch.h"
#include "frame/app_module.h"
#include "frame/module_globals.h"
#include "zelto/appdataroam.h"

IZeltoPlatform* g_pPlatform = nullptr;

namespace {
AppModule* g_pModule = nullptr;
}

// Refuses a null platform, and a second call until Cleanup has cleared the global. The platform is
// set before AppModule::Startup runs, so code reached from there can already use it.
ROAM_EXPORT bool Startup(IZeltoPlatform* pPlatform) noexcept {
  if (!pPlatform || g_pPlatform) return false;
  g_pPlatform = pPlatform;
  g_pModule = new AppModule();
  return g_pModule->Startup(pPlatform);
}

ROAM_EXPORT bool Run(uint32_t a, uint32_t b) noexcept { return g_pModule ? g_pModule->Run(a, b) : false; }

ROAM_EXPORT bool Update(uint32_t a, uint32_t b) noexcept { return g_pModule ? g_pModule->Update(a, b) : false; }

ROAM_EXPORT bool Exit() noexcept { return g_pModule ? g_pModule->Exit() : false; }

ROAM_EXPORT bool Cleanup() noexcept {
  // Cleared before the module goes down, so OnResult and the named-API proxies already answer
  // false or 0 while AppModule::Cleanup runs.
  g_pPlatform = nullptr;
  if (g_pModule) {
    g_pModule->Cleanup();
    delete g_pModule;
  }
  g_pModule = nullptr;
  return true;
}

ROAM_EXPORT uintptr_t OnCallAPI(IZeltoApiCall* pCall) noexcept {
  if (!pCall || !g_pModule) return 0;
  return g_pModule->OnCallAPI(pCall);
}

// Needs only the platform, not the module; true means the result was handed to routing, not that a
// receiver took it.
ROAM_EXPORT bool OnResult(IZeltoApiResult* pResult) noexcept {
  if (!pResult || !g_pPlatform) return false;
  RouteApiResult(g_pPlatform, pResult);
  return true;
}
