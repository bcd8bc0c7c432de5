// The direct C exports for in-process callers. Each refuses work once the
// library is unloading (registry state 2) or when no engine is registered;
// otherwise it reaches the engine through the registered accessor, which
// creates it on first use, so the exports work whether or not the host has
// called Startup.
#include <string>

#include "common/singleton.h"
#include "frame/direct_exports.h"
#include "frame/module_globals.h"
#include "frame/roam_engine.h"
#include "zelto/appdataroam.h"

namespace {

constexpr int32_t kRegistryUnloading = 2;

PFN_RoamEngineAccessor g_pfnEngine = nullptr;

// While unloading, or in a program without the engine.
bool Refused() { return g_nRegistryState == kRegistryUnloading || !g_pfnEngine; }

IRoamEngine* Engine() { return g_pfnEngine(); }

}  // namespace

void RegisterRoamEngine(PFN_RoamEngineAccessor pfnEngine) { g_pfnEngine = pfnEngine; }

bool IsRoamEngineRegistered() { return g_pfnEngine != nullptr; }

ROAM_EXPORT bool StoreStartAppDataRoamSystem() noexcept {
  if (Refused()) return false;
  return Engine()->StoreStartAppDataRoamSystem();
}

ROAM_EXPORT void StoreStopAppDataRoamSystem() noexcept {
  if (Refused()) return;
  Engine()->StoreStopAppDataRoamSystem();
}

ROAM_EXPORT bool IsAppDataRoamStatusOK() noexcept {
  if (Refused()) return false;
  return Engine()->IsAppDataRoamStatusOK();
}

ROAM_EXPORT void PreLogoutAppDataRoam(PFN_RoamUserCallback pCallback, void* pUserData) noexcept {
  if (Refused()) return;
  Engine()->PreLogoutAppDataRoam(pCallback, pUserData);
}

ROAM_EXPORT void StoreReadFile(uint32_t ulAppId, const char* pstrPath, PFN_RoamReadCallback pCallback,
                               void* pUserData) noexcept {
  if (Refused()) return;
  Engine()->StoreReadFile(ulAppId, pstrPath, pCallback, pUserData, nullptr);
}

void StoreReadFileWithDrop(uint32_t ulAppId, const char* pstrPath, PFN_RoamReadCallback pCallback,
                           void* pUserData, void (*pfnDrop)(void* pUserData)) {
  if (Refused()) {
    if (pfnDrop) pfnDrop(pUserData);
    return;
  }
  Engine()->StoreReadFile(ulAppId, pstrPath, pCallback, pUserData, pfnDrop);
}

ROAM_EXPORT bool StoreWriteFile(uint32_t ulAppId, const char* pstrPath, const uint8_t* pData,
                                uint32_t ulDataLen) noexcept {
  if (Refused()) return false;
  return Engine()->StoreWriteFile(ulAppId, pstrPath, pData, ulDataLen);
}

ROAM_EXPORT bool StoreDeleteFile(uint32_t ulAppId, const char* pstrPath) noexcept {
  if (Refused()) return false;
  return Engine()->StoreDeleteFile(ulAppId, pstrPath);
}

// Drops a change not yet in the cloud: the user gives it up.
ROAM_EXPORT bool ForgetAppDataRoamChange(uint32_t ulAppId, const char* pstrPath) noexcept {
  if (Refused()) return false;
  return Engine()->ForgetChange(ulAppId, pstrPath);
}

// For hosts that show the user's files while the roaming system runs: the
// on-disk index lags behind the journal until the next checkpoint.
ROAM_EXPORT bool GetAppDataRoamIndex(PFN_RoamIndexCallback pCallback, void* pUserData) noexcept {
  if (Refused() || !pCallback) return false;
  std::string strText;
  if (!Engine()->GetIndexText(&strText)) return false;
  pCallback(strText.c_str(), static_cast<uint32_t>(strText.size()), pUserData);
  return true;
}

ROAM_EXPORT void GetStoreKey(char* pszKey, int32_t nKeySize, char* pszOption, int32_t nOptionSize) noexcept {
  if (Refused()) return;
  Engine()->GetStoreKey(pszKey, nKeySize, pszOption, nOptionSize);
}

ROAM_EXPORT void AddAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback, void* pUserData) noexcept {
  if (Refused()) return;
  Engine()->AddAppDataRoamStatusChangeCallback(pCallback, pUserData);
}

ROAM_EXPORT void RemoveAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback) noexcept {
  if (Refused()) return;
  Engine()->RemoveAppDataRoamStatusChangeCallback(pCallback);
}

ROAM_EXPORT void AddStoreKeyChangeCallback(PFN_RoamUserCallback pCallback, void* pUserData) noexcept {
  if (Refused()) return;
  Engine()->AddStoreKeyChangeCallback(pCallback, pUserData);
}

ROAM_EXPORT void RemoveStoreKeyChangeCallback(PFN_RoamUserCallback pCallback) noexcept {
  if (Refused()) return;
  Engine()->RemoveStoreKeyChangeCallback(pCallback);
}

ROAM_EXPORT void CancelAllReadRequest() noexcept {
  if (Refused()) return;
  Engine()->CancelAllReadRequest();
}
