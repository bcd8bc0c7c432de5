// The journal's checksum against published CRC-32C check values, and the
// chaining its readers rely on.
#include "common/crc32c.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Compares Crc32c with fixed results for five inputs, then checks that a checksum can be built up
// piece by piece. For that, the result for the first piece is passed as the third argument of the
// call for the next.
TEST(Crc32cTest, KnownValues) {
  struct Case {
    const char* pszName;
    std::string strData;
    uint32_t ulExpected;
  } cases[] = {
      {"empty", "", 0x00000000u},
      {"check string", "123456789", 0xE3069283u},
      {"32 zero bytes", std::string(32, '\0'), 0x8A9136AAu},
      {"32 bytes 0xFF", std::string(32, '\xFF'), 0x62A8AB43u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(Crc32c(c.strData.data(), c.strData.size()), c.ulExpected);
  }
  // 0x00..0x1F ascending (RFC 3720, B.4).
  unsigned char aAscending[32];
  for (int i = 0; i < 32; ++i) aAscending[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(Crc32c(aAscending, sizeof(aAscending)), 0x46DD794Eu);
}

TEST(Crc32cTest, ChainsOverPieces) {
  const std::string strData = "the quick brown fox jumps over the lazy dog";
  uint32_t ulWhole = Crc32c(strData.data(), strData.size());
  // Runs from 0 to 43 inclusive, so the first and last rounds have an empty piece, which must
  // leave the checksum unchanged.
  for (size_t nSplit = 0; nSplit <= strData.size(); ++nSplit) {
    SCOPED_TRACE(nSplit);
    uint32_t ulFirst = Crc32c(strData.data(), nSplit);
    EXPECT_EQ(Crc32c(strData.data() + nSplit, strData.size() - nSplit, ulFirst), ulWhole);
  }
}

}  // namespace
