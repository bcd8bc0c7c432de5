#include <gtest/gtest.h>

#include "store_key.h"

namespace rfsd {
namespace {

constexpr int64_t kNow = 1700000000;

TEST(StoreKey, MadeKeyIsPrintableAndChecksForItsUserAndOption) {
  StoreKeySigner signer("a secret of some length", 7200);
  std::string strKey = signer.MakeKey(1234, "ABCDEFGHIJKLMNOP", kNow);
  EXPECT_EQ(strKey.rfind("v1.1700007200.", 0), 0u) << strKey;
  EXPECT_LE(strKey.size(), 78u);
  for (char c : strKey) EXPECT_TRUE(c > 0x20 && c < 0x7f);

  const struct {
    const char* pszCase;
    uint32_t nUin;
    const char* pszOption;
    int64_t tNow;
    KeyCheck eExpected;
  } cases[] = {
      {"same user, option, in time", 1234, "ABCDEFGHIJKLMNOP", kNow + 7199, KeyCheck::kValid},
      {"another user", 1235, "ABCDEFGHIJKLMNOP", kNow, KeyCheck::kForged},
      {"another option", 1234, "ABCDEFGHIJKLMNOQ", kNow, KeyCheck::kForged},
      {"no option", 1234, "", kNow, KeyCheck::kForged},
      {"at expiry", 1234, "ABCDEFGHIJKLMNOP", kNow + 7200, KeyCheck::kExpired},
  };
  for (const auto& c : cases) EXPECT_EQ(signer.CheckKey(strKey, c.nUin, c.pszOption, c.tNow), c.eExpected) << c.pszCase;
}

TEST(StoreKey, OtherSecretOrAlteredKeyIsRefused) {
  StoreKeySigner signer("a secret of some length", 7200);
  StoreKeySigner other("another secret, same length", 7200);
  std::string strKey = signer.MakeKey(7, "opt", kNow);
  EXPECT_EQ(other.CheckKey(strKey, 7, "opt", kNow), KeyCheck::kForged);

  std::string strLonger = strKey;
  strLonger.replace(3, 10, std::to_string(kNow + 99999));  // a later expiry
  EXPECT_EQ(signer.CheckKey(strLonger, 7, "opt", kNow), KeyCheck::kForged);
  std::string strFlipped = strKey;
  strFlipped.back() = strFlipped.back() == '0' ? '1' : '0';
  EXPECT_EQ(signer.CheckKey(strFlipped, 7, "opt", kNow), KeyCheck::kForged);

  std::string strHex = strKey.substr(strKey.rfind('.') + 1);
  for (const std::string& strBad :
       {std::string(), std::string("v1"), "v2.1700007200." + strHex, "v1.." + strHex, "v1.01700007200." + strHex,
        "v1.17x0007200." + strHex, "v1.1700007200." + strHex.substr(2), "v1.1700007200." + strHex + "00",
        "v1.1700007200.G" + strHex.substr(1), std::string("v1.99999999999999999999.") + strHex}) {
    EXPECT_EQ(signer.CheckKey(strBad, 7, "opt", kNow), KeyCheck::kMalformed) << strBad;
  }
}

}  // namespace
}  // namespace rfsd
