// The store-key request's bytes, the decoding of answers, and the option
// string. The user's number comes from the host engine library (ZeltoUin).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/get_key_codec.h"
#include "cloud/store_key_requester.h"
#include "platform/clock.h"
#include "test_clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A buffer without storage yields an empty vector, so the null pointer is never read and such a
// buffer compares equal to no bytes.
Bytes ToBytes(const Buffer& buf) {
  const uint8_t* p = buf.GetNativeBuf();
  return p ? Bytes(p, p + buf.GetSize()) : Bytes();
}

// In the braced lists below, {24} is a vector holding the single byte 24, not 24 bytes. That is
// how the length bytes are written.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Copies by the string's size, so an embedded zero byte survives, as the nonce needs.
Bytes TextBytes(const std::string& str) { return Bytes(str.begin(), str.end()); }

struct PackStep {
  int nStep;
  const char* pszCall;
  Bytes bytes;
};

// The steps add up to 37 bytes: 18 of fixed head, a zero length for the empty reserved text, the
// nonce length and 17 nonce bytes.
TEST(GetKeyCodecTest, KeyRequestIsTheTwelveStepsInOrder) {
  GetKeyRequest request;
  StoreKeyRequester::FillRequestHead(request, 13, 0);
  // The zero is appended as a character because a literal would end at it. It counts towards the
  // length: 16 letters and the zero give the 17 of step 11.
  request.strNonce = std::string("AbCdEfGhIjKlMnOp") + '\0';
  // Steps 3 and 8 spell out this number, so another value would only cause misleading mismatches
  // further down.
  ASSERT_EQ(request.dwUin, 12345u);

  // 12345 is 0x3039; integers go out most significant byte first.
  const std::vector<PackStep> steps = {
      {1, "AddBYTE byHeadA", {13}},
      {2, "AddBYTE byHeadB", {1}},
      {3, "AddDWORD dwUin", {0x00, 0x00, 0x30, 0x39}},
      {4, "AddBYTE byHeadC", {0}},
      {5, "AddBYTE byHeadD", {1}},
      {6, "AddWORD wHeadE", {0x00, 0x00}},
      {7, "AddDWORD dwHeadF", {0x00, 0x00, 0x00, 0x00}},
      {8, "AddDWORD dwUin again", {0x00, 0x00, 0x30, 0x39}},
      {9, "AddBYTE reserved length", {0}},
      {10, "AddBuf reserved (left out)", {}},
      {11, "AddBYTE nonce length", {17}},
      {12, "AddBuf nonce", TextBytes(request.strNonce)},
  };

  Buffer buf;
  GetKeyCodec codec;
  ASSERT_TRUE(codec.Encode(&request, buf));
  Bytes encoded = ToBytes(buf);
  size_t nOffset = 0;
  for (const PackStep& step : steps) {
    SCOPED_TRACE(testing::Message() << "step " << step.nStep << ": " << step.pszCall);
    // Must come before the slice: a short encoding would otherwise put the iterators past the end.
    ASSERT_LE(nOffset + step.bytes.size(), encoded.size());
    EXPECT_EQ(Bytes(encoded.begin() + nOffset, encoded.begin() + nOffset + step.bytes.size()), step.bytes);
    nOffset += step.bytes.size();
  }
  // Catches bytes sent after the last step, which the loop cannot see.
  EXPECT_EQ(nOffset, encoded.size());
  EXPECT_EQ(encoded.back(), 0) << "the option string's zero byte travels";
}

// In a new record only byHeadB is nonzero. The empty nonce still sends its length byte, and the
// codec adds no terminating zero of its own.
TEST(GetKeyCodecTest, NewRecordAndReservedText) {
  GetKeyRequest request;  // the values of a new record
  request.strReserved = "xy";
  Buffer buf;
  GetKeyCodec codec;
  ASSERT_TRUE(codec.Encode(&request, buf));
  EXPECT_EQ(ToBytes(buf), Concat({{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {2, 'x', 'y'}, {0}}));
}

// A text goes out behind a one-byte length: 255 bytes fit; a longer one
// would be sent with a length byte of its low 8 bits, which made the key
// service read the wrong fields, so the request is refused whole.
TEST(GetKeyCodecTest, TextsLongerThan255BytesAreRefused) {
  struct Case {
    size_t nReserved;
    size_t nNonce;
    bool bOk;
  };
  // Length 256 would shrink to 0, 300 to 44 and 511 to 255, each a plausible length byte. With 3
  // and 300 the fields ahead of the nonce fit, yet the buffer must still end up empty.
  for (const Case& c : {Case{255, 0, true}, Case{0, 255, true}, Case{255, 255, true}, Case{256, 0, false},
                        Case{0, 256, false}, Case{3, 300, false}, Case{511, 2, false}}) {
    SCOPED_TRACE(testing::Message() << "reserved " << c.nReserved << ", nonce " << c.nNonce);
    GetKeyRequest request;
    request.strReserved.assign(c.nReserved, 'r');
    request.strNonce.assign(c.nNonce, 'n');
    Buffer buf;
    GetKeyCodec codec;
    EXPECT_EQ(codec.Encode(&request, buf), c.bOk);
    if (!c.bOk) {
      EXPECT_TRUE(buf.IsEmpty()) << "no partial request";
      continue;
    }
    Bytes encoded = ToBytes(buf);
    ASSERT_EQ(encoded.size(), 18 + 1 + c.nReserved + 1 + c.nNonce);
    // The reserved length follows the 18 head bytes. The nonce length sits behind the reserved
    // text, at index 274 when that text has 255 bytes.
    EXPECT_EQ(encoded[18], c.nReserved);
    EXPECT_EQ(encoded[18 + 1 + c.nReserved], c.nNonce);
  }
}

TEST(GetKeyCodecTest, NullRequestIsRefused) {
  Buffer buf;
  GetKeyCodec codec;
  EXPECT_FALSE(codec.Encode(nullptr, buf));
  EXPECT_TRUE(buf.IsEmpty());
}

// The expected fields are checked after a failed decode too, since a response may be partly filled
// by then.
struct DecodeCase {
  const char* pszName;
  Bytes answer;
  // Bytes beyond the answer in memory; the decoder must not see them.
  Bytes beyond;
  bool bOk;
  uint8_t byResult;
  std::string strKey;
  std::u16string wstrMessage;
};

// byHeadA, dwHeadB (0x01020304), byResult.
Bytes Head(uint8_t byResult) { return {7, 0x01, 0x02, 0x03, 0x04, byResult}; }

const std::string kKey24 = "0123456789abcdefghijklmn";
const std::string kKey255(255, 'k');

// An answer is a six-byte head, a length byte and that many bytes: the key if byResult is 0,
// otherwise a UTF-8 message. True means only that the answer was well formed; a complete refusal
// also returns true, so byResult has to be looked at as well. If the head is cut short, byResult
// reads 1 and cannot pass for success.
TEST(GetKeyCodecTest, DecodeTakesAnyBytes) {
  const std::vector<DecodeCase> cases = {
      {"empty", {}, {}, false, 1, "", u""},
      {"three bytes", {7, 1, 2}, {3, 4, 0, 0}, false, 1, "", u""},
      {"head without length byte", Head(0), {5, 'a'}, false, 0, "", u""},
      {"key of length 0", Concat({Head(0), {0}}), {}, true, 0, "", u""},
      {"key of 24 bytes", Concat({Head(0), {24}, TextBytes(kKey24)}), {}, true, 0, kKey24, u""},
      {"trailing bytes ignored", Concat({Head(0), {24}, TextBytes(kKey24), {9, 9, 9}}), {}, true, 0, kKey24, u""},
      {"key of 255 bytes", Concat({Head(0), {255}, TextBytes(kKey255)}), {}, true, 0, kKey255, u""},
      {"length 32 with 20 key bytes", Concat({Head(0), {32}, TextBytes(kKey24.substr(0, 20))}),
       TextBytes(kKey24.substr(20) + "zzzzzzzz"), false, 0, "", u""},
      {"refusal with a 4-byte text", Concat({Head(5), {4}, {'h', 0xC3, 0xA9, 'y'}}), {}, true, 5, "", u"h\u00e9y"},
      {"refusal without text", Concat({Head(5), {0}}), {}, true, 5, "", u""},
      {"refusal without length byte", Head(5), {}, false, 5, "", u""},
      {"refusal text cut short", Concat({Head(5), {10}, {'a', 'b', 'c'}}), TextBytes("defghij"), false, 5, "", u""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The extra bytes lie directly behind the answer, but the size passed covers the answer alone.
    // In the length-32 row they bring the 20 key bytes up to 32, so a decoder that trusted the
    // length byte would return a key instead of failing.
    Bytes memory = Concat({c.answer, c.beyond});
    GetKeyResponse response;
    GetKeyCodec codec;
    EXPECT_EQ(codec.Decode(memory.empty() ? nullptr : memory.data(), static_cast<uint32_t>(c.answer.size()),
                           &response, 0),
              c.bOk);
    EXPECT_EQ(response.byResult, c.byResult);
    Bytes key = ToBytes(response.bufKey);
    EXPECT_EQ(std::string(key.begin(), key.end()), c.strKey);
    EXPECT_EQ(response.wstrMessage, c.wstrMessage);
    // Five bytes are enough for byHeadA and dwHeadB, so dwHeadB must be right even where decoding
    // fails later.
    if (c.answer.size() >= 5) {
      EXPECT_EQ(response.dwHeadB, 0x01020304u);
    }
  }
}

TEST(GetKeyCodecTest, DecodeRefusesNullInputAndNullResponse) {
  GetKeyCodec codec;
  GetKeyResponse response;
  // The size of 8 claims data that the null pointer does not have, so the pointer itself must be
  // checked.
  EXPECT_FALSE(codec.Decode(nullptr, 8, &response, 0));
  Bytes answer = Concat({Head(0), {0}});
  // The answer is valid, as the last call shows, so only the null response can cause this refusal.
  EXPECT_FALSE(codec.Decode(answer.data(), static_cast<uint32_t>(answer.size()), nullptr, 0));
  // The codec object can run another pass afterwards.
  EXPECT_TRUE(codec.Decode(answer.data(), static_cast<uint32_t>(answer.size()), &response, 0));
}

// The clock is set for the whole process and points into the fixture. TearDown clears it before
// m_clock is destroyed, so no later test reads a dead object.
class OptionStringTest : public testing::Test {
 protected:
  void SetUp() override { platform::SetClockForTesting(&m_clock); }
  void TearDown() override { platform::SetClockForTesting(nullptr); }
  roamtest::TestClock m_clock;
};

TEST_F(OptionStringTest, SixteenAlphabetLettersAndAZeroByte) {
  // The digit 0 is not in the alphabet: 26 + 26 + 9 = 61 characters.
  const std::string strAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz123456789";
  ASSERT_EQ(strAlphabet.size(), 61u);
  // Moving the clock each round keeps the loop from checking one and the same string 20 times.
  for (int i = 0; i < 20; ++i, m_clock.Advance()) {
    std::string str = StoreKeyRequester::MakeRandomString();
    ASSERT_EQ(str.size(), 17u);
    EXPECT_EQ(str[16], '\0');
    for (size_t n = 0; n < 16; ++n) EXPECT_NE(strAlphabet.find(str[n]), std::string::npos) << str;
  }
}

TEST_F(OptionStringTest, SeededWithTheCurrentSecond) {
  std::string strFirst = StoreKeyRequester::MakeRandomString();
  EXPECT_EQ(StoreKeyRequester::MakeRandomString(), strFirst);
  m_clock.Advance();
  EXPECT_NE(StoreKeyRequester::MakeRandomString(), strFirst);
}

}  // namespace
