// The POSIX file system and the process-wide choice of file system.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>

#include "platform/fs.h"

namespace platform {
namespace {

int ErrorFromErrno(int nErrno) {
  switch (nErrno) {
    case 0: return fserr::kIo;  // a failure without a reason
    case ENOENT: return fserr::kNotFound;
    case EIO: return fserr::kIo;
    case EACCES:
    case EPERM: return fserr::kAccessDenied;
    case EEXIST: return fserr::kExists;
    case ENOTDIR: return fserr::kNotDirectory;
    case EISDIR: return fserr::kIsDirectory;
    case EINVAL: return fserr::kInvalid;
    case ENOSPC:
    case EDQUOT: return fserr::kNoSpace;
    case EROFS: return fserr::kReadOnly;
    default: return nErrno;
  }
}

int LastError() { return ErrorFromErrno(errno); }

int ToFd(FileHandle hFile) { return static_cast<int>(hFile); }

// The open and the fstat that refuses a folder; *pSt is the opened file's.
int OpenAndStat(const std::string& strPath, unsigned nFlags, FileHandle* phFile, struct stat* pSt) {
  if (!phFile) return fserr::kInvalid;
  *phFile = kInvalidFile;
  bool bRead = nFlags & kOpenRead;
  bool bWrite = nFlags & kOpenWrite;
  if (!bRead && !bWrite) return fserr::kInvalid;
  int nOpen = O_CLOEXEC | (bRead && bWrite ? O_RDWR : bWrite ? O_WRONLY : O_RDONLY);
  if (nFlags & kOpenCreate) nOpen |= O_CREAT;
  if (nFlags & kOpenTruncate) nOpen |= O_TRUNC;
  if ((nFlags & kOpenCreate) && (nFlags & kOpenExclusive)) nOpen |= O_EXCL;
  if (nFlags & kOpenAppend) nOpen |= O_APPEND;
  int fd;
  do {
    fd = ::open(strPath.c_str(), nOpen, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  // POSIX lets a folder be opened for reading; this layer opens files only.
  if (::fstat(fd, pSt) != 0 || S_ISDIR(pSt->st_mode)) {
    int nErr = S_ISDIR(pSt->st_mode) ? fserr::kIsDirectory : LastError();
    ::close(fd);
    return nErr;
  }
  *phFile = fd;
  return fserr::kOk;
}

class PosixFileSystem : public FileSystem {
 public:
  int Open(const std::string& strPath, unsigned nFlags, FileHandle* phFile) override {
    struct stat st {};
    return OpenAndStat(strPath, nFlags, phFile, &st);
  }

  int OpenForRead(const std::string& strPath, FileHandle* phFile, uint64_t* pulSize) override {
    if (!pulSize) return fserr::kInvalid;
    *pulSize = kUnknownSize;
    struct stat st {};
    int nErr = OpenAndStat(strPath, kOpenRead, phFile, &st);
    // Only a regular file's size is its length to read.
    if (nErr == fserr::kOk && S_ISREG(st.st_mode)) *pulSize = static_cast<uint64_t>(st.st_size);
    return nErr;
  }

  int Read(FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) override {
    if (!pnRead || (!pBuf && nLen)) return fserr::kInvalid;
    *pnRead = 0;
    ssize_t n;
    do {
      n = ::read(ToFd(hFile), pBuf, nLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return LastError();
    *pnRead = static_cast<size_t>(n);
    return fserr::kOk;
  }

  int Write(FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) override {
    if (!pnWritten || (!pBuf && nLen)) return fserr::kInvalid;
    *pnWritten = 0;
    ssize_t n;
    do {
      n = ::write(ToFd(hFile), pBuf, nLen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return LastError();
    *pnWritten = static_cast<size_t>(n);
    return fserr::kOk;
  }

  int Sync(FileHandle hFile) override {
    // fdatasync persists the data and the size, all a reader needs; the
    // times it leaves out would cost another journal write per sync.
    int nRes;
    do {
      nRes = ::fdatasync(ToFd(hFile));
    } while (nRes != 0 && errno == EINTR);
    return nRes == 0 ? fserr::kOk : LastError();
  }

  int Truncate(FileHandle hFile, uint64_t ulSize) override {
    if (ulSize > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return fserr::kInvalid;
    off_t nSize = static_cast<off_t>(ulSize);
    int nRes;
    do {
      nRes = ::ftruncate(ToFd(hFile), nSize);
    } while (nRes != 0 && errno == EINTR);
    if (nRes != 0) return LastError();
    return ::lseek(ToFd(hFile), nSize, SEEK_SET) == nSize ? fserr::kOk : LastError();
  }

  int Close(FileHandle hFile) override {
    // Linux frees the descriptor even when close is interrupted; a retry
    // could close a descriptor another thread has just opened.
    if (::close(ToFd(hFile)) != 0 && errno != EINTR) return LastError();
    return fserr::kOk;
  }

  int Stat(const std::string& strPath, FileInfo* pInfo) override {
    if (!pInfo) return fserr::kInvalid;
    struct stat st {};
    if (::stat(strPath.c_str(), &st) != 0) return LastError();
    pInfo->bIsDirectory = S_ISDIR(st.st_mode);
    pInfo->ulSize = pInfo->bIsDirectory ? 0 : static_cast<uint64_t>(st.st_size);
    return fserr::kOk;
  }

  int MakeDirectory(const std::string& strPath) override {
    return ::mkdir(strPath.c_str(), 0777) == 0 ? fserr::kOk : LastError();
  }

  int Unlink(const std::string& strPath) override {
    return ::unlink(strPath.c_str()) == 0 ? fserr::kOk : LastError();
  }

  int Rename(const std::string& strFrom, const std::string& strTo) override {
    return ::rename(strFrom.c_str(), strTo.c_str()) == 0 ? fserr::kOk : LastError();
  }

  int SyncDirectory(const std::string& strPath) override {
    int fd;
    do {
      fd = ::open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LastError();
    int nRes;
    do {
      nRes = ::fsync(fd);
    } while (nRes != 0 && errno == EINTR);
    // Some file systems cannot sync a folder (EINVAL); their renames are as
    // durable as they get.
    int nErr = (nRes == 0 || errno == EINVAL) ? fserr::kOk : LastError();
    ::close(fd);
    return nErr;
  }
};

std::atomic<FileSystem*> g_pTestFs{nullptr};

}  // namespace

FileSystem* DefaultFileSystem() {
  // Never destroyed: a detached thread may still use it while the process
  // exits.
  static FileSystem* s_pFs = new PosixFileSystem;
  return s_pFs;
}

FileSystem* GetFileSystem() {
  FileSystem* pFs = g_pTestFs.load(std::memory_order_acquire);
  return pFs ? pFs : DefaultFileSystem();
}

void SetFileSystemForTesting(FileSystem* pFs) { g_pTestFs.store(pFs, std::memory_order_release); }

}  // namespace platform
