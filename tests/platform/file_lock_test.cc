// The file lock that keeps one host per user folder: one holder at a time,
// the holder's text readable by the others, and (POSIX) no lock left by a
// killed holder or inherited by a child program.
#include <gtest/gtest.h>

#include <string>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "test_util.h"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

using namespace platform;
using roamtest::TempDir;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_dir.Path().empty()); }
  std::string LockPath() const { return m_dir.Path("host.lock"); }

  TempDir m_dir;
};

TEST_F(FileLockTest, OneHolderAtATimeAndTheOthersReadItsText) {
  FileLock* pFirst = nullptr;
  ASSERT_EQ(TryLockFile(LockPath(), "first\n", &pFirst), fserr::kOk);
  ASSERT_NE(pFirst, nullptr);
  // A second holder, in this process as in another, is refused and reads
  // who holds the lock.
  FileLock* pSecond = nullptr;
  std::string strHolder;
  EXPECT_EQ(TryLockFile(LockPath(), "second\n", &pSecond, &strHolder), fserr::kLocked);
  EXPECT_EQ(pSecond, nullptr);
  EXPECT_EQ(strHolder, "first\n");
  UnlockFile(pFirst);
  // The file stays; the next holder's text replaces the last one's whole.
  ASSERT_EQ(TryLockFile(LockPath(), "2\n", &pSecond), fserr::kOk);
  std::string strText;
  ASSERT_EQ(ReadFileContents(LockPath(), &strText), fserr::kOk);
  EXPECT_EQ(strText, "2\n");
  UnlockFile(pSecond);
  UnlockFile(nullptr);
}

TEST_F(FileLockTest, AFolderThatIsMissingIsNotFound) {
  FileLock* pLock = nullptr;
  EXPECT_EQ(TryLockFile(m_dir.Path("missing/host.lock"), "1\n", &pLock), fserr::kNotFound);
  EXPECT_EQ(pLock, nullptr);
}

#ifndef _WIN32
// A holder killed without giving the lock up (a crash) leaves it takeable.
TEST_F(FileLockTest, AKilledHolderLeavesTheLockTakeable) {
  int aPipe[2];
  ASSERT_EQ(::pipe(aPipe), 0);
  pid_t nChild = ::fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    ::close(aPipe[0]);
    FileLock* pLock = nullptr;
    char chTaken = TryLockFile(LockPath(), std::to_string(::getpid()) + "\n", &pLock) == fserr::kOk ? 'y' : 'n';
    if (::write(aPipe[1], &chTaken, 1) != 1) ::_exit(2);
    for (;;) ::pause();  // until killed
  }
  ::close(aPipe[1]);
  char chTaken = 0;
  ASSERT_EQ(::read(aPipe[0], &chTaken, 1), 1);
  ::close(aPipe[0]);
  ASSERT_EQ(chTaken, 'y');
  FileLock* pLock = nullptr;
  std::string strHolder;
  EXPECT_EQ(TryLockFile(LockPath(), "parent\n", &pLock, &strHolder), fserr::kLocked);
  EXPECT_EQ(strHolder, std::to_string(nChild) + "\n");
  ASSERT_EQ(::kill(nChild, SIGKILL), 0);
  int nStatus = 0;
  ASSERT_EQ(::waitpid(nChild, &nStatus, 0), nChild);
  ASSERT_TRUE(WIFSIGNALED(nStatus));
  EXPECT_EQ(TryLockFile(LockPath(), "parent\n", &pLock), fserr::kOk);
  UnlockFile(pLock);
}

// A program the holder starts does not inherit the lock: once the holder
// gives it up, it is free while the child still runs.
TEST_F(FileLockTest, AChildProgramDoesNotInheritTheLock) {
  FileLock* pLock = nullptr;
  ASSERT_EQ(TryLockFile(LockPath(), "holder\n", &pLock), fserr::kOk);
  pid_t nChild = 0;
  char szSleep[] = "sleep";
  char szSeconds[] = "600";
  char* apArgs[] = {szSleep, szSeconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&nChild, "sleep", nullptr, nullptr, apArgs, environ), 0);
  UnlockFile(pLock);
  pLock = nullptr;
  EXPECT_EQ(TryLockFile(LockPath(), "next\n", &pLock), fserr::kOk);
  UnlockFile(pLock);
  ::kill(nChild, SIGKILL);
  ::waitpid(nChild, nullptr, 0);
}
#endif

}  // namespace
