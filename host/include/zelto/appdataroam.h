// The C interface of libappdataroam.so, for hosts and in-process callers.
//
// Module entry points are called by the host's module loader, one thread at
// a time. The direct exports may be called from any thread, before or after
// Startup; their callbacks run on the engine's window thread (read results,
// status changes, the deferred pre-logout callback) or on the key thread
// (key changes). Data handed to a read callback is valid only during the
// call. Every function reports failure by its result, never by an exception.
//
// Every export is named once, in the lists below: the declarations and the
// PFN_ types here follow from them, and the build reads the same lines to
// write the .so's export map, the DLL's .def and the list that the export
// check compares with the built library (cmake/roam_exports.cmake). Each
// entry begins its line with X(name, : the build reads the names that way.
#pragma once

#include <cstdint>

class IZeltoPlatform;
class IZeltoApiCall;
class IZeltoApiResult;

extern "C" {

using PFN_RoamReadCallback = void (*)(const char* pszPath, bool bFailed, const uint8_t* pData, uint32_t ulSize,
                                      void* pUserData);
using PFN_RoamStatusCallback = void (*)(void* pUserData, int32_t nStatus);
using PFN_RoamUserCallback = void (*)(void* pUserData);
// The index as dirinfo.json would hold it now (journaled changes included).
using PFN_RoamIndexCallback = void (*)(const char* pszJson, uint32_t ulSize, void* pUserData);
}

// X(name, return type, (parameters)), for each list.
// clang-format off

// Module entry points.
#define ROAM_MODULE_ENTRY_POINTS(X)                \
  X(Startup, bool, (IZeltoPlatform* pPlatform))   \
  X(Run, bool, (uint32_t a, uint32_t b))           \
  X(Update, bool, (uint32_t a, uint32_t b))        \
  X(Exit, bool, ())                                \
  X(Cleanup, bool, ())                             \
  X(OnCallAPI, uintptr_t, (IZeltoApiCall* pCall)) \
  X(OnResult, bool, (IZeltoApiResult* pResult))

// Direct exports.
#define ROAM_DIRECT_EXPORTS(X)                                                                                      \
  X(StoreStartAppDataRoamSystem, bool, ())                                                                          \
  X(StoreStopAppDataRoamSystem, void, ())                                                                           \
  X(IsAppDataRoamStatusOK, bool, ())                                                                                \
  X(PreLogoutAppDataRoam, void, (PFN_RoamUserCallback pCallback, void* pUserData))                                  \
  X(StoreReadFile, void, (uint32_t ulAppId, const char* pstrPath, PFN_RoamReadCallback pCallback, void* pUserData)) \
  X(StoreWriteFile, bool, (uint32_t ulAppId, const char* pstrPath, const uint8_t* pData, uint32_t ulDataLen))       \
  X(StoreDeleteFile, bool, (uint32_t ulAppId, const char* pstrPath))                                                \
  X(GetStoreKey, void, (char* pszKey, int32_t nKeySize, char* pszOption, int32_t nOptionSize))                      \
  X(AddAppDataRoamStatusChangeCallback, void, (PFN_RoamStatusCallback pCallback, void* pUserData))                  \
  X(RemoveAppDataRoamStatusChangeCallback, void, (PFN_RoamStatusCallback pCallback))                                \
  X(AddStoreKeyChangeCallback, void, (PFN_RoamUserCallback pCallback, void* pUserData))                             \
  X(RemoveStoreKeyChangeCallback, void, (PFN_RoamUserCallback pCallback))                                           \
  X(CancelAllReadRequest, void, ())                                                                                 \
  X(GetAppDataRoamIndex, bool, (PFN_RoamIndexCallback pCallback, void* pUserData))                                 \
  X(ForgetAppDataRoamChange, bool, (uint32_t ulAppId, const char* pstrPath))

// In-process proxies of the named host APIs (all of type PFN_NamedApiProxy).
#define ROAM_NAMED_API_PROXIES(X)                                  \
  X(IsAppDataRoamStatusOK____, uintptr_t, (IZeltoApiCall* pCall)) \
  X(RoamStoreReadFile____, uintptr_t, (IZeltoApiCall* pCall))     \
  X(RoamStoreWriteFile____, uintptr_t, (IZeltoApiCall* pCall))    \
  X(GetStoreKey____, uintptr_t, (IZeltoApiCall* pCall))

// clang-format on

// Every export, in the order of the .def file.
#define ROAM_EXPORTS(X) ROAM_MODULE_ENTRY_POINTS(X) ROAM_DIRECT_EXPORTS(X) ROAM_NAMED_API_PROXIES(X)

extern "C" {

#define ROAM_DECLARE_EXPORT(name, result, parameters) result name parameters noexcept;
ROAM_EXPORTS(ROAM_DECLARE_EXPORT)
#undef ROAM_DECLARE_EXPORT

// PFN_<name>: the type of a pointer to each export, as a host resolves it.
#define ROAM_DECLARE_PFN(name, result, parameters) using PFN_##name = result(*) parameters;
ROAM_EXPORTS(ROAM_DECLARE_PFN)
#undef ROAM_DECLARE_PFN

using PFN_NamedApiProxy = uintptr_t (*)(IZeltoApiCall* pCall);
}

// Roaming status values.
constexpr int32_t ROAM_STATUS_NONE = 0;
constexpr int32_t ROAM_STATUS_READY = 2;
constexpr int32_t ROAM_STATUS_LOCAL = 3;
