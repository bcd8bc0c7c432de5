#include "display_text.h"

#include <cstdint>
#include <cstdio>

namespace {

void AppendByteEscape(std::string& strOut, unsigned char ch) {
  char szEscape[5];
  std::snprintf(szEscape, sizeof(szEscape), "\\x%02x", ch);
  strOut += szEscape;
}

// The length of the valid UTF-8 sequence at nPos (1 to 4) and its code
// point, or 0 when the bytes there are not one.
size_t Utf8SequenceAt(const std::string& strText, size_t nPos, uint32_t* pnCode) {
  unsigned char ch = static_cast<unsigned char>(strText[nPos]);
  size_t nLen = 0;
  uint32_t nCode = 0;
  uint32_t nLowest = 0;
  if (ch < 0x80) {
    *pnCode = ch;
    return 1;
  } else if (ch >= 0xC2 && ch <= 0xDF) {
    nLen = 2, nCode = ch & 0x1F, nLowest = 0x80;
  } else if (ch >= 0xE0 && ch <= 0xEF) {
    nLen = 3, nCode = ch & 0x0F, nLowest = 0x800;
  } else if (ch >= 0xF0 && ch <= 0xF4) {
    nLen = 4, nCode = ch & 0x07, nLowest = 0x10000;
  } else {
    return 0;
  }
  if (nPos + nLen > strText.size()) return 0;
  for (size_t i = 1; i < nLen; ++i) {
    unsigned char chNext = static_cast<unsigned char>(strText[nPos + i]);
    if ((chNext & 0xC0) != 0x80) return 0;
    nCode = (nCode << 6) | (chNext & 0x3F);
  }
  if (nCode < nLowest || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) return 0;
  *pnCode = nCode;
  return nLen;
}

bool IsControl(uint32_t nCode) { return nCode < 0x20 || (nCode >= 0x7F && nCode <= 0x9F); }

}  // namespace

std::string EscapeForTerminal(const std::string& strText) {
  std::string strOut;
  strOut.reserve(strText.size());
  for (size_t nPos = 0; nPos < strText.size();) {
    uint32_t nCode = 0;
    size_t nLen = Utf8SequenceAt(strText, nPos, &nCode);
    if (nLen == 0 || IsControl(nCode)) {
      // One escape per byte: an invalid byte alone, a control character
      // with all of its bytes.
      size_t nBytes = nLen == 0 ? 1 : nLen;
      for (size_t i = 0; i < nBytes; ++i) AppendByteEscape(strOut, static_cast<unsigned char>(strText[nPos + i]));
      nPos += nBytes;
    } else if (nCode == '\\') {
      strOut += "\\\\";
      ++nPos;
    } else {
      strOut.append(strText, nPos, nLen);
      nPos += nLen;
    }
  }
  return strOut;
}
