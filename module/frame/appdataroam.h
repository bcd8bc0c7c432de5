// The C interface of libappdataroam.so, for hosts and in-process callers.
//
// Module entry points are called by the host's module loader, one thread at
// a time. The direct exports may be called from any thread, before or after
// Startup; their callbacks run on the engine's window thread (read results,
// status changes, the deferred pre-logout callback) or on the key thread
// (key changes). Data handed to a read callback is valid only during the
// call. Every function reports failure by its result, never by an exception.
#pragma once

#include <cstdint>

class IZeltoPlatform;
class IZeltoApiCall;
class IZeltoApiResult;

extern "C" {

using PFN_RoamReadCallback = void (*)(const char* pszPath, bool bFailed, const uint8_t* pData,
                                      uint32_t ulSize, void* pUserData);
using PFN_RoamStatusCallback = void (*)(void* pUserData, int32_t nStatus);
using PFN_RoamUserCallback = void (*)(void* pUserData);
// The index as dirinfo.json would hold it now (journaled changes included).
using PFN_RoamIndexCallback = void (*)(const char* pszJson, uint32_t ulSize, void* pUserData);

// Module entry points.
using PFN_Startup = bool (*)(IZeltoPlatform* pPlatform);
using PFN_Run = bool (*)(uint32_t a, uint32_t b);
using PFN_Update = bool (*)(uint32_t a, uint32_t b);
using PFN_Exit = bool (*)();
using PFN_Cleanup = bool (*)();
using PFN_OnCallAPI = uintptr_t (*)(IZeltoApiCall* pCall);
using PFN_OnResult = bool (*)(IZeltoApiResult* pResult);

// Direct exports.
using PFN_StoreStartAppDataRoamSystem = bool (*)();
using PFN_StoreStopAppDataRoamSystem = void (*)();
using PFN_IsAppDataRoamStatusOK = bool (*)();
using PFN_PreLogoutAppDataRoam = void (*)(PFN_RoamUserCallback pCallback, void* pUserData);
using PFN_StoreReadFile = void (*)(uint32_t ulAppId, const char* pszPath, PFN_RoamReadCallback pCallback,
                                   void* pUserData);
using PFN_StoreWriteFile = bool (*)(uint32_t ulAppId, const char* pszPath, const uint8_t* pData,
                                    uint32_t ulDataLen);
using PFN_StoreDeleteFile = bool (*)(uint32_t ulAppId, const char* pszPath);
using PFN_GetStoreKey = void (*)(char* pszKey, int32_t nKeySize, char* pszOption, int32_t nOptionSize);
using PFN_AddAppDataRoamStatusChangeCallback = void (*)(PFN_RoamStatusCallback pCallback, void* pUserData);
using PFN_RemoveAppDataRoamStatusChangeCallback = void (*)(PFN_RoamStatusCallback pCallback);
using PFN_AddStoreKeyChangeCallback = void (*)(PFN_RoamUserCallback pCallback, void* pUserData);
using PFN_RemoveStoreKeyChangeCallback = void (*)(PFN_RoamUserCallback pCallback);
using PFN_CancelAllReadRequest = void (*)();
using PFN_GetAppDataRoamIndex = bool (*)(PFN_RoamIndexCallback pCallback, void* pUserData);

// In-process proxies of the named host APIs.
using PFN_NamedApiProxy = uintptr_t (*)(IZeltoApiCall* pCall);
}

// Roaming status values.
constexpr int32_t ROAM_STATUS_NONE = 0;
constexpr int32_t ROAM_STATUS_READY = 2;
constexpr int32_t ROAM_STATUS_LOCAL = 3;
