// Locks, events, the clock and threads.
#ifndef _WIN32
#include <sched.h>
#endif

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "test_clock.h"
#include "test_util.h"
#include "thread_priority_probe.h"

namespace {

using namespace platform;

// Long enough never to be reached by a working test; only a hang hits it.
constexpr uint32_t kPatienceMs = 10000;

TEST(SyncTest, RecursiveMutexReentersAndExcludesOthers) {
  RecursiveMutex mutex;
  mutex.Lock();
  mutex.Lock();
  EXPECT_TRUE(mutex.TryLock());
  auto tryFromOtherThread = [&] {
    bool bGot = false;
    std::thread([&] {
      bGot = mutex.TryLock();
      if (bGot) mutex.Unlock();
    }).join();
    return bGot;
  };
  mutex.Unlock();
  mutex.Unlock();
  EXPECT_FALSE(tryFromOtherThread());  // still held once
  mutex.Unlock();
  EXPECT_TRUE(tryFromOtherThread());
}

TEST(SyncTest, ManualResetEventSetResetWait) {
  ManualResetEvent event;
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(10));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));  // stays set
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
  EXPECT_TRUE(ManualResetEvent(true).IsSet());

  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(event.Wait(kPatienceMs));
  setter.join();
}

TEST(ClockTest, TickCountWrapsWithTestClock) {
  roamtest::TestClock clock;
  clock.SetMillis(0xFFFFFFFFull - 5);
  SetClockForTesting(&clock);
  uint32_t nBefore = GetTickCount();
  EXPECT_EQ(nBefore, 0xFFFFFFFAu);
  clock.AdvanceMillis(10);
  uint32_t nAfter = GetTickCount();
  EXPECT_EQ(nAfter, 4u);
  EXPECT_EQ(static_cast<uint32_t>(nAfter - nBefore), 10u);  // elapsed time survives the wrap
  EXPECT_EQ(QueryPerformanceCounter(), (0xFFFFFFFFull + 5) * 1000000);
  EXPECT_EQ(TimeNow(), 1700000000);
  SetClockForTesting(nullptr);
  EXPECT_GT(TimeNow(), 1600000000);
}

TEST(ClockTest, SystemClockAdvancesAcrossSleep) {
  uint64_t ulStart = QueryPerformanceCounter();
  Sleep(2);
  EXPECT_GE(QueryPerformanceCounter() - ulStart, 2000000u);
}

// What a test thread procedure works with; shared so that an abandoned
// thread can still use it after the test has let go of its handle.
struct ThreadArgs {
  ManualResetEvent evGo;
  ManualResetEvent evDone;
  std::atomic<uint32_t> nSeenId{0};
};

unsigned WaitForGoProc(void* pArg) {
  auto* pArgs = static_cast<std::shared_ptr<ThreadArgs>*>(pArg);
  std::shared_ptr<ThreadArgs> p = *pArgs;
  delete pArgs;
  p->nSeenId = GetCurrentThreadId();
  p->evGo.Wait(kPatienceMs);
  p->evDone.Set();
  return 7;
}

ThreadHandle* StartWaiter(const std::shared_ptr<ThreadArgs>& pArgs, uint32_t* pnId) {
  return StartThread(&WaitForGoProc, new std::shared_ptr<ThreadArgs>(pArgs), pnId);
}

TEST(ThreadTest, StartWaitFinish) {
  auto pArgs = std::make_shared<ThreadArgs>();
  uint32_t nId = 0;
  ThreadHandle* hThread = StartWaiter(pArgs, &nId);
  ASSERT_NE(hThread, nullptr);
  EXPECT_FALSE(WaitForThread(hThread, 20));
  EXPECT_FALSE(HasThreadFinished(hThread));
  pArgs->evGo.Set();
  EXPECT_TRUE(WaitForThread(hThread, kPatienceMs));
  EXPECT_TRUE(HasThreadFinished(hThread));
  EXPECT_NE(nId, 0u);
  EXPECT_EQ(pArgs->nSeenId.load(), nId);
  EXPECT_NE(nId, GetCurrentThreadId());

  platform_test::DebugCapture capture;
  TerminateThread(hThread, 1);  // finished: nothing to give up
  EXPECT_EQ(capture.Text(), "");
  CloseThread(hThread);
}

TEST(ThreadTest, TerminateAbandonsThreadThatFinishesLater) {
  platform_test::DebugCapture capture;
  auto pArgs = std::make_shared<ThreadArgs>();
  uint32_t nId = 0;
  ThreadHandle* hThread = StartWaiter(pArgs, &nId);
  ASSERT_NE(hThread, nullptr);
  EXPECT_FALSE(WaitForThread(hThread, 10));
  TerminateThread(hThread, 1);
  EXPECT_NE(capture.Text().find("thread " + std::to_string(nId) + " abandoned"), std::string::npos);
  EXPECT_FALSE(HasThreadFinished(hThread));  // nothing was killed
  CloseThread(hThread);

  // The thread goes on after its handle is gone and ends cleanly.
  EXPECT_FALSE(pArgs->evDone.IsSet());
  pArgs->evGo.Set();
  EXPECT_TRUE(pArgs->evDone.Wait(kPatienceMs));
}

TEST(ThreadTest, IdlePriorityThreadStillRuns) {
  auto pArgs = std::make_shared<ThreadArgs>();
  ThreadHandle* hThread = StartWaiter(pArgs, nullptr);
  ASSERT_NE(hThread, nullptr);
  SetIdlePriority(hThread);
  pArgs->evGo.Set();
  EXPECT_TRUE(WaitForThread(hThread, kPatienceMs));
  CloseThread(hThread);
}

// What a thread sees of its own scheduling once told to go.
struct PriorityProbe {
  ManualResetEvent evRunning;
  ManualResetEvent evGo;
  std::atomic<int> nPolicy{-1};  // POSIX only
  std::atomic<int> nLevel{-100};  // the nice value; Windows: the priority level
};

unsigned ReportPriorityProc(void* pArg) {
  auto* pProbe = static_cast<PriorityProbe*>(pArg);
  pProbe->evRunning.Set();
  pProbe->evGo.Wait(kPatienceMs);
#ifndef _WIN32
  pProbe->nPolicy = sched_getscheduler(0);
#endif
  pProbe->nLevel = platform_test::CurrentThreadPriorityLevel();
  return 0;
}

// The lowest normal priority, for that thread only, whether it is asked for
// before the thread runs or while it runs: SCHED_IDLE would leave the thread
// without CPU whenever every core is busy. Windows: the idle level.
TEST(ThreadTest, IdlePriorityIsTheLowestForThatThreadOnly) {
  int nOwnLevel = platform_test::CurrentThreadPriorityLevel();
  for (bool bWhileRunning : {false, true}) {
    SCOPED_TRACE(bWhileRunning ? "while running" : "right after the start");
    PriorityProbe probe;
    ThreadHandle* hThread = StartThread(&ReportPriorityProc, &probe, nullptr);
    ASSERT_NE(hThread, nullptr);
    if (bWhileRunning) {
      ASSERT_TRUE(probe.evRunning.Wait(kPatienceMs));
    }
    SetIdlePriority(hThread);
    probe.evGo.Set();
    ASSERT_TRUE(WaitForThread(hThread, kPatienceMs));
    CloseThread(hThread);
#ifndef _WIN32
    EXPECT_EQ(probe.nPolicy, SCHED_OTHER);
#endif
    EXPECT_EQ(probe.nLevel, platform_test::IdleThreadPriorityLevel());
  }
  EXPECT_EQ(platform_test::CurrentThreadPriorityLevel(), nOwnLevel);
}

TEST(ThreadTest, ThreadIdsAreDistinct) {
  std::set<uint32_t> setIds{GetCurrentThreadId()};
  EXPECT_EQ(GetCurrentThreadId(), *setIds.begin());  // stable within a thread
  std::vector<std::shared_ptr<ThreadArgs>> vecArgs;
  std::vector<ThreadHandle*> vecThreads;
  for (int i = 0; i < 4; ++i) {
    vecArgs.push_back(std::make_shared<ThreadArgs>());
    uint32_t nId = 0;
    vecThreads.push_back(StartWaiter(vecArgs.back(), &nId));
    ASSERT_NE(vecThreads.back(), nullptr);
    setIds.insert(nId);
  }
  uint32_t nForeignId = 0;
  std::thread([&] { nForeignId = GetCurrentThreadId(); }).join();
  setIds.insert(nForeignId);
  for (size_t i = 0; i < vecThreads.size(); ++i) {
    vecArgs[i]->evGo.Set();
    EXPECT_TRUE(WaitForThread(vecThreads[i], kPatienceMs));
    CloseThread(vecThreads[i]);
  }
  EXPECT_EQ(setIds.size(), 6u);
  EXPECT_EQ(setIds.count(0), 0u);
}

TEST(ThreadTest, NullProcedureIsRefused) { EXPECT_EQ(StartThread(nullptr, nullptr, nullptr), nullptr); }

}  // namespace
