// Expected paths of the tests, written with '/', in the native form: every
// '/' becomes the platform's separator ('\' on Windows). Free of state.
#pragma once

#include <string>

#include "platform/env.h"

inline std::string NativeSeparators(std::string str) {
  for (char& ch : str) {
    if (ch == '/') ch = platform::kPathSeparator;
  }
  return str;
}

inline std::u16string NativeSeparators(std::u16string str) {
  for (char16_t& ch : str) {
    if (ch == u'/') ch = char16_t(platform::kPathSeparator);
  }
  return str;
}
