// The timer service is process-wide: every test uses its own timer ids.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "zelto/base.h"

namespace {

using namespace std::chrono_literals;

// Long enough for any loaded machine; only reached when a test fails.
constexpr auto kPatience = 20s;

struct Counter {
  std::atomic<int> nCalls{0};
  std::atomic<uint32_t> nLastId{0};
};

void CountCall(uint32_t nTimerId, void* pUser) {
  auto* pCounter = static_cast<Counter*>(pUser);
  pCounter->nLastId = nTimerId;
  ++pCounter->nCalls;
}

// Erases the timer when a test ends, also after a failed assertion, so that
// no callback outlives the test's objects.
struct TimerGuard {
  TimerCallback pfn;
  uint32_t nTimerId;
  ~TimerGuard() { EraseTimerCallback(pfn, nTimerId); }
};

bool WaitFor(const std::function<bool()>& fnDone) {
  auto tEnd = std::chrono::steady_clock::now() + kPatience;
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TimerService, FiresRepeatedlyWithItsIdAndUser) {
  Counter counter;
  TimerGuard guard{CountCall, 101};
  ASSERT_TRUE(SetInterval(5, CountCall, &counter, 101));
  EXPECT_TRUE(WaitFor([&] { return counter.nCalls >= 3; }));
  EraseTimerCallback(CountCall, 101);
  EXPECT_EQ(counter.nLastId, 101u);
  int nAfterErase = counter.nCalls;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(counter.nCalls, nAfterErase);
}

TEST(TimerService, RejectsNullFunctionAndZeroInterval) {
  Counter counter;
  EXPECT_FALSE(SetInterval(5, nullptr, &counter, 102));
  EXPECT_FALSE(SetInterval(0, CountCall, &counter, 102));
  EraseTimerCallback(CountCall, 999999);  // unknown: ignored
}

TEST(TimerService, SettingTheSamePairAgainKeepsOneTimer) {
  Counter first, second;
  TimerGuard guard{CountCall, 103};
  ASSERT_TRUE(SetInterval(5, CountCall, &first, 103));
  ASSERT_TRUE(WaitFor([&] { return first.nCalls >= 1; }));
  // Same function and id: the 5 ms timer becomes a one-hour timer for
  // `second`, so `first` hears at most the one call already under way.
  ASSERT_TRUE(SetInterval(3600 * 1000, CountCall, &second, 103));
  int nBefore = first.nCalls;
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(first.nCalls, nBefore + 1);
  EXPECT_EQ(second.nCalls, 0);
}

TEST(TimerService, SameFunctionWithOtherIdsAreSeparateTimers) {
  Counter a, b;
  TimerGuard guardA{CountCall, 104}, guardB{CountCall, 105};
  ASSERT_TRUE(SetInterval(5, CountCall, &a, 104));
  ASSERT_TRUE(SetInterval(5, CountCall, &b, 105));
  EXPECT_TRUE(WaitFor([&] { return a.nCalls >= 2 && b.nCalls >= 2; }));
  EraseTimerCallback(CountCall, 104);
  EraseTimerCallback(CountCall, 105);
  EXPECT_EQ(a.nLastId, 104u);
  EXPECT_EQ(b.nLastId, 105u);
}

void EraseSelf(uint32_t nTimerId, void* pUser) {
  ++static_cast<Counter*>(pUser)->nCalls;
  EraseTimerCallback(EraseSelf, nTimerId);
}

TEST(TimerService, CallbackCanEraseItself) {
  Counter counter;
  TimerGuard guard{EraseSelf, 106};
  ASSERT_TRUE(SetInterval(5, EraseSelf, &counter, 106));
  ASSERT_TRUE(WaitFor([&] { return counter.nCalls >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(counter.nCalls, 1);
}

struct Blocker {
  std::mutex mtx;
  std::condition_variable cv;
  bool bEntered = false;
  bool bRelease = false;
  std::atomic<bool> bFinished{false};
};

void BlockUntilReleased(uint32_t, void* pUser) {
  auto* p = static_cast<Blocker*>(pUser);
  std::unique_lock<std::mutex> lock(p->mtx);
  p->bEntered = true;
  p->cv.notify_all();
  p->cv.wait(lock, [&] { return p->bRelease; });
  p->bFinished = true;
}

TEST(TimerService, EraseFromAnotherThreadWaitsForTheRunningCallback) {
  Blocker blocker;
  TimerGuard guard{BlockUntilReleased, 107};
  ASSERT_TRUE(SetInterval(5, BlockUntilReleased, &blocker, 107));
  {
    std::unique_lock<std::mutex> lock(blocker.mtx);
    ASSERT_TRUE(blocker.cv.wait_for(lock, kPatience, [&] { return blocker.bEntered; }));
  }
  std::atomic<bool> bErased{false};
  bool bFinishedAtReturn = false;
  std::thread eraser([&] {
    EraseTimerCallback(BlockUntilReleased, 107);
    bFinishedAtReturn = blocker.bFinished;
    bErased = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(bErased);
  {
    std::lock_guard<std::mutex> lock(blocker.mtx);
    blocker.bRelease = true;
  }
  blocker.cv.notify_all();
  eraser.join();
  EXPECT_TRUE(bFinishedAtReturn);
}

// Another timer's set and erase from inside a callback must not deadlock on
// the service lock.
struct Nested {
  Counter inner;
  std::atomic<int> nOuter{0};
  std::atomic<bool> bDone{false};
};

void OuterCallback(uint32_t, void* pUser) {
  auto* p = static_cast<Nested*>(pUser);
  if (++p->nOuter == 1) {
    SetInterval(5, CountCall, &p->inner, 109);
  } else if (p->inner.nCalls > 0 && !p->bDone) {
    EraseTimerCallback(CountCall, 109);
    EraseTimerCallback(OuterCallback, 108);
    p->bDone = true;
  }
}

TEST(TimerService, CallbacksMaySetAndEraseOtherTimers) {
  Nested nested;
  TimerGuard guardOuter{OuterCallback, 108}, guardInner{CountCall, 109};
  ASSERT_TRUE(SetInterval(5, OuterCallback, &nested, 108));
  EXPECT_TRUE(WaitFor([&] { return nested.bDone.load(); }));
  int nInner = nested.inner.nCalls, nOuter = nested.nOuter;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(nested.inner.nCalls, nInner);
  EXPECT_EQ(nested.nOuter, nOuter);
}

}  // namespace

namespace {

// A timer still set at exit: the service stops and joins its thread, and the
// process ends with its own status.
TEST(TimerServiceDeathTest, ProcessExitsCleanlyWithATimerSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static auto* s_pCounter = new Counter();
        SetInterval(1, CountCall, s_pCounter, 110);
        std::exit(WaitFor([] { return s_pCounter->nCalls >= 2; }) ? 7 : 3);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
