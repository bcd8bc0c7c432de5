// What the request handlers of the store and of the key service share: the
// storage, the key signer, the password throttle and the settings that shape
// answers, and the plain request and answer they work on, so that they do
// not depend on the HTTP layer that carries them. Set once before the server
// starts serving; the handlers only read it, from the HTTP server's worker
// threads (the stores, the signer and the throttle are thread-safe).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_store.h"
#include "store_key.h"

namespace rfsd {

class PasswordGate;

struct ServiceContext {
  FileStore* pFiles = nullptr;
  UserStore* pUsers = nullptr;
  const StoreKeySigner* pSigner = nullptr;
  PasswordGate* pGate = nullptr;
  // The storage hosts the tree answer offers, never empty once serving.
  std::vector<std::string> hosts;
  // Largest request body and largest stored file, in bytes.
  uint64_t nMaxBody = 0;
};

// One request as the HTTP layer parsed it. The views point into the HTTP
// layer's request, which outlives the handler's call.
struct ServiceRequest {
  std::string_view strMethod;
  std::string_view strTarget;  // path and query as sent
  // A header's value, "" when absent; the name matches case-blind.
  std::function<std::string(const char*)> fnHeader;
  std::string_view body;
  std::string_view strClientAddress;  // the peer's IP address, for the log and the throttle
};

// The answer: status, headers besides Content-Type and Content-Length, and
// the body, which goes out with its exact length and uncompressed.
struct ServiceAnswer {
  int nStatus = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string strBody;
  std::string strContentType;
};

// Sets status and body.
void Answer(ServiceAnswer& answer, int nStatus, std::string strBody, const char* pszType);
// A refusal: the reason in an "error" header and as {"error": reason}.
void Refuse(ServiceAnswer& answer, int nStatus, const std::string& strReason);

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kBytesType = "application/octet-stream";

// The request's query string, undecoded ("" when there is none).
std::string QueryOf(std::string_view strTarget);

}  // namespace rfsd
