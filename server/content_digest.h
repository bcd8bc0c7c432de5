// SHA-256 of stored contents, and the forms it travels in: the
// Repr-Digest header field of downloads (RFC 9530, a structured-field byte
// sequence) and hex in JSON. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace rfsd {

// The 32 bytes of the digest.
std::string Sha256(std::string_view data);
// "sha-256=:<base64>:" for a 32-byte digest.
std::string ReprDigest(std::string_view digest);
// Lower-case hex.
std::string DigestHex(std::string_view digest);

}  // namespace rfsd
