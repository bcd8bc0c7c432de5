// The exported C functions of ZLHttp.so (ZLHttp.dll on Windows). They check
// their arguments, copy what the caller may free after returning, and hand
// over to HttpEngine: the libcurl one, or the WinHTTP one on Windows.
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#ifdef _WIN32
#include "win/winhttp_engine.h"
#define ZLHTTP_EXPORT extern "C" __declspec(dllexport)
#else
#include "http_engine.h"
#define ZLHTTP_EXPORT extern "C" __attribute__((visibility("default")))
#endif
#include "http_settings.h"
#include "http_url.h"
#include "zelto/zlhttp.h"
#include "zlhttp_diagnostics.h"

namespace {

// The trailing integer bounds the answer body: above 1 it is the largest
// body in bytes that the caller takes; 1 (what callers without a bound
// pass), 0 and negative values leave only the 32-bit length of the body
// accessor. The second callable has no meaning here: it is kept and
// released with the request, but never called.
uint32_t MaxBodyBytes(int32_t nFlag) {
  return nFlag > 1 ? static_cast<uint32_t>(nFlag) : std::numeric_limits<uint32_t>::max();
}

uint32_t StartRequest(const char* pszUrl, const char* pszHeaders, bool bPost,
                      const uint8_t* pBody, uint32_t ulBodyLen, ZLHttpCallback onComplete,
                      ZLHttpCallback onOther, int32_t nFlag) {
  if (!pszUrl || !*pszUrl) return 0;
  if (bPost && !pBody && ulBodyLen != 0) return 0;
  std::string strUrl = zlhttp::ResolveRequestUrl(pszUrl, zlhttp::GetHttpSettings().strScheme);
  std::string strBody;
  if (bPost && ulBodyLen != 0) strBody.assign(reinterpret_cast<const char*>(pBody), ulBodyLen);
  auto pTransfer = std::make_unique<zlhttp::HttpTransfer>(
      std::move(strUrl), zlhttp::BuildRequestHeaderLines(pszHeaders, bPost), bPost,
      std::move(strBody), MaxBodyBytes(nFlag));
  return zlhttp::HttpEngine::Instance().Start(std::move(pTransfer), std::move(onComplete),
                                              std::move(onOther));
}

}  // namespace

ZLHTTP_EXPORT uint32_t zlAsyncGet(const char* pszUrl, const char* pszHeaders,
                                  ZLHttpCallback onComplete, ZLHttpCallback onOther,
                                  int32_t nFlag) {
  try {
    return StartRequest(pszUrl, pszHeaders, false, nullptr, 0, std::move(onComplete),
                        std::move(onOther), nFlag);
  } catch (...) {
    return 0;
  }
}

ZLHTTP_EXPORT uint32_t zlAsyncPost(const char* pszUrl, const char* pszHeaders,
                                   const uint8_t* pBody, uint32_t ulBodyLen,
                                   ZLHttpCallback onComplete, ZLHttpCallback onOther,
                                   int32_t nFlag) {
  try {
    return StartRequest(pszUrl, pszHeaders, true, pBody, ulBodyLen, std::move(onComplete),
                        std::move(onOther), nFlag);
  } catch (...) {
    return 0;
  }
}

ZLHTTP_EXPORT void zlAsyncCancel(uint32_t nRequestId) {
  zlhttp::HttpEngine::Instance().Cancel(nRequestId);
}

ZLHTTP_EXPORT int32_t zlGetHttpCode(ZLHTTPRESPONSE hResponse) {
  return hResponse ? hResponse->nStatusCode : 0;
}

ZLHTTP_EXPORT const uint8_t* zlGetHttpBody(ZLHTTPRESPONSE hResponse) {
  return hResponse ? reinterpret_cast<const uint8_t*>(hResponse->strBody.data()) : nullptr;
}

ZLHTTP_EXPORT uint32_t zlGetHttpBodyLen(ZLHTTPRESPONSE hResponse) {
  return hResponse ? static_cast<uint32_t>(hResponse->strBody.size()) : 0;
}

ZLHTTP_EXPORT const char* zlGetHttpHeader(ZLHTTPRESPONSE hResponse, const char* pszName) {
  if (!hResponse || !pszName) return nullptr;
  return hResponse->FindHeader(pszName);
}

ZLHTTP_EXPORT uint64_t zlGetConnectionCount(void) {
  return zlhttp::HttpEngine::Instance().ConnectionCount();
}

// The exports must keep the signatures the loaders cast them to.
static_assert(std::is_same_v<decltype(&zlAsyncGet), PFN_zlAsyncGet>);
static_assert(std::is_same_v<decltype(&zlAsyncPost), PFN_zlAsyncPost>);
static_assert(std::is_same_v<decltype(&zlAsyncCancel), PFN_zlAsyncCancel>);
static_assert(std::is_same_v<decltype(&zlGetHttpCode), PFN_zlGetHttpCode>);
static_assert(std::is_same_v<decltype(&zlGetHttpBody), PFN_zlGetHttpBody>);
static_assert(std::is_same_v<decltype(&zlGetHttpBodyLen), PFN_zlGetHttpBodyLen>);
static_assert(std::is_same_v<decltype(&zlGetHttpHeader), PFN_zlGetHttpHeader>);
static_assert(std::is_same_v<decltype(&zlGetConnectionCount), PFN_zlGetConnectionCount>);
