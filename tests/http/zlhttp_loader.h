// Test access to the real ZLHttp.so: loads it by full path once per process
// (as the module does; ZLHttp.dll on Windows) and offers RequestProbe, a completion that records
// what it saw. Probes are filled on the library's event thread and read by
// the test thread; m_mutex guards every recorded member.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelto/zlhttp.h"
#include "zlhttp_diagnostics.h"

namespace zlhttptest {

struct ZLHttpApi {
  PFN_zlAsyncGet pfnGet = nullptr;
  PFN_zlAsyncPost pfnPost = nullptr;
  PFN_zlAsyncCancel pfnCancel = nullptr;
  PFN_zlGetHttpCode pfnCode = nullptr;
  PFN_zlGetHttpBody pfnBody = nullptr;
  PFN_zlGetHttpBodyLen pfnBodyLen = nullptr;
  PFN_zlGetHttpHeader pfnHeader = nullptr;
  PFN_zlGetConnectionCount pfnConnectionCount = nullptr;

  // Aborts the test program when the library or an export is missing.
  static const ZLHttpApi& Get() {
    static const ZLHttpApi s_oApi = Load();
    return s_oApi;
  }

 private:
#ifdef _WIN32
  using Handle = HMODULE;
  static Handle Open() { return LoadLibraryA(ZLHTTP_LIBRARY_PATH); }
  static std::string OpenError() { return "error " + std::to_string(GetLastError()); }
  static void* Symbol(Handle hLib, const char* pszName) {
    return reinterpret_cast<void*>(GetProcAddress(hLib, pszName));
  }
#else
  using Handle = void*;
  static Handle Open() { return dlopen(ZLHTTP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }
  static std::string OpenError() { return dlerror(); }
  static void* Symbol(Handle hLib, const char* pszName) { return dlsym(hLib, pszName); }
#endif
  template <class T>
  static void Resolve(Handle hLib, const char* pszName, T& pfn) {
    pfn = reinterpret_cast<T>(Symbol(hLib, pszName));
    if (!pfn) {
      std::fprintf(stderr, "ZLHttp.so lacks %s\n", pszName);
      std::abort();
    }
  }
  static ZLHttpApi Load() {
    Handle hLib = Open();
    if (!hLib) {
      std::fprintf(stderr, "cannot load %s: %s\n", ZLHTTP_LIBRARY_PATH, OpenError().c_str());
      std::abort();
    }
    ZLHttpApi oApi;
    Resolve(hLib, "zlAsyncGet", oApi.pfnGet);
    Resolve(hLib, "zlAsyncPost", oApi.pfnPost);
    Resolve(hLib, "zlAsyncCancel", oApi.pfnCancel);
    Resolve(hLib, "zlGetHttpCode", oApi.pfnCode);
    Resolve(hLib, "zlGetHttpBody", oApi.pfnBody);
    Resolve(hLib, "zlGetHttpBodyLen", oApi.pfnBodyLen);
    Resolve(hLib, "zlGetHttpHeader", oApi.pfnHeader);
    Resolve(hLib, "zlGetConnectionCount", oApi.pfnConnectionCount);
    return oApi;
  }
};

constexpr auto kWait = std::chrono::seconds(10);

class RequestProbe {
 public:
  // Header names whose values the completion copies.
  explicit RequestProbe(std::vector<std::string> vecHeaderNames = {})
      : m_vecHeaderNames(std::move(vecHeaderNames)) {}

  // A callable bound to this probe, built as the cloud client builds its own.
  ZLHttpCallback Callable() { return BindFunctor(&RequestProbe::OnResponse, this); }

  // Runs inside the completion, before the probe counts the call as done.
  std::function<void(ZLHTTPRESPONSE)> m_fnInside;

  bool WaitDone(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_nCalls > 0; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nCalls;
  }
  int32_t Code() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nCode;
  }
  std::string Body() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strBody;
  }
  std::optional<std::string> Header(const std::string& strName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapHeaders.find(strName);
    return it == m_mapHeaders.end() ? std::nullopt : it->second;
  }
  std::thread::id Thread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idThread;
  }

 private:
  static void OnResponse(ZLHTTPRESPONSE hResponse, RequestProbe* pProbe) {
    const ZLHttpApi& api = ZLHttpApi::Get();
    std::map<std::string, std::optional<std::string>> mapHeaders;
    for (const std::string& strName : pProbe->m_vecHeaderNames) {
      const char* pszValue = api.pfnHeader(hResponse, strName.c_str());
      mapHeaders[strName] = pszValue ? std::optional<std::string>(pszValue) : std::nullopt;
    }
    const uint8_t* pBody = api.pfnBody(hResponse);
    uint32_t ulLen = api.pfnBodyLen(hResponse);
    std::string strBody = pBody ? std::string(reinterpret_cast<const char*>(pBody), ulLen) : "";
    if (pProbe->m_fnInside) pProbe->m_fnInside(hResponse);
    {
      std::lock_guard<std::mutex> lock(pProbe->m_mutex);
      ++pProbe->m_nCalls;
      pProbe->m_nCode = api.pfnCode(hResponse);
      pProbe->m_strBody = std::move(strBody);
      pProbe->m_mapHeaders = std::move(mapHeaders);
      pProbe->m_idThread = std::this_thread::get_id();
      // Notified under the lock: the test may destroy the probe as soon as
      // its wait returns.
      pProbe->m_cv.notify_all();
    }
  }

  std::vector<std::string> m_vecHeaderNames;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_nCalls = 0;
  int32_t m_nCode = -1;
  std::string m_strBody;
  std::map<std::string, std::optional<std::string>> m_mapHeaders;
  std::thread::id m_idThread;
};

}  // namespace zlhttptest
