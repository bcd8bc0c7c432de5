// The store-key service that the host's client-server channel talks to,
// served over HTTP by the same server:
//
//   POST /cs/send?cmd=2057
//   Authorization: Basic base64("<uin>:<password>")
//   body: the packed GetKeyRequest
//
// The request is read with the base library's CommonPack, integers in
// network byte order, in this field order: byHeadA (byte), byHeadB (byte),
// dwUin (dword), byHeadC (byte), byHeadD (byte), wHeadE (word), dwHeadF
// (dword), dwUin again (dword), the length of strReserved (byte) and its
// bytes, the length of strNonce (byte) and its bytes. The option string is
// strNonce up to its first zero byte; the key is bound to it, since that is
// what the client later sends as "option".
//
// Every answer's body is a packed GetKeyResponse: byHeadA (byte, the
// request's byHeadA, else 0), dwHeadB (dword, the user number, else 0),
// byResult (byte), then a length byte and the key (byResult 0) or a UTF-8
// message (byResult not 0). The HTTP status tells the same outcome:
//   200 byResult 0  the key for that user
//   400 byResult 1  the body is not a GetKeyRequest (or its two uins differ)
//   401 byResult 2  no, malformed or wrong credentials, or an unknown user
//   403 byResult 3  the request names another user than the credentials
//   404 byResult 4  a command other than 2057
//   429 byResult 6  password checks of this user or address are backing off
//                   after failures (Retry-After says for how long)
//   503 byResult 6  too many password checks at once (Retry-After: 1)
//   500 byResult 5  the user table could not be read
// A host may deliver any of these bodies as the channel's answer; the
// client treats every non-zero byResult as "no key". Passwords are checked
// with the slow hash of password.h, through the throttle of
// password_gate.h; neither they nor keys are logged. A key carries the
// user's key generation, read together with the password hash.
//
// Called on the HTTP layer's worker threads; no state of its own. A request
// that needs a password check is answered later, from the hashing pool of
// the throttle, so that checks waiting for the hash hold no worker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service_context.h"

namespace rfsd {

constexpr uint16_t kCmdGetStoreKey = 2057;
constexpr const char* kKeyServicePath = "/cs/send";

void HandleKeyRequest(const ServiceContext& ctx, HttpRequest&& req, HttpReply reply);

// The packing of both records, shared with the tests (and usable by a host
// transport written in C++).
struct KeyRequestFields {
  uint8_t byHeadA = 0;
  uint8_t byHeadB = 0;
  uint32_t dwUin = 0;
  uint8_t byHeadC = 0;
  uint8_t byHeadD = 0;
  uint16_t wHeadE = 0;
  uint32_t dwHeadF = 0;
  std::string strReserved;
  std::string strNonce;
};

std::string PackKeyRequest(const KeyRequestFields& fields);
// False when the bytes end early or the two user numbers differ. Bytes after
// the last field are ignored.
bool UnpackKeyRequest(std::string_view bytes, KeyRequestFields* pFields);

struct KeyResponseFields {
  uint8_t byHeadA = 0;
  uint32_t dwHeadB = 0;
  uint8_t byResult = 1;
  std::string strPayload;  // the key, or the message
};

std::string PackKeyResponse(const KeyResponseFields& fields);
bool UnpackKeyResponse(std::string_view bytes, KeyResponseFields* pFields);

}  // namespace rfsd
