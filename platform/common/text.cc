// Strict UTF-8 <-> UTF-16 conversion. Every sequence is checked against the
// shortest-form rules before it is decoded, and every byte is read only
// after its index has been checked against the input length.
#include "platform/text.h"

#include <cstdint>

namespace platform {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Lead byte: sequence length and the allowed range of the second byte, which
// excludes overlong forms (E0, F0), encoded surrogates (ED) and values above
// U+10FFFF (F4). False for bytes that cannot start a sequence.
bool DescribeLead(unsigned char c, size_t* pnLen, unsigned char* pnMin, unsigned char* pnMax) {
  *pnMin = 0x80;
  *pnMax = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    *pnLen = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    *pnLen = 3;
    if (c == 0xE0) *pnMin = 0xA0;
    if (c == 0xED) *pnMax = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    *pnLen = 4;
    if (c == 0xF0) *pnMin = 0x90;
    if (c == 0xF4) *pnMax = 0x8F;
  } else {
    return false;  // continuation byte, C0/C1 (always overlong), F5..FF
  }
  return true;
}

template <typename S>
S Fail(bool* pbOk) {
  if (pbOk) *pbOk = false;
  return S();
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view strUtf8, bool* pbOk) {
  std::u16string strOut;
  strOut.reserve(strUtf8.size());
  size_t i = 0;
  const size_t n = strUtf8.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(strUtf8[i]);
    if (c < 0x80) {
      strOut.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    size_t nLen = 0;
    unsigned char nMin = 0, nMax = 0;
    if (!DescribeLead(c, &nLen, &nMin, &nMax) || n - i < nLen) return Fail<std::u16string>(pbOk);
    unsigned char c1 = static_cast<unsigned char>(strUtf8[i + 1]);
    if (c1 < nMin || c1 > nMax) return Fail<std::u16string>(pbOk);
    char32_t cp = c & (0x7F >> nLen);
    for (size_t k = 1; k < nLen; ++k) {
      unsigned char ck = static_cast<unsigned char>(strUtf8[i + k]);
      if (!IsContinuation(ck)) return Fail<std::u16string>(pbOk);
      cp = (cp << 6) | (ck & 0x3F);
    }
    if (cp < 0x10000) {
      strOut.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      strOut.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      strOut.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
    i += nLen;
  }
  if (pbOk) *pbOk = true;
  return strOut;
}

std::string Utf16ToUtf8(std::u16string_view strUtf16, bool* pbOk) {
  std::string strOut;
  strOut.reserve(strUtf16.size());
  const size_t n = strUtf16.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = strUtf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= n) return Fail<std::string>(pbOk);
      char32_t lo = strUtf16[i + 1];
      if (lo < 0xDC00 || lo > 0xDFFF) return Fail<std::string>(pbOk);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return Fail<std::string>(pbOk);
    }
    if (cp < 0x80) {
      strOut.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      strOut.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      strOut.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      strOut.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      strOut.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      strOut.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {  // at most U+10FFFF: the largest a surrogate pair can name
      strOut.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      strOut.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      strOut.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      strOut.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  if (pbOk) *pbOk = true;
  return strOut;
}

}  // namespace platform
