// Settings of the HTTP library, read from environment variables once per
// process (the first call of GetHttpSettings, thread-safe) and constant
// afterwards.
//
//   ZeltoHttpScheme              scheme for URLs without one: http or https;
//                                unset: http for loopback hosts, else https
//   ZeltoHttpConnectTimeoutMs    connect time-out, default 10000
//   ZeltoHttpTimeoutMs           whole-transfer time-out, default 60000
//   ZeltoHttpMaxHostConnections  open connections per host, default 8
//   ZeltoHttpCaFile              CA bundle for https instead of the system's
//
// A value that is not a positive decimal number within range keeps the
// default.
#pragma once

#include <cstdint>
#include <string>

namespace zlhttp {

struct HttpSettings {
  std::string strScheme;
  uint32_t nConnectTimeoutMs = 10000;
  uint32_t nTimeoutMs = 60000;
  uint32_t nMaxHostConnections = 8;
  // Cap over all hosts; the idle-connection cache keeps as many for reuse.
  uint32_t nMaxTotalConnections = 64;
  std::string strCaFile;
};

// Reads the environment now.
HttpSettings ReadHttpSettings();

// The settings of this process, read on first use.
const HttpSettings& GetHttpSettings();

// pszValue as a decimal number in [nMin, nMax], else nDefault.
uint32_t ParseSettingNumber(const char* pszValue, uint32_t nDefault, uint32_t nMin, uint32_t nMax);

}  // namespace zlhttp
