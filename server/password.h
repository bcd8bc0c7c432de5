// Password hashes of the users that the key service authenticates: libsodium
// crypto_pwhash_str (Argon2id, salted, "interactive" limits), so the stored
// text reveals nothing usable and each guess costs real time and memory.
// Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rfsd {

// False when libsodium cannot start; nothing else here may be used then.
bool InitCrypto();

// The storable hash of strPassword; empty on failure (out of memory).
std::optional<std::string> HashPassword(std::string_view strPassword);

// True when strPassword matches the stored hash. With no stored hash (an
// unknown user) it checks against a fixed hash anyway, so that the answer
// takes as long as for a known user.
bool VerifyPassword(const std::optional<std::string>& strStoredHash, std::string_view strPassword);

}  // namespace rfsd
