/*
 * Keeps users' files with their folders, old versions, quotas and key generations in one SQLite
 * database. A change is a function that Submit queues and waits for; the one writer thread applies
 * a batch of them in a transaction, or one by one when that fails. Reads skip the queue and run on
 * the caller's thread over a ReaderLease. A second thread copies the write-ahead log into the
 * database and makes the reserve file again after it was given up to let deletes through on a full
 * disk. The usage row is changed in the same transaction as the rows it counts, so quota checks
 * can rely on it.
 */
#include "sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "content_digest.h"
#include "server_log.h"
#include "store_paths.h"

namespace rfsd {

namespace {

constexpr int kSchemaVersion = 3;

// Run when user_version is 0. IF NOT EXISTS lets it pass over tables that a database without a
// number has already.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS users(
  uin INTEGER PRIMARY KEY,
  pwhash TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS stamps(
  uin INTEGER PRIMARY KEY,
  last INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS folders(
  uin INTEGER NOT NULL,
  path TEXT NOT NULL,
  parent TEXT NOT NULL,
  buildtime INTEGER NOT NULL,
  updatetime INTEGER NOT NULL,
  PRIMARY KEY(uin, path));
CREATE INDEX IF NOT EXISTS folders_by_parent ON folders(uin, parent);
CREATE TABLE IF NOT EXISTS files(
  uin INTEGER NOT NULL,
  dir TEXT NOT NULL,
  name TEXT NOT NULL,
  content BLOB NOT NULL,
  fsize INTEGER NOT NULL,
  buildtime INTEGER NOT NULL,
  updatetime INTEGER NOT NULL,
  location TEXT NOT NULL,
  PRIMARY KEY(uin, dir, name));
)sql";

// Key generations, quotas and the bytes and files each user holds (kept
// with every change, so a quota check never sums a user's files).
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE users ADD COLUMN keygen INTEGER NOT NULL DEFAULT 0;
CREATE TABLE quotas(
  uin INTEGER PRIMARY KEY,
  max_bytes INTEGER,
  max_files INTEGER);
CREATE TABLE usage(
  uin INTEGER PRIMARY KEY,
  bytes INTEGER NOT NULL,
  files INTEGER NOT NULL);
INSERT INTO usage(uin, bytes, files) SELECT uin, SUM(fsize), COUNT(*) FROM files GROUP BY uin;
)sql";

// Versions and content digests: each file's number and SHA-256, the
// replaced contents with theirs, and the bytes those take per user. The
// digests of the contents already there are computed here, once.
constexpr const char* kSchemaV3 = R"sql(
ALTER TABLE files ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE files ADD COLUMN sha256 BLOB;
ALTER TABLE usage ADD COLUMN version_bytes INTEGER NOT NULL DEFAULT 0;
CREATE TABLE versions(
  uin INTEGER NOT NULL,
  dir TEXT NOT NULL,
  name TEXT NOT NULL,
  version INTEGER NOT NULL,
  stamp INTEGER NOT NULL,
  fsize INTEGER NOT NULL,
  sha256 BLOB,
  content BLOB NOT NULL,
  replaced INTEGER NOT NULL,
  PRIMARY KEY(uin, dir, name, version));
CREATE INDEX versions_by_age ON versions(uin, replaced);
UPDATE files SET sha256 = rfsd_sha256(content);
)sql";

// Deleted users' numbers with the key generation that a user of that number
// starts at; added beside schema 3 (an older rfsd ignores the table).
constexpr const char* kRetiredUsers =
    "CREATE TABLE IF NOT EXISTS retired_users(uin INTEGER PRIMARY KEY, keygen INTEGER NOT NULL)";

// Schema number 3 does not tell whether this table is there, so Migrate asks by name. A failed
// query counts as "not there"; Migrate then goes on to the transaction, where creating it again
// does no harm.
bool HasRetiredUsers(DbConnection& conn) {
  Stmt get(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'retired_users'");
  return get.Step() == SQLITE_ROW;
}

// The SQL function rfsd_sha256, registered just before kSchemaV3 runs, since the last statement
// there calls it.
void SqlSha256(sqlite3_context* pContext, int, sqlite3_value** ppArgs) {
  // SQLite gives a null pointer for an empty blob; the "" stands in for it, so an empty content
  // gets the digest of zero bytes.
  const void* pData = sqlite3_value_blob(ppArgs[0]);
  std::string strDigest = Sha256(std::string_view(static_cast<const char*>(pData ? pData : ""),
                                                  static_cast<size_t>(sqlite3_value_bytes(ppArgs[0]))));
  // SQLITE_TRANSIENT makes SQLite copy the digest before strDigest goes away at the return.
  sqlite3_result_blob(pContext, strDigest.data(), static_cast<int>(strDigest.size()), SQLITE_TRANSIENT);
}

// WAL size (in frames) at which a checkpoint is asked for, and at which the
// writer lets the checkpoint catch up before its next batch: under steady
// writes a checkpoint running beside them never reaches the end of the log,
// which would then grow without bound.
constexpr int kCheckpointFrames = 1000;
// With pages of 4096 bytes this is about 66 MB of log, just under the journal_size_limit that
// Start sets.
constexpr int kCatchUpFrames = 16000;

// Whole seconds. Several changes can fall in one second, which NextStamp has to sort out.
int64_t WallClock() { return static_cast<int64_t>(std::time(nullptr)); }

// Extended result codes hold the basic code in their low 8 bits, so the mask finds every kind of
// SQLITE_FULL. It looks at the connection's last error; ask before another call on the connection
// replaces it.
bool IsDiskFull(DbConnection& conn) { return (sqlite3_errcode(conn.Db()) & 0xff) == SQLITE_FULL; }

// Logs the connection's last error and turns it into a result, so call it right after the call
// that failed. Returned from a change, either result makes ApplyInTransaction give up the whole
// batch.
StoreResult Fail(DbConnection& conn, const char* pszWhat) {
  LogLine(std::string("storage: ") + pszWhat + " failed: " + sqlite3_errmsg(conn.Db()));
  return IsDiskFull(conn) ? StoreResult::kDiskFull : StoreResult::kFailed;
}

// Brings the database up to kSchemaVersion from whatever number it has: 0 runs all three scripts,
// 1 runs the second and third. Scripts and new number share one transaction, so a failure part way
// leaves the old schema with its old number.
bool Migrate(DbConnection& conn, std::string* pError) {
  auto Version = [&conn](int* pnVersion) {
    Stmt get(conn, "PRAGMA user_version");
    if (get.Step() != SQLITE_ROW) return false;
    *pnVersion = static_cast<int>(get.ColInt(0));
    return true;
  };
  // This first look is taken without a transaction, for the common case that nothing is to be
  // done.
  int nVersion = 0;
  if (!Version(&nVersion)) return (*pError = sqlite3_errmsg(conn.Db())), false;
  // No write: opening never waits for a lock then.
  if (nVersion == kSchemaVersion && HasRetiredUsers(conn)) return true;
  // The number is read again inside the transaction, because another process may have migrated the
  // database since the first look.
  Transaction tx(conn, true);
  if (!tx.Open() || !Version(&nVersion)) return (*pError = sqlite3_errmsg(conn.Db())), false;
  // Checked before the first script, so a newer database is left as it was.
  if (nVersion > kSchemaVersion) return (*pError = "the database was made by a newer rfsd"), false;
  if (nVersion < 1 && !conn.Exec(kSchemaV1, pError)) return false;
  if (nVersion < 2 && !conn.Exec(kSchemaV2, pError)) return false;
  if (nVersion < 3) {
    if (sqlite3_create_function(conn.Db(), "rfsd_sha256", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, SqlSha256,
                                nullptr, nullptr) != SQLITE_OK ||
        !conn.Exec(kSchemaV3, pError)) {
      return false;
    }
  }
  if (!conn.Exec(kRetiredUsers, pError)) return false;
  // user_version is part of the database file and rolls back with the transaction; the number
  // cannot get ahead of the tables.
  if (!conn.Exec("PRAGMA user_version = 3", pError)) return false;
  if (!tx.Commit()) return (*pError = sqlite3_errmsg(conn.Db())), false;
  return true;
}

// Inside a transaction: the user's next stamp, max(now, last + 1).
bool NextStamp(DbConnection& conn, const SqliteStore::Clock& fnNow, uint32_t nUin, int64_t* pStamp) {
  // No row means that this is the user's first change, which takes the clock as it is.
  Stmt get(conn, "SELECT last FROM stamps WHERE uin = ?");
  int nRc = get.Int(nUin).Step();
  if (nRc != SQLITE_ROW && nRc != SQLITE_DONE) return false;
  int64_t nNow = fnNow();
  // With last = 100, a clock of 150 gives 150, while 100 or 90 gives 101. So a user's stamps rise
  // strictly, even within one second or after the clock was set back, and may run ahead of the
  // clock.
  int64_t nStamp = nRc == SQLITE_ROW ? std::max(nNow, get.ColInt(0) + 1) : nNow;
  Stmt put(conn, "INSERT INTO stamps(uin, last) VALUES(?, ?) ON CONFLICT(uin) DO UPDATE SET last = excluded.last");
  if (!put.Int(nUin).Int(nStamp).Run()) return false;
  *pStamp = nStamp;
  return true;
}

// Puts nStamp on each folder from the root down to strDir. With bCreate missing folders are made
// first; without it a folder that has no row is passed over, since the UPDATE then matches
// nothing. DeleteFile counts on that after pruning.
bool StampFolders(DbConnection& conn, uint32_t nUin, const std::string& strDir, int64_t nStamp, bool bCreate) {
  for (const std::string& strFolder : FolderChain(strDir)) {
    if (bCreate) {
      // OR IGNORE leaves a folder that exists alone, so its buildtime stays; the UPDATE below sets
      // updatetime for old and new folders alike.
      Stmt make(conn,
                "INSERT OR IGNORE INTO folders(uin, path, parent, buildtime, updatetime) VALUES(?, ?, ?, ?, ?)");
      if (!make.Int(nUin).Text(strFolder).Text(ParentFolder(strFolder)).Int(nStamp).Int(nStamp).Run()) {
        return false;
      }
    }
    Stmt touch(conn, "UPDATE folders SET updatetime = ? WHERE uin = ? AND path = ?");
    if (!touch.Int(nStamp).Int(nUin).Text(strFolder).Run()) return false;
  }
  return true;
}

// Walks up from strDir, dropping folders that hold neither a file nor a folder, and stops at the
// first that does, as the folders above it then are not empty either. The deleted file's row must
// be gone before the call, or it would keep its folder.
bool PruneEmptyFolders(DbConnection& conn, uint32_t nUin, const std::string& strDir) {
  std::vector<std::string> chain = FolderChain(strDir);
  // Deepest first; the root (chain[0]) stays.
  for (size_t i = chain.size(); i-- > 1;) {
    Stmt files(conn, "SELECT 1 FROM files WHERE uin = ? AND dir = ? LIMIT 1");
    int nRc = files.Int(nUin).Text(chain[i]).Step();
    if (nRc == SQLITE_ROW) return true;
    if (nRc != SQLITE_DONE) return false;
    // Going deepest first, a subfolder dropped in the round before no longer counts as a child
    // here.
    Stmt folders(conn, "SELECT 1 FROM folders WHERE uin = ? AND parent = ? LIMIT 1");
    nRc = folders.Int(nUin).Text(chain[i]).Step();
    if (nRc == SQLITE_ROW) return true;
    if (nRc != SQLITE_DONE) return false;
    Stmt drop(conn, "DELETE FROM folders WHERE uin = ? AND path = ?");
    if (!drop.Int(nUin).Text(chain[i]).Run()) return false;
  }
  return true;
}

// kConflict when the file's name is a folder, or a folder on its path is a
// file; the client could then reach only one of the two.
StoreResult CheckNameClash(DbConnection& conn, uint32_t nUin, const std::string& strDir,
                           const std::string& strName) {
  // WriteFile asks this only for a file that has no row yet; overwriting one adds no name that
  // could clash.
  Stmt folder(conn, "SELECT 1 FROM folders WHERE uin = ? AND path = ?");
  // Folder paths end in a slash, so the file's path with one added is the folder it would clash
  // with.
  int nRc = folder.Int(nUin).Text(strDir + strName + "/").Step();
  if (nRc == SQLITE_ROW) return StoreResult::kConflict;
  if (nRc != SQLITE_DONE) return Fail(conn, "look for a folder");
  std::vector<std::string> chain = FolderChain(strDir);
  // Starts at 1: the root has no name within a parent.
  for (size_t i = 1; i < chain.size(); ++i) {
    const std::string& strParent = chain[i - 1];
    // The last part of the path without its slash: parent "x/" and folder "x/y/" give substr(2,
    // 1), which is "y".
    std::string strFolderName = chain[i].substr(strParent.size(), chain[i].size() - strParent.size() - 1);
    Stmt file(conn, "SELECT 1 FROM files WHERE uin = ? AND dir = ? AND name = ?");
    nRc = file.Int(nUin).Text(strParent).Text(strFolderName).Step();
    if (nRc == SQLITE_ROW) return StoreResult::kConflict;
    if (nRc != SQLITE_DONE) return Fail(conn, "look for a file");
  }
  return StoreResult::kOk;
}

// Starts from the defaults and lets the user's own row replace each limit that is not NULL. The
// own values are also kept apart in the state, so that a caller can tell them from defaults. The
// callers here treat a byte or file limit of 0 as no limit.
bool ReadQuota(DbConnection& conn, const QuotaLimits& defaults, uint32_t nUin, QuotaState* pState) {
  QuotaState state;
  state.limits = defaults;
  Stmt own(conn, "SELECT max_bytes, max_files FROM quotas WHERE uin = ?");
  int nRc = own.Int(nUin).Step();
  if (nRc == SQLITE_ROW) {
    // The inner assignment records the user's own limit, the outer one puts the same number into
    // the limits in force.
    if (!own.ColIsNull(0)) state.limits.nMaxBytes = static_cast<uint64_t>(*(state.ownMaxBytes = own.ColInt(0)));
    if (!own.ColIsNull(1)) state.limits.nMaxFiles = static_cast<uint64_t>(*(state.ownMaxFiles = own.ColInt(1)));
  } else if (nRc != SQLITE_DONE) {
    return false;
  }
  Stmt used(conn, "SELECT bytes, files, version_bytes FROM usage WHERE uin = ?");
  nRc = used.Int(nUin).Step();
  // No usage row is no error: the user has stored nothing yet.
  if (nRc == SQLITE_ROW) {
    state.nUsedBytes = static_cast<uint64_t>(used.ColInt(0));
    state.nUsedFiles = static_cast<uint64_t>(used.ColInt(1));
    state.nVersionBytes = static_cast<uint64_t>(used.ColInt(2));
  } else if (nRc != SQLITE_DONE) {
    return false;
  }
  *pState = state;
  return true;
}

// Adds differences, which may be negative: a file of 100 bytes overwritten with 40 is counted as
// -60 bytes and 0 files. It belongs in the transaction that changes the files rows, or the counts
// drift from them.
bool AddUsage(DbConnection& conn, uint32_t nUin, int64_t nBytes, int64_t nFiles) {
  Stmt add(conn,
           "INSERT INTO usage(uin, bytes, files) VALUES(?, ?, ?) ON CONFLICT(uin) DO UPDATE SET "
           "bytes = bytes + excluded.bytes, files = files + excluded.files");
  return add.Int(nUin).Int(nBytes).Int(nFiles).Run();
}

// An UPDATE is enough: versions are copied from files rows, and the write or the migration that
// accounted for such a file has made the usage row.
bool AddVersionBytes(DbConnection& conn, uint32_t nUin, int64_t nBytes) {
  if (nBytes == 0) return true;
  Stmt add(conn, "UPDATE usage SET version_bytes = version_bytes + ? WHERE uin = ?");
  return add.Int(nBytes).Int(nUin).Run();
}

// Runs a DELETE ... RETURNING fsize; the bytes it freed in *pnFreed.
bool DropVersions(Stmt& drop, int64_t* pnFreed) {
  // Adds to *pnFreed without clearing it, so a caller can sum several deletes. KeepVersion uses
  // the same loop for an INSERT with RETURNING, where the sum is the bytes added.
  int nRc;
  while ((nRc = drop.Step()) == SQLITE_ROW) *pnFreed += drop.ColInt(0);
  // Ending on anything but SQLITE_DONE is a failure; the sum is then not to be used.
  return nRc == SQLITE_DONE;
}

// Drops the user's oldest versions until nNeed bytes are free (or none is
// left).
bool MakeRoom(DbConnection& conn, uint32_t nUin, int64_t nNeed) {
  // The primary key of a versions row, less the uin, and the size it frees.
  struct Key {
    std::string strDir, strName;
    int64_t nVersion, nSize;
  };
  // The rows are picked first and deleted after the SELECT has ended, so that nothing is deleted
  // from the table while it is being walked.
  std::vector<Key> doomed;
  {
    // Oldest means replaced longest ago, whatever file it belongs to; the other columns make the
    // order fixed among equal times.
    Stmt oldest(conn, "SELECT dir, name, version, fsize FROM versions WHERE uin = ? ORDER BY replaced, version, dir, name");
    oldest.Int(nUin);
    int nRc = SQLITE_DONE;
    int64_t nFound = 0;
    // For nNeed = 100 and sizes 60, 70 and 10 it takes the first two (130) and does not step to
    // the third.
    while (nFound < nNeed && (nRc = oldest.Step()) == SQLITE_ROW) {
      doomed.push_back(Key{oldest.ColText(0), oldest.ColText(1), oldest.ColInt(2), oldest.ColInt(3)});
      nFound += doomed.back().nSize;
    }
    // SQLITE_DONE means the versions ran out, which is fine; other codes that end the loop early
    // are errors.
    if (nFound < nNeed && nRc != SQLITE_DONE) return false;
  }
  int64_t nFreed = 0;
  for (const Key& key : doomed) {
    Stmt drop(conn, "DELETE FROM versions WHERE uin = ? AND dir = ? AND name = ? AND version = ?");
    if (!drop.Int(nUin).Text(key.strDir).Text(key.strName).Int(key.nVersion).Run()) return false;
    nFreed += key.nSize;
  }
  return AddVersionBytes(conn, nUin, -nFreed);
}

// The digest a content was stored with; an empty one (a row that has none)
// is taken as it is.
bool DigestMatches(const std::string& strContent, const std::string& strStored, std::string* pDigest) {
  // Computed from the content even when no digest is stored, so the caller gets one for such rows
  // too. On a mismatch *pDigest is left alone.
  std::string strActual = Sha256(strContent);
  if (!strStored.empty() && strStored != strActual) return false;
  if (pDigest) *pDigest = std::move(strActual);
  return true;
}

}  // namespace

// A reader connection for the lifetime of one read: an idle one of the pool
// or a new one. In memory, the one shared connection under m_mtxMemory.
class SqliteStore::ReaderLease {
 public:
  // Get gives null when a new connection could not be opened; the reads check for that first and
  // answer kFailed.
  explicit ReaderLease(SqliteStore& store) : m_store(store) {
    if (store.m_bMemory) {
      // Held until the lease ends, so a read in memory waits for the writer's batch, and the batch
      // for the read.
      m_memoryLock = std::unique_lock<std::mutex>(store.m_mtxMemory);
      m_pConn = store.m_pWriter.get();
      return;
    }
    {
      platform::MutexLock lock(store.m_mtxReaders);
      if (!store.m_readers.empty()) {
        m_pOwned = std::move(store.m_readers.back());
        store.m_readers.pop_back();
      }
    }
    std::string strError;
    // Opened outside m_mtxReaders, so a slow open does not hold up reads that find an idle
    // connection. It does not create the file; Start has done so.
    if (!m_pOwned) m_pOwned = DbConnection::Open(store.m_strPath, false, 5000, &strError);
    if (!m_pOwned) LogLine("storage: cannot open a reader: " + strError);
    m_pConn = m_pOwned.get();
  }
  // Puts the connection back for the next read; in memory m_pOwned is empty and nothing goes back.
  // The reads declare their Stmt and Transaction objects after the lease, so these end first and
  // the connection goes back with no statement or transaction open. Keep that order.
  ~ReaderLease() {
    if (!m_pOwned) return;
    platform::MutexLock lock(m_store.m_mtxReaders);
    m_store.m_readers.push_back(std::move(m_pOwned));
  }
  DbConnection* Get() const { return m_pConn; }

 private:
  SqliteStore& m_store;
  std::unique_lock<std::mutex> m_memoryLock;
  std::unique_ptr<DbConnection> m_pOwned;
  DbConnection* m_pConn = nullptr;
};

// For callers that set nothing but the clock; an empty one means the wall clock.
std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& strPath, std::string* pError, Clock fnNow) {
  Options options;
  options.fnNow = std::move(fnNow);
  return Open(strPath, options, pError);
}

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& strPath, const Options& options,
                                               std::string* pError) {
  std::unique_ptr<SqliteStore> pStore(new SqliteStore(strPath, options));
  std::string strError;
  // When Start fails, the destructor runs on a half-built store, which is why it checks the
  // threads and the descriptor before it ends them.
  if (!pStore->Start(&strError)) {
    if (pError) *pError = strError;
    return nullptr;
  }
  return pStore;
}

SqliteStore::SqliteStore(std::string strPath, const Options& options)
    : m_strPath(std::move(strPath)), m_options(options), m_bMemory(m_strPath == ":memory:") {
  if (!m_options.fnNow) const_cast<Options&>(m_options).fnNow = WallClock;
  // With 0 the writer would take nothing from the queue and its callers would wait for ever.
  if (m_options.nMaxBatch == 0) const_cast<Options&>(m_options).nMaxBatch = 1;
}

// The order matters: the schema is in place before a second connection opens, and the threads
// start after the last step that can return false, so a failed Start leaves none running.
bool SqliteStore::Start(std::string* pError) {
  // The administrator's commands wait longer: the server may hold the write
  // lock for a batch at a time, again and again.
  int nBusyMs = m_options.eRole == Role::kAdmin ? 30000 : 10000;
  m_pWriter = DbConnection::Open(m_strPath, true, nBusyMs, pError);
  if (!m_pWriter) return false;
  // With the write-ahead log, readers go on reading their snapshot while the writer commits. A
  // database in memory has no such log, so it needs neither the hook, the turnstile, the
  // checkpointer nor the reserve set up below.
  if (!m_bMemory && !m_pWriter->Exec("PRAGMA journal_mode=WAL", pError)) return false;
  // secure_delete=FAST: a deleted or overwritten file's pages go to the free
  // list without being zeroed first (b-tree pages still are), so a delete
  // writes a few pages, not the file's size again; that keeps deletes cheap
  // enough for the reserve on a full disk. The database is private (0600).
  if (!m_pWriter->Exec("PRAGMA synchronous=FULL; PRAGMA journal_size_limit=67108864; PRAGMA secure_delete=FAST",
                       pError)) {
    return false;
  }
  if (!Migrate(*m_pWriter, pError)) return false;
  if (!m_bMemory) {
    // Also turns off the automatic checkpoint on commit: checkpoints run on
    // their own thread.
    sqlite3_wal_hook(m_pWriter->Db(), &SqliteStore::OnWalCommit, this);
    // A file of its own beside the database, so that its lock has nothing to do with the locks
    // SQLite takes. PassTurnstile tells how it is used.
    m_fdTurnstile = ::open((m_strPath + "-turnstile").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fdTurnstile < 0) return (*pError = "cannot open " + m_strPath + "-turnstile"), false;
    // The checkpoint thread needs its own connection, since a DbConnection is used by one thread
    // at a time.
    m_pCheckpointer = DbConnection::Open(m_strPath, false, 5000, pError);
    if (!m_pCheckpointer) return false;
    m_strReservePath = m_strPath + "-reserve";
    if (m_options.eRole == Role::kService && m_options.nReserveBytes && !MakeReserve()) {
      LogLine("storage: no room for the reserve " + m_strReservePath + "; deletes may fail on a full disk");
      // The store starts as if the disk were full: WriteFile answers kDiskFull, and CheckpointLoop
      // tries about every 5 seconds to make the reserve.
      m_bReserveGiven = true;
    }
    m_checkpointer = std::thread([this] { CheckpointLoop(); });
  }
  m_writer = std::thread([this] { WriterLoop(); });
  return true;
}

// The writer ends first, because it may still ask for checkpoints and works off what is queued
// before it stops. No call on the store may be running or come later.
SqliteStore::~SqliteStore() {
  if (m_writer.joinable()) {
    {
      // Set under the mutex, so the writer cannot test the flag, miss the notification and then
      // sleep on.
      platform::MutexLock lock(m_mtxQueue);
      m_bStop = true;
    }
    m_cvQueue.notify_all();
    m_writer.join();
  }
  if (m_checkpointer.joinable()) {
    {
      platform::MutexLock lock(m_mtxCheckpoint);
      m_bCheckpointStop = true;
    }
    m_cvCheckpoint.notify_all();
    m_checkpointer.join();
  }
  m_readers.clear();
  m_pCheckpointer.reset();
  m_pWriter.reset();  // the last connection checkpoints and removes the log
  if (m_fdTurnstile >= 0) ::close(m_fdTurnstile);
}

// The queue's size counts changes not yet taken; a batch being applied is no longer in it.
SqliteStore::Stats SqliteStore::GetStats() {
  platform::MutexLock lock(m_mtxQueue);
  return Stats{m_nCommits, m_nChanges, m_queue.size()};
}

// The observer is called with m_mtxQueue held, so it has to be quick and must not call Submit,
// GetStats or this method, which take the same mutex.
void SqliteStore::SetCommitObserver(CommitObserver fnObserver) {
  platform::MutexLock lock(m_mtxQueue);
  m_fnCommitted = std::move(fnObserver);
}

void SqliteStore::NoteCommit(size_t nChanges, std::chrono::steady_clock::time_point tStart) {
  auto duration = std::chrono::steady_clock::now() - tStart;
  platform::MutexLock lock(m_mtxQueue);
  ++m_nCommits;
  m_nChanges += nChanges;
  if (m_fnCommitted) m_fnCommitted(std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
}

// --- the writer --------------------------------------------------------------

StoreResult SqliteStore::Submit(std::function<StoreResult(DbConnection&)> fnApply, bool bDelete) {
  // The queue holds a pointer to this local, which is sound because the call does not return
  // before bDone is set; for the same reason fnApply may capture the caller's arguments by
  // reference. fnApply runs on the writer thread, perhaps several times, as failed attempts are
  // rolled back and repeated. It must therefore start afresh on each run, and must not call
  // Submit, which would wait for its own thread.
  Change change;
  change.fnApply = std::move(fnApply);
  change.bDelete = bDelete;
  platform::MutexLock lock(m_mtxQueue);
  m_queue.push_back(&change);
  m_cvQueue.notify_one();
  // One condition variable serves all waiting callers, so each looks at its own change when woken.
  m_cvDone.wait(lock.Native(), [&change]() REQUIRES(m_mtxQueue) { return change.bDone; });
  return change.eResult;
}

// Lets administrator commands in between the service's batches. The administrator's process holds
// the lock exclusively for its batch; the service takes it shared and gives it back at once, so it
// waits here while an administrator is at work but does not itself keep one waiting.
void SqliteStore::PassTurnstile(bool bHold) {
  if (m_fdTurnstile < 0) return;
  // A signal only repeats the call. After another error the batch goes on without its turn;
  // SQLite's own locks still guard the database.
  while (::flock(m_fdTurnstile, bHold ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
  }
  if (!bHold) ::flock(m_fdTurnstile, LOCK_UN);
}

void SqliteStore::LeaveTurnstile() {
  if (m_fdTurnstile >= 0) ::flock(m_fdTurnstile, LOCK_UN);
}

void SqliteStore::WriterLoop() {
  bool bAdmin = m_options.eRole == Role::kAdmin;
  uint64_t nCheckpointPasses = 0;
  for (;;) {
    platform::MutexLock lock(m_mtxQueue);
    m_cvQueue.wait(lock.Native(), [this]() REQUIRES(m_mtxQueue) { return m_bStop || !m_queue.empty(); });
    // The wait ended with an empty queue, so the store is stopping; changes still queued at the
    // stop are applied before this is reached.
    if (m_queue.empty()) return;
    lock.Unlock();
    if (m_nWalFrames.load() >= kCatchUpFrames) {
      // Let the checkpoint reach the end of the log while nothing is added,
      // so that the next transaction starts the log over.
      platform::MutexLock ckLock(m_mtxCheckpoint);
      // The count is noted before asking, so the wait ends when a pass has finished since. It
      // lasts 2 seconds at most: a slow checkpoint delays the changes but does not block them.
      nCheckpointPasses = m_nCheckpointPasses;
      m_bCheckpointWanted = true;
      m_cvCheckpoint.notify_all();
      m_cvCheckpoint.wait_for(ckLock.Native(), std::chrono::seconds(2), [&]() REQUIRES(m_mtxCheckpoint) {
        return m_nCheckpointPasses != nCheckpointPasses || m_bCheckpointStop;
      });
    }
    // Passed before the batch is taken, so that changes queued during the wait can still join it.
    PassTurnstile(bAdmin);
    lock.Lock();
    std::vector<Change*> batch;
    while (!m_queue.empty() && batch.size() < m_options.nMaxBatch) {
      batch.push_back(m_queue.front());
      m_queue.pop_front();
    }
    lock.Unlock();
    {
      // In memory the readers use the writer's own connection, so the whole batch is applied under
      // their mutex. For a file the lock is left untaken.
      std::unique_lock<std::mutex> memoryLock(m_mtxMemory, std::defer_lock);
      if (m_bMemory) memoryLock.lock();
      CommitBatch(batch);
    }
    if (bAdmin) LeaveTurnstile();
    lock.Lock();
    // The batch also holds the changes that joined inside ApplyInTransaction. Once the mutex is
    // let go, the callers return and their Change objects are gone; nothing may touch the batch
    // after this.
    for (Change* pChange : batch) pChange->bDone = true;
    m_cvDone.notify_all();
  }
}

// The batch is a reference because ApplyInTransaction may add to it. After a failure each change
// runs again alone, so one bad change does not fail its neighbours and each gets its own result.
void SqliteStore::CommitBatch(std::vector<Change*>& batch) {
  if (ApplyInTransaction(batch)) return;
  for (Change* pChange : batch) ApplyAlone(*pChange);
}

// All changes of the batch in one transaction, each under a savepoint; more
// changes queued meanwhile join it, up to the batch limit. False when the
// transaction failed as a whole (nothing of it is kept then).
bool SqliteStore::ApplyInTransaction(std::vector<Change*>& batch) {
  auto tStart = std::chrono::steady_clock::now();
  Transaction tx(*m_pWriter, true);
  if (!tx.Open()) return false;
  for (size_t i = 0; i < batch.size(); ++i) {
    // Refers to the Change itself, not to the vector's element, so it survives the push_back
    // below.
    Change& change = *batch[i];
    if (!m_pWriter->Exec("SAVEPOINT change")) return false;
    change.eResult = change.fnApply(*m_pWriter);
    // A storage failure gives up the transaction, which tx rolls back on return. Refusals such as
    // kConflict or kTooLarge undo just their own change, by the savepoint.
    if (change.eResult == StoreResult::kFailed || change.eResult == StoreResult::kDiskFull) return false;
    // ROLLBACK TO undoes the work but leaves the savepoint open, hence the RELEASE after it.
    bool bKept = change.eResult == StoreResult::kOk ? m_pWriter->Exec("RELEASE change")
                                                    : m_pWriter->Exec("ROLLBACK TO change; RELEASE change");
    if (!bKept) return false;
    // Looks for more only after the last change in hand. With a limit of 8, 3 taken and 7 queued
    // meanwhile, 5 join and 2 wait for the next batch.
    if (i + 1 == batch.size() && batch.size() < m_options.nMaxBatch) {
      platform::MutexLock lock(m_mtxQueue);
      while (!m_queue.empty() && batch.size() < m_options.nMaxBatch) {
        batch.push_back(m_queue.front());
        m_queue.pop_front();
      }
    }
  }
  if (!tx.Commit()) {
    // Called for the log line; the results come from ApplyAlone, which runs the changes again.
    Fail(*m_pWriter, "commit");
    return false;
  }
  // Counts the refused changes of the batch too, whereas ApplyAlone counts just those that were
  // kept.
  NoteCommit(batch.size(), tStart);
  return true;
}

// One change in a transaction of its own. A delete that finds the disk full
// gives the reserve up and runs again; failing still, it lets the log be
// copied into the database (the next transaction then writes the log from
// its start again, over space it has already) and runs once more.
void SqliteStore::ApplyAlone(Change& change) {
  // A delete on a full disk with the reserve in place: the first run fails and the reserve goes,
  // the second fails and the log is checkpointed, the third is the last. With the reserve gone
  // already, a checkpoint follows the first failure too.
  for (int nAttempt = 0; nAttempt < 3; ++nAttempt) {
    bool bFull = false;
    {
      auto tStart = std::chrono::steady_clock::now();
      Transaction tx(*m_pWriter, true);
      if (!tx.Open()) {
        change.eResult = Fail(*m_pWriter, "begin");
      } else {
        change.eResult = change.fnApply(*m_pWriter);
        if (change.eResult == StoreResult::kOk && !tx.Commit()) change.eResult = Fail(*m_pWriter, "commit");
        if (change.eResult == StoreResult::kOk) NoteCommit(1, tStart);
      }
      // Asked while tx still stands, as its rollback could replace the connection's last error.
      // The block then ends the transaction before the checkpoint below, which cannot run inside
      // one.
      bFull = change.eResult == StoreResult::kDiskFull ||
              (change.eResult == StoreResult::kFailed && IsDiskFull(*m_pWriter));
    }
    if (!bFull) return;
    change.eResult = StoreResult::kDiskFull;
    // Writes are refused at once; the reserve and the retries are for deletes, which make room.
    if (!change.bDelete || m_bMemory) return;
    // exchange returns the old value, so the file is unlinked once until CheckpointLoop has made
    // it again.
    if (!m_strReservePath.empty() && !m_bReserveGiven.exchange(true)) {
      LogLine("storage: the disk is full; gave up the reserve for deletes, refusing writes until there is room");
      ::unlink(m_strReservePath.c_str());
    } else {
      sqlite3_wal_checkpoint_v2(m_pWriter->Db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  }
}

// --- checkpoints and the reserve -------------------------------------------

int SqliteStore::OnWalCommit(void* pSelf, sqlite3*, const char*, int nFrames) {
  // SQLite calls this after each commit on the writer's connection, on the thread that committed,
  // with the log's length in frames. Waking the checkpointer is all it does, to keep commits
  // short. An error returned here would be reported by the commit although its data is kept.
  auto* pStore = static_cast<SqliteStore*>(pSelf);
  pStore->m_nWalFrames = nFrames;
  if (nFrames >= kCheckpointFrames) {
    platform::MutexLock lock(pStore->m_mtxCheckpoint);
    pStore->m_bCheckpointWanted = true;
    pStore->m_cvCheckpoint.notify_all();
  }
  return SQLITE_OK;
}

void SqliteStore::CheckpointLoop() {
  // Held except during the checkpoint and the work on the reserve, so that OnWalCommit is not kept
  // waiting by disk work.
  platform::MutexLock lock(m_mtxCheckpoint);
  for (;;) {
    // While the reserve is given up, look for room every few seconds.
    auto tWait = m_bReserveGiven ? std::chrono::seconds(5) : std::chrono::seconds(3600);
    m_cvCheckpoint.wait_for(lock.Native(), tWait,
                            [this]() REQUIRES(m_mtxCheckpoint) { return m_bCheckpointStop || m_bCheckpointWanted; });
    if (m_bCheckpointStop) return;
    bool bWanted = m_bCheckpointWanted;
    // Cleared before the pass begins, so a commit that asks during it gets another pass.
    m_bCheckpointWanted = false;
    lock.Unlock();
    if (bWanted) {
      int nLog = 0, nDone = 0;
      // PASSIVE copies as many frames as it can without waiting for readers or the writer, so it
      // can succeed without reaching the end of the log.
      if (sqlite3_wal_checkpoint_v2(m_pCheckpointer->Db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &nLog, &nDone) !=
          SQLITE_OK) {
        LogLine(std::string("storage: checkpoint failed: ") + sqlite3_errmsg(m_pCheckpointer->Db()));
      }
    }
    // Until this succeeds WriteFile refuses; clearing the flag lets writes in again.
    if (m_bReserveGiven && MakeReserve()) {
      m_bReserveGiven = false;
      LogLine("storage: there is room again; the reserve is back and writes are taken");
    }
    lock.Lock();
    // Raised after the pass, failed or not, since WriterLoop waits for this number to change.
    if (bWanted) ++m_nCheckpointPasses;
    m_cvCheckpoint.notify_all();
  }
}

// True when the reserve stands at its full size, found or newly made; false leaves the state as it
// is, to be tried again later.
bool SqliteStore::MakeReserve() {
  struct stat st {};
  // st_blocks counts units of 512 bytes that are really allocated, so a file that is long but
  // sparse does not pass for a reserve.
  if (::stat(m_strReservePath.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_blocks) * 512 >= m_options.nReserveBytes) {
    return true;  // kept from the last run
  }
  // Made only with as much room again left beside it.
  struct statvfs fs {};
  // The database's folder with its slash. Without a slash find_last_of gives npos, and npos + 1 is
  // 0, so the name is empty and "." is used.
  std::string strFolder = m_strPath.substr(0, m_strPath.find_last_of('/') + 1);
  // A reserve of 100 MB needs 200 MB free, so 100 MB stay for writes once it is made; otherwise
  // the reserve itself could fill the disk. If statvfs fails, the check is skipped.
  if (::statvfs(strFolder.empty() ? "." : strFolder.c_str(), &fs) == 0 &&
      static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < 2 * m_options.nReserveBytes) {
    return false;
  }
  int fd = ::open(m_strReservePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // posix_fallocate allocates the blocks, where merely setting the length could leave a file that
  // holds no space. It returns the error number, 0 for success.
  bool bMade = ::posix_fallocate(fd, 0, static_cast<off_t>(m_options.nReserveBytes)) == 0;
  ::close(fd);
  // A part of a reserve would take up room to no use.
  if (!bMade) ::unlink(m_strReservePath.c_str());
  return bMade;
}

// --- changes -----------------------------------------------------------------

StoreResult SqliteStore::WriteFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                   std::string_view data, bool bAppend, uint64_t nMaxSize,
                                   const std::string& strLocation, FileStamp* pStamp) {
  return Submit([&](DbConnection& conn) {
    // Checked inside the change, so it holds for the moment of writing, not of queueing.
    if (m_bReserveGiven) return StoreResult::kDiskFull;
    std::string strContent;
    int64_t nBuildTime = 0;
    int64_t nOldSize = 0;
    int64_t nVersion = 0;  // the content's number, new or replaced
    bool bExists = false;
    {
      // The old content is read only for an append; an overwrite needs just its numbers.
      Stmt get(conn, bAppend ? "SELECT buildtime, fsize, version, content FROM files WHERE uin = ? AND dir = ? AND name = ?"
                             : "SELECT buildtime, fsize, version FROM files WHERE uin = ? AND dir = ? AND name = ?");
      int nRc = get.Int(nUin).Text(strDir).Text(strName).Step();
      if (nRc == SQLITE_ROW) {
        bExists = true;
        nBuildTime = get.ColInt(0);
        nOldSize = get.ColInt(1);
        nVersion = get.ColInt(2);
        if (bAppend) strContent = get.ColBlob(3);
      } else if (nRc != SQLITE_DONE) {
        return Fail(conn, "read file row");
      }
    }
    // When not appending strContent is empty here, so the limit applies to the resulting file in
    // both cases.
    if (strContent.size() + data.size() > nMaxSize) return StoreResult::kTooLarge;
    if (!bExists) {
      StoreResult eClash = CheckNameClash(conn, nUin, strDir, strName);
      if (eClash != StoreResult::kOk) return eClash;
      // Numbers go on from a deleted file's versions.
      Stmt last(conn, "SELECT COALESCE(MAX(version), 0) FROM versions WHERE uin = ? AND dir = ? AND name = ?");
      // MAX without GROUP BY gives one row even when nothing matches, so a missing row is an
      // error.
      if (last.Int(nUin).Text(strDir).Text(strName).Step() != SQLITE_ROW) return Fail(conn, "read versions");
      // If a deleted file left versions 1 to 3, the new file becomes 4, by the + 1 where the row
      // is written. Starting at 1 again would collide with the kept versions.
      nVersion = last.ColInt(0);
    }
    int64_t nNewSize = static_cast<int64_t>(strContent.size() + data.size());
    QuotaState quota;
    if (!ReadQuota(conn, m_options.defaultQuota, nUin, &quota)) return Fail(conn, "read quota");
    // With 900 bytes used, 300 replacing 100 makes 1100, which a limit of 1000 refuses. Old
    // versions are not counted, as PruneVersions drops them to make room.
    int64_t nBytesAfter = static_cast<int64_t>(quota.nUsedBytes) - nOldSize + nNewSize;
    // A write that does not grow the file passes even above the limit, so a user whose quota was
    // lowered can still shrink files.
    if (nNewSize > nOldSize && quota.limits.nMaxBytes &&
        nBytesAfter > static_cast<int64_t>(quota.limits.nMaxBytes)) {
      return StoreResult::kOverByteQuota;
    }
    if (!bExists && quota.limits.nMaxFiles && quota.nUsedFiles + 1 > quota.limits.nMaxFiles) {
      return StoreResult::kOverFileQuota;
    }
    strContent.append(data);

    if (bExists) {
      // Must come before the row is overwritten, because it copies the old content from that row.
      StoreResult eKept = KeepVersion(conn, nUin, strDir, strName);
      if (eKept != StoreResult::kOk) return eKept;
    }
    int64_t nStamp = 0;
    if (!NextStamp(conn, m_options.fnNow, nUin, &nStamp)) return Fail(conn, "stamp");
    if (!bExists) nBuildTime = nStamp;
    if (!StampFolders(conn, nUin, strDir, nStamp, true)) return Fail(conn, "make folders");
    // On a conflict buildtime is left out of the update, so an overwritten file keeps the time it
    // was first made.
    Stmt put(conn,
             "INSERT INTO files(uin, dir, name, content, fsize, buildtime, updatetime, location, version, sha256) "
             "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(uin, dir, name) DO UPDATE SET "
             "content = excluded.content, fsize = excluded.fsize, updatetime = excluded.updatetime, "
             "location = excluded.location, version = excluded.version, sha256 = excluded.sha256");
    put.Int(nUin).Text(strDir).Text(strName).Blob(strContent);
    put.Int(nNewSize).Int(nBuildTime).Int(nStamp).Text(strLocation).Int(nVersion + 1).Blob(Sha256(strContent));
    if (!put.Run()) return Fail(conn, "write file row");
    if (!AddUsage(conn, nUin, nNewSize - nOldSize, bExists ? 0 : 1)) return Fail(conn, "count usage");
    // Comes after AddUsage, since it weighs the new usage against the quota.
    StoreResult ePruned = PruneVersions(conn, nUin, strDir, strName);
    if (ePruned != StoreResult::kOk) return ePruned;
    // Set before the commit, and again on each rerun; it means something only when the call
    // returns kOk.
    if (pStamp) *pStamp = FileStamp{nBuildTime, nStamp, nNewSize};
    return StoreResult::kOk;
  });
}

// Inside a change: the file's current row becomes a version (unless none
// are kept).
StoreResult SqliteStore::KeepVersion(DbConnection& conn, uint32_t nUin, const std::string& strDir,
                                     const std::string& strName) {
  if (m_options.versions.nPerFile == 0) return StoreResult::kOk;
  // The copy is made within SQL, so the old content need not pass through this program. The
  // version's stamp is the file's updatetime, while replaced is the present time, from which its
  // age is counted.
  Stmt keep(conn,
            "INSERT INTO versions(uin, dir, name, version, stamp, fsize, sha256, content, replaced) "
            "SELECT uin, dir, name, version, updatetime, fsize, sha256, content, ? FROM files "
            "WHERE uin = ? AND dir = ? AND name = ? RETURNING fsize");
  keep.Int(m_options.fnNow()).Int(nUin).Text(strDir).Text(strName);
  int64_t nKept = 0;
  // Here the loop sums the row inserted; had the file no row, the sum would stay 0.
  if (!DropVersions(keep, &nKept)) return Fail(conn, "keep version");
  return AddVersionBytes(conn, nUin, nKept) ? StoreResult::kOk : Fail(conn, "count version bytes");
}

// Inside a change: drops the path's versions beyond the count, the user's
// versions past the age, and then, while the user's contents and versions
// pass the byte quota, the oldest versions.
StoreResult SqliteStore::PruneVersions(DbConnection& conn, uint32_t nUin, const std::string& strDir,
                                       const std::string& strName) {
  const VersionLimits& limits = m_options.versions;
  int64_t nFreed = 0;
  // With nPerFile = 3 and versions 1 to 5, 1 and 2 go. With 0 the inner SELECT is empty and all
  // versions of the path go.
  Stmt count(conn,
             "DELETE FROM versions WHERE uin = ? AND dir = ? AND name = ? AND version NOT IN "
             "(SELECT version FROM versions WHERE uin = ? AND dir = ? AND name = ? ORDER BY version DESC LIMIT ?) "
             "RETURNING fsize");
  count.Int(nUin).Text(strDir).Text(strName).Int(nUin).Text(strDir).Text(strName).Int(limits.nPerFile);
  if (!DropVersions(count, &nFreed)) return Fail(conn, "prune versions");
  if (limits.nMaxAgeSeconds) {
    // Covers all the user's files, not just this path, so versions of files no longer written go
    // too.
    Stmt age(conn, "DELETE FROM versions WHERE uin = ? AND replaced < ? RETURNING fsize");
    age.Int(nUin).Int(m_options.fnNow() - limits.nMaxAgeSeconds);
    if (!DropVersions(age, &nFreed)) return Fail(conn, "prune old versions");
  }
  // Written before ReadQuota, which would otherwise count the bytes just freed.
  if (!AddVersionBytes(conn, nUin, -nFreed)) return Fail(conn, "count version bytes");
  QuotaState quota;
  if (!ReadQuota(conn, m_options.defaultQuota, nUin, &quota)) return Fail(conn, "read quota");
  // Contents of 700 and versions of 500 under a limit of 1000 are 200 over, which MakeRoom frees
  // from the versions; current files are not touched. Signed, as the sum is often below the limit.
  int64_t nOver = static_cast<int64_t>(quota.nUsedBytes + quota.nVersionBytes) -
                  static_cast<int64_t>(quota.limits.nMaxBytes);
  if (quota.limits.nMaxBytes && nOver > 0 && !MakeRoom(conn, nUin, nOver)) return Fail(conn, "make room");
  return StoreResult::kOk;
}

// Submitted as a delete, so ApplyAlone may give up the reserve for it. The rerun then finds
// m_bReserveGiven set and keeps no version, which makes it need less space.
StoreResult SqliteStore::DeleteFile(uint32_t nUin, const std::string& strDir, const std::string& strName) {
  return Submit(
      [&](DbConnection& conn) {
        Stmt get(conn, "SELECT fsize FROM files WHERE uin = ? AND dir = ? AND name = ?");
        int nRc = get.Int(nUin).Text(strDir).Text(strName).Step();
        if (nRc == SQLITE_DONE) return StoreResult::kNotFound;
        if (nRc != SQLITE_ROW) return Fail(conn, "read file row");
        int64_t nSize = get.ColInt(0);
        // With the reserve given up the disk is full: the delete goes
        // through without a copy of the content.
        if (!m_bReserveGiven) {
          StoreResult eKept = KeepVersion(conn, nUin, strDir, strName);
          if (eKept != StoreResult::kOk) return eKept;
        }
        Stmt drop(conn, "DELETE FROM files WHERE uin = ? AND dir = ? AND name = ?");
        if (!drop.Int(nUin).Text(strDir).Text(strName).Run()) return Fail(conn, "delete file row");
        int64_t nStamp = 0;
        if (!NextStamp(conn, m_options.fnNow, nUin, &nStamp)) return Fail(conn, "stamp");
        // The file's row is gone by now, so its folder can count as empty; pruning before stamping
        // leaves just the remaining folders to stamp.
        if (!PruneEmptyFolders(conn, nUin, strDir)) return Fail(conn, "prune folders");
        if (!StampFolders(conn, nUin, strDir, nStamp, false)) return Fail(conn, "stamp folders");
        if (!AddUsage(conn, nUin, -nSize, -1)) return Fail(conn, "count usage");
        return PruneVersions(conn, nUin, strDir, strName);
      },
      true);
}

// An absent value is stored as NULL and means the default, while 0 means no limit. A lowered quota
// deletes nothing by itself; versions are pruned with the user's next write or delete of a file.
StoreResult SqliteStore::SetQuota(uint32_t nUin, std::optional<uint64_t> maxBytes,
                                  std::optional<uint64_t> maxFiles) {
  return Submit([&](DbConnection& conn) {
    Stmt set(conn,
             "INSERT INTO quotas(uin, max_bytes, max_files) VALUES(?, ?, ?) ON CONFLICT(uin) DO UPDATE SET "
             "max_bytes = excluded.max_bytes, max_files = excluded.max_files");
    set.Int(nUin);
    // Null has to be called as well, so that the next value goes to the next placeholder.
    maxBytes ? set.Int(static_cast<int64_t>(*maxBytes)) : set.Null();
    maxFiles ? set.Int(static_cast<int64_t>(*maxFiles)) : set.Null();
    return set.Run() ? StoreResult::kOk : Fail(conn, "set quota");
  });
}

// A number used before starts at the generation DeleteUser left for it: deleted at 4, it comes
// back at 5, so the generations of the two users do not overlap.
StoreResult SqliteStore::AddUser(uint32_t nUin, const std::string& strPasswordHash) {
  return Submit([&](DbConnection& conn) {
    Stmt add(conn,
             "INSERT OR IGNORE INTO users(uin, pwhash, created, keygen) VALUES(?, ?, ?, "
             "COALESCE((SELECT keygen FROM retired_users WHERE uin = ?), 0))");
    if (!add.Int(nUin).Text(strPasswordHash).Int(m_options.fnNow()).Int(nUin).Run()) return Fail(conn, "add user");
    // An ignored insert changes 0 rows, which tells an existing user from a new one without a
    // query beforehand.
    return sqlite3_changes(conn.Db()) ? StoreResult::kOk : StoreResult::kExists;
  });
}

// Hash and generation change in one statement, so no reader sees the new hash with the old
// generation.
StoreResult SqliteStore::SetPasswordHash(uint32_t nUin, const std::string& strPasswordHash) {
  return Submit([&](DbConnection& conn) {
    Stmt set(conn, "UPDATE users SET pwhash = ?, keygen = keygen + 1 WHERE uin = ?");
    if (!set.Text(strPasswordHash).Int(nUin).Run()) return Fail(conn, "set password");
    return sqlite3_changes(conn.Db()) ? StoreResult::kOk : StoreResult::kNotFound;
  });
}

// Raises the generation and leaves the password as it is.
StoreResult SqliteStore::RevokeKeys(uint32_t nUin) {
  return Submit([&](DbConnection& conn) {
    Stmt bump(conn, "UPDATE users SET keygen = keygen + 1 WHERE uin = ?");
    if (!bump.Int(nUin).Run()) return Fail(conn, "revoke keys");
    return sqlite3_changes(conn.Db()) ? StoreResult::kOk : StoreResult::kNotFound;
  });
}

StoreResult SqliteStore::DeleteUser(uint32_t nUin) {
  return Submit(
      [&](DbConnection& conn) {
        Stmt get(conn, "SELECT keygen FROM users WHERE uin = ?");
        int nRc = get.Int(nUin).Step();
        if (nRc == SQLITE_DONE) return StoreResult::kNotFound;
        if (nRc != SQLITE_ROW) return Fail(conn, "read user");
        Stmt retire(conn,
                    "INSERT INTO retired_users(uin, keygen) VALUES(?, ?) "
                    "ON CONFLICT(uin) DO UPDATE SET keygen = excluded.keygen");
        // One past the last generation, saved before the users row goes; GetKeyGeneration answers
        // with it from then on.
        if (!retire.Int(nUin).Int(get.ColInt(0) + 1).Run()) return Fail(conn, "retire user");
        // The stamps row stays: a user of this number added again goes on
        // with rising stamps, as the machines that knew the first expect.
        for (const char* pszSql :
             {"DELETE FROM files WHERE uin = ?", "DELETE FROM versions WHERE uin = ?", "DELETE FROM folders WHERE uin = ?",
              "DELETE FROM usage WHERE uin = ?", "DELETE FROM quotas WHERE uin = ?", "DELETE FROM users WHERE uin = ?"}) {
          // The statement cache is keyed by the pointer, not the characters, so the SQL given to
          // Stmt has to be a literal, as these are, or text that stays put unchanged.
          Stmt drop(conn, pszSql);
          if (!drop.Int(nUin).Run()) return Fail(conn, "delete user");
        }
        return StoreResult::kOk;
      },
      true);
}

// --- reads -------------------------------------------------------------------

StoreResult SqliteStore::ReadFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                  std::string* pContent, std::string* pDigest) {
  // Sees the last committed state; changes still queued do not show.
  ReaderLease lease(*this);
  if (!lease.Get()) return StoreResult::kFailed;
  DbConnection& conn = *lease.Get();
  Stmt get(conn, "SELECT content, sha256 FROM files WHERE uin = ? AND dir = ? AND name = ?");
  int nRc = get.Int(nUin).Text(strDir).Text(strName).Step();
  if (nRc == SQLITE_DONE) return StoreResult::kNotFound;
  if (nRc != SQLITE_ROW) return Fail(conn, "read file");
  std::string strContent = get.ColBlob(0);
  // On a mismatch the caller gets kCorrupt and neither content nor digest.
  if (!DigestMatches(strContent, get.ColBlob(1), pDigest)) return StoreResult::kCorrupt;
  if (pContent) *pContent = std::move(strContent);
  return StoreResult::kOk;
}

StoreResult SqliteStore::ListVersions(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                      std::vector<FileVersion>* pVersions) {
  ReaderLease lease(*this);
  if (!lease.Get()) return StoreResult::kFailed;
  DbConnection& conn = *lease.Get();
  // Versions past the age that no write has pruned yet are not shown.
  int64_t nOldest = m_options.versions.nMaxAgeSeconds ? m_options.fnNow() - m_options.versions.nMaxAgeSeconds
                                                      : INT64_MIN;
  // Both tables are read in one statement, so a file replaced meanwhile is not missed or listed
  // twice. Newest comes first; a deleted file can still have versions to list, with no current
  // row.
  Stmt list(conn,
            "SELECT version, updatetime, fsize, sha256, 1 FROM files WHERE uin = ? AND dir = ? AND name = ? "
            "UNION ALL SELECT version, stamp, fsize, sha256, 0 FROM versions "
            "WHERE uin = ? AND dir = ? AND name = ? AND replaced >= ? ORDER BY 1 DESC");
  list.Int(nUin).Text(strDir).Text(strName).Int(nUin).Text(strDir).Text(strName).Int(nOldest);
  std::vector<FileVersion> versions;
  int nRc;
  while ((nRc = list.Step()) == SQLITE_ROW) {
    versions.push_back(FileVersion{list.ColInt(0), list.ColInt(1), list.ColInt(2), list.ColBlob(3), list.ColInt(4) != 0});
  }
  if (nRc != SQLITE_DONE) return Fail(conn, "list versions");
  if (versions.empty()) return StoreResult::kNotFound;
  if (pVersions) *pVersions = std::move(versions);
  return StoreResult::kOk;
}

StoreResult SqliteStore::ReadVersion(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                     int64_t nVersion, std::string* pContent, std::string* pDigest) {
  ReaderLease lease(*this);
  if (!lease.Get()) return StoreResult::kFailed;
  DbConnection& conn = *lease.Get();
  // A content's number stays with it when it moves from files to versions, so the caller need not
  // know which table holds it.
  Stmt get(conn,
           "SELECT content, sha256 FROM files WHERE uin = ? AND dir = ? AND name = ? AND version = ? "
           "UNION ALL SELECT content, sha256 FROM versions WHERE uin = ? AND dir = ? AND name = ? AND version = ?");
  get.Int(nUin).Text(strDir).Text(strName).Int(nVersion).Int(nUin).Text(strDir).Text(strName).Int(nVersion);
  int nRc = get.Step();
  if (nRc == SQLITE_DONE) return StoreResult::kNotFound;
  if (nRc != SQLITE_ROW) return Fail(conn, "read version");
  std::string strContent = get.ColBlob(0);
  if (!DigestMatches(strContent, get.ColBlob(1), pDigest)) return StoreResult::kCorrupt;
  if (pContent) *pContent = std::move(strContent);
  return StoreResult::kOk;
}

StoreResult SqliteStore::GetTree(uint32_t nUin, UserTree* pTree) {
  ReaderLease lease(*this);
  if (!lease.Get()) return StoreResult::kFailed;
  DbConnection& conn = *lease.Get();
  // One snapshot for both queries; without it a commit between them could give files whose folders
  // are not in the list.
  Transaction tx(conn, false);
  if (!tx.Open()) return Fail(conn, "begin tree");
  // Filled apart and handed over at the end, so a failure leaves *pTree as it was.
  UserTree tree;
  Stmt folders(conn, "SELECT path, buildtime, updatetime FROM folders WHERE uin = ? ORDER BY path");
  folders.Int(nUin);
  int nRc;
  while ((nRc = folders.Step()) == SQLITE_ROW) {
    tree.folders.push_back(TreeFolder{folders.ColText(0), folders.ColInt(1), folders.ColInt(2)});
  }
  if (nRc != SQLITE_DONE) return Fail(conn, "read folders");
  Stmt files(conn,
             "SELECT dir, name, buildtime, updatetime, fsize, location FROM files WHERE uin = ? "
             "ORDER BY dir, name");
  files.Int(nUin);
  while ((nRc = files.Step()) == SQLITE_ROW) {
    tree.files.push_back(TreeFile{files.ColText(0), files.ColText(1),
                                  FileStamp{files.ColInt(2), files.ColInt(3), files.ColInt(4)},
                                  files.ColText(5)});
  }
  if (nRc != SQLITE_DONE) return Fail(conn, "read files");
  if (!tx.Commit()) return Fail(conn, "end tree");
  if (pTree) *pTree = std::move(tree);
  return StoreResult::kOk;
}

StoreResult SqliteStore::GetQuota(uint32_t nUin, QuotaState* pState) {
  ReaderLease lease(*this);
  if (!lease.Get()) return StoreResult::kFailed;
  // Again one snapshot, so that limits and usage belong together. It is only read, so letting it
  // roll back at the end loses nothing.
  Transaction tx(*lease.Get(), false);
  QuotaState state;
  if (!tx.Open() || !ReadQuota(*lease.Get(), m_options.defaultQuota, nUin, &state)) {
    return Fail(*lease.Get(), "read quota");
  }
  if (pState) *pState = state;
  return StoreResult::kOk;
}

StoreResult SqliteStore::GetUser(uint32_t nUin, std::optional<UserRecord>* pUser) {
  // Cleared first, so that an earlier record does not remain after kNotFound or a failure.
  if (pUser) pUser->reset();
  ReaderLease lease(*this);
  if (!lease.Get()) return StoreResult::kFailed;
  Stmt get(*lease.Get(), "SELECT pwhash, keygen FROM users WHERE uin = ?");
  int nRc = get.Int(nUin).Step();
  if (nRc == SQLITE_DONE) return StoreResult::kNotFound;
  if (nRc != SQLITE_ROW) return Fail(*lease.Get(), "read user");
  if (pUser) *pUser = UserRecord{get.ColText(0), static_cast<uint32_t>(get.ColInt(1))};
  return StoreResult::kOk;
}

StoreResult SqliteStore::GetKeyGeneration(uint32_t nUin, uint32_t* pGeneration) {
  ReaderLease lease(*this);
  if (!lease.Get()) return StoreResult::kFailed;
  // The users row goes first, so a number that was added again answers with its present
  // generation, not the retired one. A number never used gives 0, not kNotFound.
  Stmt get(*lease.Get(),
           "SELECT COALESCE((SELECT keygen FROM users WHERE uin = ?), (SELECT keygen FROM retired_users WHERE uin = ?), 0)");
  if (get.Int(nUin).Int(nUin).Step() != SQLITE_ROW) return Fail(*lease.Get(), "read key generation");
  if (pGeneration) *pGeneration = static_cast<uint32_t>(get.ColInt(0));
  return StoreResult::kOk;
}

StoreResult SqliteStore::GetTotals(StoreTotals* pTotals) {
  ReaderLease lease(*this);
  if (!lease.Get()) return StoreResult::kFailed;
  // Adds up the usage rows instead of reading the files table. COALESCE is for a store without
  // usage rows, where SUM is NULL.
  Stmt sum(*lease.Get(),
           "SELECT (SELECT COUNT(*) FROM users), COALESCE(SUM(files), 0), COALESCE(SUM(bytes), 0), "
           "COALESCE(SUM(version_bytes), 0) FROM usage");
  if (sum.Step() != SQLITE_ROW) return Fail(*lease.Get(), "sum usage");
  if (pTotals) {
    *pTotals = StoreTotals{static_cast<uint64_t>(sum.ColInt(0)), static_cast<uint64_t>(sum.ColInt(1)),
                           static_cast<uint64_t>(sum.ColInt(2)), static_cast<uint64_t>(sum.ColInt(3))};
  }
  return StoreResult::kOk;
}

StoreResult SqliteStore::ListUsers(std::vector<uint32_t>* pUins) {
  ReaderLease lease(*this);
  if (!lease.Get()) return StoreResult::kFailed;
  Stmt list(*lease.Get(), "SELECT uin FROM users ORDER BY uin");
  std::vector<uint32_t> uins;
  int nRc;
  while ((nRc = list.Step()) == SQLITE_ROW) uins.push_back(static_cast<uint32_t>(list.ColInt(0)));
  // A list cut short by an error is dropped rather than returned as if it were complete.
  if (nRc != SQLITE_DONE) return Fail(*lease.Get(), "list users");
  if (pUins) *pUins = std::move(uins);
  return StoreResult::kOk;
}

}  // namespace rfsd
