#include "localstore/store_host.h"

#include <cctype>
#include <cstring>

#include "platform/env.h"

namespace {

constexpr char kDefaultStoreHost[] = "127.0.0.1:8787";

// Letters, digits and the unreserved marks: what names a host, service
// names with "_" included.
bool IsNameCharacter(unsigned char ch) {
  return std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_' || ch == '~';
}

bool IsIpv6Character(unsigned char ch) { return std::isxdigit(ch) || ch == ':' || ch == '.'; }

// A character that may stand in a path as it is: the unreserved ones, the
// sub-delimiters, ":", "@" and "/". Not "?" or "#", which would turn the
// request's own path into a query or a fragment, nor a backslash, spaces,
// control bytes or anything outside ASCII.
bool IsPathCharacter(unsigned char ch) {
  return IsNameCharacter(ch) || (ch != 0 && std::strchr("!$&'()*+,;=:@/", ch) != nullptr);
}

// The path prefix from nPos on: empty, or "/" and path characters, with
// "%" only as the start of an escape of two hexadecimal digits.
bool IsPathPrefix(const std::string& strHost, size_t nPos) {
  if (nPos == strHost.size()) return true;
  if (strHost[nPos] != '/') return false;
  for (; nPos < strHost.size(); ++nPos) {
    unsigned char ch = static_cast<unsigned char>(strHost[nPos]);
    if (ch == '%') {
      if (nPos + 2 >= strHost.size() || !std::isxdigit(static_cast<unsigned char>(strHost[nPos + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(strHost[nPos + 2]))) {
        return false;
      }
      nPos += 2;
    } else if (!IsPathCharacter(ch)) {
      return false;
    }
  }
  return true;
}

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
  if (nPos < strHost.size() && strHost[nPos] == ':') {
    size_t nDigits = 0;
    for (++nPos; nPos < strHost.size() && std::isdigit(static_cast<unsigned char>(strHost[nPos])); ++nPos) ++nDigits;
    if (nDigits == 0 || nDigits > 5) return false;
  }
  return IsPathPrefix(strHost, nPos);
}
