// FileStore and UserStore over one embedded SQLite database (rfsd.db in the
// data folder).
//
// The database runs in WAL mode with synchronous=FULL: a commit is on disk
// before the call returns, so an answer the client has seen (it then clears
// its dirty flag) survives a power cut, and WAL lets the command-line admin
// add users while the server runs. Every call is one transaction
// (BEGIN IMMEDIATE for changes). One connection serves the process; m_mtx
// serialises its use, which keeps the stamp rule (read last, write next)
// race-free without extra locking. Statements are prepared once and reused
// (m_mapStmts, under m_mtx).
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "file_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace rfsd {

class SqliteStore : public FileStore, public UserStore {
 public:
  using Clock = std::function<int64_t()>;

  // Opens (creating when missing) the database file; null with the reason in
  // *pError on failure. fnNow gives the wall clock (tests pass their own).
  static std::unique_ptr<SqliteStore> Open(const std::string& strPath, std::string* pError,
                                           Clock fnNow = nullptr);
  ~SqliteStore() override;

  StoreResult WriteFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                        std::string_view data, bool bAppend, uint64_t nMaxSize,
                        const std::string& strLocation, FileStamp* pStamp) override;
  StoreResult ReadFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                       std::string* pContent) override;
  StoreResult DeleteFile(uint32_t nUin, const std::string& strDir, const std::string& strName) override;
  StoreResult GetTree(uint32_t nUin, UserTree* pTree) override;

  StoreResult AddUser(uint32_t nUin, const std::string& strPasswordHash) override;
  StoreResult SetPasswordHash(uint32_t nUin, const std::string& strPasswordHash) override;
  StoreResult GetPasswordHash(uint32_t nUin, std::optional<std::string>* pHash) override;
  StoreResult ListUsers(std::vector<uint32_t>* pUins) override;

 private:
  SqliteStore(sqlite3* pDb, Clock fnNow);
  // Inside a transaction: the user's next stamp, max(now, last + 1).
  bool NextStamp(uint32_t nUin, int64_t* pStamp);
  bool StampFolders(uint32_t nUin, const std::string& strDir, int64_t nStamp, bool bCreate);
  bool PruneEmptyFolders(uint32_t nUin, const std::string& strDir);
  StoreResult Fail(const char* pszWhat);

  // Set once:
  sqlite3* m_pDb;
  Clock m_fnNow;
  std::mutex m_mtx;  // guards every use of m_pDb and m_mapStmts
  // Prepared statements by SQL text, each prepared once and reused.
  std::unordered_map<const char*, sqlite3_stmt*> m_mapStmts;
};

}  // namespace rfsd
