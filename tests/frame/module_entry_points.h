// The module's C entry points as the unit tests link them (roam_module_core).
#pragma once

#include <cstdint>

class IZeltoPlatform;
class IZeltoApiCall;
class IZeltoApiResult;

extern "C" {
bool Startup(IZeltoPlatform* pPlatform) noexcept;
bool Cleanup() noexcept;
uintptr_t OnCallAPI(IZeltoApiCall* pCall) noexcept;
bool OnResult(IZeltoApiResult* pResult) noexcept;
bool StoreWriteFile(uint32_t ulAppId, const char* pstrPath, const uint8_t* pData, uint32_t ulDataLen) noexcept;
bool IsAppDataRoamStatusOK() noexcept;
}
