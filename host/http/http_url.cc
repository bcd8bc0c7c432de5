/*
 * Prepares what a request needs before it is sent: a full URL, the key its host is counted under,
 * and the header lines. A URL without a scheme has to pass through ResolveRequestUrl before
 * HostKeyOf, which expects one. The scheme choice can rest on IsLoopbackHost, which strips user
 * and port before it compares names or parses an IPv4 address. BuildRequestHeaderLines splits the
 * header block and writes each kept line in the form libcurl reads. Input that does not parse
 * yields false or is skipped, without an error report.
 */
#include "http_url.h"

#include <array>
#include <cctype>

namespace zlhttp {
namespace {

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold.
bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// A dotted IPv4 address of four decimal parts, each 0..255.
bool ParseIpv4(std::string_view strHost, std::array<int, 4>& arrParts) {
  size_t nPart = 0;
  size_t nPos = 0;
  while (nPart < 4) {
    size_t nDigits = 0;
    int nValue = 0;
    while (nPos < strHost.size() && std::isdigit(static_cast<unsigned char>(strHost[nPos]))) {
      nValue = nValue * 10 + (strHost[nPos] - '0');
      // At most three digits keep nValue under 1000, so it cannot overflow; "0127" fails here.
      if (++nDigits > 3) return false;
      ++nPos;
    }
    if (nDigits == 0 || nValue > 255) return false;
    arrParts[nPart++] = nValue;
    if (nPart < 4) {
      // A short form such as "127.1" fails here, after its second part.
      if (nPos >= strHost.size() || strHost[nPos] != '.') return false;
      ++nPos;
    }
  }
  return nPos == strHost.size();
}

// Names whose empty-valued line turns off a header that the transfer layer
// generates on its own.
bool IsGeneratedHeader(std::string_view strLowerName) {
  static constexpr std::string_view kNames[] = {"expect",         "host",          "accept",
                                                "content-type",   "content-length",
                                                "transfer-encoding"};
  for (std::string_view strName : kNames) {
    if (strName == strLowerName) return true;
  }
  return false;
}

bool IsHeaderNameChar(char c) {
  // Token characters; keeps spaces, colons and control bytes out of names.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string ToLowerAscii(std::string_view str) {
  std::string strLower(str);
  for (char& c : strLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return strLower;
}

std::string_view TrimHeaderSpace(std::string_view str) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t nBegin = str.find_first_not_of(kSpace);
  if (nBegin == std::string_view::npos) return {};
  size_t nEnd = str.find_last_not_of(kSpace);
  return str.substr(nBegin, nEnd - nBegin + 1);
}

bool HasUrlScheme(std::string_view strUrl) {
  size_t nSep = strUrl.find("://");
  if (nSep == std::string_view::npos || nSep == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(strUrl[0]))) return false;
  for (size_t i = 0; i < nSep; ++i) {
    if (!IsSchemeChar(strUrl[i])) return false;
  }
  return true;
}

bool IsLoopbackHost(std::string_view strAuthority) {
  size_t nAt = strAuthority.rfind('@');
  if (nAt != std::string_view::npos) strAuthority.remove_prefix(nAt + 1);
  std::string_view strHost;
  if (!strAuthority.empty() && strAuthority[0] == '[') {
    size_t nClose = strAuthority.find(']');
    if (nClose == std::string_view::npos) return false;
    // The brackets stay on to match "[::1]" below; the colons inside them do not start a port.
    strHost = strAuthority.substr(0, nClose + 1);
  } else {
    strHost = strAuthority.substr(0, strAuthority.find(':'));
  }
  std::string strLower = ToLowerAscii(strHost);
  if (strLower == "localhost" || strLower == "[::1]") return true;
  std::array<int, 4> arrParts{};
  return ParseIpv4(strLower, arrParts) && arrParts[0] == 127;
}

std::string ResolveRequestUrl(std::string_view strUrl, std::string_view strSchemeSetting) {
  if (HasUrlScheme(strUrl)) return std::string(strUrl);
  if (strUrl.substr(0, 2) == "//") strUrl.remove_prefix(2);
  std::string strScheme = ToLowerAscii(strSchemeSetting);
  if (strScheme != "http" && strScheme != "https") {
    std::string_view strAuthority = strUrl.substr(0, strUrl.find_first_of("/?#"));
    strScheme = IsLoopbackHost(strAuthority) ? "http" : "https";
  }
  return strScheme + "://" + std::string(strUrl);
}

std::string HostKeyOf(std::string_view strUrl) {
  size_t nSep = strUrl.find("://");
  size_t nStart = nSep == std::string_view::npos ? 0 : nSep + 3;
  size_t nEnd = strUrl.find_first_of("/?#", nStart);
  return ToLowerAscii(strUrl.substr(0, nEnd));
}

std::vector<std::string> BuildRequestHeaderLines(const char* pszHeaders, bool bPost) {
  std::vector<std::string> vecLines;
  bool bHasContentType = false;
  std::string_view strBlock = pszHeaders ? std::string_view(pszHeaders) : std::string_view();
  while (!strBlock.empty()) {
    size_t nEnd = strBlock.find_first_of("\r\n");
    std::string_view strLine = strBlock.substr(0, nEnd);
    // CR LF is split twice, which leaves an empty line that the colon test drops.
    strBlock.remove_prefix(nEnd == std::string_view::npos ? strBlock.size() : nEnd + 1);

    // The first colon alone splits the line, so a value such as "host:9000" stays whole.
    size_t nColon = strLine.find(':');
    if (nColon == std::string_view::npos) continue;
    std::string_view strName = TrimHeaderSpace(strLine.substr(0, nColon));
    std::string_view strValue = TrimHeaderSpace(strLine.substr(nColon + 1));
    if (strName.empty()) continue;
    bool bValidName = true;
    for (char c : strName) bValidName = bValidName && IsHeaderNameChar(c);
    if (!bValidName) continue;

    std::string strLower = ToLowerAscii(strName);
    // Set for an empty value too: "Content-Type:" turns the header off, and no default replaces
    // it.
    if (strLower == "content-type") bHasContentType = true;
    if (!strValue.empty()) {
      vecLines.push_back(std::string(strName) + ": " + std::string(strValue));
    } else if (IsGeneratedHeader(strLower)) {
      vecLines.push_back(std::string(strName) + ":");
    } else {
      // "Name;" is how the transfer layer sends a header with an empty value.
      vecLines.push_back(std::string(strName) + ";");
    }
  }
  if (bPost && !bHasContentType) vecLines.push_back("Content-Type: application/octet-stream");
  return vecLines;
}

}  // namespace zlhttp
