#include "sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>

#include "server_log.h"
#include "store_paths.h"

namespace rfsd {

namespace {

constexpr const char* kSchema = R"sql(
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
PRAGMA user_version = 1;
)sql";

// One use of a prepared statement. Statements are prepared once per SQL
// text and kept in the store's cache (the caller holds the store's lock);
// the use resets the statement and hands it back. A text whose cached
// statement is in use further up the call gets a statement of its own.
class Stmt {
 public:
  using Cache = std::unordered_map<const char*, sqlite3_stmt*>;

  Stmt(sqlite3* pDb, Cache& cache, const char* pszSql) {
    auto it = cache.find(pszSql);
    if (it != cache.end() && !sqlite3_stmt_busy(it->second)) {
      m_pStmt = it->second;
      m_pCache = &cache;
      cache.erase(it);
      m_pszSql = pszSql;
      return;
    }
    if (sqlite3_prepare_v3(pDb, pszSql, -1, SQLITE_PREPARE_PERSISTENT, &m_pStmt, nullptr) != SQLITE_OK) {
      m_pStmt = nullptr;
      return;
    }
    if (it == cache.end()) {
      m_pCache = &cache;
      m_pszSql = pszSql;
    }
  }
  ~Stmt() {
    if (!m_pStmt) return;
    if (!m_pCache) {
      sqlite3_finalize(m_pStmt);
      return;
    }
    sqlite3_reset(m_pStmt);
    sqlite3_clear_bindings(m_pStmt);
    m_pCache->emplace(m_pszSql, m_pStmt);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool Ok() const { return m_pStmt != nullptr && m_bBound; }
  Stmt& Int(int64_t nValue) {
    if (m_pStmt && sqlite3_bind_int64(m_pStmt, ++m_nArg, nValue) != SQLITE_OK) m_bBound = false;
    return *this;
  }
  Stmt& Text(std::string_view str) {
    if (m_pStmt &&
        sqlite3_bind_text(m_pStmt, ++m_nArg, str.data(), static_cast<int>(str.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
      m_bBound = false;
    }
    return *this;
  }
  Stmt& Blob(std::string_view data) {
    if (!m_pStmt) return *this;
    // An empty blob bound from a pointer may turn into NULL; bind a
    // zero-length blob instead.
    int nRc = data.empty() ? sqlite3_bind_zeroblob(m_pStmt, ++m_nArg, 0)
                           : sqlite3_bind_blob(m_pStmt, ++m_nArg, data.data(),
                                               static_cast<int>(data.size()), SQLITE_TRANSIENT);
    if (nRc != SQLITE_OK) m_bBound = false;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or an error code.
  int Step() { return Ok() ? sqlite3_step(m_pStmt) : SQLITE_ERROR; }
  bool Run() { return Step() == SQLITE_DONE; }
  int64_t ColInt(int n) const { return sqlite3_column_int64(m_pStmt, n); }
  std::string ColText(int n) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt, n));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_pStmt, n))) : std::string();
  }
  std::string ColBlob(int n) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(m_pStmt, n));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_pStmt, n))) : std::string();
  }

 private:
  sqlite3_stmt* m_pStmt = nullptr;
  Cache* m_pCache = nullptr;  // where the statement goes back to
  const char* m_pszSql = nullptr;
  int m_nArg = 0;
  bool m_bBound = true;
};

// Rolls back unless Commit succeeded.
class Transaction {
 public:
  Transaction(sqlite3* pDb, bool bWrite) : m_pDb(pDb) {
    m_bOpen = sqlite3_exec(pDb, bWrite ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Transaction() {
    if (m_bOpen) sqlite3_exec(m_pDb, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool Open() const { return m_bOpen; }
  bool Commit() {
    if (!m_bOpen) return false;
    if (sqlite3_exec(m_pDb, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    m_bOpen = false;
    return true;
  }

 private:
  sqlite3* m_pDb;
  bool m_bOpen = false;
};

int64_t WallClock() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& strPath, std::string* pError,
                                               Clock fnNow) {
  sqlite3* pDb = nullptr;
  int nRc = sqlite3_open_v2(strPath.c_str(), &pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (nRc != SQLITE_OK) {
    if (pError) *pError = pDb ? sqlite3_errmsg(pDb) : sqlite3_errstr(nRc);
    sqlite3_close(pDb);
    return nullptr;
  }
  // Another process (the admin command) may hold the write lock briefly.
  sqlite3_busy_timeout(pDb, 5000);
  const char* pszSetup[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", kSchema};
  for (const char* pszSql : pszSetup) {
    char* pszErr = nullptr;
    if (sqlite3_exec(pDb, pszSql, nullptr, nullptr, &pszErr) != SQLITE_OK) {
      if (pError) *pError = pszErr ? pszErr : "cannot set up the database";
      sqlite3_free(pszErr);
      sqlite3_close(pDb);
      return nullptr;
    }
  }
  return std::unique_ptr<SqliteStore>(new SqliteStore(pDb, fnNow ? std::move(fnNow) : WallClock));
}

SqliteStore::SqliteStore(sqlite3* pDb, Clock fnNow) : m_pDb(pDb), m_fnNow(std::move(fnNow)) {}

SqliteStore::~SqliteStore() {
  for (auto& entry : m_mapStmts) sqlite3_finalize(entry.second);
  sqlite3_close(m_pDb);
}

StoreResult SqliteStore::Fail(const char* pszWhat) {
  LogLine(std::string("storage: ") + pszWhat + " failed: " + sqlite3_errmsg(m_pDb));
  return StoreResult::kFailed;
}

bool SqliteStore::NextStamp(uint32_t nUin, int64_t* pStamp) {
  Stmt get(m_pDb, m_mapStmts, "SELECT last FROM stamps WHERE uin = ?");
  get.Int(nUin);
  int nRc = get.Step();
  if (nRc != SQLITE_ROW && nRc != SQLITE_DONE) return false;
  int64_t nNow = m_fnNow();
  int64_t nStamp = nRc == SQLITE_ROW ? std::max(nNow, get.ColInt(0) + 1) : nNow;
  Stmt put(m_pDb, m_mapStmts,
           "INSERT INTO stamps(uin, last) VALUES(?, ?) ON CONFLICT(uin) DO UPDATE SET last = excluded.last");
  if (!put.Int(nUin).Int(nStamp).Run()) return false;
  *pStamp = nStamp;
  return true;
}

bool SqliteStore::StampFolders(uint32_t nUin, const std::string& strDir, int64_t nStamp, bool bCreate) {
  for (const std::string& strFolder : FolderChain(strDir)) {
    if (bCreate) {
      Stmt make(m_pDb, m_mapStmts,
                "INSERT OR IGNORE INTO folders(uin, path, parent, buildtime, updatetime) VALUES(?, ?, ?, ?, ?)");
      if (!make.Int(nUin).Text(strFolder).Text(ParentFolder(strFolder)).Int(nStamp).Int(nStamp).Run()) {
        return false;
      }
    }
    Stmt touch(m_pDb, m_mapStmts, "UPDATE folders SET updatetime = ? WHERE uin = ? AND path = ?");
    if (!touch.Int(nStamp).Int(nUin).Text(strFolder).Run()) return false;
  }
  return true;
}

bool SqliteStore::PruneEmptyFolders(uint32_t nUin, const std::string& strDir) {
  std::vector<std::string> chain = FolderChain(strDir);
  // Deepest first; the root (chain[0]) stays.
  for (size_t i = chain.size(); i-- > 1;) {
    Stmt files(m_pDb, m_mapStmts, "SELECT 1 FROM files WHERE uin = ? AND dir = ? LIMIT 1");
    int nRc = files.Int(nUin).Text(chain[i]).Step();
    if (nRc == SQLITE_ROW) return true;
    if (nRc != SQLITE_DONE) return false;
    Stmt folders(m_pDb, m_mapStmts, "SELECT 1 FROM folders WHERE uin = ? AND parent = ? LIMIT 1");
    nRc = folders.Int(nUin).Text(chain[i]).Step();
    if (nRc == SQLITE_ROW) return true;
    if (nRc != SQLITE_DONE) return false;
    Stmt drop(m_pDb, m_mapStmts, "DELETE FROM folders WHERE uin = ? AND path = ?");
    if (!drop.Int(nUin).Text(chain[i]).Run()) return false;
  }
  return true;
}

StoreResult SqliteStore::WriteFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                   std::string_view data, bool bAppend, uint64_t nMaxSize,
                                   const std::string& strLocation, FileStamp* pStamp) {
  std::lock_guard<std::mutex> lock(m_mtx);
  Transaction tx(m_pDb, true);
  if (!tx.Open()) return Fail("begin write");

  std::string strContent;
  int64_t nBuildTime = 0;
  bool bExists = false;
  {
    Stmt get(m_pDb, m_mapStmts, bAppend ? "SELECT buildtime, content FROM files WHERE uin = ? AND dir = ? AND name = ?"
                            : "SELECT buildtime FROM files WHERE uin = ? AND dir = ? AND name = ?");
    int nRc = get.Int(nUin).Text(strDir).Text(strName).Step();
    if (nRc == SQLITE_ROW) {
      bExists = true;
      nBuildTime = get.ColInt(0);
      if (bAppend) strContent = get.ColBlob(1);
    } else if (nRc != SQLITE_DONE) {
      return Fail("read file row");
    }
  }
  if (strContent.size() + data.size() > nMaxSize) return StoreResult::kTooLarge;
  strContent.append(data);

  int64_t nStamp = 0;
  if (!NextStamp(nUin, &nStamp)) return Fail("stamp");
  if (!bExists) nBuildTime = nStamp;
  if (!StampFolders(nUin, strDir, nStamp, true)) return Fail("make folders");
  Stmt put(m_pDb, m_mapStmts,
           "INSERT INTO files(uin, dir, name, content, fsize, buildtime, updatetime, location) "
           "VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(uin, dir, name) DO UPDATE SET "
           "content = excluded.content, fsize = excluded.fsize, updatetime = excluded.updatetime, "
           "location = excluded.location");
  put.Int(nUin).Text(strDir).Text(strName).Blob(strContent);
  put.Int(static_cast<int64_t>(strContent.size())).Int(nBuildTime).Int(nStamp).Text(strLocation);
  if (!put.Run()) return Fail("write file row");
  if (!tx.Commit()) return Fail("commit write");
  if (pStamp) *pStamp = FileStamp{nBuildTime, nStamp, static_cast<int64_t>(strContent.size())};
  return StoreResult::kOk;
}

StoreResult SqliteStore::ReadFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                  std::string* pContent) {
  std::lock_guard<std::mutex> lock(m_mtx);
  Stmt get(m_pDb, m_mapStmts, "SELECT content FROM files WHERE uin = ? AND dir = ? AND name = ?");
  int nRc = get.Int(nUin).Text(strDir).Text(strName).Step();
  if (nRc == SQLITE_DONE) return StoreResult::kNotFound;
  if (nRc != SQLITE_ROW) return Fail("read file");
  if (pContent) *pContent = get.ColBlob(0);
  return StoreResult::kOk;
}

StoreResult SqliteStore::DeleteFile(uint32_t nUin, const std::string& strDir, const std::string& strName) {
  std::lock_guard<std::mutex> lock(m_mtx);
  Transaction tx(m_pDb, true);
  if (!tx.Open()) return Fail("begin delete");
  Stmt drop(m_pDb, m_mapStmts, "DELETE FROM files WHERE uin = ? AND dir = ? AND name = ?");
  if (!drop.Int(nUin).Text(strDir).Text(strName).Run()) return Fail("delete file row");
  if (sqlite3_changes(m_pDb) == 0) return StoreResult::kNotFound;
  int64_t nStamp = 0;
  if (!NextStamp(nUin, &nStamp)) return Fail("stamp");
  if (!PruneEmptyFolders(nUin, strDir)) return Fail("prune folders");
  if (!StampFolders(nUin, strDir, nStamp, false)) return Fail("stamp folders");
  if (!tx.Commit()) return Fail("commit delete");
  return StoreResult::kOk;
}

StoreResult SqliteStore::GetTree(uint32_t nUin, UserTree* pTree) {
  std::lock_guard<std::mutex> lock(m_mtx);
  Transaction tx(m_pDb, false);
  if (!tx.Open()) return Fail("begin tree");
  UserTree tree;
  Stmt folders(m_pDb, m_mapStmts, "SELECT path, buildtime, updatetime FROM folders WHERE uin = ? ORDER BY path");
  folders.Int(nUin);
  int nRc;
  while ((nRc = folders.Step()) == SQLITE_ROW) {
    tree.folders.push_back(TreeFolder{folders.ColText(0), folders.ColInt(1), folders.ColInt(2)});
  }
  if (nRc != SQLITE_DONE) return Fail("read folders");
  Stmt files(m_pDb, m_mapStmts,
             "SELECT dir, name, buildtime, updatetime, fsize, location FROM files WHERE uin = ? "
             "ORDER BY dir, name");
  files.Int(nUin);
  while ((nRc = files.Step()) == SQLITE_ROW) {
    tree.files.push_back(TreeFile{files.ColText(0), files.ColText(1),
                                  FileStamp{files.ColInt(2), files.ColInt(3), files.ColInt(4)},
                                  files.ColText(5)});
  }
  if (nRc != SQLITE_DONE) return Fail("read files");
  if (!tx.Commit()) return Fail("end tree");
  if (pTree) *pTree = std::move(tree);
  return StoreResult::kOk;
}

StoreResult SqliteStore::AddUser(uint32_t nUin, const std::string& strPasswordHash) {
  std::lock_guard<std::mutex> lock(m_mtx);
  Stmt add(m_pDb, m_mapStmts, "INSERT OR IGNORE INTO users(uin, pwhash, created) VALUES(?, ?, ?)");
  if (!add.Int(nUin).Text(strPasswordHash).Int(m_fnNow()).Run()) return Fail("add user");
  return sqlite3_changes(m_pDb) ? StoreResult::kOk : StoreResult::kExists;
}

StoreResult SqliteStore::SetPasswordHash(uint32_t nUin, const std::string& strPasswordHash) {
  std::lock_guard<std::mutex> lock(m_mtx);
  Stmt set(m_pDb, m_mapStmts, "UPDATE users SET pwhash = ? WHERE uin = ?");
  if (!set.Text(strPasswordHash).Int(nUin).Run()) return Fail("set password");
  return sqlite3_changes(m_pDb) ? StoreResult::kOk : StoreResult::kNotFound;
}

StoreResult SqliteStore::GetPasswordHash(uint32_t nUin, std::optional<std::string>* pHash) {
  std::lock_guard<std::mutex> lock(m_mtx);
  Stmt get(m_pDb, m_mapStmts, "SELECT pwhash FROM users WHERE uin = ?");
  int nRc = get.Int(nUin).Step();
  if (pHash) pHash->reset();
  if (nRc == SQLITE_DONE) return StoreResult::kNotFound;
  if (nRc != SQLITE_ROW) return Fail("read user");
  if (pHash) *pHash = get.ColText(0);
  return StoreResult::kOk;
}

StoreResult SqliteStore::ListUsers(std::vector<uint32_t>* pUins) {
  std::lock_guard<std::mutex> lock(m_mtx);
  Stmt list(m_pDb, m_mapStmts, "SELECT uin FROM users ORDER BY uin");
  std::vector<uint32_t> uins;
  int nRc;
  while ((nRc = list.Step()) == SQLITE_ROW) uins.push_back(static_cast<uint32_t>(list.ColInt(0)));
  if (nRc != SQLITE_DONE) return Fail("list users");
  if (pUins) *pUins = std::move(uins);
  return StoreResult::kOk;
}

}  // namespace rfsd
