// The module's binding to the host HTTP library ZLHttp.so.
//
// Seven forwarders with the names and signatures of the library's functions.
// The module does not link against the library: the first call that finds it
// unloaded loads GetBinPath() + "ZLHttp.so", and each forwarder looks up its
// own function on its first call that finds it unresolved. A failed load or
// look-up is not remembered, so a later call tries again; until it succeeds
// the forwarder gives a neutral result (0, null, or nothing). Once loaded,
// the library stays loaded for the life of the process.
//
// Any thread. No lock: the library handle and each function pointer only
// ever change from null to their one value, so two threads making their
// first call at once both load (the loader counts references) and store the
// same values. These functions are internal to the module and not exported.
#pragma once

#include <cstdint>

#include "zelto/zlhttp.h"

extern const char16_t kZlHttpLibraryName[];  // "ZLHttp.so" (".dll" on Windows)

uint32_t zlAsyncGet(const char* pszUrl, const char* pszHeaders, ZLHttpCallback onComplete,
                    ZLHttpCallback onOther, int32_t nFlag);
uint32_t zlAsyncPost(const char* pszUrl, const char* pszHeaders, const uint8_t* pBody, uint32_t ulBodyLen,
                     ZLHttpCallback onComplete, ZLHttpCallback onOther, int32_t nFlag);
void zlAsyncCancel(uint32_t nRequestId);
int32_t zlGetHttpCode(ZLHTTPRESPONSE hResponse);
const uint8_t* zlGetHttpBody(ZLHTTPRESPONSE hResponse);
uint32_t zlGetHttpBodyLen(ZLHTTPRESPONSE hResponse);
const char* zlGetHttpHeader(ZLHTTPRESPONSE hResponse, const char* pszName);
