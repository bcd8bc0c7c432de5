// FileStore and UserStore over one embedded SQLite database (rfsd.db in the
// data folder).
//
// The database runs in WAL mode with synchronous=FULL: a commit is on disk
// before the call that asked for it returns, so an answer the client has
// seen (it then clears its dirty flag) survives a power cut.
//
// Reads run on reader connections of their own (a pool, one connection per
// concurrent reader), so they never wait for a commit. Every change goes to
// one writer thread: it takes all the changes queued so far, applies each
// under a savepoint of one transaction (a refused change leaves the others
// in), and commits them together: one sync for the lot (group commit). Each
// caller returns only once its change is committed. A batch that fails as a
// whole is applied again one change per transaction, so one bad change never
// fails the others. Checkpoints run on a thread of their own, never on a
// request's path.
//
// Another process (the rfsd user commands) may change the database while the
// server runs: it opens the store as kAdmin and holds the turnstile file
// (rfsd.db-turnstile) while it writes; the server's writer passes the
// turnstile before each batch, so an administrator's change waits for at
// most one batch however busy the server is.
//
// A reserve file (rfsd.db-reserve) keeps room for deletes: a delete that
// finds the disk full gives the reserve up and is applied again; writes are
// then refused with kDiskFull until the reserve could be made again.
//
// Threads: every public call from any thread. m_mtxQueue guards m_queue,
// m_bStop, the counters and the commit observer; m_mtxReaders guards m_readers; m_mtxCheckpoint
// guards m_bCheckpointWanted, m_bCheckpointStop and m_nCheckpointPasses.
// m_pWriter is used by the writer thread only (after Open), m_pCheckpointer
// by the checkpoint thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_store.h"
#include "platform/thread_annotations.h"
#include "sqlite_db.h"

namespace rfsd {

class SqliteStore : public Storage {
 public:
  using Clock = std::function<int64_t()>;

  enum class Role {
    kService,  // the server: batches of many changes, passes the turnstile
    kAdmin,    // a one-off command: holds the turnstile while it writes
  };

  struct Options {
    Clock fnNow;  // the wall clock when empty (tests pass their own)
    Role eRole = Role::kService;
    QuotaLimits defaultQuota;  // for users without limits of their own
    VersionLimits versions;
    size_t nMaxBatch = 256;    // changes in one transaction; 1 commits each alone
    uint64_t nReserveBytes = 16u << 20;
  };

  using Stats = StoreStats;  // nQueued: changes waiting for the writer

  // Opens (creating when missing) the database file; null with the reason in
  // *pError on failure. ":memory:" gives a throw-away store in memory (one
  // connection shared by readers and writer).
  static std::unique_ptr<SqliteStore> Open(const std::string& strPath, std::string* pError,
                                           Clock fnNow = nullptr);
  static std::unique_ptr<SqliteStore> Open(const std::string& strPath, const Options& options,
                                           std::string* pError);
  // Commits what is queued, then closes.
  ~SqliteStore() override;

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

  Stats GetStats() override;
  StoreResult GetTotals(StoreTotals* pTotals) override;
  void SetCommitObserver(CommitObserver fnObserver) override;

 private:
  // One queued change: Apply runs on the writer connection inside the
  // batch's transaction.
  struct Change {
    std::function<StoreResult(DbConnection&)> fnApply;
    bool bDelete = false;
    StoreResult eResult = StoreResult::kFailed;
    bool bDone = false;
  };
  class ReaderLease;

  SqliteStore(std::string strPath, const Options& options);
  bool Start(std::string* pError);
  StoreResult Submit(std::function<StoreResult(DbConnection&)> fnApply, bool bDelete = false);
  void WriterLoop();
  void CommitBatch(std::vector<Change*>& batch);
  // Counts a commit of nChanges that started at tStart.
  void NoteCommit(size_t nChanges, std::chrono::steady_clock::time_point tStart);
  bool ApplyInTransaction(std::vector<Change*>& batch);
  void ApplyAlone(Change& change);
  void CheckpointLoop();
  StoreResult KeepVersion(DbConnection& conn, uint32_t nUin, const std::string& strDir, const std::string& strName);
  StoreResult PruneVersions(DbConnection& conn, uint32_t nUin, const std::string& strDir,
                            const std::string& strName);
  static int OnWalCommit(void* pSelf, struct sqlite3* pDb, const char* pszName, int nFrames);
  bool MakeReserve();
  void PassTurnstile(bool bHold);
  void LeaveTurnstile();

  // Set once:
  const std::string m_strPath;
  const Options m_options;
  const bool m_bMemory;
  std::string m_strReservePath;
  int m_fdTurnstile = -1;
  std::unique_ptr<DbConnection> m_pWriter;
  std::unique_ptr<DbConnection> m_pCheckpointer;
  // In memory: guards the one shared connection. Taken only when the store
  // is in memory, which the analysis cannot follow: a plain mutex.
  std::mutex m_mtxMemory;

  platform::Mutex m_mtxQueue;
  std::condition_variable m_cvQueue;  // a change queued, or stop
  std::condition_variable m_cvDone;   // a batch answered
  std::deque<Change*> m_queue GUARDED_BY(m_mtxQueue);
  bool m_bStop GUARDED_BY(m_mtxQueue) = false;
  uint64_t m_nCommits GUARDED_BY(m_mtxQueue) = 0;
  uint64_t m_nChanges GUARDED_BY(m_mtxQueue) = 0;
  CommitObserver m_fnCommitted GUARDED_BY(m_mtxQueue);
  std::thread m_writer;

  platform::Mutex m_mtxReaders;
  std::vector<std::unique_ptr<DbConnection>> m_readers GUARDED_BY(m_mtxReaders);  // idle reader connections

  platform::Mutex m_mtxCheckpoint;
  std::condition_variable m_cvCheckpoint;
  bool m_bCheckpointWanted GUARDED_BY(m_mtxCheckpoint) = false;
  bool m_bCheckpointStop GUARDED_BY(m_mtxCheckpoint) = false;
  uint64_t m_nCheckpointPasses GUARDED_BY(m_mtxCheckpoint) = 0;
  std::thread m_checkpointer;

  std::atomic<int> m_nWalFrames{0};  // in the log after the last commit

  std::atomic<bool> m_bReserveGiven{false};  // the reserve was given up for a delete
};

}  // namespace rfsd
