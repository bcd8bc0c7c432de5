// The check of a "Repr-Digest" answer header (a structured-field
// dictionary of algorithm = :base64 digest:) against the bytes received.
// Only sha-256 is checked: an answer without the header, or whose header
// names only other algorithms, cannot be checked and passes as before. A
// sha-256 member whose value is not a 32-byte byte sequence is a mismatch:
// the sender claimed a digest that the bytes cannot be shown to have.
// Pure functions; any thread. Used by the module's cloud client and by the
// host HTTP library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class DigestVerdict {
  kNotChecked,  // no header, or no algorithm this side knows
  kMatch,
  kMismatch,
};

// pszHeader: the header's value, or null when the answer has none.
DigestVerdict CheckReprDigest(const char* pszHeader, const uint8_t* pBody, size_t nBodyLen);

// The header value that announces the SHA-256 of the bytes:
// "sha-256=:<base64>:".
std::string MakeReprDigest(const void* pBody, size_t nBodyLen);

// Standard base64 with padding; false for anything else.
bool DecodeBase64(std::string_view strText, std::string* pstrOut);
std::string EncodeBase64(const void* pData, size_t nLen);
