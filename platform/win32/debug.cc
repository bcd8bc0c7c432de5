// The process-wide debug output sink; by default the debugger's output
// (OutputDebugStringA) and stderr, so that a test run shows it too.
#include "platform/debug.h"

#include "platform/win32_api.h"

#include <atomic>
#include <cstdio>

namespace platform {
namespace {

void WriteToDebugger(const char* pszText) {
  ::OutputDebugStringA(pszText);
  std::fputs(pszText, stderr);
}

std::atomic<DebugSink> g_pfnSink{&WriteToDebugger};

}  // namespace

void OutputDebugStringA(const char* pszText) {
  if (!pszText) return;
  g_pfnSink.load(std::memory_order_acquire)(pszText);
}

DebugSink SetDebugSink(DebugSink pfnSink) {
  return g_pfnSink.exchange(pfnSink ? pfnSink : &WriteToDebugger, std::memory_order_acq_rel);
}

}  // namespace platform
