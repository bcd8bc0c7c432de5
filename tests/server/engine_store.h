// The storage engines the behaviour tests run against, one table of cases
// for both: SQLite in the test's folder, and PostgreSQL in a database of its
// own on the run's shared cluster (tests/support/pg_cluster.h). The
// PostgreSQL instantiation skips, saying why, only where PostgreSQL is not
// installed. One owner thread per EngineStore.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

#include "file_store.h"
#include "sqlite_store.h"
#include "temp_dir.h"

namespace roamtest {
class PgCluster;
}

namespace rfsd_test {

enum class Engine { kSqlite, kPostgres };

// "Sqlite" or "Postgres", for the names of the instantiated cases.
std::string EngineName(const ::testing::TestParamInfo<Engine>& info);
// The name in gtest's messages, in place of the enum's bytes.
inline void PrintTo(Engine eEngine, std::ostream* pOut) {
  *pOut << (eEngine == Engine::kSqlite ? "SQLite" : "PostgreSQL");
}
inline auto BothEngines() { return ::testing::Values(Engine::kSqlite, Engine::kPostgres); }

// Why the engine's cases cannot run here (empty: they can).
std::string EngineMissing(Engine eEngine);

class EngineStore {
 public:
  // PostgreSQL's databases are made on pCluster; null: the run's shared one.
  EngineStore(Engine eEngine, std::string strDir, roamtest::PgCluster* pCluster = nullptr)
      : m_eEngine(eEngine), m_strDir(std::move(strDir)), m_pCluster(pCluster) {}
  // Drops the test's database.
  ~EngineStore();

  // Opens the store (a new database the first time, the same data after);
  // fnNow, defaultQuota, versions and nMaxBatch of options apply to both engines.
  bool Open(const rfsd::SqliteStore::Options& options, std::string* pError);
  void Close() { m_pStore.reset(); }
  rfsd::Storage* Get() const { return m_pStore.get(); }
  std::unique_ptr<rfsd::Storage>& Owned() { return m_pStore; }
  // A second store on the same data (a second rfsd instance): on
  // PostgreSQL another pool on the same database; null on SQLite.
  std::unique_ptr<rfsd::Storage> OpenAnother(const rfsd::SqliteStore::Options& options, std::string* pError);
  // The PostgreSQL connection string (empty on SQLite).
  const std::string& Conninfo() const { return m_strConninfo; }
  // Runs SQL on the store's data through a connection of its own, behind
  // the open store's back (as damage on the disk, or an administrator,
  // would change it); false with the reason.
  bool ExecBehind(const std::string& strSql, std::string* pError);

 private:
  const Engine m_eEngine;
  const std::string m_strDir;
  roamtest::PgCluster* m_pCluster;
  std::string m_strDatabase;
  std::string m_strConninfo;
  std::unique_ptr<rfsd::Storage> m_pStore;
};

// The fixture of the cases that run on each engine: a folder of the
// test's, a clock the test sets (m_tNow, seconds), the store's options and
// the engine. Open opens the store (again: on the same data).
class EngineStoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string strMissing = EngineMissing(GetParam());
    if (!strMissing.empty()) GTEST_SKIP() << strMissing;
    m_options.fnNow = [this] { return m_tNow.load(); };
    m_pEngine = std::make_unique<EngineStore>(GetParam(), m_dir.Path());
  }
  void Open() {
    std::string strError;
    ASSERT_TRUE(m_pEngine->Open(m_options, &strError)) << strError;
    m_pStore = m_pEngine->Get();
  }

  roamtest::TempDir m_dir;
  std::atomic<int64_t> m_tNow{1000};
  rfsd::SqliteStore::Options m_options;
  std::unique_ptr<EngineStore> m_pEngine;
  rfsd::Storage* m_pStore = nullptr;  // m_pEngine's
};

}  // namespace rfsd_test
