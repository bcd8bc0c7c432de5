/*
 * Builds the settings from the environment over the defaults of HttpSettings. Numbers pass through
 * one strict parser that falls back to the default, and the finished object is cached on first
 * use, so later changes to the environment have no effect.
 */
#include "http_settings.h"

#include <cstdlib>

namespace zlhttp {
namespace {

constexpr uint32_t kMaxTimeoutMs = 24u * 60u * 60u * 1000u;
constexpr uint32_t kMaxHostConnections = 1024;

std::string ReadText(const char* pszName) {
  const char* pszValue = std::getenv(pszName);
  return pszValue ? std::string(pszValue) : std::string();
}

}  // namespace

uint32_t ParseSettingNumber(const char* pszValue, uint32_t nDefault, uint32_t nMin, uint32_t nMax) {
  if (!pszValue || !*pszValue) return nDefault;
  uint64_t nValue = 0;
  for (const char* p = pszValue; *p; ++p) {
    // Signs, spaces and trailing text are refused too: "12x" gives the default, not 12.
    if (*p < '0' || *p > '9') return nDefault;
    nValue = nValue * 10 + static_cast<uint64_t>(*p - '0');
    // Checking after each digit keeps nValue within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is.
    if (nValue > nMax) return nDefault;
  }
  return nValue < nMin ? nDefault : static_cast<uint32_t>(nValue);
}

HttpSettings ReadHttpSettings() {
  HttpSettings oSettings;
  oSettings.strScheme = ReadText("ZeltoHttpScheme");
  oSettings.nConnectTimeoutMs = ParseSettingNumber(std::getenv("ZeltoHttpConnectTimeoutMs"),
                                                   oSettings.nConnectTimeoutMs, 1, kMaxTimeoutMs);
  oSettings.nTimeoutMs =
      ParseSettingNumber(std::getenv("ZeltoHttpTimeoutMs"), oSettings.nTimeoutMs, 1, kMaxTimeoutMs);
  oSettings.nMaxHostConnections =
      ParseSettingNumber(std::getenv("ZeltoHttpMaxHostConnections"),
                         oSettings.nMaxHostConnections, 1, kMaxHostConnections);
  // The total may not undercut the limit per host: 100 per host raises the default total of 64 to
  // 100.
  if (oSettings.nMaxTotalConnections < oSettings.nMaxHostConnections) {
    oSettings.nMaxTotalConnections = oSettings.nMaxHostConnections;
  }
  oSettings.strCaFile = ReadText("ZeltoHttpCaFile");
  return oSettings;
}

const HttpSettings& GetHttpSettings() {
  static const HttpSettings s_oSettings = ReadHttpSettings();
  return s_oSettings;
}

}  // namespace zlhttp
