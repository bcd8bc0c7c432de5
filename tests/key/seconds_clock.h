// A test clock whose wall-clock second the test sets (the option string is
// seeded with it); monotonic time stays real. Install with
// platform::SetClockForTesting; one test thread changes the second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

class SecondsClock : public platform::Clock {
 public:
  uint64_t MonotonicMillis() override { return MonotonicNanos() / 1000000; }
  uint64_t MonotonicNanos() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  int64_t WallSeconds() override { return m_nSeconds.load(); }
  void Advance() { ++m_nSeconds; }

 private:
  std::atomic<int64_t> m_nSeconds{1700000000};
};
