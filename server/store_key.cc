#include "store_key.h"

#include <string>

namespace rfsd {

namespace {

// Domain labels of the derived keys, one per format, so that no MAC of one
// format is ever valid in the other, and the secret could serve other uses
// without giving their keys to these.
constexpr std::string_view kKeyLabelV1 = "rfsd store key v1";
constexpr std::string_view kKeyLabelV2 = "rfsd store key v2";

void PutBigEndian(std::string& strOut, uint64_t nValue, int nBytes) {
  for (int i = nBytes - 1; i >= 0; --i) strOut.push_back(static_cast<char>(nValue >> (8 * i)));
}

void DeriveKey(std::string_view strLabel, std::string_view strSecret, unsigned char* pOut, size_t nOut) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, nOut);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(strLabel.data()), strLabel.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(strSecret.data()), strSecret.size());
  crypto_generichash_final(&state, pOut, nOut);
  sodium_memzero(&state, sizeof(state));
}

// A decimal field of 1 to nMaxDigits digits without a leading zero (a lone
// "0" allowed when bZeroOk), up to the next dot; advances past the dot.
bool TakeNumber(std::string_view& strKey, size_t nMaxDigits, bool bZeroOk, uint64_t* pValue) {
  size_t nDot = strKey.find('.');
  if (nDot == std::string_view::npos || nDot == 0 || nDot > nMaxDigits) return false;
  if (strKey[0] == '0' && !(bZeroOk && nDot == 1)) return false;
  uint64_t nValue = 0;
  for (size_t i = 0; i < nDot; ++i) {
    if (strKey[i] < '0' || strKey[i] > '9') return false;
    nValue = nValue * 10 + static_cast<uint64_t>(strKey[i] - '0');
  }
  *pValue = nValue;
  strKey.remove_prefix(nDot + 1);
  return true;
}

std::string V1Message(uint32_t nUin, uint64_t tExpiry, std::string_view strOption) {
  // Fixed-width fields first, the option last: no two inputs share a message.
  std::string strMessage;
  PutBigEndian(strMessage, nUin, 4);
  PutBigEndian(strMessage, tExpiry, 8);
  strMessage.append(strOption);
  return strMessage;
}

std::string V2Message(uint32_t nUin, uint32_t nGeneration, uint64_t tExpiry, std::string_view strOption) {
  std::string strMessage;
  PutBigEndian(strMessage, nUin, 4);
  PutBigEndian(strMessage, nGeneration, 4);
  PutBigEndian(strMessage, tExpiry, 8);
  strMessage.append(strOption);
  return strMessage;
}

}  // namespace

StoreKeySigner::StoreKeySigner(std::string_view strSecret, uint32_t nTtlSeconds) : m_nTtlSeconds(nTtlSeconds) {
  // Idempotent. The server checks its result once at start (InitCrypto);
  // here it only makes a signer made first in a test safe to use.
  if (sodium_init() < 0) sodium_misuse();
  DeriveKey(kKeyLabelV1, strSecret, m_macKeyV1, sizeof(m_macKeyV1));
  DeriveKey(kKeyLabelV2, strSecret, m_macKeyV2, sizeof(m_macKeyV2));
}

StoreKeySigner::~StoreKeySigner() {
  sodium_memzero(m_macKeyV1, sizeof(m_macKeyV1));
  sodium_memzero(m_macKeyV2, sizeof(m_macKeyV2));
}

void StoreKeySigner::Mac(const unsigned char* pKey, std::string_view strMessage,
                         unsigned char out[crypto_auth_BYTES]) const {
  crypto_auth(out, reinterpret_cast<const unsigned char*>(strMessage.data()), strMessage.size(), pKey);
}

std::string StoreKeySigner::MakeKey(uint32_t nUin, uint32_t nGeneration, std::string_view strOption,
                                    int64_t tNow) const {
  uint64_t tExpiry = static_cast<uint64_t>(tNow < 0 ? 0 : tNow) + m_nTtlSeconds;
  unsigned char mac[crypto_auth_BYTES];
  Mac(m_macKeyV2, V2Message(nUin, nGeneration, tExpiry, strOption), mac);
  char hex[crypto_auth_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), mac, sizeof(mac));
  return "v2." + std::to_string(nGeneration) + "." + std::to_string(tExpiry) + "." + hex;
}

KeyCheck StoreKeySigner::CheckKey(std::string_view strKey, uint32_t nUin, std::string_view strOption, int64_t tNow,
                                  uint32_t nGeneration) const {
  bool bV1 = strKey.substr(0, 3) == "v1.";
  if (!bV1 && strKey.substr(0, 3) != "v2.") return KeyCheck::kMalformed;
  strKey.remove_prefix(3);
  uint64_t nKeyGeneration = 0;
  if (!bV1 && (!TakeNumber(strKey, 10, true, &nKeyGeneration) || nKeyGeneration > UINT32_MAX)) {
    return KeyCheck::kMalformed;
  }
  uint64_t tExpiry = 0;
  if (!TakeNumber(strKey, 19, false, &tExpiry)) return KeyCheck::kMalformed;
  std::string_view strHex = strKey;
  if (strHex.size() != crypto_auth_BYTES * 2) return KeyCheck::kMalformed;
  for (char c : strHex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return KeyCheck::kMalformed;
  }
  unsigned char given[crypto_auth_BYTES];
  size_t nLen = 0;
  if (sodium_hex2bin(given, sizeof(given), strHex.data(), strHex.size(), nullptr, &nLen, nullptr) != 0 ||
      nLen != sizeof(given)) {
    return KeyCheck::kMalformed;
  }
  unsigned char expected[crypto_auth_BYTES];
  if (bV1) {
    Mac(m_macKeyV1, V1Message(nUin, tExpiry, strOption), expected);
  } else {
    Mac(m_macKeyV2, V2Message(nUin, static_cast<uint32_t>(nKeyGeneration), tExpiry, strOption), expected);
  }
  if (sodium_memcmp(given, expected, sizeof(given)) != 0) return KeyCheck::kForged;
  if (nKeyGeneration != nGeneration) return KeyCheck::kRevoked;
  if (static_cast<int64_t>(tExpiry) <= tNow) return KeyCheck::kExpired;
  return KeyCheck::kValid;
}

}  // namespace rfsd
