// Module-internal companions of the direct exports, for the named-API
// handlers. Same threads and rules as the exports they stand beside.
#pragma once

#include <cstdint>

#include "zelto/appdataroam.h"

// StoreReadFile with a drop function for the user data: pfnDrop(pUserData)
// runs instead of the callback when the read ends unanswered, also when the
// library is unloading and the read is refused.
void StoreReadFileWithDrop(uint32_t ulAppId, const char* pstrPath, PFN_RoamReadCallback pCallback,
                           void* pUserData, void (*pfnDrop)(void* pUserData));
