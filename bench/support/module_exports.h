// The module's C entry points and direct exports as the benchmark programs
// link them from roam_module_core (the same code as libappdataroam.so).
#pragma once

#include "frame/appdataroam.h"

extern "C" {
bool Startup(IZeltoPlatform* pPlatform) noexcept;
bool Cleanup() noexcept;
bool OnResult(IZeltoApiResult* pResult) noexcept;
bool StoreStartAppDataRoamSystem() noexcept;
void StoreStopAppDataRoamSystem() noexcept;
bool IsAppDataRoamStatusOK() noexcept;
void StoreReadFile(uint32_t ulAppId, const char* pstrPath, PFN_RoamReadCallback pCallback, void* pUserData) noexcept;
bool StoreWriteFile(uint32_t ulAppId, const char* pstrPath, const uint8_t* pData, uint32_t ulDataLen) noexcept;
void AddAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback, void* pUserData) noexcept;
void RemoveAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback) noexcept;
}
