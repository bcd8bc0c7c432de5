/*
 * Each forwarder asks Resolve for its function pointer, which sits in an atomic slot of its own.
 * On an empty slot Resolve gets the library from LoadZlHttp, looks the name up and fills the slot;
 * after that a call costs one atomic load and an indirect call.
 */
#include "cloud/zl_http.h"

#include <atomic>
#include <utility>

#include "common/paths.h"
#include "common/text_util.h"
#include "platform/dynlib.h"

// The two literals are joined at compile time, so PLATFORM_LIBRARY_SUFFIX must be a string
// literal, not a variable.
const char16_t kZlHttpLibraryName[] = u"ZLHttp" PLATFORM_LIBRARY_SUFFIX;

namespace {

std::atomic<platform::LibraryHandle> g_hZlHttp{nullptr};

std::atomic<PFN_zlAsyncGet> g_pfnAsyncGet{nullptr};
std::atomic<PFN_zlAsyncPost> g_pfnAsyncPost{nullptr};
std::atomic<PFN_zlAsyncCancel> g_pfnAsyncCancel{nullptr};
std::atomic<PFN_zlGetHttpCode> g_pfnGetHttpCode{nullptr};
std::atomic<PFN_zlGetHttpBody> g_pfnGetHttpBody{nullptr};
std::atomic<PFN_zlGetHttpBodyLen> g_pfnGetHttpBodyLen{nullptr};
std::atomic<PFN_zlGetHttpHeader> g_pfnGetHttpHeader{nullptr};

platform::LibraryHandle LoadZlHttp() {
  platform::LibraryHandle hLib = g_hZlHttp.load(std::memory_order_acquire);
  if (hLib) return hLib;
  // The folder is read on every attempt, so a library put in place later is
  // found by the next call.
  hLib = platform::LoadLibrary(WideToUtf8(GetBinPath() + kZlHttpLibraryName));
  // Null is never stored, which is what lets a later call try again.
  if (hLib) g_hZlHttp.store(hLib, std::memory_order_release);
  return hLib;
}

// The library function behind one forwarder, or null for now.
template <class Fn>
Fn Resolve(std::atomic<Fn>& pfnSlot, const char* pszName) {
  Fn pfn = pfnSlot.load(std::memory_order_acquire);
  if (pfn) return pfn;
  platform::LibraryHandle hLib = LoadZlHttp();
  if (!hLib) return nullptr;
  pfn = reinterpret_cast<Fn>(platform::GetProcAddress(hLib, pszName));
  if (pfn) pfnSlot.store(pfn, std::memory_order_release);
  return pfn;
}

}  // namespace

uint32_t zlAsyncGet(const char* pszUrl, const char* pszHeaders, ZLHttpCallback onComplete,
                    ZLHttpCallback onOther, int32_t nFlag) {
  PFN_zlAsyncGet pfn = Resolve(g_pfnAsyncGet, "zlAsyncGet");
  // Returning 0 here means that nothing was started and neither callback will run, so the caller
  // must finish the request itself.
  if (!pfn) return 0;
  return pfn(pszUrl, pszHeaders, std::move(onComplete), std::move(onOther), nFlag);
}

uint32_t zlAsyncPost(const char* pszUrl, const char* pszHeaders, const uint8_t* pBody, uint32_t ulBodyLen,
                     ZLHttpCallback onComplete, ZLHttpCallback onOther, int32_t nFlag) {
  PFN_zlAsyncPost pfn = Resolve(g_pfnAsyncPost, "zlAsyncPost");
  if (!pfn) return 0;
  return pfn(pszUrl, pszHeaders, pBody, ulBodyLen, std::move(onComplete), std::move(onOther), nFlag);
}

void zlAsyncCancel(uint32_t nRequestId) {
  PFN_zlAsyncCancel pfn = Resolve(g_pfnAsyncCancel, "zlAsyncCancel");
  if (pfn) pfn(nRequestId);
}

int32_t zlGetHttpCode(ZLHTTPRESPONSE hResponse) {
  PFN_zlGetHttpCode pfn = Resolve(g_pfnGetHttpCode, "zlGetHttpCode");
  return pfn ? pfn(hResponse) : 0;
}

const uint8_t* zlGetHttpBody(ZLHTTPRESPONSE hResponse) {
  PFN_zlGetHttpBody pfn = Resolve(g_pfnGetHttpBody, "zlGetHttpBody");
  return pfn ? pfn(hResponse) : nullptr;
}

uint32_t zlGetHttpBodyLen(ZLHTTPRESPONSE hResponse) {
  PFN_zlGetHttpBodyLen pfn = Resolve(g_pfnGetHttpBodyLen, "zlGetHttpBodyLen");
  // Matches the null that zlGetHttpBody gives when its function is unresolved: no body, no bytes.
  return pfn ? pfn(hResponse) : 0;
}

const char* zlGetHttpHeader(ZLHTTPRESPONSE hResponse, const char* pszName) {
  PFN_zlGetHttpHeader pfn = Resolve(g_pfnGetHttpHeader, "zlGetHttpHeader");
  return pfn ? pfn(hResponse, pszName) : nullptr;
}
