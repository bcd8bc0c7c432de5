// --json output of ls, status, history and conflicts: one JSON object on
// stdout, its keys fixed (README, "roam --json"). Helpers over json-c; the
// caller's thread.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>

// Prints the object as one line and releases it.
void PrintJsonAndRelease(json_object* pObject);
void AddJsonInt(json_object* pObject, const char* pszKey, int64_t nValue);
void AddJsonText(json_object* pObject, const char* pszKey, const std::string& strValue);
void AddJsonBool(json_object* pObject, const char* pszKey, bool bValue);
// {"app": ulAppId, "path": strPath}
json_object* JsonFileRef(uint32_t ulAppId, const std::string& strPath);
