// UTF-8 <-> UTF-16 for the Win32 calls of the platform layer: wchar_t is
// 16 bits on Windows, so a std::u16string and a std::wstring hold the same
// units. Free of state; any thread. Internal to the platform library.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.h"

namespace platform::detail {

inline std::wstring WideFromUtf8(std::string_view strUtf8, bool* pbOk = nullptr) {
  std::u16string str = Utf8ToUtf16(strUtf8, pbOk);
  return std::wstring(str.begin(), str.end());
}

inline std::string Utf8FromWide(std::wstring_view strWide, bool* pbOk = nullptr) {
  std::u16string str(strWide.begin(), strWide.end());
  return Utf16ToUtf8(str, pbOk);
}

// The text of a Win32 error code, for logs.
std::string ErrorText(unsigned long dwError);

}  // namespace platform::detail
