// The lock that keeps one host per user folder: a host holds the lock file
// "host.lock" in the user's appdata folder (beside dirinfo.json) from the
// start of its roaming system until the stop, and writes its process id
// into it as text, so that a second host for the same user and folder can
// name the holder and refuse to start. The system drops the lock of a
// process that ends without a stop (platform/file_lock.h).
//
// Any thread; m_mutex guards the held lock and its user.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace platform {
struct FileLock;
}

extern const char kHostLockFileName[];  // "host.lock"

class UserFolderLock {
 public:
  enum class Outcome {
    kTaken,         // this holds the lock of the user's folder (now or already)
    kHeldElsewhere, // another host holds it: nothing may touch the folder
    kNotTaken,      // no user folder, or a folder where no lock can be made
  };

  UserFolderLock() = default;
  ~UserFolderLock() { Release(); }
  UserFolderLock(const UserFolderLock&) = delete;
  UserFolderLock& operator=(const UserFolderLock&) = delete;

  // Takes the lock of ulUin's appdata folder (made when missing) unless it
  // is held here already. With kHeldElsewhere, *pulHolderPid is the
  // holder's process id (0 when it wrote none yet). *pstrLockFile: the lock
  // file's path. A lock of another user held here is kept: the caller
  // releases it once that user's work is parked.
  Outcome Acquire(uint32_t ulUin, uint32_t* pulHolderPid, std::string* pstrLockFile);
  // Gives up the lock of every user but ulKeepUin (0: all).
  void ReleaseAllBut(uint32_t ulKeepUin);
  void Release() { ReleaseAllBut(0); }
  bool IsHeld(uint32_t ulUin);

 private:
  static constexpr int kMaxHeld = 2;  // the bound user's and a new one's
  struct Held {
    uint32_t ulUin = 0;
    platform::FileLock* pLock = nullptr;
  };
  std::mutex m_mutex;
  Held m_aHeld[kMaxHeld];
};

// The lock file of ulUin's appdata folder; empty without a user folder.
std::string HostLockFilePath(uint32_t ulUin);
