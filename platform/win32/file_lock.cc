// The Win32 file lock: LockFileEx of one byte far past any content, on a
// handle of its own (not inherited by child processes). A locked range is
// unreadable by other handles, so the holder's text before it stays
// readable. The system drops the lock when the handle closes or the
// process ends.
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/win32_api.h"
#include "win32_text.h"

namespace platform {

struct FileLock {
  HANDLE hFile = INVALID_HANDLE_VALUE;
};

namespace {

constexpr DWORD kLockOffsetHigh = 1;  // 4 GiB on: no holder text reaches it

OVERLAPPED LockRange() {
  OVERLAPPED ov{};
  ov.Offset = 0;
  ov.OffsetHigh = kLockOffsetHigh;
  return ov;
}

std::string ReadAllFrom(HANDLE hFile) {
  std::string strText;
  char buf[256];
  OVERLAPPED ov{};
  for (;;) {
    DWORD dwRead = 0;
    ov.Offset = static_cast<DWORD>(strText.size());
    if (!::ReadFile(hFile, buf, sizeof buf, &dwRead, &ov) || dwRead == 0 || strText.size() > 4096) return strText;
    strText.append(buf, dwRead);
  }
}

void ReplaceContent(HANDLE hFile, const std::string& strText) {
  LARGE_INTEGER liZero{};
  if (!::SetFilePointerEx(hFile, liZero, nullptr, FILE_BEGIN) || !::SetEndOfFile(hFile)) return;
  DWORD dwWritten = 0;
  ::WriteFile(hFile, strText.data(), static_cast<DWORD>(strText.size()), &dwWritten, nullptr);
}

}  // namespace

int TryLockFile(const std::string& strPath, const std::string& strHolder, FileLock** ppLock,
                std::string* pstrHolder) {
  if (!ppLock) return fserr::kInvalid;
  *ppLock = nullptr;
  bool bOk = false;
  std::wstring strWide = detail::WideFromUtf8(strPath, &bOk);
  if (!bOk || strWide.empty()) return fserr::kInvalid;
  HANDLE hFile = ::CreateFileW(strWide.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    DWORD dwError = ::GetLastError();
    if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND) return fserr::kNotFound;
    return dwError == ERROR_ACCESS_DENIED ? fserr::kAccessDenied : fserr::kIo;
  }
  OVERLAPPED ov = LockRange();
  if (!::LockFileEx(hFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD dwError = ::GetLastError();
    bool bHeld = dwError == ERROR_LOCK_VIOLATION || dwError == ERROR_IO_PENDING;
    if (bHeld && pstrHolder) *pstrHolder = ReadAllFrom(hFile);
    ::CloseHandle(hFile);
    return bHeld ? fserr::kLocked : fserr::kIo;
  }
  // The holder's name is a courtesy to others: a lock whose file cannot
  // be written is still the lock.
  ReplaceContent(hFile, strHolder);
  *ppLock = new FileLock{hFile};
  return fserr::kOk;
}

void UnlockFile(FileLock* pLock) {
  if (!pLock) return;
  OVERLAPPED ov = LockRange();
  ::UnlockFileEx(pLock->hFile, 0, 1, 0, &ov);
  ::CloseHandle(pLock->hFile);
  delete pLock;
}

}  // namespace platform
