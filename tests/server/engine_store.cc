/*
 * Runs the same store tests on SQLite, as a file in the test's folder, or on PostgreSQL, in a
 * database made at the first Open. The database name and connection string from that Open are
 * kept, so later opens, second stores and raw SQL reach the same data. The destructor drops the
 * database.
 */
#include "engine_store.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include "pg_cluster.h"
#include "pg_store.h"

namespace rfsd_test {

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
}

std::string EngineMissing(Engine eEngine) {
  return eEngine == Engine::kPostgres ? roamtest::PgCluster::Missing() : std::string();
}

EngineStore::~EngineStore() {
  // The store's connections must end first: PostgreSQL by default refuses to drop a database in
  // use.
  m_pStore.reset();
  if (m_strDatabase.empty()) return;
  std::string strError;
  if (roamtest::PgCluster* pCluster = m_pCluster ? m_pCluster : roamtest::SharedPgCluster(&strError)) {
    pCluster->DropDatabase(m_strDatabase, &strError);
  }
}

namespace {

rfsd::PgStore::Options PgOptions(const rfsd::SqliteStore::Options& options) {
  rfsd::PgStore::Options pg;
  pg.fnNow = options.fnNow;
  pg.defaultQuota = options.defaultQuota;
  pg.versions = options.versions;
  pg.nPoolSize = 8;
  return pg;
}

}  // namespace

bool EngineStore::Open(const rfsd::SqliteStore::Options& options, std::string* pError) {
  // The old store is gone before the new one opens, so a reopen reads only what was stored.
  m_pStore.reset();
  if (m_eEngine == Engine::kSqlite) {
    m_pStore = rfsd::SqliteStore::Open(m_strDir + "/rfsd.db", options, pError);
    return m_pStore != nullptr;
  }
  if (m_strDatabase.empty()) {
    roamtest::PgCluster* pCluster = m_pCluster ? m_pCluster : roamtest::SharedPgCluster(pError);
    if (!pCluster || !pCluster->CreateDatabase(&m_strDatabase, &m_strConninfo, pError)) return false;
  }
  m_pStore = rfsd::PgStore::Open(m_strConninfo, PgOptions(options), pError);
  return m_pStore != nullptr;
}

std::unique_ptr<rfsd::Storage> EngineStore::OpenAnother(const rfsd::SqliteStore::Options& options,
                                                        std::string* pError) {
  // Before the first Open there is no connection string, so this also gives null, with pError
  // untouched.
  if (m_eEngine == Engine::kSqlite || m_strConninfo.empty()) return nullptr;
  return rfsd::PgStore::Open(m_strConninfo, PgOptions(options), pError);
}

bool EngineStore::ExecBehind(const std::string& strSql, std::string* pError) {
  if (m_eEngine == Engine::kSqlite) {
    sqlite3* pDb = nullptr;
    // A lock held by the open store is waited for up to 20 seconds.
    bool bOk = sqlite3_open((m_strDir + "/rfsd.db").c_str(), &pDb) == SQLITE_OK &&
               sqlite3_busy_timeout(pDb, 20000) == SQLITE_OK &&
               sqlite3_exec(pDb, strSql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // A failed open usually still leaves a handle holding the message, so it is read before the
    // close.
    if (!bOk) *pError = pDb ? sqlite3_errmsg(pDb) : "cannot open the database";
    sqlite3_close(pDb);
    return bOk;
  }
  PGconn* pConn = PQconnectdb(m_strConninfo.c_str());
  PGresult* pRes = PQstatus(pConn) == CONNECTION_OK ? PQexec(pConn, strSql.c_str()) : nullptr;
  // For a null result libpq reports PGRES_FATAL_ERROR, so a failed connection needs no branch
  // here.
  ExecStatusType eStatus = PQresultStatus(pRes);
  bool bOk = pRes && (eStatus == PGRES_COMMAND_OK || eStatus == PGRES_TUPLES_OK);
  if (!bOk) *pError = PQerrorMessage(pConn);
  PQclear(pRes);
  PQfinish(pConn);
  return bOk;
}

}  // namespace rfsd_test
