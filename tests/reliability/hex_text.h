// Bytes as lower-case hex text and back, for the line protocol of the
// test host (file contents may hold any byte).
#pragma once

#include <string>

namespace roamtest {

inline std::string ToHex(const std::string& strData) {
  static const char kHex[] = "0123456789abcdef";
  std::string strOut;
  strOut.reserve(2 * strData.size());
  for (unsigned char ch : strData) {
    strOut += kHex[ch >> 4];
    strOut += kHex[ch & 15];
  }
  return strOut.empty() ? "-" : strOut;
}

inline std::string FromHex(const std::string& strHex) {
  auto Nibble = [](char ch) { return ch <= '9' ? ch - '0' : ch - 'a' + 10; };
  std::string strOut;
  if (strHex == "-") return strOut;
  for (size_t i = 0; i + 1 < strHex.size(); i += 2) {
    strOut += static_cast<char>((Nibble(strHex[i]) << 4) | Nibble(strHex[i + 1]));
  }
  return strOut;
}

}  // namespace roamtest
