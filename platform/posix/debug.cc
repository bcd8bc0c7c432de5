// The process-wide debug output sink.
#include "platform/debug.h"

#include <cstdio>

#include <atomic>

namespace platform {
namespace {

void WriteToStderr(const char* pszText) {
  // One stdio call per text: stdio locks the stream, so lines of different
  // threads do not interleave.
  std::fputs(pszText, stderr);
}

std::atomic<DebugSink> g_pfnSink{&WriteToStderr};

}  // namespace

void OutputDebugStringA(const char* pszText) {
  if (!pszText) return;
  g_pfnSink.load(std::memory_order_acquire)(pszText);
}

DebugSink SetDebugSink(DebugSink pfnSink) {
  return g_pfnSink.exchange(pfnSink ? pfnSink : &WriteToStderr, std::memory_order_acq_rel);
}

}  // namespace platform
