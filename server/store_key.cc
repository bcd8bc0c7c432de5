#include "store_key.h"

#include <string>

namespace rfsd {

namespace {

constexpr std::string_view kPrefix = "v1.";
// Domain label of the derived key, so the secret could serve other uses
// without giving their keys to this one.
constexpr std::string_view kKeyLabel = "rfsd store key v1";

void PutBigEndian(std::string& strOut, uint64_t nValue, int nBytes) {
  for (int i = nBytes - 1; i >= 0; --i) strOut.push_back(static_cast<char>(nValue >> (8 * i)));
}

}  // namespace

StoreKeySigner::StoreKeySigner(std::string_view strSecret, uint32_t nTtlSeconds)
    : m_nTtlSeconds(nTtlSeconds) {
  // Idempotent. The server checks its result once at start (InitCrypto);
  // here it only makes a signer made first in a test safe to use.
  if (sodium_init() < 0) sodium_misuse();
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof(m_macKey));
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kKeyLabel.data()),
                            kKeyLabel.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(strSecret.data()),
                            strSecret.size());
  crypto_generichash_final(&state, m_macKey, sizeof(m_macKey));
  sodium_memzero(&state, sizeof(state));
}

StoreKeySigner::~StoreKeySigner() { sodium_memzero(m_macKey, sizeof(m_macKey)); }

void StoreKeySigner::Mac(uint32_t nUin, uint64_t tExpiry, std::string_view strOption,
                         unsigned char out[crypto_auth_BYTES]) const {
  // Fixed-width fields first, the option last: no two inputs share a message.
  std::string strMessage;
  PutBigEndian(strMessage, nUin, 4);
  PutBigEndian(strMessage, tExpiry, 8);
  strMessage.append(strOption);
  crypto_auth(out, reinterpret_cast<const unsigned char*>(strMessage.data()), strMessage.size(),
              m_macKey);
}

std::string StoreKeySigner::MakeKey(uint32_t nUin, std::string_view strOption, int64_t tNow) const {
  uint64_t tExpiry = static_cast<uint64_t>(tNow < 0 ? 0 : tNow) + m_nTtlSeconds;
  unsigned char mac[crypto_auth_BYTES];
  Mac(nUin, tExpiry, strOption, mac);
  char hex[crypto_auth_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), mac, sizeof(mac));
  return std::string(kPrefix) + std::to_string(tExpiry) + "." + hex;
}

KeyCheck StoreKeySigner::CheckKey(std::string_view strKey, uint32_t nUin, std::string_view strOption,
                                  int64_t tNow) const {
  if (strKey.substr(0, kPrefix.size()) != kPrefix) return KeyCheck::kMalformed;
  strKey.remove_prefix(kPrefix.size());
  size_t nDot = strKey.find('.');
  if (nDot == std::string_view::npos || nDot == 0 || nDot > 19) return KeyCheck::kMalformed;
  if (strKey[0] == '0') return KeyCheck::kMalformed;
  uint64_t tExpiry = 0;
  for (size_t i = 0; i < nDot; ++i) {
    if (strKey[i] < '0' || strKey[i] > '9') return KeyCheck::kMalformed;
    tExpiry = tExpiry * 10 + static_cast<uint64_t>(strKey[i] - '0');
  }
  std::string_view strHex = strKey.substr(nDot + 1);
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
  Mac(nUin, tExpiry, strOption, expected);
  if (sodium_memcmp(given, expected, sizeof(given)) != 0) return KeyCheck::kForged;
  if (static_cast<int64_t>(tExpiry) <= tNow) return KeyCheck::kExpired;
  return KeyCheck::kValid;
}

}  // namespace rfsd
