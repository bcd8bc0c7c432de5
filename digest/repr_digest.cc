/*
 * Turns bytes into a sha-256 header value and checks a received value against them. The check
 * splits the header at commas, picks out the members keyed sha-256, decodes the base64 between the
 * colons and compares it with a freshly computed hash. The first failing member settles the
 * verdict, so a match needs all sha-256 members to agree. Encoder and decoder share one alphabet
 * table, and nothing is kept between calls.
 */
#include "digest/repr_digest.h"

#include <cstring>

#include "digest/sha256.h"

namespace {

// A character's position is its six-bit value: 'A' is 0 and '/' is 63. Reordering the table would
// change both directions at once.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char ch) {
  // strchr also finds the terminating null, which would give a null character the value 64, so
  // that one is turned away first.
  const char* p = ch ? std::strchr(kBase64Alphabet, ch) : nullptr;
  return p ? static_cast<int>(p - kBase64Alphabet) : -1;
}

std::string_view TrimSpace(std::string_view strText) {
  while (!strText.empty() && (strText.front() == ' ' || strText.front() == '\t')) strText.remove_prefix(1);
  while (!strText.empty() && (strText.back() == ' ' || strText.back() == '\t')) strText.remove_suffix(1);
  return strText;
}

bool IsSha256Key(std::string_view strKey) {
  if (strKey.size() != 7) return false;
  for (size_t i = 0; i < strKey.size(); ++i) {
    char ch = strKey[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != "sha-256"[i]) return false;
  }
  return true;
}

// The digest a sha-256 member's value names; false when it names none.
bool DecodeMemberDigest(std::string_view strValue, std::string* pstrDigest) {
  // Parameters (";name=value") follow the item and say nothing of the bytes.
  strValue = TrimSpace(strValue.substr(0, strValue.find(';')));
  // The size test rejects a lone ':', which is first and last character at once and would make
  // size() - 2 wrap around.
  if (strValue.size() < 2 || strValue.front() != ':' || strValue.back() != ':') return false;
  return DecodeBase64(strValue.substr(1, strValue.size() - 2), pstrDigest) && pstrDigest->size() == 32;
}

}  // namespace

// Works in groups of four characters, each giving up to three bytes. Empty text succeeds with
// empty output; on false, *pstrOut may still hold the groups decoded before the bad one.
bool DecodeBase64(std::string_view strText, std::string* pstrOut) {
  pstrOut->clear();
  if (strText.size() % 4 != 0) return false;
  for (size_t i = 0; i < strText.size(); i += 4) {
    bool bLast = i + 4 == strText.size();
    int aValues[4];
    int nPadding = 0;
    for (int j = 0; j < 4; ++j) {
      char ch = strText[i + j];
      // "TQ==" ends in two padding characters: its 24 bits are 0x4D0000, and only the first byte,
      // 'M', is written.
      if (ch == '=' && bLast && j >= 2) {
        aValues[j] = 0;
        ++nPadding;
        continue;
      }
      // A digit after padding, or padding before the last group.
      if (nPadding || (aValues[j] = Base64Value(ch)) < 0) return false;
    }
    uint32_t ulGroup = (uint32_t(aValues[0]) << 18) | (uint32_t(aValues[1]) << 12) | (uint32_t(aValues[2]) << 6) |
                       uint32_t(aValues[3]);
    pstrOut->push_back(static_cast<char>(ulGroup >> 16));
    if (nPadding < 2) pstrOut->push_back(static_cast<char>(ulGroup >> 8));
    if (nPadding < 1) pstrOut->push_back(static_cast<char>(ulGroup));
  }
  return true;
}

std::string EncodeBase64(const void* pData, size_t nLen) {
  const uint8_t* p = static_cast<const uint8_t*>(pData);
  std::string strOut;
  for (size_t i = 0; i < nLen; i += 3) {
    size_t nHave = nLen - i < 3 ? nLen - i : 3;
    uint32_t ulGroup = uint32_t(p[i]) << 16;
    if (nHave > 1) ulGroup |= uint32_t(p[i + 1]) << 8;
    if (nHave > 2) ulGroup |= uint32_t(p[i + 2]);
    strOut.push_back(kBase64Alphabet[(ulGroup >> 18) & 63]);
    strOut.push_back(kBase64Alphabet[(ulGroup >> 12) & 63]);
    strOut.push_back(nHave > 1 ? kBase64Alphabet[(ulGroup >> 6) & 63] : '=');
    strOut.push_back(nHave > 2 ? kBase64Alphabet[ulGroup & 63] : '=');
  }
  return strOut;
}

std::string MakeReprDigest(const void* pBody, size_t nBodyLen) {
  Sha256::Digest aDigest = Sha256Of(pBody, nBodyLen);
  return "sha-256=:" + EncodeBase64(aDigest.data(), aDigest.size()) + ":";
}

DigestVerdict CheckReprDigest(const char* pszHeader, const uint8_t* pBody, size_t nBodyLen) {
  if (!pszHeader) return DigestVerdict::kNotChecked;
  std::string_view strRest(pszHeader);
  bool bChecked = false;
  while (!strRest.empty()) {
    size_t nComma = strRest.find(',');
    std::string_view strMember = TrimSpace(strRest.substr(0, nComma));
    // Without the npos test, npos + 1 would be 0 and the last member would be read again for ever.
    strRest = nComma == std::string_view::npos ? std::string_view() : strRest.substr(nComma + 1);
    size_t nEquals = strMember.find('=');
    if (nEquals == std::string_view::npos || !IsSha256Key(TrimSpace(strMember.substr(0, nEquals)))) continue;
    std::string strClaimed;
    if (!DecodeMemberDigest(strMember.substr(nEquals + 1), &strClaimed)) return DigestVerdict::kMismatch;
    Sha256::Digest aActual = Sha256Of(pBody, nBodyLen);
    if (std::memcmp(strClaimed.data(), aActual.data(), aActual.size()) != 0) return DigestVerdict::kMismatch;
    bChecked = true;
  }
  return bChecked ? DigestVerdict::kMatch : DigestVerdict::kNotChecked;
}
