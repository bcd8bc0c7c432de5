// System clock and the process-wide test clock override.
#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {
namespace {

std::atomic<Clock*> g_pTestClock{nullptr};

uint64_t ReadClockNanos(clockid_t nClock) {
  timespec ts{};
  clock_gettime(nClock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint32_t GetTickCount() {
  Clock* pClock = g_pTestClock.load(std::memory_order_acquire);
  uint64_t ulMs = pClock ? pClock->MonotonicMillis() : ReadClockNanos(CLOCK_MONOTONIC) / 1000000u;
  // Keeps the low 32 bits: the count wraps like the Windows tick count.
  return static_cast<uint32_t>(ulMs);
}

uint64_t QueryPerformanceCounter() {
  Clock* pClock = g_pTestClock.load(std::memory_order_acquire);
  return pClock ? pClock->MonotonicNanos() : ReadClockNanos(CLOCK_MONOTONIC);
}

int64_t TimeNow() {
  Clock* pClock = g_pTestClock.load(std::memory_order_acquire);
  if (pClock) return pClock->WallSeconds();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

void Sleep(uint32_t nMs) {
  // sleep_for resumes after signals, so the full time always passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
}

void SetClockForTesting(Clock* pClock) { g_pTestClock.store(pClock, std::memory_order_release); }

}  // namespace platform
