#include "engine/store_file_answer.h"

#include <json-c/json.h>

#include "localstore/store_host.h"

namespace {

// Printable ASCII of at most 200 bytes: the text goes into the index and
// the log, and comes from the network.
std::string PrintableText(const char* pszText) {
  std::string strOut;
  for (const char* p = pszText; p && *p && strOut.size() < 200; ++p) {
    if (*p >= 0x20 && *p < 0x7f) strOut += *p;
  }
  return strOut;
}

}  // namespace

bool ParseStoreFileAnswer(const std::string& strAnswer, int32_t& nUpdateTime, int32_t& nFileSize,
                          std::string& strLocation) {
  nUpdateTime = 0;
  nFileSize = 0;
  // Parsed with an explicit length: the body is not NUL-terminated text.
  json_tokener* pTokener = json_tokener_new();
  if (!pTokener) return false;
  json_object* pRoot = json_tokener_parse_ex(pTokener, strAnswer.data(), static_cast<int>(strAnswer.size()));
  bool bComplete = json_tokener_get_error(pTokener) == json_tokener_success;
  json_tokener_free(pTokener);
  if (!bComplete) {
    json_object_put(pRoot);
    return false;
  }
  json_object* pUpdateTime = nullptr;
  json_object* pFileSize = nullptr;
  json_object* pLocation = nullptr;
  if (!pRoot || !json_object_is_type(pRoot, json_type_object) ||
      !json_object_object_get_ex(pRoot, "updatetime", &pUpdateTime) ||
      !json_object_object_get_ex(pRoot, "fsize", &pFileSize) ||
      !json_object_object_get_ex(pRoot, "location", &pLocation) ||
      // Stamps are required as in the tree: present and not null.
      !pUpdateTime || !pFileSize) {
    json_object_put(pRoot);
    return false;
  }
  // The location becomes the host of later requests: one that is not a
  // text or cannot begin a request URL is unknown (empty), which leaves
  // the entry's host as it is; the upload itself went through. The stamps
  // are read as leniently as the tree's.
  std::string strFound;
  if (pLocation && json_object_is_type(pLocation, json_type_string)) {
    strFound = json_object_get_string(pLocation);
    if (!IsStoreHostText(strFound)) strFound.clear();
  }
  nUpdateTime = json_object_get_int(pUpdateTime);
  nFileSize = json_object_get_int(pFileSize);
  strLocation = strFound;
  json_object_put(pRoot);
  return true;
}

std::string FinalUploadRefusal(int32_t nHttpStatus, const std::string& strBody) {
  if (nHttpStatus != 400 && nHttpStatus != 409 && nHttpStatus != 413 && nHttpStatus != 415) return std::string();
  std::string strError;
  std::string strLimit;
  json_tokener* pTokener = json_tokener_new();
  json_object* pRoot =
      pTokener ? json_tokener_parse_ex(pTokener, strBody.data(), static_cast<int>(strBody.size())) : nullptr;
  if (pTokener && json_tokener_get_error(pTokener) == json_tokener_success && pRoot &&
      json_object_is_type(pRoot, json_type_object)) {
    json_object* pValue = nullptr;
    if (json_object_object_get_ex(pRoot, "error", &pValue) && json_object_is_type(pValue, json_type_string)) {
      strError = PrintableText(json_object_get_string(pValue));
    }
    if (json_object_object_get_ex(pRoot, "limit", &pValue) && json_object_is_type(pValue, json_type_int) &&
        json_object_get_int64(pValue) > 0) {
      strLimit = std::to_string(json_object_get_int64(pValue));
    }
  }
  json_object_put(pRoot);
  if (pTokener) json_tokener_free(pTokener);
  std::string strReason = strError.empty() ? std::string("refused by the store") : strError;
  strReason += " (HTTP " + std::to_string(nHttpStatus);
  if (!strLimit.empty()) strReason += ", limit " + strLimit + " bytes";
  return strReason + ")";
}
