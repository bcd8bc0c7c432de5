// RfsApi::ParseContentLength over any header text; a value it accepts in
// plain decimal must be the number the text spells.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/rfs_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string strText(reinterpret_cast<const char*>(pData), nSize);
  uint32_t nValue = RfsApi::ParseContentLength(strText.c_str());
  bool bPlain = !strText.empty() && strText.size() <= 9 && strText.find_first_not_of("0123456789") == std::string::npos;
  if (bPlain && nValue != std::strtoul(strText.c_str(), nullptr, 10)) __builtin_trap();
  RfsApi::ParseContentLength(nullptr);
  return 0;
}
