/*
 * Collects an answer's header lines under lower-case names, so that lookups ignore case, and turns
 * an answer with a wrong body digest into a failed one.
 */
#include "http_response.h"

#include "digest/repr_digest.h"
#include "http_url.h"

// The pointer refers into mapHeaders and is valid only until that entry is changed or removed.
const char* ZLHttpResponse::FindHeader(std::string_view strName) const {
  auto it = mapHeaders.find(zlhttp::ToLowerAscii(strName));
  return it == mapHeaders.end() ? nullptr : it->second.c_str();
}

void ZLHttpResponse::AddHeaderLine(std::string_view strLine) {
  if (strLine.substr(0, 5) == "HTTP/") {
    mapHeaders.clear();
    bHeadComplete = false;
    return;
  }
  if (strLine == "\r\n" || strLine == "\n") {
    bHeadComplete = true;
    return;
  }
  // Only the first colon separates, so "Host: a:80" stores "a:80" under "host".
  size_t nColon = strLine.find(':');
  if (nColon == std::string_view::npos) return;
  std::string_view strName = zlhttp::TrimHeaderSpace(strLine.substr(0, nColon));
  if (strName.empty()) return;
  mapHeaders[zlhttp::ToLowerAscii(strName)] =
      std::string(zlhttp::TrimHeaderSpace(strLine.substr(nColon + 1)));
}

void ZLHttpResponse::Clear() {
  nStatusCode = 0;
  strBody.clear();
  mapHeaders.clear();
  bHeadComplete = false;
}

bool ZLHttpResponse::RefuseOnDigestMismatch() {
  if (nStatusCode == 0) return false;
  if (CheckReprDigest(FindHeader("repr-digest"), reinterpret_cast<const uint8_t*>(strBody.data()), strBody.size()) !=
      DigestVerdict::kMismatch) {
    return false;
  }
  // Clear empties mapHeaders, so the error entry has to be added after it.
  Clear();
  mapHeaders["error"] = "digest mismatch";
  return true;
}
