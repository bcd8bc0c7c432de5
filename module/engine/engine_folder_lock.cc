// One host per user folder: the start takes the folder's lock before it
// touches any of the user's files, and a start that finds the lock held by
// another host is refused with status 3, leaving the folder as it is.
#include "common/engine_wrapper.h"
#include "common/log.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"

bool AppDataRoamImpl::TakeFolderLock() {
  uint32_t ulUin = 0;
  {
    // Under the engine lock, as every other first use of the engine library
    // (a reader may be asking for the user at the same moment).
    CriticalSectionLock lock(m_csLock);
    ulUin = static_cast<uint32_t>(EngineGetUin());
  }
  // Nobody signed in: there is no user folder to guard (nor to write).
  if (!ulUin) return true;
  uint32_t ulHolderPid = 0;
  std::string strLockFile;
  switch (m_oFolderLock.Acquire(ulUin, &ulHolderPid, &strLockFile)) {
    case UserFolderLock::Outcome::kTaken:
      m_bStartRefused.store(false);
      return true;
    case UserFolderLock::Outcome::kNotTaken:
      // A folder that cannot hold a lock (none, read-only, a file system
      // without locks) is used as before.
      RFS_LOG(u"StoreStartAppDataRoamSystem==no lock in %s: started without it", Utf8ToWide(strLockFile).c_str());
      m_bStartRefused.store(false);
      return true;
    case UserFolderLock::Outcome::kHeldElsewhere:
      break;
  }
  RFS_LOG(u"StoreStartAppDataRoamSystem==another host (pid %lu) holds %s: this one does not start, status 3",
          ulHolderPid, Utf8ToWide(strLockFile).c_str());
  m_bStartRefused.store(true);
  m_nStatus.store(ROAM_STATUS_LOCAL);
  PostStatus(ROAM_STATUS_LOCAL);
  return false;
}
