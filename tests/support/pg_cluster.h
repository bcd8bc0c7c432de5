// Throw-away PostgreSQL clusters for tests, made and driven by
// scripts/pg-cluster.sh: a primary, optionally a synchronous standby, a
// crash (SIGKILL), a promotion; and a database of its own for each test.
//
// SharedPgCluster() is the cluster of the whole test run: ctest starts it
// once (the fixture test "pg_cluster_start", whose folder the variable
// ROAM_PG_CLUSTER names) and every PostgreSQL case makes its own database
// there; a test program run by hand starts one of its own, stopped at
// exit. Without PostgreSQL's programs, PgCluster::Missing says so and the
// cases skip. One owner thread per object.
#pragma once

#include <memory>
#include <string>

namespace roamtest {

class PgCluster {
 public:
  // Empty when PostgreSQL's programs are installed, else why the cases skip.
  static std::string Missing();

  PgCluster() = default;
  // Stops the clusters this object started and removes their folders.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A new primary in a new temporary folder.
  bool Start(std::string* pError);
  // Uses a running primary in strDir (made by "pg-cluster.sh start"); not
  // stopped by this object.
  bool Attach(const std::string& strDir, std::string* pError);
  // A synchronous standby of the primary: a commit is answered only once
  // the standby has it on disk.
  bool AddStandby(std::string* pError);
  bool KillPrimary(std::string* pError);    // SIGKILL to the server's processes
  bool StopPrimary(std::string* pError);    // fast shutdown
  bool RestartPrimary(std::string* pError); // after a stop or a kill
  bool PromoteStandby(std::string* pError);
  // After a promotion: the old primary's folder made again as the
  // synchronous standby of the new primary, which the two swap for (the
  // connection string stays the same).
  bool RebuildStandby(std::string* pError);

  // A new empty database: its name and connection string (through the
  // primary and, with a standby, the standby: the one that takes writes).
  bool CreateDatabase(std::string* pName, std::string* pConninfo, std::string* pError);
  // Drops it, cutting off connections still open.
  bool DropDatabase(const std::string& strName, std::string* pError);
  // The connection string of the database strName.
  std::string Conninfo(const std::string& strName) const;

 private:
  bool Sql(const std::string& strSql, std::string* pError);
  bool Script(const std::string& strCommand, const std::string& strDir, const std::string& strDir2,
              std::string* pError, std::string* pOut = nullptr);

  std::string m_strRoot;  // the temporary folder of this object's clusters
  std::string m_strPrimary;
  std::string m_strStandby;
  bool m_bOwned = false;
  int m_nDatabases = 0;
};

// The run's shared cluster; null with the reason in *pWhy when there is
// none (no PostgreSQL, or it failed to start).
PgCluster* SharedPgCluster(std::string* pWhy);

}  // namespace roamtest
