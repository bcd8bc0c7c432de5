// FileStore and UserStore over a PostgreSQL database, reached through libpq
// with a connection string (several hosts with target_session_attrs=
// read-write follow a failover to the promoted standby). Any number of rfsd
// instances may share one database: everything they must agree on (files,
// users, key generations, quotas, the key secret) lives in it.
//
// Every change is one transaction on a connection of the pool, and its call
// returns only after the commit (synchronous_commit=on: with a synchronous
// standby the commit is on both machines first). Changes of one user are
// serialized by a transaction-level advisory lock on the uin, across every
// instance, so the stamps, quota counts and name checks stay exact;
// changes of different users run side by side, and the server flushes
// their commits together (group commit through the pool's concurrency).
// Statements are prepared once per connection. A connection that breaks is
// dropped and made again for the next call (through the connection string,
// so after a failover to the new primary); while the database cannot be
// reached, calls return kUnavailable at once (one connection attempt at a
// time, at most one every 200 ms).
//
// Threads: every public call from any thread. m_mtxPool guards m_idle,
// m_nOpen, m_bDown, m_bConnecting, m_tRetryConnect, the counters and the
// commit observer; a
// leased connection belongs to its caller until returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_store.h"
#include "platform/thread_annotations.h"

namespace rfsd {

class PgConnection;

class PgStore : public Storage {
 public:
  using Clock = std::function<int64_t()>;

  struct Options {
    Clock fnNow;               // the wall clock when empty (tests pass their own)
    QuotaLimits defaultQuota;  // for users without limits of their own
    VersionLimits versions;
    size_t nPoolSize = 16;     // connections at most; callers beyond wait for one
    // False: a database without rfsd's tables is refused, not set up (the
    // administrator's commands, which must not make a store by mistake).
    bool bCreate = true;
  };

  // Connects, and makes the tables when missing (unless !bCreate); null
  // with the reason in *pError (which never carries the password).
  static std::unique_ptr<PgStore> Open(const std::string& strConninfo, const Options& options,
                                       std::string* pError);
  ~PgStore() override;

  StoreResult WriteFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                        std::string_view data, bool bAppend, uint64_t nMaxSize,
                        const std::string& strLocation, FileStamp* pStamp) override;
  StoreResult ReadFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                       std::string* pContent, std::string* pDigest = nullptr) override;
  StoreResult ListVersions(uint32_t nUin, const std::string& strDir, const std::string& strName,
                           std::vector<FileVersion>* pVersions) override;
  StoreResult ReadVersion(uint32_t nUin, const std::string& strDir, const std::string& strName, int64_t nVersion,
                          std::string* pContent, std::string* pDigest) override;
  StoreResult DeleteFile(uint32_t nUin, const std::string& strDir, const std::string& strName) override;
  StoreResult GetTree(uint32_t nUin, UserTree* pTree) override;
  StoreResult GetQuota(uint32_t nUin, QuotaState* pState) override;
  StoreResult SetQuota(uint32_t nUin, std::optional<uint64_t> maxBytes,
                       std::optional<uint64_t> maxFiles) override;

  StoreResult AddUser(uint32_t nUin, const std::string& strPasswordHash) override;
  StoreResult SetPasswordHash(uint32_t nUin, const std::string& strPasswordHash) override;
  StoreResult RevokeKeys(uint32_t nUin) override;
  StoreResult GetUser(uint32_t nUin, std::optional<UserRecord>* pUser) override;
  StoreResult GetKeyGeneration(uint32_t nUin, uint32_t* pGeneration) override;
  StoreResult ListUsers(std::vector<uint32_t>* pUins) override;
  StoreResult DeleteUser(uint32_t nUin) override;

  StoreStats GetStats() override;
  StoreResult GetTotals(StoreTotals* pTotals) override;
  void SetCommitObserver(CommitObserver fnObserver) override;

  // The key secret that every instance signs and checks keys with: the one
  // in the database, or strCandidate (stored, *pbMade set) when there is
  // none yet.
  StoreResult SharedKeySecret(const std::string& strCandidate, std::string* pSecret, bool* pbMade);

 private:
  class Lease;
  using Work = std::function<StoreResult(PgConnection&)>;

  PgStore(std::string strConninfo, const Options& options);
  // One transaction holding the user's advisory lock around fnWork, then
  // the commit when it returned kOk.
  StoreResult Change(uint32_t nUin, const Work& fnWork);
  StoreResult Transact(PgConnection& conn, const Work& fnWork);
  // Inside a change: the file's row becomes a version; then the pruning
  // by count, age and byte quota.
  StoreResult KeepVersion(PgConnection& conn, uint32_t nUin, const std::string& strDir, const std::string& strName);
  StoreResult PruneVersions(PgConnection& conn, uint32_t nUin, const std::string& strDir,
                            const std::string& strName, const QuotaLimits& limits);
  // fnWork on a leased connection, outside a transaction of ours;
  // bRepeatable: fnWork changes nothing and may run again.
  StoreResult Use(const Work& fnWork, bool bRepeatable = true);
  std::unique_ptr<PgConnection> Take(std::string* pError, bool* pbReused);
  void Give(std::unique_ptr<PgConnection> pConn);
  void NoteReachable(bool bReachable, const std::string& strWhy);

  const std::string m_strConninfo;
  const Options m_options;

  platform::Mutex m_mtxPool;
  std::condition_variable m_cvPool;  // a connection was given back or dropped
  std::vector<std::unique_ptr<PgConnection>> m_idle GUARDED_BY(m_mtxPool);
  size_t m_nOpen GUARDED_BY(m_mtxPool) = 0;          // idle and leased
  bool m_bDown GUARDED_BY(m_mtxPool) = false;        // the last connection attempt failed (logged once)
  bool m_bConnecting GUARDED_BY(m_mtxPool) = false;  // an attempt while down is under way
  // While down, no attempt before.
  std::chrono::steady_clock::time_point m_tRetryConnect GUARDED_BY(m_mtxPool);
  uint64_t m_nCommits GUARDED_BY(m_mtxPool) = 0;
  CommitObserver m_fnCommitted GUARDED_BY(m_mtxPool);
};

// The connection string for logs and messages: every setting but the
// password (in either form, "key=value" or a URL).
std::string ConninfoForLog(const std::string& strConninfo);

}  // namespace rfsd
