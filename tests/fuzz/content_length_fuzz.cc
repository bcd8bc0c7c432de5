// RfsApi::ParseContentLength over any header text, against a plain
// reference of the same rules: white space around, an optional '+', decimal
// digits or "0x" and hex digits, nothing else; no digits give 0, and so
// does a value above 32 bits. The text ends at its first NUL, as the C
// string a header value is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/rfs_api.h"

namespace {

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

int Digit(char ch, int nBase) {
  int n = -1;
  if (ch >= '0' && ch <= '9') n = ch - '0';
  if (ch >= 'a' && ch <= 'f') n = ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') n = ch - 'A' + 10;
  return n < nBase ? n : -1;
}

uint32_t Reference(std::string_view str) {
  str = str.substr(0, str.find('\0'));
  size_t i = 0;
  while (i < str.size() && IsSpace(str[i])) ++i;
  if (i < str.size() && str[i] == '+') ++i;
  int nBase = 10;
  if (str.substr(i, 2) == "0x" || str.substr(i, 2) == "0X") {
    nBase = 16;
    i += 2;
  }
  uint64_t nValue = 0;
  bool bTooLarge = false;
  for (; i < str.size() && Digit(str[i], nBase) >= 0; ++i) {
    nValue = nValue * nBase + Digit(str[i], nBase);
    if (nValue > UINT32_MAX) {
      bTooLarge = true;
      nValue = 0;
    }
  }
  while (i < str.size() && IsSpace(str[i])) ++i;
  if (bTooLarge || i != str.size()) return 0;
  return static_cast<uint32_t>(nValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string strText(reinterpret_cast<const char*>(pData), nSize);
  if (RfsApi::ParseContentLength(strText.c_str()) != Reference(strText)) __builtin_trap();
  if (RfsApi::ParseContentLength(nullptr) != 0) __builtin_trap();
  return 0;
}
