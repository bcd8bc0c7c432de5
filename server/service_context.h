// What the request handlers of the store and of the key service share: the
// storage, the key signer, the password throttle and the settings that shape
// answers. Set once before the server starts serving; the handlers only read
// it, from the HTTP layer's worker threads (the stores, the signer, the
// throttle and the metrics are thread-safe).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_store.h"
#include "http/http_types.h"
#include "store_key.h"

namespace rfsd {

class PasswordGate;
class ServerMetrics;
enum class Refusal : uint8_t;

struct ServiceContext {
  FileStore* pFiles = nullptr;
  UserStore* pUsers = nullptr;
  const StoreKeySigner* pSigner = nullptr;
  PasswordGate* pGate = nullptr;
  ServerMetrics* pMetrics = nullptr;  // null: nothing is counted
  // The storage hosts the tree answer offers, never empty once serving.
  std::vector<std::string> hosts;
  // Largest request body and largest stored file, in bytes.
  uint64_t nMaxBody = 0;
};

// Sets status, body and its media type (answers are never compressed).
void Answer(HttpResponse& res, int nStatus, std::string strBody, const char* pszType);
// A refusal: the reason in an "error" header and as {"error": reason}.
void Refuse(HttpResponse& res, int nStatus, const std::string& strReason);
// Counts a refusal for the metrics.
void CountRefusal(const ServiceContext& ctx, Refusal eRefusal);

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kBytesType = "application/octet-stream";

}  // namespace rfsd
