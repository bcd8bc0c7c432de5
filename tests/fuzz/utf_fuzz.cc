// The strict UTF-8/UTF-16 converter: the input read as UTF-8 and as UTF-16
// units. Whatever converts must convert back to the same text, and the
// UTF-8 that converts is exactly what rfsd's check of names accepts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"
#include "wire_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string strUtf8(reinterpret_cast<const char*>(pData), nSize);
  bool bOk = false;
  std::u16string strWide = platform::Utf8ToUtf16(strUtf8, &bOk);
  if (bOk) {
    bool bBack = false;
    if (platform::Utf16ToUtf8(strWide, &bBack) != strUtf8 || !bBack) __builtin_trap();
  } else if (!strWide.empty()) {
    __builtin_trap();
  }
  if (bOk != rfsd::IsValidUtf8(strUtf8)) __builtin_trap();

  std::u16string strUnits;
  for (size_t i = 0; i + 1 < nSize; i += 2) strUnits.push_back(static_cast<char16_t>(pData[i] | (pData[i + 1] << 8)));
  std::string strNarrow = platform::Utf16ToUtf8(strUnits, &bOk);
  if (bOk) {
    bool bBack = false;
    if (platform::Utf8ToUtf16(strNarrow, &bBack) != strUnits || !bBack) __builtin_trap();
  } else if (!strNarrow.empty()) {
    __builtin_trap();
  }
  return 0;
}
