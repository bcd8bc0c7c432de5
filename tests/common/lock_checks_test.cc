// The lock and thread checks fire where the rules are broken. This program
// is built with assertions on (-UNDEBUG) whatever the build type, so that
// the checks it shows are the ones debug and sanitizer builds run.
#include <gtest/gtest.h>

#include <thread>

#include "common/critical_section.h"
#include "common/thread_checker.h"

namespace {

// Runs fn on a thread of its own and waits for it.
template <typename Fn>
void OnOtherThread(Fn fn) {
  std::thread(fn).join();
}

class LockChecksDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LockChecksDeathTest, AssertHeldPassesForTheOwnerAtAnyDepth) {
  CriticalSection cs;
  CriticalSectionLock outer(cs);
  cs.AssertHeld();
  {
    CriticalSectionLock inner(cs);
    cs.AssertHeld();
  }
  cs.AssertHeld();  // still held after the inner scope left
}

TEST_F(LockChecksDeathTest, AssertHeldFiresWithoutTheLock) {
  CriticalSection cs;
  EXPECT_DEATH(cs.AssertHeld(), "the lock is not held");
  { CriticalSectionLock lock(cs); }
  EXPECT_DEATH(cs.AssertHeld(), "the lock is not held");
}

TEST_F(LockChecksDeathTest, AssertHeldFiresOnAThreadOtherThanTheOwner) {
  CriticalSection cs;
  CriticalSectionLock lock(cs);
  EXPECT_DEATH(OnOtherThread([&] { cs.AssertHeld(); }), "the lock is not held");
}

TEST_F(LockChecksDeathTest, AssertNotHeldFiresForTheOwnerOnly) {
  CriticalSection cs;
  cs.AssertNotHeld();
  CriticalSectionLock lock(cs);
  EXPECT_DEATH(cs.AssertNotHeld(), "the lock is held");
  OnOtherThread([&] { cs.AssertNotHeld(); });
}

TEST_F(LockChecksDeathTest, ThreadCheckerBindsToItsFirstCaller) {
  ThreadChecker checker;
  OnOtherThread([&] { ROAM_DCHECK_CALLED_ON_VALID_THREAD(checker); });
  EXPECT_FALSE(checker.CalledOnValidThread());
  EXPECT_DEATH(ROAM_DCHECK_CALLED_ON_VALID_THREAD(checker), "called on the wrong thread");
}

TEST_F(LockChecksDeathTest, ThreadCheckerFollowsBindAndDetach) {
  ThreadChecker checker;
  checker.BindToCurrentThread();
  ROAM_DCHECK_CALLED_ON_VALID_THREAD(checker);
  bool bOtherValid = true;
  OnOtherThread([&] { bOtherValid = checker.CalledOnValidThread(); });
  EXPECT_FALSE(bOtherValid);
  EXPECT_DEATH(OnOtherThread([&] { ROAM_DCHECK_CALLED_ON_VALID_THREAD(checker); }), "called on the wrong thread");

  // Detached, the next caller takes it.
  checker.Detach();
  OnOtherThread([&] { bOtherValid = checker.CalledOnValidThread(); });
  EXPECT_TRUE(bOtherValid);
  EXPECT_FALSE(checker.CalledOnValidThread());

  checker.BindToCurrentThread();
  EXPECT_TRUE(checker.CalledOnValidThread());
}

}  // namespace
