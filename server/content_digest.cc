/*
 * Computes SHA-256 with libsodium as raw bytes in a std::string, and spells such a digest as a
 * Repr-Digest value or as hex.
 */
#include "content_digest.h"

#include <sodium.h>

namespace rfsd {

std::string Sha256(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string ReprDigest(std::string_view digest) {
  std::string strBase64(sodium_base64_encoded_len(digest.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(strBase64.data(), strBase64.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                    digest.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL: 32 bytes give 44 characters and 45 bytes, cut back to
  // 44.
  strBase64.resize(strBase64.find('\0'));
  return "sha-256=:" + strBase64 + ":";
}

std::string DigestHex(std::string_view digest) {
  // One byte more for the NUL that sodium_bin2hex writes: 65 for 32 bytes, 64 after pop_back.
  std::string strHex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(strHex.data(), strHex.size(), reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  strHex.pop_back();
  return strHex;
}

}  // namespace rfsd
