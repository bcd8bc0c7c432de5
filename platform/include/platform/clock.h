// Time sources of the platform layer.
//
// GetTickCount is milliseconds from a monotonic clock as an unsigned 32-bit
// value that wraps like the Windows tick count; QueryPerformanceCounter is
// monotonic nanoseconds; TimeNow is wall-clock seconds since 1970 (UTC).
// Tests may replace all three with a clock of their own; the replacement is
// process-wide and must outlive every reader. Sleep always waits real time.
// Any thread may call any function.
#pragma once

#include <cstdint>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t MonotonicMillis() = 0;
  virtual uint64_t MonotonicNanos() = 0;
  virtual int64_t WallSeconds() = 0;
};

uint32_t GetTickCount();
uint64_t QueryPerformanceCounter();
int64_t TimeNow();
void Sleep(uint32_t nMs);

// Installs a test clock; nullptr restores the system clock.
void SetClockForTesting(Clock* pClock);

}  // namespace platform
