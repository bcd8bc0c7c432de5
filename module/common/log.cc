/*
 * Gathers the call site, thread and clock values in one record and hands it on with the arguments
 * still unformatted.
 */
#include "common/log.h"

#include <cstdarg>
#include <cstring>

#include "platform/clock.h"
#include "platform/thread.h"
#include "zelto/zklog.h"

void WriteLog(const char16_t* pszFile, int32_t nLine, const char16_t* pszFunc, int32_t nLevel,
              const char16_t* pszCategory, const char16_t* pszFormat, ...) {
  LogRecord record;
  std::memset(&record, 0, sizeof(record));
  record.nLevel = nLevel;
  record.nLine = nLine;
  record.nThreadId = platform::GetCurrentThreadId();
  record.nTickCount = platform::GetTickCount();
  record.tTime = platform::TimeNow();
  // Read only from level 4 up; records of lower levels carry 0.
  record.nPerfCounter = nLevel >= 4 ? static_cast<int64_t>(platform::QueryPerformanceCounter()) : 0;
  record.pszFile = pszFile;
  record.pszFunc = pszFunc;

  va_list args;
  // The arguments must match pszFormat, since nothing here checks them.
  va_start(args, pszFormat);
  ZKPLog_DoZKLogVW(&record, pszCategory, pszFormat, args);
  va_end(args);
}
