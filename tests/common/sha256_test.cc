// SHA-256 against the examples of FIPS 180-4 (and the long message of its
// test vectors), fed whole and in odd pieces; the Repr-Digest check on
// well-formed, wrong, malformed and unknown-algorithm headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/repr_digest.h"
#include "digest/sha256.h"

namespace {

// Writes the high four bits of a byte first, in lower case, because the expected digests are
// written that way: the byte 0xba becomes "ba".
std::string Hex(const Sha256::Digest& aDigest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string strOut;
  for (uint8_t b : aDigest) {
    strOut.push_back(kDigits[b >> 4]);
    strOut.push_back(kDigits[b & 15]);
  }
  return strOut;
}

struct Vector {
  std::string strMessage;
  const char* pszDigest;
};

// The 64-byte message fills one block exactly, so its padding goes wholly into a second block.
std::vector<Vector> FipsVectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55 and 56 bytes: the last that pads within its block and the first
      // that needs another.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
}

TEST(Sha256Test, FipsExamplesWhole) {
  for (const Vector& v : FipsVectors()) {
    EXPECT_EQ(Hex(Sha256Of(v.strMessage.data(), v.strMessage.size())), v.pszDigest)
        << v.strMessage.size() << " bytes";
  }
}

TEST(Sha256Test, FipsExamplesInPieces) {
  for (const Vector& v : FipsVectors()) {
    // The sizes sit around the 64-byte block. With 63, the second piece gives one byte to finish
    // the first block and leaves 62 waiting; 64 always ends on a block; 65 is a block and one byte
    // more.
    for (size_t nPiece : {1u, 3u, 63u, 64u, 65u}) {
      Sha256 oHash;
      // For the empty message the loop does not run, so Finish() is also tried without an Update()
      // before it.
      for (size_t i = 0; i < v.strMessage.size(); i += nPiece) {
        oHash.Update(v.strMessage.data() + i, std::min(nPiece, v.strMessage.size() - i));
      }
      EXPECT_EQ(Hex(oHash.Finish()), v.pszDigest) << v.strMessage.size() << " bytes in pieces of " << nPiece;
    }
  }
}

TEST(Base64Test, RoundTripsAndRefusesMalformed) {
  // The lengths 0 to 3 cover each padding form: "f" ends in two '=', "fo" in one and "foo" in
  // none. The last string needs its explicit length because it starts with a NUL.
  for (std::string strData : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("\0\xff\x10\x80", 4)}) {
    std::string strDecoded;
    ASSERT_TRUE(DecodeBase64(EncodeBase64(strData.data(), strData.size()), &strDecoded));
    EXPECT_EQ(strDecoded, strData);
  }
  EXPECT_EQ(EncodeBase64("foob", 4), "Zm9vYg==");
  std::string strOut;
  // In order: a group without its padding, a group one '=' short, three '=' in a group, '=' before
  // a data character, a character outside the alphabet, and more data after the padding.
  for (const char* pszBad : {"Zm9", "Zm9vYg=", "Z===", "Zm=v", "Zm9v!A==", "Zg==Zg=="}) {
    EXPECT_FALSE(DecodeBase64(pszBad, &strOut)) << pszBad;
  }
}

TEST(ReprDigestTest, Verdicts) {
  const std::string strBody = "hello, cloud";
  const std::string strRight = MakeReprDigest(strBody.data(), strBody.size());
  const std::string strOther = MakeReprDigest("other", 5);
  // Keeps the colons around the base64 text. The "not a byte sequence" case below strips them
  // again by dropping the first and last character.
  const std::string strRightValue = strRight.substr(std::string("sha-256=").size());
  struct Case {
    const char* pszName;
    std::string strHeader;
    bool bHeaderPresent;
    DigestVerdict eVerdict;
  };
  // A header without a sha-256 entry is not checked, while a sha-256 entry that cannot be read
  // counts as a mismatch. ":AAAA:" decodes to three bytes, not the 32 of a digest. A right value
  // does not settle the verdict when a wrong one follows.
  const Case aCases[] = {
      {"no header", "", false, DigestVerdict::kNotChecked},
      {"right digest", strRight, true, DigestVerdict::kMatch},
      {"wrong digest", strOther, true, DigestVerdict::kMismatch},
      {"unknown algorithm only", "sha-512=:AAAA:, md5=:AAAA:", true, DigestVerdict::kNotChecked},
      {"unknown beside right", "sha-512=:AAAA:, " + strRight, true, DigestVerdict::kMatch},
      {"unknown beside wrong", "unixsum=:AAAA:," + strOther, true, DigestVerdict::kMismatch},
      {"parameters after the value", strRight + ";note=1", true, DigestVerdict::kMatch},
      {"spaces around", "  sha-256 = " + strRightValue + " ", true, DigestVerdict::kMatch},
      {"upper-case name", "SHA-256=" + strRightValue, true, DigestVerdict::kMatch},
      {"not a byte sequence", "sha-256=" + strRightValue.substr(1, strRightValue.size() - 2), true,
       DigestVerdict::kMismatch},
      {"too short", "sha-256=:AAAA:", true, DigestVerdict::kMismatch},
      {"not base64", "sha-256=:!!!!:", true, DigestVerdict::kMismatch},
      {"right then wrong", strRight + ", " + strOther, true, DigestVerdict::kMismatch},
      {"empty value", "", true, DigestVerdict::kNotChecked},
  };
  for (const Case& c : aCases) {
    // A null pointer stands for a missing header and "" for one that is present but empty.
    const char* pszHeader = c.bHeaderPresent ? c.strHeader.c_str() : nullptr;
    EXPECT_EQ(CheckReprDigest(pszHeader, reinterpret_cast<const uint8_t*>(strBody.data()), strBody.size()),
              c.eVerdict)
        << c.pszName;
  }
}

}  // namespace
