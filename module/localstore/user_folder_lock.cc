/*
 * Keeps a small table of held file locks under one mutex, where a slot is in use exactly while its
 * pLock is non-null. Acquire answers from the table when the user is already there, and otherwise
 * locks the file into a free slot. ReleaseAllBut empties slots for later users.
 */
#include "localstore/user_folder_lock.h"

#include "localstore/path_forms.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/thread.h"

const char kHostLockFileName[] = "host.lock";

std::string HostLockFilePath(uint32_t ulUin) {
  std::string strFolder = GetAppDataFolder(ulUin);
  if (strFolder.empty()) return strFolder;
  return strFolder + platform::kPathSeparator + kHostLockFileName;
}

UserFolderLock::Outcome UserFolderLock::Acquire(uint32_t ulUin, uint32_t* pulHolderPid, std::string* pstrLockFile) {
  *pulHolderPid = 0;
  *pstrLockFile = HostLockFilePath(ulUin);
  if (pstrLockFile->empty()) return Outcome::kNotTaken;
  std::lock_guard<std::mutex> lock(m_mutex);
  Held* pFree = nullptr;
  for (Held& held : m_aHeld) {
    if (held.pLock && held.ulUin == ulUin) return Outcome::kTaken;
    // The scan goes on past a free slot: with slot 0 free and slot 1 holding ulUin, stopping here
    // would try the same file again.
    if (!held.pLock && !pFree) pFree = &held;
  }
  // With two users held, a third gets kNotTaken until a slot is released.
  if (!pFree) return Outcome::kNotTaken;
  std::string strPid = std::to_string(platform::GetCurrentProcessId()) + "\n";
  std::string strHolder;
  int nResult = platform::TryLockFile(*pstrLockFile, strPid, &pFree->pLock, &strHolder);
  if (nResult == platform::fserr::kNotFound) {
    // A user's first start: the folder is made here rather than by the
    // journal, so that the lock comes before any of the user's files.
    platform::CreateDirectoryChain(platform::FolderOf(*pstrLockFile));
    nResult = platform::TryLockFile(*pstrLockFile, strPid, &pFree->pLock, &strHolder);
  }
  if (nResult == platform::fserr::kOk) {
    pFree->ulUin = ulUin;
    return Outcome::kTaken;
  }
  // A second kNotFound, when the folder could not be made, also ends here, with the holder's id
  // left at 0.
  if (nResult != platform::fserr::kLocked) return Outcome::kNotTaken;
  *pulHolderPid = platform::HolderPid(strHolder);
  return Outcome::kHeldElsewhere;
}

void UserFolderLock::ReleaseAllBut(uint32_t ulKeepUin) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Held& held : m_aHeld) {
    // A ulKeepUin of 0 skips the comparison, so even a lock taken for user 0 is released.
    if (!held.pLock || (ulKeepUin && held.ulUin == ulKeepUin)) continue;
    platform::UnlockFile(held.pLock);
    held = Held();
  }
}

bool UserFolderLock::IsHeld(uint32_t ulUin) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Held& held : m_aHeld) {
    if (held.pLock && held.ulUin == ulUin) return true;
  }
  return false;
}
