// Strict conversion between UTF-8 and UTF-16 (in place of the system's
// MultiByteToWideChar / WideCharToMultiByte with the UTF-8 code page).
//
// Invalid input (broken or truncated sequences, overlong forms, encoded
// surrogates, code points above U+10FFFF, lone surrogates in UTF-16) makes
// the conversion fail: the result is empty and *pbOk (if given) is false.
// The input is read only within its bounds. Free of state; any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view strUtf8, bool* pbOk = nullptr);
std::string Utf16ToUtf8(std::u16string_view strUtf16, bool* pbOk = nullptr);

}  // namespace platform
