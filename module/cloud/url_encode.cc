/*
 * Walks the value once, copying kept bytes and expanding each other byte to three characters.
 */
#include "cloud/url_encode.h"

namespace {

bool IsKeptByte(unsigned char ch) {
  if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) return true;
  return ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/';
}

}  // namespace

std::string PercentEncode(std::string_view strValue) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  std::string strEncoded;
  strEncoded.reserve(strValue.size());
  for (char c : strValue) {
    // Plain char may be signed; unsigned, byte 0xC3 gives indexes 12 and 3, hence "%C3", instead
    // of a negative index.
    unsigned char ch = static_cast<unsigned char>(c);
    if (IsKeptByte(ch)) {
      strEncoded += c;
    } else {
      strEncoded += '%';
      strEncoded += kHexDigits[ch >> 4];
      strEncoded += kHexDigits[ch & 0x0F];
    }
  }
  return strEncoded;
}
