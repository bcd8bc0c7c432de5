// Contract of the host log library libzklog.so.
//
// ZKPLog_DoZKLogVW writes one line per record (time, thread, level,
// category, message) to the log file named by ZeltoLogFile, else to stderr.
// Thread-safe. Texts are UTF-16.
#pragma once

#include <cstdarg>
#include <cstdint>

// The record the module hands over; the host fills nothing in it.
struct LogRecord {
  int32_t nReserved0;
  int32_t nLevel;
  int32_t nLine;
  int32_t nReserved1;
  uint32_t nThreadId;
  uint32_t nTickCount;
  int32_t nReserved2;
  int64_t tTime;            // seconds since 1970, UTC
  int64_t nPerfCounter;     // level 4 and more, else 0
  int32_t nReserved3;
  const char16_t* pszFile;  // source-file text
  const char16_t* pszFunc;  // function text
  int32_t nReserved4;
};

extern "C" {
// Formats pszFormat (printf-style; %s takes a UTF-16 text, %d/%lu numbers)
// with the arguments and writes the line.
__attribute__((visibility("default"))) void ZKPLog_DoZKLogVW(const LogRecord* pRecord,
                                                            const char16_t* pszCategory,
                                                            const char16_t* pszFormat,
                                                            va_list args);
}
