#include "localstore/store_host.h"

#include <cctype>

#include "platform/env.h"

namespace {

constexpr char kDefaultStoreHost[] = "127.0.0.1:8787";

bool IsNameCharacter(unsigned char ch) { return std::isalnum(ch) || ch == '.' || ch == '-'; }

bool IsIpv6Character(unsigned char ch) { return std::isxdigit(ch) || ch == ':' || ch == '.'; }

bool StartsWithNoCase(const std::string& strText, const char* pszPrefix) {
  size_t i = 0;
  for (; pszPrefix[i]; ++i) {
    if (i >= strText.size() ||
        std::tolower(static_cast<unsigned char>(strText[i])) != static_cast<unsigned char>(pszPrefix[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ReadStoreHostSetting() {
  std::string strHost;
  if (!platform::GetEnvironmentVariable("ZeltoStoreHost", &strHost) || strHost.empty()) return kDefaultStoreHost;
  return strHost;
}

const std::string& GetDefaultStoreHost() {
  static const std::string s_strHost = ReadStoreHostSetting();
  return s_strHost;
}

bool IsStoreHostText(const std::string& strHost) {
  size_t nPos = 0;
  if (StartsWithNoCase(strHost, "http://")) {
    nPos = 7;
  } else if (StartsWithNoCase(strHost, "https://")) {
    nPos = 8;
  }
  size_t nStart = nPos;
  if (nPos < strHost.size() && strHost[nPos] == '[') {
    ++nPos;
    while (nPos < strHost.size() && IsIpv6Character(static_cast<unsigned char>(strHost[nPos]))) ++nPos;
    if (nPos == nStart + 1 || nPos >= strHost.size() || strHost[nPos] != ']') return false;
    ++nPos;
  } else {
    while (nPos < strHost.size() && IsNameCharacter(static_cast<unsigned char>(strHost[nPos]))) ++nPos;
    if (nPos == nStart) return false;
  }
  if (nPos == strHost.size()) return true;
  if (strHost[nPos] != ':') return false;
  size_t nDigits = strHost.size() - nPos - 1;
  if (nDigits == 0 || nDigits > 5) return false;
  for (++nPos; nPos < strHost.size(); ++nPos) {
    if (!std::isdigit(static_cast<unsigned char>(strHost[nPos]))) return false;
  }
  return true;
}
