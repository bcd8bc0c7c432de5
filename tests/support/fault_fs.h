// A file system for fault-injection tests: forwards every call to the real
// one and fails the N-th matching call, once or from then on, with a chosen
// error (ENOSPC, EIO, EACCES, EROFS, ...). Installed process-wide while a
// ScopedFaultFs lives.
//
// A call matches when its path starts with the prefix given to Watch (a
// Read, Write, Sync or Close by the path its handle was opened with) and,
// when a thread was named, it comes from that thread. Counting starts at
// Arm; Disarm stops faults but keeps counting. A failed Close still closes
// the handle, as a real failing close does; a failed Write writes nothing.
//
// Thread-safe: m_mutex guards every member; the real file system is called
// outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"

namespace roamtest {

class FaultFs : public platform::FileSystem {
 public:
  explicit FaultFs(platform::FileSystem* pReal = platform::DefaultFileSystem()) : m_pReal(pReal) {}

  // Only calls on paths below strPrefix count (empty: every path).
  void Watch(const std::string& strPrefix);
  // Only calls from this thread count (default id: every thread).
  void OnlyThread(std::thread::id idThread);
  // Restarts the count: call nFailAt (1-based) fails with nErr, and with
  // bPersistent every matching call after it too.
  void Arm(size_t nFailAt, int nErr, bool bPersistent);
  void Disarm();

  // Matching calls since the last Arm.
  size_t MatchingCalls() const;
  // Faults injected since construction.
  size_t FaultsInjected() const;
  // Names of the matching calls since the last Arm, in order ("Open
  // /path"), for failure messages.
  std::vector<std::string> Trace() const;

  int Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) override;
  int Read(platform::FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) override;
  int Write(platform::FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) override;
  int Sync(platform::FileHandle hFile) override;
  int Close(platform::FileHandle hFile) override;
  int Stat(const std::string& strPath, platform::FileInfo* pInfo) override;
  int MakeDirectory(const std::string& strPath) override;
  int Unlink(const std::string& strPath) override;
  int Rename(const std::string& strFrom, const std::string& strTo) override;
  int SyncDirectory(const std::string& strPath) override;

 private:
  // Counts the call when it matches; the error to fail it with, or 0.
  int Decide(const char* pszOp, const std::string& strPath);
  std::string HandlePath(platform::FileHandle hFile);

  platform::FileSystem* const m_pReal;
  mutable std::mutex m_mutex;
  std::string m_strPrefix;
  std::thread::id m_idThread;
  std::map<platform::FileHandle, std::string> m_mapHandles;
  size_t m_nFailAt = 0;
  int m_nErr = 0;
  bool m_bPersistent = false;
  bool m_bArmed = false;
  size_t m_nCalls = 0;
  size_t m_nInjected = 0;
  std::vector<std::string> m_vecTrace;
};

class ScopedFaultFs {
 public:
  explicit ScopedFaultFs(FaultFs* pFs) { platform::SetFileSystemForTesting(pFs); }
  ~ScopedFaultFs() { platform::SetFileSystemForTesting(nullptr); }
  ScopedFaultFs(const ScopedFaultFs&) = delete;
  ScopedFaultFs& operator=(const ScopedFaultFs&) = delete;
};

}  // namespace roamtest
