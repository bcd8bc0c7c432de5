// The Win32 file system and the process-wide choice of file system.
//
// Handles are opened with every share mode, so that readers, writers and a
// delete or rename by another handle of this process do not fail on each
// other (Wine still refuses to replace a file that another handle holds
// open: callers close their own handles first, and a rename refused so is
// tried again for a moment). A rename replaces its
// target with MoveFileExW and writes through, so the new name is on disk
// when it returns; folders need no separate sync.
#include "platform/win32_api.h"

#include <atomic>

#include "platform/fs.h"
#include "win32_text.h"

namespace platform {
namespace {

// A replace that a reader's open handle refuses is tried this often, this
// far apart (about 100 ms in all).
constexpr int kRenameTries = 20;
constexpr DWORD kRenameRetryMs = 5;

int ErrorFromWin32(DWORD dwError) {
  switch (dwError) {
    case ERROR_SUCCESS: return fserr::kIo;  // a failure without a reason
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return fserr::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return fserr::kAccessDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return fserr::kExists;
    case ERROR_DIRECTORY: return fserr::kNotDirectory;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE: return fserr::kInvalid;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return fserr::kNoSpace;
    case ERROR_WRITE_PROTECT: return fserr::kReadOnly;
    default: return fserr::kIo;
  }
}

// ERROR_PATH_NOT_FOUND also stands for a file in the place of a folder
// of the path; that case is kNotDirectory, as callers tell it apart.
int RefinePathError(const std::wstring& strWide, DWORD dwError) {
  if (dwError != ERROR_PATH_NOT_FOUND) return ErrorFromWin32(dwError);
  size_t nEnd = strWide.find_last_of(L"\\/");
  while (nEnd != std::wstring::npos && nEnd > 0) {
    DWORD dwAttr = ::GetFileAttributesW(strWide.substr(0, nEnd).c_str());
    if (dwAttr != INVALID_FILE_ATTRIBUTES) {
      return (dwAttr & FILE_ATTRIBUTE_DIRECTORY) ? fserr::kNotFound : fserr::kNotDirectory;
    }
    nEnd = strWide.find_last_of(L"\\/", nEnd - 1);
  }
  return fserr::kNotFound;
}

int LastError() { return ErrorFromWin32(::GetLastError()); }
int LastError(const std::wstring& strWide) { return RefinePathError(strWide, ::GetLastError()); }

HANDLE ToHandle(FileHandle hFile) { return reinterpret_cast<HANDLE>(hFile); }

// The UTF-16 form of a path; false for a text that is not UTF-8.
bool WidePath(const std::string& strPath, std::wstring* pstrWide) {
  bool bOk = false;
  *pstrWide = detail::WideFromUtf8(strPath, &bOk);
  return bOk && !pstrWide->empty();
}

DWORD CreationDisposition(unsigned nFlags) {
  bool bCreate = nFlags & kOpenCreate;
  bool bTruncate = nFlags & kOpenTruncate;
  if (bCreate && (nFlags & kOpenExclusive)) return CREATE_NEW;
  if (bCreate) return bTruncate ? CREATE_ALWAYS : OPEN_ALWAYS;
  return bTruncate ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

// Attributes of the path; false with the error when there is nothing.
bool Attributes(const std::wstring& strWide, WIN32_FILE_ATTRIBUTE_DATA* pData, int* pnErr) {
  if (::GetFileAttributesExW(strWide.c_str(), GetFileExInfoStandard, pData)) return true;
  *pnErr = LastError(strWide);
  return false;
}

class Win32FileSystem : public FileSystem {
 public:
  int Open(const std::string& strPath, unsigned nFlags, FileHandle* phFile) override {
    if (!phFile) return fserr::kInvalid;
    *phFile = kInvalidFile;
    bool bRead = nFlags & kOpenRead;
    bool bWrite = nFlags & kOpenWrite;
    if (!bRead && !bWrite) return fserr::kInvalid;
    std::wstring strWide;
    if (!WidePath(strPath, &strWide)) return fserr::kInvalid;
    DWORD dwAccess = (bRead ? GENERIC_READ : 0) |
                     (bWrite ? ((nFlags & kOpenAppend) ? FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE)
                             : 0);
    HANDLE hFile = ::CreateFileW(strWide.c_str(), dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, CreationDisposition(nFlags), FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
      DWORD dwError = ::GetLastError();
      // Opening a folder fails with access denied; say what it is.
      WIN32_FILE_ATTRIBUTE_DATA data{};
      int nIgnored = 0;
      if (dwError == ERROR_ACCESS_DENIED && Attributes(strWide, &data, &nIgnored) &&
          (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return fserr::kIsDirectory;
      }
      return RefinePathError(strWide, dwError);
    }
    *phFile = reinterpret_cast<FileHandle>(hFile);
    return fserr::kOk;
  }

  int Read(FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) override {
    if (!pnRead || (!pBuf && nLen)) return fserr::kInvalid;
    *pnRead = 0;
    DWORD dwRead = 0;
    DWORD dwLen = nLen > MAXDWORD ? MAXDWORD : static_cast<DWORD>(nLen);
    if (!::ReadFile(ToHandle(hFile), pBuf, dwLen, &dwRead, nullptr)) return LastError();
    *pnRead = dwRead;
    return fserr::kOk;
  }

  int Write(FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) override {
    if (!pnWritten || (!pBuf && nLen)) return fserr::kInvalid;
    *pnWritten = 0;
    DWORD dwWritten = 0;
    DWORD dwLen = nLen > MAXDWORD ? MAXDWORD : static_cast<DWORD>(nLen);
    if (!::WriteFile(ToHandle(hFile), pBuf, dwLen, &dwWritten, nullptr)) return LastError();
    *pnWritten = dwWritten;
    return fserr::kOk;
  }

  int Sync(FileHandle hFile) override {
    return ::FlushFileBuffers(ToHandle(hFile)) ? fserr::kOk : LastError();
  }

  int Close(FileHandle hFile) override { return ::CloseHandle(ToHandle(hFile)) ? fserr::kOk : LastError(); }

  int Truncate(FileHandle hFile, uint64_t ulSize) override {
    if (ulSize > static_cast<uint64_t>(MAXLONGLONG)) return fserr::kInvalid;
    LARGE_INTEGER liSize;
    liSize.QuadPart = static_cast<LONGLONG>(ulSize);
    // The end of file goes where the position is, which stays there.
    if (!::SetFilePointerEx(ToHandle(hFile), liSize, nullptr, FILE_BEGIN)) return LastError();
    return ::SetEndOfFile(ToHandle(hFile)) ? fserr::kOk : LastError();
  }

  int Stat(const std::string& strPath, FileInfo* pInfo) override {
    if (!pInfo) return fserr::kInvalid;
    std::wstring strWide;
    if (!WidePath(strPath, &strWide)) return fserr::kInvalid;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    int nErr = fserr::kOk;
    if (!Attributes(strWide, &data, &nErr)) return nErr;
    pInfo->bIsDirectory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    pInfo->ulSize = pInfo->bIsDirectory
                        ? 0
                        : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | static_cast<uint64_t>(data.nFileSizeLow);
    return fserr::kOk;
  }

  int MakeDirectory(const std::string& strPath) override {
    std::wstring strWide;
    if (!WidePath(strPath, &strWide)) return fserr::kInvalid;
    return ::CreateDirectoryW(strWide.c_str(), nullptr) ? fserr::kOk : LastError(strWide);
  }

  int Unlink(const std::string& strPath) override {
    std::wstring strWide;
    if (!WidePath(strPath, &strWide)) return fserr::kInvalid;
    if (::DeleteFileW(strWide.c_str())) return fserr::kOk;
    DWORD dwError = ::GetLastError();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    int nIgnored = 0;
    if (dwError == ERROR_ACCESS_DENIED && Attributes(strWide, &data, &nIgnored) &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return fserr::kIsDirectory;
    }
    return RefinePathError(strWide, dwError);
  }

  int Rename(const std::string& strFrom, const std::string& strTo) override {
    std::wstring strWideFrom, strWideTo;
    if (!WidePath(strFrom, &strWideFrom) || !WidePath(strTo, &strWideTo)) return fserr::kInvalid;
    // A reader elsewhere (a scanner, a backup, a look at the index) that
    // holds the target open makes the replace fail for as long as it
    // reads: tried again for a little while before it counts as failed.
    for (int nTry = 1;; ++nTry) {
      if (::MoveFileExW(strWideFrom.c_str(), strWideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fserr::kOk;
      }
      DWORD dwError = ::GetLastError();
      if ((dwError != ERROR_ACCESS_DENIED && dwError != ERROR_SHARING_VIOLATION) || nTry >= kRenameTries) {
        return RefinePathError(strWideTo, dwError);
      }
      ::Sleep(kRenameRetryMs);
    }
  }

  int SyncDirectory(const std::string& strPath) override {
    // MoveFileExW wrote through already; a folder that is there is as
    // durable as it gets.
    std::wstring strWide;
    if (!WidePath(strPath, &strWide)) return fserr::kInvalid;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    int nErr = fserr::kOk;
    if (!Attributes(strWide, &data, &nErr)) return nErr;
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? fserr::kOk : fserr::kNotDirectory;
  }
};

std::atomic<FileSystem*> g_pTestFs{nullptr};

}  // namespace

FileSystem* DefaultFileSystem() {
  // Never destroyed: a thread may still use it while the process exits.
  static FileSystem* s_pFs = new Win32FileSystem;
  return s_pFs;
}

FileSystem* GetFileSystem() {
  FileSystem* pFs = g_pTestFs.load(std::memory_order_acquire);
  return pFs ? pFs : DefaultFileSystem();
}

void SetFileSystemForTesting(FileSystem* pFs) { g_pTestFs.store(pFs, std::memory_order_release); }

}  // namespace platform
