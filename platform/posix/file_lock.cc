// The POSIX file lock: flock, which belongs to the open file description,
// so that two descriptors of one process exclude each other as two
// processes do, and which the kernel drops with the last descriptor.
#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/fs.h"

namespace platform {

struct FileLock {
  int fd = -1;
};

namespace {

int OpenLockFile(const std::string& strPath) {
  int fd;
  do {
    fd = ::open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string ReadAllFrom(int fd) {
  std::string strText;
  char buf[256];
  off_t nOffset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, nOffset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || strText.size() > 4096) return strText;
    strText.append(buf, static_cast<size_t>(n));
    nOffset += n;
  }
}

bool ReplaceContent(int fd, const std::string& strText) {
  if (::ftruncate(fd, 0) != 0) return false;
  size_t nDone = 0;
  while (nDone < strText.size()) {
    ssize_t n = ::pwrite(fd, strText.data() + nDone, strText.size() - nDone, static_cast<off_t>(nDone));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    nDone += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int TryLockFile(const std::string& strPath, const std::string& strHolder, FileLock** ppLock,
                std::string* pstrHolder) {
  if (!ppLock) return fserr::kInvalid;
  *ppLock = nullptr;
  int fd = OpenLockFile(strPath);
  if (fd < 0) return errno == ENOENT ? fserr::kNotFound : errno == EACCES ? fserr::kAccessDenied : fserr::kIo;
  int nResult;
  do {
    nResult = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (nResult != 0 && errno == EINTR);
  if (nResult != 0) {
    bool bHeld = errno == EWOULDBLOCK;
    if (bHeld && pstrHolder) *pstrHolder = ReadAllFrom(fd);
    ::close(fd);
    return bHeld ? fserr::kLocked : fserr::kIo;
  }
  // The holder's name is a courtesy to others: a lock whose file cannot
  // be written is still the lock.
  ReplaceContent(fd, strHolder);
  *ppLock = new FileLock{fd};
  return fserr::kOk;
}

void UnlockFile(FileLock* pLock) {
  if (!pLock) return;
  // Closing the only descriptor of the description drops the lock.
  ::close(pLock->fd);
  delete pLock;
}

}  // namespace platform
