// Contract of the host HTTP library ZLHttp.so (loaded by the module at run
// time from ZeltoBinPath).
//
// Start functions return a request id (0: not started) and never block on
// the network. The completion callable runs exactly once per started
// request, on the library's event thread, never before the start function
// has returned; after zlAsyncCancel returns, the request's completion is not
// running and will not run. The response handle, its body and its header
// values are valid until the completion returns. All functions are
// thread-safe.
//
// The trailing integer of the start functions bounds the answer: above 1 it
// is the largest body in bytes the caller takes, and a longer answer (or
// one whose Content-Length says so) fails like a broken exchange, with
// status 0 and no body, without being buffered; 1 (what a caller without a
// bound passes) or less sets no bound of its own.
#pragma once

#include <cstdint>

#include "zelto/method.h"

struct ZLHttpResponse;
using ZLHTTPRESPONSE = ZLHttpResponse*;
using ZLHttpCallback = Method<void(ZLHTTPRESPONSE)>;

extern "C" {
using PFN_zlAsyncGet = uint32_t (*)(const char* pszUrl, const char* pszHeaders,
                                    ZLHttpCallback onComplete, ZLHttpCallback onOther,
                                    int32_t nFlag);
using PFN_zlAsyncPost = uint32_t (*)(const char* pszUrl, const char* pszHeaders,
                                     const uint8_t* pBody, uint32_t ulBodyLen,
                                     ZLHttpCallback onComplete, ZLHttpCallback onOther,
                                     int32_t nFlag);
using PFN_zlAsyncCancel = void (*)(uint32_t nRequestId);
using PFN_zlGetHttpCode = int32_t (*)(ZLHTTPRESPONSE hResponse);
using PFN_zlGetHttpBody = const uint8_t* (*)(ZLHTTPRESPONSE hResponse);
using PFN_zlGetHttpBodyLen = uint32_t (*)(ZLHTTPRESPONSE hResponse);
// Null when the header is absent; names match without regard to case.
using PFN_zlGetHttpHeader = const char* (*)(ZLHTTPRESPONSE hResponse, const char* pszName);
}
