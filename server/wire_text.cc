/*
 * Turns request text into checked values in a single pass, without shared state. ParseQuery cuts
 * the raw query at its separators first and only then hands each half to PercentDecode, so an
 * encoded & or = ends up inside a key or value. The parsers give no value at the first fault
 * rather than a partial result, while LogText accepts any bytes and has no failing case.
 */
#include "wire_text.h"

namespace rfsd {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view strIn) {
  std::string strOut;
  strOut.reserve(strIn.size());
  for (size_t i = 0; i < strIn.size(); ++i) {
    if (strIn[i] != '%') {
      strOut.push_back(strIn[i]);
      continue;
    }
    // Index i + 2 is the second hex digit and has to lie inside the text: "%41" has size 3 and
    // passes at i = 0, "%4" has size 2 and fails.
    if (i + 2 >= strIn.size()) return std::nullopt;
    int nHigh = HexValue(strIn[i + 1]);
    int nLow = HexValue(strIn[i + 2]);
    if (nHigh < 0 || nLow < 0) return std::nullopt;
    strOut.push_back(static_cast<char>(nHigh * 16 + nLow));
    // Steps over both digits so that the output is not decoded again: "%2541" gives "%41", not
    // "A".
    i += 2;
  }
  return strOut;
}

std::optional<std::map<std::string, std::string>> ParseQuery(std::string_view strQuery) {
  std::map<std::string, std::string> mapOut;
  size_t nPos = 0;
  while (nPos < strQuery.size()) {
    size_t nEnd = strQuery.find('&', nPos);
    if (nEnd == std::string_view::npos) nEnd = strQuery.size();
    std::string_view strPair = strQuery.substr(nPos, nEnd - nPos);
    // Empty pieces, as in "a=1&&b=2" or after a trailing &, are skipped and do not count as an
    // empty key.
    if (!strPair.empty()) {
      size_t nEq = strPair.find('=');
      auto key = PercentDecode(strPair.substr(0, nEq));
      auto value = PercentDecode(nEq == std::string_view::npos ? std::string_view()
                                                               : strPair.substr(nEq + 1));
      if (!key || !value) return std::nullopt;
      // Keys are compared after decoding, so "a=1&%61=2" fails as a repeated key.
      if (!mapOut.emplace(std::move(*key), std::move(*value)).second) return std::nullopt;
    }
    nPos = nEnd + 1;
  }
  return mapOut;
}

std::optional<uint32_t> ParseUin(std::string_view strText) {
  // At most ten digits keep the sum within 9999999999, which 64 bits hold, so the range check
  // after the loop sees the true value.
  if (strText.empty() || strText.size() > 10 || strText[0] == '0') return std::nullopt;
  uint64_t nValue = 0;
  for (char c : strText) {
    if (c < '0' || c > '9') return std::nullopt;
    nValue = nValue * 10 + static_cast<uint64_t>(c - '0');
  }
  if (nValue > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(nValue);
}

bool IsValidUtf8(std::string_view strText) {
  size_t i = 0;
  while (i < strText.size()) {
    auto by = static_cast<unsigned char>(strText[i]);
    if (by < 0x80) {
      ++i;
      continue;
    }
    size_t nMore;
    uint32_t nCode;
    // C0 and C1 could only begin overlong two-byte forms; leaving them out here is why the check
    // below has no case for nMore == 1.
    if (by >= 0xC2 && by <= 0xDF) {
      nMore = 1;
      nCode = by & 0x1F;
    } else if (by >= 0xE0 && by <= 0xEF) {
      nMore = 2;
      nCode = by & 0x0F;
    } else if (by >= 0xF0 && by <= 0xF4) {
      nMore = 3;
      nCode = by & 0x07;
    } else {
      return false;
    }
    if (i + nMore >= strText.size()) return false;
    for (size_t k = 1; k <= nMore; ++k) {
      auto byNext = static_cast<unsigned char>(strText[i + k]);
      if ((byNext & 0xC0) != 0x80) return false;
      // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      nCode = (nCode << 6) | (byNext & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((nMore == 2 && nCode < 0x800) || (nMore == 3 && nCode < 0x10000) ||
        (nCode >= 0xD800 && nCode <= 0xDFFF) || nCode > 0x10FFFF) {
      return false;
    }
    i += nMore + 1;
  }
  return true;
}

std::string LogText(std::string_view strText) {
  constexpr size_t kMaxLogged = 200;
  static const char kHex[] = "0123456789abcdef";
  std::string strOut;
  for (size_t i = 0; i < strText.size() && i < kMaxLogged; ++i) {
    auto by = static_cast<unsigned char>(strText[i]);
    // The backslash is escaped too, so a literal \x0a in the text cannot be mistaken for an
    // escaped newline.
    if (by >= 0x20 && by < 0x7F && by != '\\') {
      strOut.push_back(static_cast<char>(by));
    } else {
      strOut += "\\x";
      strOut.push_back(kHex[by >> 4]);
      strOut.push_back(kHex[by & 0xF]);
    }
  }
  if (strText.size() > kMaxLogged) strOut += "...";
  return strOut;
}

}  // namespace rfsd
