/*
 * Checks the keys StoreKeySigner makes and the verdict CheckKey gives on good, altered and
 * outdated ones. A key reads "v2.generation.expiry.hex", while the older "v1" form has no
 * generation. Time and current generation are passed in as arguments, so the tests need no clock
 * and no user table. They keep four refusals apart: malformed text, a MAC that does not match, a
 * key past its expiry and a generation that is not the user's.
 */
#include <gtest/gtest.h>

#include "store_key.h"

namespace rfsd {
namespace {

// Fixed so that expiries can be written as literals: with a life of 7200 seconds a key made now
// ends at 1700007200.
constexpr int64_t kNow = 1700000000;

TEST(StoreKey, MadeKeyIsPrintableAndChecksForItsUserOptionAndGeneration) {
  StoreKeySigner signer("a secret of some length", 7200);
  std::string strKey = signer.MakeKey(1234, 3, "ABCDEFGHIJKLMNOP", kNow);
  EXPECT_EQ(strKey.rfind("v2.3.1700007200.", 0), 0u) << strKey;
  // The largest generation takes ten digits, so the bound is 3 for "v2.", 11 for the generation
  // and its dot, 11 for the expiry and its dot, and 64 hex digits: 89.
  std::string strLongest = signer.MakeKey(UINT32_MAX, UINT32_MAX, "ABCDEFGHIJKLMNOP", kNow);
  EXPECT_LE(strLongest.size(), 89u);
  for (char c : strLongest) EXPECT_TRUE(c > 0x20 && c < 0x7f);

  // Each row departs from the key's own values in one respect. The key holds at 7199 seconds and
  // is expired at exactly 7200, and its generation must equal the current one, so both 4 and 0
  // refuse a key of generation 3.
  const struct {
    const char* pszCase;
    uint32_t nUin;
    const char* pszOption;
    int64_t tNow;
    uint32_t nGeneration;
    KeyCheck eExpected;
  } cases[] = {
      {"same user, option, generation, in time", 1234, "ABCDEFGHIJKLMNOP", kNow + 7199, 3, KeyCheck::kValid},
      {"another user", 1235, "ABCDEFGHIJKLMNOP", kNow, 3, KeyCheck::kForged},
      {"another option", 1234, "ABCDEFGHIJKLMNOQ", kNow, 3, KeyCheck::kForged},
      {"no option", 1234, "", kNow, 3, KeyCheck::kForged},
      {"at expiry", 1234, "ABCDEFGHIJKLMNOP", kNow + 7200, 3, KeyCheck::kExpired},
      {"user moved to a new generation", 1234, "ABCDEFGHIJKLMNOP", kNow, 4, KeyCheck::kRevoked},
      {"an earlier generation than the key's", 1234, "ABCDEFGHIJKLMNOP", kNow, 0, KeyCheck::kRevoked},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signer.CheckKey(strKey, c.nUin, c.pszOption, c.tNow, c.nGeneration), c.eExpected) << c.pszCase;
  }
}

// A key of the first format, as issued before generations existed: the MAC
// over uin and expiry and option, keyed with BLAKE2b("rfsd store key v1" ||
// secret). It stays valid for generation 0 only.
TEST(StoreKey, FirstFormatKeysCountAsGenerationZero) {
  const std::string strSecret = "a secret of some length";
  const std::string strLabel = "rfsd store key v1";
  unsigned char macKey[crypto_auth_KEYBYTES];
  crypto_generichash_state state;
  // No key is given to the hash itself. Feeding label and then secret equals hashing the two
  // joined, so their order matters, and the length set here must match the one given to final.
  crypto_generichash_init(&state, nullptr, 0, sizeof(macKey));
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(strLabel.data()), strLabel.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(strSecret.data()), strSecret.size());
  crypto_generichash_final(&state, macKey, sizeof(macKey));
  std::string strMessage;  // uin 7 (4 bytes), expiry 1700007024 (8 bytes), big-endian; the option
  for (int i = 3; i >= 0; --i) strMessage.push_back(static_cast<char>(7u >> (8 * i)));
  // The 64-bit type is needed because the first shift is by 56. The bytes come out as 00 00 00 00
  // 65 54 0c 70.
  for (int i = 7; i >= 0; --i) strMessage.push_back(static_cast<char>(uint64_t{1700007024} >> (8 * i)));
  strMessage += "opt";
  unsigned char mac[crypto_auth_BYTES];
  crypto_auth(mac, reinterpret_cast<const unsigned char*>(strMessage.data()), strMessage.size(), macKey);
  char hex[crypto_auth_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), mac, sizeof(mac));
  std::string strKey = std::string("v1.1700007024.") + hex;

  StoreKeySigner signer(strSecret, 7200);
  EXPECT_EQ(signer.CheckKey(strKey, 7, "opt", kNow, 0), KeyCheck::kValid);
  // The MAC is right, so the verdict is revoked and not forged.
  EXPECT_EQ(signer.CheckKey(strKey, 7, "opt", kNow, 1), KeyCheck::kRevoked);
  EXPECT_EQ(signer.CheckKey(strKey, 8, "opt", kNow, 0), KeyCheck::kForged);
  // The same MAC offered as a key of the second format is worthless.
  EXPECT_EQ(signer.CheckKey(std::string("v2.0.1700007024.") + hex, 7, "opt", kNow, 0), KeyCheck::kForged);
}

TEST(StoreKey, OtherSecretOrAlteredKeyIsRefused) {
  StoreKeySigner signer("a secret of some length", 7200);
  StoreKeySigner other("another secret, same length", 7200);
  std::string strKey = signer.MakeKey(7, 2, "opt", kNow);
  EXPECT_EQ(other.CheckKey(strKey, 7, "opt", kNow, 2), KeyCheck::kForged);

  std::string strLonger = strKey;
  // The key starts "v2.2.1700007200.", so the expiry is the ten characters from index 5. The new
  // value, 1700099999, also has ten digits, which keeps the key well formed and leaves only the
  // MAC to refuse it.
  strLonger.replace(5, 10, std::to_string(kNow + 99999));  // a later expiry
  EXPECT_EQ(signer.CheckKey(strLonger, 7, "opt", kNow, 2), KeyCheck::kForged);
  std::string strNewer = strKey;
  strNewer.replace(3, 1, "3");  // the generation the user has moved to
  // Checked against generation 3, the one now written in the key, so that the altered text and not
  // a generation mismatch is what gets refused.
  EXPECT_EQ(signer.CheckKey(strNewer, 7, "opt", kNow, 3), KeyCheck::kForged);
  std::string strFlipped = strKey;
  // The replacement is always a different digit but still a hex one, so the key stays readable.
  strFlipped.back() = strFlipped.back() == '0' ? '1' : '0';
  EXPECT_EQ(signer.CheckKey(strFlipped, 7, "opt", kNow, 2), KeyCheck::kForged);

  std::string strHex = strKey.substr(strKey.rfind('.') + 1);
  // A genuine MAC is used, so the shape is what fails. Numbers with leading zeros are refused,
  // 4294967296 is one more than 32 bits can hold, and the twenty nines overflow 64 bits. The MAC
  // must have its exact length: two digits fewer or more are both malformed.
  for (const std::string& strBad :
       {std::string(), std::string("v2"), "v3.2.1700007200." + strHex, "v2.1700007200." + strHex,
        "v2.2.." + strHex, "v2..1700007200." + strHex, "v2.02.1700007200." + strHex,
        "v2.2.01700007200." + strHex, "v2.4294967296.1700007200." + strHex, "v2.2.17x0007200." + strHex,
        "v2.2.1700007200." + strHex.substr(2), "v2.2.1700007200." + strHex + "00",
        "v2.2.1700007200.G" + strHex.substr(1), std::string("v2.2.99999999999999999999.") + strHex,
        "v1.." + strHex, "v1.01700007200." + strHex}) {
    EXPECT_EQ(signer.CheckKey(strBad, 7, "opt", kNow, 2), KeyCheck::kMalformed) << strBad;
  }
}

}  // namespace
}  // namespace rfsd
