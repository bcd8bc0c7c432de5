// Store keys: what the key service hands to a signed-in host and what every
// store request must carry.
//
// A key is the text "v1.<expiry>.<mac>": expiry in seconds since 1970, mac
// the lower-case hex of an HMAC-SHA-512-256 (libsodium crypto_auth) over the
// user number, the expiry and the option string the key was requested with,
// under a key derived from the server's secret. It cannot be made without the
// secret, names one user and one option string, and ends. The text is
// printable ASCII, 78 bytes at most, so it fits the one-byte length of the
// key answer and an HTTP header line.
//
// Set once at construction; MakeKey and CheckKey may run on any thread.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace rfsd {

enum class KeyCheck { kValid, kMalformed, kForged, kExpired };

class StoreKeySigner {
 public:
  // strSecret: the server's secret, any length (callers require 16 bytes or
  // more); nTtlSeconds: how long a new key stays valid.
  StoreKeySigner(std::string_view strSecret, uint32_t nTtlSeconds);
  ~StoreKeySigner();
  StoreKeySigner(const StoreKeySigner&) = delete;
  StoreKeySigner& operator=(const StoreKeySigner&) = delete;

  std::string MakeKey(uint32_t nUin, std::string_view strOption, int64_t tNow) const;
  KeyCheck CheckKey(std::string_view strKey, uint32_t nUin, std::string_view strOption,
                    int64_t tNow) const;

 private:
  void Mac(uint32_t nUin, uint64_t tExpiry, std::string_view strOption,
           unsigned char out[crypto_auth_BYTES]) const;

  unsigned char m_macKey[crypto_auth_KEYBYTES];
  uint32_t m_nTtlSeconds;
};

}  // namespace rfsd
