// Contract of the host log library libzklog.so.
//
// ZKPLog_DoZKLogVW writes one line per record (time, thread, level,
// category, message) to the log file named by ZeltoLogFile, else to stderr.
// Lines are buffered: on the file within a second, before the call returns
// for level 3 and above, and at library unload and process exit; each
// thread's lines in the order it wrote them. Thread-safe. Texts are UTF-16.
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
// Formats pszFormat with the arguments and writes the line. Conversions:
// %s a UTF-16 text (null prints "(null)"), %c a character, %d %i %u %x %X
// with an optional 'l' (32-bit, the width of the module's native interface),
// 'll' (64-bit), 'z' (size_t), %p a pointer, %%; flags, width and precision
// as in printf.
__attribute__((visibility("default"))) void ZKPLog_DoZKLogVW(const LogRecord* pRecord,
                                                            const char16_t* pszCategory,
                                                            const char16_t* pszFormat,
                                                            va_list args);

// Test and host hook: every formatted line (UTF-8, without newline) is also
// handed to pfnSink; nullptr removes it. The sink runs under the library's
// lock and must not log.
using ZKPLogLineSink = void (*)(int32_t nLevel, const char* pszCategory, const char* pszMessage,
                                void* pUser);
__attribute__((visibility("default"))) void ZKPLog_SetLineSink(ZKPLogLineSink pfnSink, void* pUser);
}
