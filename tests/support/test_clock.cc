/*
 * Serves real steady_clock time until SetMillis or AdvanceMillis switches it, for good, to a
 * manual counter that a read returns and then steps.
 */
#include "test_clock.h"

#include <chrono>

namespace roamtest {

namespace {

uint64_t RealNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

uint64_t TestClock::MonotonicMillis() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bManual) return RealNanos() / 1000000;
  uint64_t nNow = m_nMs;
  m_nMs += m_nStepPerRead;
  return nNow;
}

uint64_t TestClock::MonotonicNanos() {
  {
    // Released before MonotonicMillis is called, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bManual) return RealNanos();
  }
  return MonotonicMillis() * 1000000;
}

void TestClock::SetMillis(uint64_t nMs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bManual = true;
  m_nMs = nMs;
  m_nStepPerRead = 0;
}

void TestClock::AdvanceMillis(uint64_t nMs, uint64_t nStepPerRead) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bManual = true;
  // From 100, a call with (10, 5) makes the next reads 110, 115, 120.
  m_nMs += nMs;
  m_nStepPerRead = nStepPerRead;
}

}  // namespace roamtest
