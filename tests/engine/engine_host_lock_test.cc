// One host per user folder: the start takes the lock file of the user's
// appdata folder and holds it until the stop; a start that finds it held by
// another host is refused with status 3 and touches nothing. The other
// host here is the test itself holding the lock, as another process would
// (each holder of the platform's file lock excludes the others, also in one
// process), so that the case runs under wine as well.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine_harness.h"
#include "localstore/user_folder_lock.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/thread.h"
#include "log_capture.h"

namespace enginetest {
namespace {

constexpr char kOtherHostPid[] = "4242";

class HostLockTest : public EngineTest {
 protected:
  void TearDown() override {
    m_pLog.reset();
    platform::UnlockFile(m_pOtherHost);
    EngineTest::TearDown();
  }

  std::string LockFile() const { return LocalPath("/host.lock"); }

  // Takes the lock as another host would; false when it is held.
  bool LockAsOtherHost(std::string* pstrHolder = nullptr) {
    return platform::TryLockFile(LockFile(), std::string(kOtherHostPid) + "\n", &m_pOtherHost, pstrHolder) ==
           platform::fserr::kOk;
  }
  void OtherHostEnds() {
    platform::UnlockFile(m_pOtherHost);
    m_pOtherHost = nullptr;
  }

  // Every file below HOME with its content.
  std::map<std::string, std::string> FolderImage() const {
    std::map<std::string, std::string> mapFiles;
    for (const std::string& strFile : FilesUnderHome()) {
      platform::ReadFileContents(m_strHome + "/" + strFile, &mapFiles[strFile]);
    }
    return mapFiles;
  }

  void CaptureLog() { m_pLog = std::make_unique<roamtest::LogCapture>(); }
  std::vector<std::string> LogLines() { return m_pLog ? m_pLog->Lines() : std::vector<std::string>(); }

  platform::FileLock* m_pOtherHost = nullptr;

 private:
  std::unique_ptr<roamtest::LogCapture> m_pLog;
};

// The lock is held from the start until the stop, and names this process.
TEST_F(HostLockTest, TheStartHoldsTheLockUntilTheStop) {
  StartReady();
  std::string strHolder;
  EXPECT_FALSE(LockAsOtherHost(&strHolder));
  EXPECT_EQ(strHolder, std::to_string(platform::GetCurrentProcessId()) + "\n");
  ASSERT_TRUE(Write(kApp, "/a.dat", "held"));
  EXPECT_FALSE(LockAsOtherHost());
  StoreStopAppDataRoamSystem();
  EXPECT_TRUE(LockAsOtherHost());
}

// A second host for the same user and folder: its start fails with status
// 3 and a log line naming the holder and the lock file, sends nothing, and
// leaves every file as the first host left it, the journal the first host
// has not folded into dirinfo.json included. Once the holder is gone, a
// start goes through and finds that work.
TEST_F(HostLockTest, ASecondHostIsRefusedAndTouchesNothing) {
  StartReady();
  ASSERT_TRUE(Write(kApp, "/saved.dat", "in dirinfo.json"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, 1));
  StoreStopAppDataRoamSystem();
  // A record the first host has not folded in yet (a next start replays it
  // and writes a checkpoint).
  ASSERT_TRUE(Write(kApp, "/journal.dat", "only in the journal"));
  EngineTestPeer::ForgetAsANewProcessWould(Engine());
  ASSERT_TRUE(LockAsOtherHost());
  auto mapBefore = FolderImage();
  ASSERT_TRUE(LocalFile("/dirinfo.journal"));
  size_t nKeySends = m_pKeys->SendCount();
  size_t nUploads = m_store.Count(kUpload);
  size_t nTrees = m_store.Count(kTree);
  size_t nStatuses = Statuses().size();

  CaptureLog();
  EXPECT_FALSE(StoreStartAppDataRoamSystem());
  ASSERT_TRUE(WaitForStatusCount(nStatuses + 1));
  EXPECT_EQ(Statuses().back(), ROAM_STATUS_LOCAL);
  bool bNamed = false;
  for (const std::string& strLine : LogLines()) {
    bNamed |= strLine.find("pid 4242") != std::string::npos && strLine.find(LockFile()) != std::string::npos;
  }
  EXPECT_TRUE(bNamed) << "no log line names the holder and " << LockFile();
  // Nothing on disk changes through the refused host: no write, no delete,
  // no stop's save.
  EXPECT_FALSE(Write(kApp, "/refused.dat", "not here"));
  EXPECT_FALSE(StoreDeleteFile(kApp, "/saved.dat"));
  StoreStopAppDataRoamSystem();
  EXPECT_EQ(FolderImage(), mapBefore);
  EXPECT_EQ(m_pKeys->SendCount(), nKeySends);
  EXPECT_EQ(m_store.Count(kUpload), nUploads);
  EXPECT_EQ(m_store.Count(kTree), nTrees);

  OtherHostEnds();
  StartReady();
  EXPECT_EQ(LocalCopy("/123/journal.dat"), "only in the journal");
  ASSERT_TRUE(m_store.WaitFor(kUpload, nUploads + 1));
  EXPECT_EQ(m_store.File("/123/journal.dat"), "only in the journal");
}

// The key of an earlier start, refreshed while another host holds the
// folder, starts no worker there.
TEST_F(HostLockTest, AKeyAfterARefusedStartStartsNoWorker) {
  StartReady();
  StoreStopAppDataRoamSystem();
  ASSERT_TRUE(LockAsOtherHost());
  EXPECT_FALSE(StoreStartAppDataRoamSystem());
  Engine()->OnGetKey("option", kKey);
  EXPECT_FALSE(Engine()->IsThreadRunning());
}

// A stop wakes the worker at once: with passes an hour apart, a stop that
// waited for the next pass would still be waiting at the watchdog's
// deadline (30 s, half the stop's time-out), which then wakes the worker
// itself and fails the case.
TEST_F(HostLockTest, AStopDoesNotWaitForTheNextPass) {
  Engine()->SetPassIntervalForTesting(3600 * 1000);
  StartReady();
  ASSERT_TRUE(Write(kApp, "/a.dat", "up"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, 1));
  RunWorkerPass();  // the worker now waits for work
  std::mutex mxDone;
  std::condition_variable cvDone;
  bool bStopped = false;
  std::atomic<bool> bWatchdogFired{false};
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mxDone);
    if (cvDone.wait_for(lock, std::chrono::seconds(30), [&] { return bStopped; })) return;
    bWatchdogFired.store(true);
    Engine()->WakeThread();
  });
  StoreStopAppDataRoamSystem();
  {
    std::lock_guard<std::mutex> lock(mxDone);
    bStopped = true;
  }
  cvDone.notify_all();
  watchdog.join();
  EXPECT_FALSE(bWatchdogFired.load()) << "the stop waited for the worker's next pass";
  EXPECT_FALSE(Engine()->IsThreadRunning());
}

}  // namespace
}  // namespace enginetest
