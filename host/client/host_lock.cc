/*
 * Finds out whether another process holds a user's host lock by trying to take it, and builds
 * waiting and starting on that probe. WaitForHostLock repeats the probe until the lock is free or
 * time runs out; StartWhenFolderIsFree alternates that wait with host.Start under one deadline. A
 * free lock is no reservation, which is why a refused start leads back to the wait.
 */
#include "host_lock.h"

#include <chrono>
#include <thread>

#include "platform/file_lock.h"
#include "platform/thread.h"
#include "roam_host.h"
#include "roam_index.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
// A holder that has not written its pid yet is named after this many looks.
constexpr int kLooksForPid = 10;

}  // namespace

std::string RoamHostLockFile(uint32_t ulUin) {
  std::string strFolder = RoamAppDataFolder(ulUin);
  return strFolder.empty() ? strFolder : strFolder + "/host.lock";
}

bool IsHostLockHeldElsewhere(uint32_t ulUin, uint32_t* pulPid) {
  if (pulPid) *pulPid = 0;
  std::string strLockFile = RoamHostLockFile(ulUin);
  if (strLockFile.empty()) return false;
  uint32_t ulOwnPid = platform::GetCurrentProcessId();
  platform::FileLock* pLock = nullptr;
  std::string strHolder;
  int nResult = platform::TryLockFile(strLockFile, std::to_string(ulOwnPid) + "\n", &pLock, &strHolder);
  if (nResult == platform::fserr::kOk) {
    // Getting the lock proves it was free. It is given back at once, or this probe would itself
    // stand in the way of the host's start.
    platform::UnlockFile(pLock);
    return false;
  }
  // No folder yet, or none that holds a lock: nobody can hold it.
  if (nResult != platform::fserr::kLocked) return false;
  uint32_t ulPid = platform::HolderPid(strHolder);
  if (ulPid == ulOwnPid) return false;  // this process's module
  if (pulPid) *pulPid = ulPid;
  return true;
}

bool WaitForHostLock(uint32_t ulUin, uint32_t nTimeoutMs, const std::function<void(uint32_t ulPid)>& fnWaiting) {
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  bool bSaid = false;
  for (int nLooks = 1;; ++nLooks) {
    uint32_t ulPid = 0;
    if (!IsHostLockHeldElsewhere(ulUin, &ulPid)) return true;
    // Without a pid the notice waits for the tenth look, after nine pauses of 20 ms or about 180
    // ms, and then passes 0.
    if (!bSaid && (ulPid || nLooks >= kLooksForPid)) {
      bSaid = true;
      if (fnWaiting) fnWaiting(ulPid);
    }
    // Checked after the look, so a time-out of 0 still looks once.
    if (std::chrono::steady_clock::now() >= tDeadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

int32_t StartWhenFolderIsFree(RoamHost& host, uint32_t nStartTimeoutMs, uint32_t nLockWaitMs,
                              const std::function<void(uint32_t ulPid)>& fnWaiting, bool* pbLockTimedOut,
                              uint32_t* pulHolderPid) {
  *pbLockTimedOut = false;
  *pulHolderPid = 0;
  uint32_t ulUin = host.Settings().ulUin;
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nLockWaitMs);
  bool bSaid = false;
  // WaitForHostLock keeps its own flag for each call; this one spans all rounds, so the caller
  // hears of the wait once.
  auto fnOnce = [&](uint32_t ulPid) {
    if (!bSaid && fnWaiting) fnWaiting(ulPid);
    bSaid = true;
  };
  for (;;) {
    auto tNow = std::chrono::steady_clock::now();
    // Past the deadline the difference is negative, and as an unsigned number 5 ms too late would
    // become a wait of about 49 days; hence the 0.
    uint32_t nLeftMs = tNow >= tDeadline ? 0
        : static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - tNow).count());
    if (!WaitForHostLock(ulUin, nLeftMs, fnOnce)) {
      *pbLockTimedOut = true;
      // Looks once more for the holder's pid, which stays 0 if the lock was given up meanwhile or
      // no pid is written yet.
      IsHostLockHeldElsewhere(ulUin, pulHolderPid);
      return ROAM_STATUS_NONE;
    }
    int32_t nStatus = host.Start(nStartTimeoutMs);
    // Only a refused start (another host took the folder between the look
    // and the start) fails with status 3; then the wait begins again.
    if (host.IsStarted() || nStatus != ROAM_STATUS_LOCAL) return nStatus;
  }
}
