/*
 * Folds each input byte into the running state through a 256-entry table built at compile time.
 */
#include "common/crc32c.h"

#include <array>

namespace {

constexpr uint32_t kReflectedPolynomial = 0x82F63B78u;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t ulValue = i;
    // Entry 128 shifts down to 1 in seven steps; the eighth makes it 0x82F63B78.
    for (int nBit = 0; nBit < 8; ++nBit) ulValue = (ulValue >> 1) ^ ((ulValue & 1) ? kReflectedPolynomial : 0);
    table[i] = ulValue;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32c(const void* pData, size_t nLen, uint32_t ulCrc) {
  const uint8_t* p = static_cast<const uint8_t*>(pData);
  // Undoes the final inversion of an earlier call, which makes chaining work.
  uint32_t ulState = ~ulCrc;
  for (size_t i = 0; i < nLen; ++i) ulState = kTable[(ulState ^ p[i]) & 0xFF] ^ (ulState >> 8);
  return ~ulState;
}
