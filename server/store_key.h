// Store keys: what the key service hands to a signed-in host and what every
// store request must carry.
//
// A key is the text "v2.<generation>.<expiry>.<mac>": the user's key
// generation when it was issued, the expiry in seconds since 1970, and mac
// the lower-case hex of an HMAC-SHA-512-256 (libsodium crypto_auth) over the
// user number, the generation, the expiry and the option string the key was
// requested with, under a key derived from the server's secret. It cannot be
// made without the secret, names one user, one generation and one option
// string, and ends. A password change or a revocation moves the user to a
// new generation, and every earlier key of that user is refused at once.
// The text is printable ASCII, 89 bytes at most, so it fits the one-byte
// length of the key answer and an HTTP header line.
//
// Keys of the first format, "v1.<expiry>.<mac>" (no generation), issued
// before generations existed, count as generation 0 until they expire.
//
// Set once at construction; MakeKey and CheckKey may run on any thread.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace rfsd {

enum class KeyCheck { kValid, kMalformed, kForged, kExpired, kRevoked };

class StoreKeySigner {
 public:
  // strSecret: the server's secret, any length (callers require 16 bytes or
  // more); nTtlSeconds: how long a new key stays valid.
  StoreKeySigner(std::string_view strSecret, uint32_t nTtlSeconds);
  ~StoreKeySigner();
  StoreKeySigner(const StoreKeySigner&) = delete;
  StoreKeySigner& operator=(const StoreKeySigner&) = delete;

  std::string MakeKey(uint32_t nUin, uint32_t nGeneration, std::string_view strOption, int64_t tNow) const;
  // nGeneration: the user's generation now. kRevoked for a genuine key of
  // another generation.
  KeyCheck CheckKey(std::string_view strKey, uint32_t nUin, std::string_view strOption, int64_t tNow,
                    uint32_t nGeneration) const;

 private:
  void Mac(const unsigned char* pKey, std::string_view strMessage, unsigned char out[crypto_auth_BYTES]) const;

  unsigned char m_macKeyV1[crypto_auth_KEYBYTES];
  unsigned char m_macKeyV2[crypto_auth_KEYBYTES];
  uint32_t m_nTtlSeconds;
};

}  // namespace rfsd
