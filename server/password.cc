/*
 * Hashes passwords and checks them through libsodium, with one random dummy hash per process for
 * users who have none.
 */
#include "password.h"

#include <sodium.h>

#include <mutex>

namespace rfsd {

// sodium_init gives 1 when it has run already, so repeated calls still succeed.
bool InitCrypto() { return sodium_init() >= 0; }

std::optional<std::string> HashPassword(std::string_view strPassword) {
  if (!InitCrypto()) return std::nullopt;
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, strPassword.data(), strPassword.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::nullopt;
  }
  return std::string(hash);
}

bool VerifyPassword(const std::optional<std::string>& strStoredHash, std::string_view strPassword) {
  static std::once_flag s_once;
  static std::string s_strDummy;
  const std::string* pHash = strStoredHash ? &*strStoredHash : nullptr;
  if (!pHash) {
    std::call_once(s_once, [] {
      unsigned char random[16];
      randombytes_buf(random, sizeof(random));
      s_strDummy = HashPassword(std::string_view(reinterpret_cast<char*>(random), sizeof(random)))
                       .value_or(std::string());
    });
    pHash = &s_strDummy;
  }
  // Empty when the dummy could not be made; nothing is verified then.
  if (pHash->empty()) return false;
  bool bMatch = crypto_pwhash_str_verify(pHash->c_str(), strPassword.data(), strPassword.size()) == 0;
  // Matching the dummy admits nobody: a stored hash is required as well.
  return bMatch && strStoredHash.has_value();
}

}  // namespace rfsd
