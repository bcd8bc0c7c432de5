/*
 * Wraps an SQLite connection, its prepared statements and its transactions. A Stmt borrows a
 * compiled statement from the connection's cache or prepares one, binds values in call order, and
 * gives it up in its destructor, so it must end before its connection. A failed bind is remembered
 * rather than returned, and shows when the statement is stepped.
 */
#include "sqlite_db.h"

#include <sqlite3.h>

namespace rfsd {

std::unique_ptr<DbConnection> DbConnection::Open(const std::string& strPath, bool bCreate, int nBusyMs,
                                                 std::string* pError) {
  sqlite3* pDb = nullptr;
  // NOMUTEX leaves out SQLite's own locking, so two threads must not use one connection at the
  // same time.
  int nFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (bCreate ? SQLITE_OPEN_CREATE : 0);
  int nRc = sqlite3_open_v2(strPath.c_str(), &pDb, nFlags, nullptr);
  if (nRc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    if (pError) *pError = pDb ? sqlite3_errmsg(pDb) : sqlite3_errstr(nRc);
    sqlite3_close(pDb);
    return nullptr;
  }
  sqlite3_busy_timeout(pDb, nBusyMs);
  return std::unique_ptr<DbConnection>(new DbConnection(pDb));
}

DbConnection::~DbConnection() {
  // Finalized first, because sqlite3_close refuses to close a connection that still has
  // statements.
  for (auto& entry : m_mapStmts) sqlite3_finalize(entry.second);
  sqlite3_close(m_pDb);
}

bool DbConnection::Exec(const char* pszSql, std::string* pError) {
  char* pszErr = nullptr;
  if (sqlite3_exec(m_pDb, pszSql, nullptr, nullptr, &pszErr) == SQLITE_OK) return true;
  if (pError) *pError = pszErr ? pszErr : sqlite3_errmsg(m_pDb);
  sqlite3_free(pszErr);
  return false;
}

Stmt::Stmt(DbConnection& conn, const char* pszSql) {
  auto& cache = conn.Cache();
  auto it = cache.find(pszSql);
  if (it != cache.end() && !sqlite3_stmt_busy(it->second)) {
    m_pStmt = it->second;
    m_pCache = &cache;
    // Taken out while in use, so that another Stmt with the same SQL cannot disturb its bindings.
    cache.erase(it);
    m_pszSql = pszSql;
    return;
  }
  if (sqlite3_prepare_v3(conn.Db(), pszSql, -1, SQLITE_PREPARE_PERSISTENT, &m_pStmt, nullptr) != SQLITE_OK) {
    m_pStmt = nullptr;
    return;
  }
  if (it == cache.end()) {
    m_pCache = &cache;
    m_pszSql = pszSql;
  }
}

Stmt::~Stmt() {
  if (!m_pStmt) return;
  if (!m_pCache) {
    sqlite3_finalize(m_pStmt);
    return;
  }
  sqlite3_reset(m_pStmt);
  sqlite3_clear_bindings(m_pStmt);
  m_pCache->emplace(m_pszSql, m_pStmt);
}

Stmt& Stmt::Int(int64_t nValue) {
  // SQLite numbers parameters from 1, hence the increment before use.
  if (m_pStmt && sqlite3_bind_int64(m_pStmt, ++m_nArg, nValue) != SQLITE_OK) m_bBound = false;
  return *this;
}

Stmt& Stmt::Text(std::string_view str) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so str need not outlive this call.
  if (m_pStmt && sqlite3_bind_text(m_pStmt, ++m_nArg, str.data(), static_cast<int>(str.size()),
                                   SQLITE_TRANSIENT) != SQLITE_OK) {
    m_bBound = false;
  }
  return *this;
}

Stmt& Stmt::Blob(std::string_view data) {
  if (!m_pStmt) return *this;
  // An empty blob bound from a pointer may turn into NULL; bind a
  // zero-length blob instead.
  int nRc = data.empty() ? sqlite3_bind_zeroblob(m_pStmt, ++m_nArg, 0)
                         : sqlite3_bind_blob(m_pStmt, ++m_nArg, data.data(), static_cast<int>(data.size()),
                                             SQLITE_TRANSIENT);
  if (nRc != SQLITE_OK) m_bBound = false;
  return *this;
}

Stmt& Stmt::Null() {
  if (m_pStmt && sqlite3_bind_null(m_pStmt, ++m_nArg) != SQLITE_OK) m_bBound = false;
  return *this;
}

int Stmt::Step() { return Ok() ? sqlite3_step(m_pStmt) : SQLITE_ERROR; }
// For statements that return no rows; a row makes this false.
bool Stmt::Run() { return Step() == SQLITE_DONE; }
int64_t Stmt::ColInt(int n) const { return sqlite3_column_int64(m_pStmt, n); }
bool Stmt::ColIsNull(int n) const { return sqlite3_column_type(m_pStmt, n) == SQLITE_NULL; }

std::string Stmt::ColText(int n) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt, n));
  // NULL reads as an empty string; ColIsNull tells them apart.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_pStmt, n))) : std::string();
}

std::string Stmt::ColBlob(int n) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(m_pStmt, n));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_pStmt, n))) : std::string();
}

Transaction::Transaction(DbConnection& conn, bool bWrite) : m_conn(conn) {
  // IMMEDIATE takes the write lock now, not at the first write.
  m_bOpen = conn.Exec(bWrite ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (m_bOpen) m_conn.Exec("ROLLBACK");
}

bool Transaction::Commit() {
  if (!m_bOpen) return false;
  // After a failed COMMIT m_bOpen stays true, so the destructor rolls back.
  if (!m_conn.Exec("COMMIT")) return false;
  m_bOpen = false;
  return true;
}

}  // namespace rfsd
