// A file system for fault-injection tests: forwards every call to the real
// one and, per rule, fails the N-th matching call, once or from then on,
// with a chosen error (ENOSPC, EIO, EACCES, EROFS, ...); it also records the
// name of every call and can cut reads and writes short. Installed
// process-wide while a ScopedFaultFs lives. Tests that need a hook of their
// own (a gate, a counter) derive from it and override one call.
//
// A rule matches a call of one of its operations whose path starts with the
// rule's prefix and holds its infix (a Read, Write, Sync or Close by the
// path its handle was opened with; a Rename by its source) and, when the
// rule names a thread, that comes from that thread. Every rule counts its
// matching calls from the moment it is added; a call that several rules
// match counts for each and fails when one of them says so. A failed Close
// still closes the handle, as a real failing close does; a failed Write
// writes nothing.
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

// The operations a rule may match; an Open counts as kOpenRead or
// kOpenWrite by its flags.
enum FaultOp : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,
  kOpen = kOpenRead | kOpenWrite,
  kRead = 1u << 2,
  kWrite = 1u << 3,
  kSync = 1u << 4,
  kClose = 1u << 5,
  kTruncate = 1u << 6,
  kStat = 1u << 7,
  kMakeDirectory = 1u << 8,
  kUnlink = 1u << 9,
  kRename = 1u << 10,
  kSyncDirectory = 1u << 11,
  kAllOps = ~0u,
};

struct FaultRule {
  std::string strPrefix;      // empty: every path
  size_t nFailAt = 0;         // 1-based; 0 never fails (counts only)
  int nErr = 0;               // a platform::fserr code
  bool bPersistent = false;   // fail every matching call from nFailAt on
  std::thread::id idThread;   // default: any thread
  std::string strInfix = std::string();  // the path must hold it; empty: any
  unsigned nOps = kAllOps;    // FaultOp bits
};

// A rule that fails every call of nOps (FaultOp bits; 0: none) on a path
// that holds strInfix, with nErr.
FaultRule FailEvery(unsigned nOps, int nErr, std::string strInfix = std::string());

class FaultFs : public platform::FileSystem {
 public:
  explicit FaultFs(platform::FileSystem* pReal = platform::DefaultFileSystem()) : m_pReal(pReal) {}

  // The rule's id for the queries below.
  size_t AddRule(const FaultRule& oRule);
  // Stops every rule from failing calls (they keep counting).
  void DisarmAll();
  void ClearRules();

  size_t MatchingCalls(size_t nRule) const;
  size_t FaultsOf(size_t nRule) const;
  // Faults injected since construction, by all rules.
  size_t FaultsInjected() const;
  // The matching calls of a rule, in order ("Open /path"), for messages.
  std::vector<std::string> Trace(size_t nRule) const;

  // The name of every call since construction ("Open", "Write", ...).
  std::vector<std::string> Calls() const;
  // Fails the nCall-th call since construction (1-based) with nErr; a call
  // already made cannot be failed (false).
  bool FailCall(size_t nCall, int nErr);
  // Reads and writes pass at most that many bytes on to the real file
  // system (short transfers, as a real one may make).
  void LimitTransfer(size_t nMaxRead, size_t nMaxWrite);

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
  struct RuleState {
    FaultRule oRule;
    bool bArmed = true;
    size_t nCalls = 0;
    size_t nFaults = 0;
    std::vector<std::string> vecTrace;
  };

  // Records the call and counts it for every matching rule; the error to
  // fail it with, or 0.
  int Decide(FaultOp eOp, const char* pszOp, const std::string& strPath);
  std::string HandlePath(platform::FileHandle hFile);
  // The most bytes a Write (bWrite) or a Read passes on.
  size_t TransferLimit(bool bWrite) const;

  platform::FileSystem* const m_pReal;
  mutable std::mutex m_mutex;
  std::vector<RuleState> m_vecRules;
  std::map<platform::FileHandle, std::string> m_mapHandles;
  std::vector<std::string> m_vecCalls;
  size_t m_nMaxRead = static_cast<size_t>(-1);
  size_t m_nMaxWrite = static_cast<size_t>(-1);
  size_t m_nInjected = 0;
};

// Installs a test file system process-wide for its lifetime.
class ScopedFaultFs {
 public:
  explicit ScopedFaultFs(platform::FileSystem* pFs) { platform::SetFileSystemForTesting(pFs); }
  ~ScopedFaultFs() { platform::SetFileSystemForTesting(nullptr); }
  ScopedFaultFs(const ScopedFaultFs&) = delete;
  ScopedFaultFs& operator=(const ScopedFaultFs&) = delete;
};

}  // namespace roamtest
