/*
 * Turns two environment settings into answer size bounds, each falling back to its own default
 * when the text is unusable.
 */
#include "cloud/answer_limits.h"

#include <string>

#include "platform/env.h"

namespace {

constexpr uint32_t kDefaultMaxTreeBytes = 64u << 20;
constexpr uint32_t kDefaultMaxFileBytes = 8u << 20;
// The HTTP library takes the bound as a signed 32-bit number above 1.
constexpr uint32_t kLowest = 2;
constexpr uint32_t kHighest = 2147483647u;

uint32_t ReadBytes(const char* pszName, uint32_t ulDefault) {
  std::string strValue;
  // Ten characters are enough for 2147483647 and keep the sum below from overflowing 64 bits;
  // leading zeros count, so "0000000002" gives 2 but one more zero gives the default.
  if (!platform::GetEnvironmentVariable(pszName, &strValue) || strValue.empty() || strValue.size() > 10) {
    return ulDefault;
  }
  uint64_t ulValue = 0;
  for (char ch : strValue) {
    if (ch < '0' || ch > '9') return ulDefault;
    ulValue = ulValue * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (ulValue < kLowest || ulValue > kHighest) return ulDefault;
  return static_cast<uint32_t>(ulValue);
}

}  // namespace

AnswerLimits ReadAnswerLimits() {
  return AnswerLimits{ReadBytes("ZeltoMaxTreeBytes", kDefaultMaxTreeBytes),
                      ReadBytes("ZeltoMaxFileBytes", kDefaultMaxFileBytes)};
}

const AnswerLimits& GetAnswerLimits() {
  static const AnswerLimits s_oLimits = ReadAnswerLimits();
  return s_oLimits;
}
