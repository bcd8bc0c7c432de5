// The test clock: a wall-clock second that the test sets or moves on, and
// a monotonic time that is real until the test sets it, then moves only as
// the test says (optionally by a step at every read, for code that reads
// the clock in a loop). Install with platform::SetClockForTesting; the
// clock must outlive every reader.
//
// Any thread may read it; m_mutex guards the manual monotonic time, the
// wall second is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace roamtest {

class TestClock : public platform::Clock {
 public:
  static constexpr int64_t kStartSeconds = 1700000000;

  uint64_t MonotonicMillis() override;
  uint64_t MonotonicNanos() override;
  int64_t WallSeconds() override { return m_nSeconds.load(); }

  // Moves the wall clock on by nSeconds.
  void Advance(int64_t nSeconds = 1) { m_nSeconds += nSeconds; }
  // From now on monotonic time is nMs, moved only by AdvanceMillis.
  void SetMillis(uint64_t nMs);
  // Moves the manual monotonic time on by nMs, and from then on by nStep at
  // every read.
  void AdvanceMillis(uint64_t nMs, uint64_t nStepPerRead = 0);

 private:
  std::atomic<int64_t> m_nSeconds{kStartSeconds};
  std::mutex m_mutex;
  bool m_bManual = false;
  uint64_t m_nMs = 0;
  uint64_t m_nStepPerRead = 0;
};

}  // namespace roamtest
