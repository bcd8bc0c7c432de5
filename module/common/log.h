// The module's log front: one record per call into the host log library.
//
// Callers pass UTF-16 texts: the fixed "file" and "func" texts, the source
// line, the level (2 throughout, 3 when the store key arrives), the category
// ("rfs" or "net") and a printf-style format whose %s takes a UTF-16 text
// and whose %d, %u, %lu take 32-bit numbers (the width of the module's
// native interface). The store key must never be passed. Any thread.
#pragma once

#include <cstdint>

void WriteLog(const char16_t* pszFile, int32_t nLine, const char16_t* pszFunc, int32_t nLevel,
              const char16_t* pszCategory, const char16_t* pszFormat, ...);

#define ROAM_LOG(category, level, format, ...) \
  WriteLog(u"file", __LINE__, u"func", (level), (category), (format) __VA_OPT__(, ) __VA_ARGS__)
// Level 2 in category "rfs" (engine, local store, cloud client).
#define RFS_LOG(format, ...) ROAM_LOG(u"rfs", 2, format __VA_OPT__(, ) __VA_ARGS__)
// A failed condition's text, logged through "%s".
#define RFS_LOG_TEXT(text) ROAM_LOG(u"rfs", 2, u"%s", text)
// Level 2 in category "net" (client-server channel).
#define NET_LOG(format, ...) ROAM_LOG(u"net", 2, format __VA_OPT__(, ) __VA_ARGS__)
#define NET_LOG_TEXT(text) ROAM_LOG(u"net", 2, u"%s", text)
// What a user of the host would want to see of the roaming ("uploaded
// <path>", "downloaded <path>", "conflict <path>", "refused <path> (<reason>)",
// the path as the index has it: "/<app id>/..."), in its own category
// "user", so that a host can show these lines and leave the rest of the log
// for debugging.
#define USER_EVENT(format, ...) ROAM_LOG(u"user", 2, format __VA_OPT__(, ) __VA_ARGS__)
