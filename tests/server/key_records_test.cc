/*
 * Checks the packed byte form of the key request and response against hand-written bytes, then
 * reads those bytes back, including truncated and self-contradicting ones that must be refused.
 */
#include <gtest/gtest.h>

#include "key_service.h"

namespace rfsd {
namespace {

// The NUL is appended separately because building a string from a literal stops at the first NUL.
// The result is 17 bytes, the 0x0011 expected before the nonce.
std::string Nonce() { return std::string("ABCDEFGHIJKLMNOP") + '\0'; }

TEST(KeyRecords, RequestBytesFollowTheFieldOrder) {
  KeyRequestFields fields;
  fields.byHeadA = 13;
  fields.byHeadB = 1;
  fields.dwUin = 12345;
  fields.byHeadD = 1;
  fields.strNonce = Nonce();
  // Numbers are big-endian: 12345 is 0x3039, and it appears twice. The explicit length 20 keeps
  // the embedded zero bytes.
  std::string strExpected = std::string("\x0d\x01\x00\x00\x30\x39\x00\x01\x00\x00\x00\x00\x00\x00"
                                        "\x00\x00\x30\x39\x00\x11", 20) + Nonce();
  EXPECT_EQ(PackKeyRequest(fields), strExpected);

  KeyRequestFields back;
  ASSERT_TRUE(UnpackKeyRequest(strExpected + "trailing", &back));
  EXPECT_EQ(back.byHeadA, 13);
  EXPECT_EQ(back.dwUin, 12345u);
  EXPECT_EQ(back.byHeadD, 1);
  EXPECT_EQ(back.strReserved, "");
  EXPECT_EQ(back.strNonce, Nonce());
}

TEST(KeyRecords, ShortOrInconsistentRequestsAreRefused) {
  KeyRequestFields fields;
  fields.dwUin = 9;
  fields.strReserved = "r";
  fields.strNonce = Nonce();
  std::string strBytes = PackKeyRequest(fields);
  for (size_t nLen = 0; nLen < strBytes.size(); ++nLen) {
    KeyRequestFields back;
    EXPECT_FALSE(UnpackKeyRequest(strBytes.substr(0, nLen), &back)) << nLen;
  }
  std::string strOtherUin = strBytes;
  strOtherUin[17] = 10;  // the second copy of dwUin
  KeyRequestFields back;
  EXPECT_FALSE(UnpackKeyRequest(strOtherUin, &back));
}

TEST(KeyRecords, ResponseBytes) {
  KeyResponseFields ok;
  ok.byHeadA = 13;
  ok.dwHeadB = 12345;
  ok.byResult = 0;
  ok.strPayload = "key";
  EXPECT_EQ(PackKeyResponse(ok), std::string("\x0d\x00\x00\x30\x39\x00\x03key", 10));
  KeyResponseFields back;
  ASSERT_TRUE(UnpackKeyResponse(PackKeyResponse(ok), &back));
  EXPECT_EQ(back.byResult, 0);
  EXPECT_EQ(back.strPayload, "key");
  EXPECT_FALSE(UnpackKeyResponse(std::string("\x0d\x00\x00", 3), &back));
  // The length byte says 0x20, 32 bytes, but only 20 follow. Splitting the literal keeps the
  // digits out of the hex escape.
  EXPECT_FALSE(UnpackKeyResponse(std::string("\x00\x00\x00\x00\x00\x00\x20" "12345678901234567890", 27), &back));
}

}  // namespace
}  // namespace rfsd
