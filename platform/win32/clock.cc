// System clock over the Windows tick count and performance counter, and the
// process-wide test clock override.
#include "platform/clock.h"

#include "platform/win32_api.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {

// Answers time queries from the system unless a test clock is set, in which case the tick count,
// the nanosecond counter and the wall time all come from it. The pointer is not owned here, and
// storing null brings the system clock back. Sleep does not consult it and waits in real time.
std::atomic<Clock*> g_pTestClock{nullptr};

uint64_t PerformanceNanos() {
  static const uint64_t s_ulFrequency = [] {
    LARGE_INTEGER li{};
    ::QueryPerformanceFrequency(&li);
    // Never zero, as the value is used as a divisor.
    return li.QuadPart > 0 ? static_cast<uint64_t>(li.QuadPart) : 1u;
  }();
  LARGE_INTEGER li{};
  ::QueryPerformanceCounter(&li);
  // At 10,000,000 ticks a second, 25,000,003 ticks give 2 whole seconds plus 5,000,003 ticks, or
  // 2,000,000,000 + 500,000,300 ns.
  uint64_t ulTicks = static_cast<uint64_t>(li.QuadPart);
  // Split so that ticks * 1e9 cannot overflow.
  return ulTicks / s_ulFrequency * 1000000000u + ulTicks % s_ulFrequency * 1000000000u / s_ulFrequency;
}

}  // namespace

uint32_t GetTickCount() {
  Clock* pClock = g_pTestClock.load(std::memory_order_acquire);
  if (pClock) return static_cast<uint32_t>(pClock->MonotonicMillis());
  // Milliseconds in 32 bits wrap to 0 after about 49.7 days, so compare times by unsigned
  // subtraction.
  return static_cast<uint32_t>(::GetTickCount());
}

uint64_t QueryPerformanceCounter() {
  Clock* pClock = g_pTestClock.load(std::memory_order_acquire);
  return pClock ? pClock->MonotonicNanos() : PerformanceNanos();
}

int64_t TimeNow() {
  Clock* pClock = g_pTestClock.load(std::memory_order_acquire);
  if (pClock) return pClock->WallSeconds();
  return static_cast<int64_t>(std::time(nullptr));
}

void Sleep(uint32_t nMs) { ::Sleep(nMs); }

void SetClockForTesting(Clock* pClock) { g_pTestClock.store(pClock, std::memory_order_release); }

}  // namespace platform
