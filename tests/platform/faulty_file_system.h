// A FileSystem wrapper for tests: forwards to the real file system, records
// the name of every call, can fail one chosen call with a chosen error, and
// can cut reads and writes short. Installed process-wide while a
// ScopedFileSystem lives. Used from one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace platform_test {

class FaultyFileSystem : public platform::FileSystem {
 public:
  explicit FaultyFileSystem(platform::FileSystem* pReal) : m_pReal(pReal) {}

  // Fails the nCall-th call (1-based; 0 fails none) with nErr. A failed
  // Close still closes the handle, as a real failing close does.
  void FailCall(size_t nCall, int nErr) {
    m_nFailCall = nCall;
    m_nFailErr = nErr;
  }
  void LimitTransfer(size_t nMaxRead, size_t nMaxWrite) {
    m_nMaxRead = nMaxRead;
    m_nMaxWrite = nMaxWrite;
  }
  const std::vector<std::string>& Calls() const { return m_vecCalls; }

  int Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) override;
  int Read(platform::FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) override;
  int Write(platform::FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) override;
  int Sync(platform::FileHandle hFile) override;
  int Close(platform::FileHandle hFile) override;
  int Truncate(platform::FileHandle hFile, uint64_t ulSize) override;
  int Stat(const std::string& strPath, platform::FileInfo* pInfo) override;
  int MakeDirectory(const std::string& strPath) override;
  int Unlink(const std::string& strPath) override;
  int Rename(const std::string& strFrom, const std::string& strTo) override;
  int SyncDirectory(const std::string& strPath) override;

 private:
  // Records the call; true when this call is the one to fail.
  bool Fails(const char* pszName);

  platform::FileSystem* m_pReal;
  std::vector<std::string> m_vecCalls;
  size_t m_nFailCall = 0;
  int m_nFailErr = 0;
  size_t m_nMaxRead = static_cast<size_t>(-1);
  size_t m_nMaxWrite = static_cast<size_t>(-1);
};

class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(platform::FileSystem* pFs) { platform::SetFileSystemForTesting(pFs); }
  ~ScopedFileSystem() { platform::SetFileSystemForTesting(nullptr); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
};

}  // namespace platform_test
