// Small helpers over one SQLite connection: the connection with its cache of
// prepared statements, one use of a statement, and a transaction that rolls
// back unless committed. A DbConnection is used by one thread at a time (its
// owner's); nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace rfsd {

class DbConnection {
 public:
  // Opens (bCreate: creating when missing) the database file; null with the
  // reason in *pError. nBusyMs: how long a statement waits for a lock held
  // by another connection.
  static std::unique_ptr<DbConnection> Open(const std::string& strPath, bool bCreate, int nBusyMs,
                                            std::string* pError);
  ~DbConnection();
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  sqlite3* Db() const { return m_pDb; }
  // Runs statements without results; false with the reason in *pError.
  bool Exec(const char* pszSql, std::string* pError = nullptr);
  // The statement cache of Stmt, keyed by SQL text.
  std::unordered_map<const char*, sqlite3_stmt*>& Cache() { return m_mapStmts; }

 private:
  explicit DbConnection(sqlite3* pDb) : m_pDb(pDb) {}
  sqlite3* m_pDb;
  std::unordered_map<const char*, sqlite3_stmt*> m_mapStmts;
};

// One use of a prepared statement. Statements are prepared once per SQL
// text and kept in the connection's cache; the use resets the statement and
// hands it back. A text whose cached statement is in use further up the
// call gets a statement of its own.
class Stmt {
 public:
  Stmt(DbConnection& conn, const char* pszSql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool Ok() const { return m_pStmt != nullptr && m_bBound; }
  Stmt& Int(int64_t nValue);
  Stmt& Text(std::string_view str);
  Stmt& Blob(std::string_view data);
  Stmt& Null();
  // SQLITE_ROW, SQLITE_DONE, or an error code.
  int Step();
  bool Run();
  int64_t ColInt(int n) const;
  bool ColIsNull(int n) const;
  std::string ColText(int n) const;
  std::string ColBlob(int n) const;

 private:
  sqlite3_stmt* m_pStmt = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*>* m_pCache = nullptr;  // where it goes back to
  const char* m_pszSql = nullptr;
  int m_nArg = 0;
  bool m_bBound = true;
};

// Rolls back unless Commit succeeded.
class Transaction {
 public:
  Transaction(DbConnection& conn, bool bWrite);
  ~Transaction();
  bool Open() const { return m_bOpen; }
  bool Commit();

 private:
  DbConnection& m_conn;
  bool m_bOpen = false;
};

}  // namespace rfsd
