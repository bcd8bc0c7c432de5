#include "recording_http.h"

#include <strings.h>

#include <mutex>
#include <utility>

#include "platform/dynlib.h"
#include "zelto/zlhttp.h"

#define RECORDING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
RecordedCalls g_calls;  // guarded by g_mutex

// The real library, opened by full path on first use and kept.
platform::LibraryHandle RealLibrary() {
  static platform::LibraryHandle hReal = platform::LoadLibrary(ROAM_REAL_ZLHTTP);
  return hReal;
}

// Calls the real function, or gives R() when it is unavailable.
template <class Fn, class... A>
auto CallReal(const char* pszName, A&&... args) {
  auto pfn = RealLibrary() ? reinterpret_cast<Fn>(platform::GetProcAddress(RealLibrary(), pszName)) : nullptr;
  using R = decltype(pfn(std::forward<A>(args)...));
  if (!pfn) return R();
  return pfn(std::forward<A>(args)...);
}

}  // namespace

RECORDING_EXPORT void RecordingHttp_GetCalls(RecordedCalls* pCalls) {
  std::lock_guard<std::mutex> lock(g_mutex);
  *pCalls = g_calls;
}

RECORDING_EXPORT uint32_t zlAsyncGet(const char* pszUrl, const char* pszHeaders, ZLHttpCallback onComplete,
                                     ZLHttpCallback onOther, int32_t nFlag) {
  // Held across the start so that the record lists starts in start order.
  std::lock_guard<std::mutex> lock(g_mutex);
  bool bOtherEmpty = onOther.IsEmpty();
  uint32_t nRequestId = CallReal<PFN_zlAsyncGet>("zlAsyncGet", pszUrl, pszHeaders, std::move(onComplete),
                                                         std::move(onOther), nFlag);
  g_calls.vecStarts.push_back({false, pszUrl, pszHeaders, nullptr, 0, bOtherEmpty, nFlag, nRequestId});
  return nRequestId;
}

RECORDING_EXPORT uint32_t zlAsyncPost(const char* pszUrl, const char* pszHeaders, const uint8_t* pBody,
                                      uint32_t ulBodyLen, ZLHttpCallback onComplete, ZLHttpCallback onOther,
                                      int32_t nFlag) {
  std::lock_guard<std::mutex> lock(g_mutex);
  bool bOtherEmpty = onOther.IsEmpty();
  uint32_t nRequestId = CallReal<PFN_zlAsyncPost>("zlAsyncPost", pszUrl, pszHeaders, pBody, ulBodyLen,
                                                           std::move(onComplete), std::move(onOther), nFlag);
  g_calls.vecStarts.push_back({true, pszUrl, pszHeaders, pBody, ulBodyLen, bOtherEmpty, nFlag, nRequestId});
  return nRequestId;
}

RECORDING_EXPORT void zlAsyncCancel(uint32_t nRequestId) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.vecCancels.push_back(nRequestId);
  }
  // Not under g_mutex: the real cancel may wait for a running completion.
  CallReal<PFN_zlAsyncCancel>("zlAsyncCancel", nRequestId);
}

RECORDING_EXPORT int32_t zlGetHttpCode(ZLHTTPRESPONSE hResponse) {
  return CallReal<PFN_zlGetHttpCode>("zlGetHttpCode", hResponse);
}

RECORDING_EXPORT const uint8_t* zlGetHttpBody(ZLHTTPRESPONSE hResponse) {
  return CallReal<PFN_zlGetHttpBody>("zlGetHttpBody", hResponse);
}

RECORDING_EXPORT uint32_t zlGetHttpBodyLen(ZLHTTPRESPONSE hResponse) {
  return CallReal<PFN_zlGetHttpBodyLen>("zlGetHttpBodyLen", hResponse);
}

#ifndef RECORDING_WITHOUT_HEADER_LOOKUP
RECORDING_EXPORT const char* zlGetHttpHeader(ZLHTTPRESPONSE hResponse, const char* pszName) {
#ifdef RECORDING_UNCHECKED_DIGEST
  // A library that hands Repr-Digest on unchecked: the server sends it
  // under another name, which the real library does not check.
  if (pszName && strcasecmp(pszName, "repr-digest") == 0) pszName = "x-unchecked-repr-digest";
#endif
  return CallReal<PFN_zlGetHttpHeader>("zlGetHttpHeader", hResponse, pszName);
}
#endif
