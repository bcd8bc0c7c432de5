// Writes one record through a ZKPLog_DoZKLogVW, as the module's log front
// does, for the log library's tests and their child program.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "zelto/zklog.h"

using PFN_ZKPLog_DoZKLogVW = void (*)(const LogRecord*, const char16_t*, const char16_t*, va_list);

inline void LogThrough(PFN_ZKPLog_DoZKLogVW pfnLog, int32_t nLevel, uint32_t nThread, const char16_t* pszFormat,
                       ...) {
  LogRecord record;
  std::memset(&record, 0, sizeof(record));
  record.nLevel = nLevel;
  record.nThreadId = nThread;
  record.tTime = 1700000000;
  va_list args;
  va_start(args, pszFormat);
  pfnLog(&record, u"rfs", pszFormat, args);
  va_end(args);
}
