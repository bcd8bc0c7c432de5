// CZKThreadModel: start, stop and restart of its one thread.
#include "engine/zk_thread_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/sync.h"

namespace {

// Runs until stopped, or returns at once when told to.
class Worker : public CZKThreadModel {
 public:
  ~Worker() override { StopThread(10000); }
  unsigned Run() override {
    m_nRuns++;
    while (!m_bReturnAtOnce && !IsStopRequested()) {
      m_nLoops++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }
  std::atomic<bool> m_bReturnAtOnce{false};
  std::atomic<int> m_nRuns{0};
  std::atomic<int> m_nLoops{0};  // stop checks passed
};

bool WaitUntil(const std::function<bool()>& bDone) {
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bDone()) {
    if (std::chrono::steady_clock::now() > tDeadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ZKThreadModelTest, SecondStartWhileRunningFails) {
  Worker worker;
  ASSERT_TRUE(worker.StartThread());
  EXPECT_FALSE(worker.StartThread());
  EXPECT_TRUE(worker.IsThreadRunning());
  ASSERT_TRUE(WaitUntil([&] { return worker.m_nRuns == 1; }));
  worker.StopThread(10000);
  EXPECT_FALSE(worker.IsThreadRunning());
  EXPECT_EQ(worker.m_nRuns, 1);
}

TEST(ZKThreadModelTest, ThreadThatEndsByItselfCanBeStartedAgain) {
  Worker worker;
  worker.m_bReturnAtOnce = true;
  for (int nRun = 1; nRun <= 3; ++nRun) {
    ASSERT_TRUE(worker.StartThread());
    // Running from the start, until the procedure has returned.
    ASSERT_TRUE(WaitUntil([&] { return !worker.IsThreadRunning(); }));
    EXPECT_EQ(worker.m_nRuns, nRun);
  }
}

TEST(ZKThreadModelTest, StopRequestIsConsumedAndStartClearsIt) {
  Worker worker;
  worker.StopThread(10000);  // no thread: only the request is noted
  EXPECT_FALSE(worker.IsStopRequested());
  ASSERT_TRUE(worker.StartThread());
  ASSERT_TRUE(WaitUntil([&] { return worker.m_nRuns == 1; }));
  EXPECT_TRUE(worker.IsThreadRunning());
  worker.StopThread(10000);
  EXPECT_FALSE(worker.IsThreadRunning());
  // A new start is not stopped by the earlier request.
  int nLoops = worker.m_nLoops;
  ASSERT_TRUE(worker.StartThread());
  ASSERT_TRUE(WaitUntil([&] { return worker.m_nRuns == 2 && worker.m_nLoops >= nLoops + 2; }));
  EXPECT_TRUE(worker.IsThreadRunning());
}

// Counts the bodies running at once.
class CountingWorker : public CZKThreadModel {
 public:
  ~CountingWorker() override { StopThread(10000); }
  unsigned Run() override {
    int nNow = ++m_nActive;
    int nMax = m_nMaxActive.load();
    while (nNow > nMax && !m_nMaxActive.compare_exchange_weak(nMax, nNow)) {
    }
    while (!IsStopRequested()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    --m_nActive;
    return 0;
  }
  std::atomic<int> m_nActive{0};
  std::atomic<int> m_nMaxActive{0};
};

// Starts from one thread, stops from another and running checks from a
// third, all at once: one body at most, and every stop ends it.
TEST(ZKThreadModelTest, ConcurrentStartsStopsAndChecksKeepOneThread) {
  CountingWorker worker;
  std::atomic<bool> bGo{true};
  std::thread checker([&] {
    while (bGo) worker.IsThreadRunning();
  });
  std::thread starter([&] {
    while (bGo) worker.StartThread();
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return worker.IsThreadRunning(); }));
    worker.StopThread(10000);
  }
  bGo = false;
  starter.join();
  checker.join();
  worker.StopThread(10000);
  EXPECT_FALSE(worker.IsThreadRunning());
  EXPECT_EQ(worker.m_nActive, 0);
  EXPECT_EQ(worker.m_nMaxActive, 1);
}

// Sleeps in WaitForWake until stopped and notes how each wait ended.
class SleepingWorker : public CZKThreadModel {
 public:
  ~SleepingWorker() override { StopThread(10000); }
  unsigned Run() override {
    m_evGo.Wait(60000);
    while (!IsStopRequested()) {
      ++m_nWaits;
      if (WaitForWake(kLongWaitMs)) {
        ++m_nWakes;
      } else {
        ++m_nTimeOuts;
      }
    }
    return 0;
  }
  static constexpr uint32_t kLongWaitMs = 600000;
  platform::ManualResetEvent m_evGo;
  std::atomic<int> m_nWaits{0};
  std::atomic<int> m_nWakes{0};
  std::atomic<int> m_nTimeOuts{0};
};

// A wake ends the wait of the moment, one that came while the thread was
// busy ends its next wait, and several of them count as one.
TEST(ZKThreadModelTest, WakeEndsTheCurrentOrNextWait) {
  SleepingWorker worker;
  worker.WakeThread();  // no thread yet: nothing to wake
  ASSERT_TRUE(worker.StartThread());
  worker.WakeThread();
  worker.WakeThread();
  worker.m_evGo.Set();
  ASSERT_TRUE(WaitUntil([&] { return worker.m_nWakes == 1 && worker.m_nWaits == 2; }));
  worker.WakeThread();
  ASSERT_TRUE(WaitUntil([&] { return worker.m_nWakes == 2 && worker.m_nWaits == 3; }));
  EXPECT_EQ(worker.m_nTimeOuts, 0);
  // Outside the thread nothing is waited for.
  EXPECT_FALSE(worker.WaitForWake(SleepingWorker::kLongWaitMs));
}

// A stop ends a long wait at once: the stop returns without the wait
// having timed out.
TEST(ZKThreadModelTest, StopEndsAWaitForWake) {
  SleepingWorker worker;
  worker.m_evGo.Set();
  for (int nRun = 1; nRun <= 3; ++nRun) {
    ASSERT_TRUE(worker.StartThread());
    ASSERT_TRUE(WaitUntil([&] { return worker.m_nWaits == nRun; }));
    worker.StopThread(SleepingWorker::kLongWaitMs);
    EXPECT_FALSE(worker.IsThreadRunning());
    EXPECT_EQ(worker.m_nWakes, nRun);
    EXPECT_EQ(worker.m_nTimeOuts, 0);
  }
}

}  // namespace
