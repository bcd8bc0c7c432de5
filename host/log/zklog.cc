// The host log library: formats each record into one line and hands it to
// the buffered output (log_output.h), which writes it to the file named by
// the setting "ZeltoLogFile" (appended), else to stderr. A line is whole
// when it goes in, so lines of different threads never interleave. g_mutex
// guards the line sink and its user pointer.
#include "zelto/zklog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <algorithm>
#include <string>

#include "log_output.h"

namespace {

constexpr int32_t kWriteAtOnceLevel = 3;

platform::Mutex g_mutex;
ZKPLogLineSink g_pfnSink GUARDED_BY(g_mutex) = nullptr;
void* g_pSinkUser GUARDED_BY(g_mutex) = nullptr;

void AppendUtf8(std::string& out, const char16_t* psz) {
  if (!psz) {
    out += "(null)";
    return;
  }
  // Lenient on purpose: a log line shows what it can; a broken surrogate
  // becomes U+FFFD instead of dropping the whole text.
  for (size_t i = 0; psz[i]; ++i) {
    uint32_t cp = psz[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && psz[i + 1] >= 0xDC00 && psz[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (psz[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
}

std::string FormatMessage(const char16_t* pszFormat, va_list args) {
  std::string out;
  if (!pszFormat) return out;
  for (size_t i = 0; pszFormat[i];) {
    char16_t ch = pszFormat[i];
    if (ch < 0x80 && ch != u'%') {
      // The common case, a run of ASCII text, is copied as it is.
      out += static_cast<char>(ch);
      ++i;
      continue;
    }
    if (ch != u'%') {
      char16_t one[2] = {ch, 0};
      size_t nRun = 1;
      if (ch >= 0xD800 && ch <= 0xDBFF && pszFormat[i + 1]) {
        char16_t two[3] = {ch, pszFormat[i + 1], 0};
        AppendUtf8(out, two);
        nRun = 2;
      } else {
        AppendUtf8(out, one);
      }
      i += nRun;
      continue;
    }
    // Collect flags, width and precision as ASCII.
    std::string conversion = "%";
    ++i;
    while (pszFormat[i] && pszFormat[i] < 0x80 && std::strchr("-+ #0123456789.", static_cast<char>(pszFormat[i]))) {
      conversion += static_cast<char>(pszFormat[i++]);
    }
    int nLong = 0;
    bool bSize = false;
    while (pszFormat[i] == u'l') {
      ++nLong;
      ++i;
    }
    if (pszFormat[i] == u'z') {
      bSize = true;
      ++i;
    }
    char16_t conv = pszFormat[i];
    if (!conv) break;
    ++i;
    char buf[128];
    switch (conv) {
      case u'%':
        out += '%';
        break;
      case u's': {
        std::string text;
        AppendUtf8(text, va_arg(args, const char16_t*));
        if (conversion == "%") {
          out += text;
        } else {
          conversion += 's';
          int n = std::snprintf(nullptr, 0, conversion.c_str(), text.c_str());
          if (n > 0) {
            std::string padded(static_cast<size_t>(n) + 1, '\0');
            std::snprintf(padded.data(), padded.size(), conversion.c_str(), text.c_str());
            out.append(padded.data(), static_cast<size_t>(n));
          }
        }
        break;
      }
      case u'c':
        conversion += 'c';
        std::snprintf(buf, sizeof(buf), conversion.c_str(), va_arg(args, int));
        out += buf;
        break;
      case u'p':
        conversion += 'p';
        std::snprintf(buf, sizeof(buf), conversion.c_str(), va_arg(args, void*));
        out += buf;
        break;
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X': {
        bool bSigned = conv == u'd' || conv == u'i';
        char c = static_cast<char>(conv);
        if (bSize) {
          conversion += 'z';
          conversion += c;
          std::snprintf(buf, sizeof(buf), conversion.c_str(), va_arg(args, size_t));
        } else if (nLong >= 2) {
          conversion += "ll";
          conversion += c;
          if (bSigned)
            std::snprintf(buf, sizeof(buf), conversion.c_str(), va_arg(args, long long));
          else
            std::snprintf(buf, sizeof(buf), conversion.c_str(), va_arg(args, unsigned long long));
        } else {
          // 'l' is 32 bits here, as in the module's native interface.
          conversion += c;
          if (bSigned)
            std::snprintf(buf, sizeof(buf), conversion.c_str(), va_arg(args, int));
          else
            std::snprintf(buf, sizeof(buf), conversion.c_str(), va_arg(args, unsigned int));
        }
        out += buf;
        break;
      }
      default:
        // Unknown conversion: shown as written, no argument taken.
        out += conversion;
        AppendUtf8(out, std::u16string(1, conv).c_str());
        break;
    }
  }
  return out;
}

// Writes the UTC time text of tTime into szOut (32 bytes). It changes once
// a second, so the last one is kept, in one place guarded by g_timeMutex
// (kept per thread, in this library that is loaded and unloaded, it came
// with crashes of the leak checker's thread walk at process exit).
platform::Mutex g_timeMutex;
int64_t g_tLastTime GUARDED_BY(g_timeMutex) = -1;
char g_szLastTime[32] GUARDED_BY(g_timeMutex) = "";

void TimeText(int64_t tTime, char* szOut) {
  platform::MutexLock lock(g_timeMutex);
  if (tTime != g_tLastTime) {
    g_tLastTime = tTime;
    g_szLastTime[0] = '\0';
    time_t t = static_cast<time_t>(tTime);
    struct tm tmUtc;
    if (gmtime_r(&t, &tmUtc)) std::strftime(g_szLastTime, sizeof(g_szLastTime), "%Y-%m-%dT%H:%M:%SZ", &tmUtc);
  }
  std::memcpy(szOut, g_szLastTime, sizeof(g_szLastTime));
}

// Never destroyed: threads still logging while the process exits find it
// (writing at once by then) after the shutdown below has run. Built in
// static storage rather than on the heap, so that an unload of this library
// leaves no heap object behind that nothing points to.
LogOutput& Output() {
  alignas(LogOutput) static unsigned char s_aStorage[sizeof(LogOutput)];
  static LogOutput* s_pOutput = ::new (s_aStorage) LogOutput();
  return *s_pOutput;
}

// Runs at library unload and, for a library loaded at start or still loaded
// then, at process exit (exit() or a return from main).
struct ShutdownAtUnload {
  ~ShutdownAtUnload() { Output().Shutdown(); }
} g_shutdownAtUnload;

}  // namespace

extern "C" void ZKPLog_DoZKLogVW(const LogRecord* pRecord, const char16_t* pszCategory,
                                 const char16_t* pszFormat, va_list args) {
  if (!pRecord) return;
  va_list copy;
  va_copy(copy, args);
  std::string strMessage = FormatMessage(pszFormat, copy);
  va_end(copy);
  std::string strCategory;
  AppendUtf8(strCategory, pszCategory);

  char szTime[32] = "";
  TimeText(static_cast<int64_t>(pRecord->tTime), szTime);

  char szHead[96];
  int nHead = std::snprintf(szHead, sizeof(szHead), "%s [%u] L%d ", szTime, pRecord->nThreadId, pRecord->nLevel);
  std::string strLine;
  strLine.reserve(sizeof(szHead) + strCategory.size() + strMessage.size() + 3);
  strLine.append(szHead, nHead > 0 ? std::min(static_cast<size_t>(nHead), sizeof(szHead) - 1) : 0);
  strLine += strCategory;
  strLine += ": ";
  strLine += strMessage;
  strLine += '\n';
  Output().Append(strLine, pRecord->nLevel >= kWriteAtOnceLevel);

  platform::MutexLock lock(g_mutex);
  if (g_pfnSink) g_pfnSink(pRecord->nLevel, strCategory.c_str(), strMessage.c_str(), g_pSinkUser);
}

extern "C" void ZKPLog_SetLineSink(ZKPLogLineSink pfnSink, void* pUser) {
  platform::MutexLock lock(g_mutex);
  g_pfnSink = pfnSink;
  g_pSinkUser = pUser;
}
