/*
 * Thin wrappers over json-c: json_object_object_add takes over each value it is given, so
 * releasing the root object after printing frees everything added to it.
 */
#include "json_output.h"

#include <cstdio>

void PrintJsonAndRelease(json_object* pObject) {
  // The text returned here belongs to pObject, so the release must follow the print.
  std::printf("%s\n", json_object_to_json_string_ext(pObject, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
  json_object_put(pObject);
}

void AddJsonInt(json_object* pObject, const char* pszKey, int64_t nValue) {
  json_object_object_add(pObject, pszKey, json_object_new_int64(nValue));
}

// Passing the length keeps text after an embedded NUL byte.
void AddJsonText(json_object* pObject, const char* pszKey, const std::string& strValue) {
  json_object_object_add(pObject, pszKey,
                         json_object_new_string_len(strValue.data(), static_cast<int>(strValue.size())));
}

void AddJsonBool(json_object* pObject, const char* pszKey, bool bValue) {
  json_object_object_add(pObject, pszKey, json_object_new_boolean(bValue));
}

json_object* JsonFileRef(uint32_t ulAppId, const std::string& strPath) {
  json_object* pFile = json_object_new_object();
  AddJsonInt(pFile, "app", ulAppId);
  AddJsonText(pFile, "path", strPath);
  return pFile;
}
