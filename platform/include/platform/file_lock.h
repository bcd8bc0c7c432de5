// An exclusive lock on a file across processes: one holder at a time, and
// the system drops it when the holder's process ends, however it ends (a
// crash or a kill included), so a lock is never left behind.
//
// Each TryLockFile is a holder of its own, also within one process: a
// second TryLockFile of the same file is refused while the first holds it.
// The file itself stays when the lock is given up (removing it would let a
// waiter lock a name that a newcomer creates anew); its content names the
// holder for others, who read it without the lock. POSIX: flock on a
// descriptor of its own, closed on exec so that child programs do not
// inherit the lock. Windows: LockFileEx on one byte far past the content
// (a locked range cannot be read by others there).
//
// Not through FileSystem: the lock is no file content, and a test's file
// system wrapper must not see (or fail) it. Any thread; one FileLock is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fs.h"  // fserr

namespace platform {

namespace fserr {
constexpr int kLocked = 11;  // another holder has the lock
}  // namespace fserr

struct FileLock;

// Opens strPath (creating it, not its folder, when missing) and takes its
// lock without waiting. kOk: *ppLock is the new holder and the file holds
// strHolder. fserr::kLocked: another holder has it; *pstrHolder (when
// given) gets what that holder wrote. Another error: the file could not be
// opened or locked.
int TryLockFile(const std::string& strPath, const std::string& strHolder, FileLock** ppLock,
                std::string* pstrHolder = nullptr);
// Gives the lock up and frees pLock; null does nothing.
void UnlockFile(FileLock* pLock);

// The process id a holder wrote as the decimal text at the start of its
// lock file (what the module's host lock holds); 0 when there is none.
inline uint32_t HolderPid(const std::string& strHolder) {
  uint64_t ulPid = 0;
  for (char ch : strHolder) {
    if (ch < '0' || ch > '9') break;
    ulPid = ulPid * 10 + static_cast<uint64_t>(ch - '0');
    if (ulPid > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(ulPid);
}

}  // namespace platform
