/*
 * Supplies the module's entry points, most of which just report success. A named call goes through
 * the platform's API table and is timed. The base Exit clears the global platform pointer, and
 * while that is null calls return 0 undispatched; the derived Exit leaves it set.
 */
#include "frame/app_module.h"

#include <cstdio>
#include <cstring>

#include "frame/api_dispatch.h"
#include "frame/module_globals.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "zelto/zelto_platform.h"

namespace {
constexpr uint32_t kDelayTraceThresholdMs = 100;
}

bool AppModuleBase::Startup(IZeltoPlatform*) { return true; }
bool AppModuleBase::Run(uint32_t, uint32_t) { return true; }
bool AppModuleBase::Update(uint32_t, uint32_t) { return true; }

bool AppModuleBase::Exit() {
  if (g_pPlatform) g_pPlatform->OnModuleExit();
  g_pPlatform = nullptr;
  return true;
}

uintptr_t AppModuleBase::OnCallAPI(IZeltoApiCall* pCall) {
  uint32_t nStart = platform::GetTickCount();
  uintptr_t nResult = 0;
  if (g_pPlatform) nResult = DispatchApiCallByName(g_pPlatform->GetApiTable(), pCall);
  // Unsigned subtraction survives a wrap of the counter: from 0xFFFFFFF0 to 0x10 gives 32 ms.
  uint32_t nElapsed = platform::GetTickCount() - nStart;
  if (nElapsed > kDelayTraceThresholdMs) {
    char szName[128];
    std::memset(szName, 0, sizeof(szName));
    pCall->GetName(szName, sizeof(szName));
    szName[sizeof(szName) - 1] = 0;
    // Measured again, so the traced delay also includes fetching the name.
    nElapsed = platform::GetTickCount() - nStart;
    char szTrace[1024];
    std::snprintf(szTrace, sizeof(szTrace), "Ipc OnCallAPI %s Delay %dms\n", szName, static_cast<int>(nElapsed));
    platform::OutputDebugStringA(szTrace);
  }
  return nResult;
}

void AppModuleBase::Cleanup() {}

bool AppModule::Run(uint32_t, uint32_t) { return true; }
bool AppModule::Update(uint32_t, uint32_t) { return true; }
bool AppModule::Exit() { return true; }
