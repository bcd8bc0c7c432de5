/*
 * Gives tests a real PostgreSQL cluster, with an optional standby to fail over to. Creating,
 * stopping and switching servers is left to a shell script run as a child process, while SQL goes
 * through libpq on a new connection per statement. Two folder paths hold the state: the scripts
 * and the connection string are built from them. A cluster made by Start is stopped by the
 * destructor; one taken over by Attach is left running. SharedPgCluster keeps one cluster for the
 * whole process.
 */
#include "pg_cluster.h"

#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "child_process.h"

namespace roamtest {
namespace {

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
// The limit for one script call, 120 seconds.
constexpr uint32_t kScriptWaitMs = 120000;

std::string Trimmed(std::string str) {
  while (!str.empty() && (str.back() == '\n' || str.back() == ' ')) str.pop_back();
  return str;
}

}  // namespace

// An empty result means the server programs are there; otherwise it is a text for the person
// running the tests.
std::string PgCluster::Missing() {
  std::string strInitdb = std::string(kPgBin) + "/initdb";
  if (::access(strInitdb.c_str(), X_OK) != 0) {
    return "PostgreSQL 15 is not installed (no " + strInitdb + "); apt-get install postgresql-15";
  }
  return std::string();
}

PgCluster::~PgCluster() {
  if (!m_bOwned) return;
  std::string strError;
  // The standby stops before the primary it follows. Errors are dropped, as a destructor has
  // nobody to report them to.
  if (!m_strStandby.empty()) Script("stop", m_strStandby, "", &strError);
  Script("stop", m_strPrimary, "", &strError);
  // Setting ROAM_KEEP_TEMP, to whatever value, keeps the folder for a look at the data and logs;
  // the servers are stopped all the same.
  if (!::getenv("ROAM_KEEP_TEMP")) {
    std::error_code ec;
    std::filesystem::remove_all(m_strRoot, ec);
  }
}

bool PgCluster::Script(const std::string& strCommand, const std::string& strDir, const std::string& strDir2,
                       std::string* pError, std::string* pOut) {
  ChildOptions options;
  options.vecArgs = {"/bin/bash", ROAM_PG_CLUSTER_SCRIPT, strCommand, strDir};
  if (!strDir2.empty()) options.vecArgs.push_back(strDir2);
  // A caller that wants the output gets standard output alone. Otherwise both streams are joined,
  // so that a failure message shows them in the order written.
  options.bStderrToStdout = pOut == nullptr;
  std::string strOut, strError;
  int nCode = RunChild(options, kScriptWaitMs, &strOut, &strError);
  if (nCode != 0) {
    *pError = "pg-cluster.sh " + strCommand + " failed (" + std::to_string(nCode) + "): " + strError + strOut;
    return false;
  }
  if (pOut) *pOut = Trimmed(strOut);
  return true;
}

bool PgCluster::Start(std::string* pError) {
  std::string strMissing = Missing();
  if (!strMissing.empty()) return (*pError = strMissing), false;
  const char* pszTmp = ::getenv("TMPDIR");
  std::string strTemplate = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/roam-pg-XXXXXX";
  // mkdtemp replaces the six X in place, so strTemplate holds the real path from here on.
  if (!::mkdtemp(strTemplate.data())) return (*pError = "cannot make a temporary folder"), false;
  // The clusters' owner (postgres, when the tests run as root) passes
  // through; nobody else may list the folder.
  ::chmod(strTemplate.c_str(), 0711);
  m_strRoot = strTemplate;
  m_strPrimary = m_strRoot + "/a";
  // Set before the script runs, so the destructor also clears up after a start that failed half
  // way.
  m_bOwned = true;
  return Script("start", m_strPrimary, "", pError);
}

bool PgCluster::Attach(const std::string& strDir, std::string* pError) {
  m_strPrimary = strDir;
  m_bOwned = false;
  // A trivial query proves that the server in that folder answers. m_strRoot stays empty here, and
  // AddStandby builds its path from it, so a standby needs a cluster made by Start.
  return Sql("SELECT 1", pError);
}

bool PgCluster::AddStandby(std::string* pError) {
  // Recorded before the script runs so that a half-made standby is stopped too. From now on
  // Conninfo lists both servers.
  m_strStandby = m_strRoot + "/b";
  return Script("standby", m_strPrimary, m_strStandby, pError);
}

bool PgCluster::KillPrimary(std::string* pError) { return Script("kill", m_strPrimary, "", pError); }
bool PgCluster::StopPrimary(std::string* pError) { return Script("stop", m_strPrimary, "", pError); }
bool PgCluster::RestartPrimary(std::string* pError) { return Script("restart", m_strPrimary, "", pError); }
bool PgCluster::PromoteStandby(std::string* pError) { return Script("promote", m_strStandby, "", pError); }

bool PgCluster::RebuildStandby(std::string* pError) {
  if (!Script("rebuild", m_strPrimary, m_strStandby, pError)) return false;
  // The names follow the roles: with a as primary and b as standby, b becomes the primary and a
  // the standby. A failed rebuild leaves them as they were.
  std::swap(m_strPrimary, m_strStandby);
  return true;
}

std::string PgCluster::Conninfo(const std::string& strName) const {
  // libpq takes a host that begins with a slash as the folder of a Unix socket. With two hosts it
  // tries them in order, and target_session_attrs=read-write passes over one that accepts no
  // writes, so the same string still works after a failover.
  std::string strHosts = m_strPrimary + "/sock";
  if (!m_strStandby.empty()) strHosts += "," + m_strStandby + "/sock";
  std::string strInfo = "host=" + strHosts + " user=postgres dbname=" + strName + " connect_timeout=5";
  if (!m_strStandby.empty()) strInfo += " target_session_attrs=read-write";
  return strInfo;
}

bool PgCluster::Sql(const std::string& strSql, std::string* pError) {
  PGconn* pConn = PQconnectdb(Conninfo("postgres").c_str());
  bool bOk = PQstatus(pConn) == CONNECTION_OK;
  if (bOk) {
    PGresult* pRes = PQexec(pConn, strSql.c_str());
    bOk = PQresultStatus(pRes) == PGRES_COMMAND_OK || PQresultStatus(pRes) == PGRES_TUPLES_OK;
    PQclear(pRes);
  }
  // The message belongs to the connection, so it is read before PQfinish. PQfinish is needed after
  // a failed connect as well, to free the object.
  if (!bOk) *pError = strSql + ": " + Trimmed(PQerrorMessage(pConn));
  PQfinish(pConn);
  return bOk;
}

bool PgCluster::CreateDatabase(std::string* pName, std::string* pConninfo, std::string* pError) {
  // The process id keeps test programs that share a cluster apart, and the counter separates
  // databases within one: t4711_1, then t4711_2.
  std::string strName = "t" + std::to_string(::getpid()) + "_" + std::to_string(++m_nDatabases);
  if (!Sql("CREATE DATABASE " + strName, pError)) return false;
  *pName = strName;
  *pConninfo = Conninfo(strName);
  return true;
}

bool PgCluster::DropDatabase(const std::string& strName, std::string* pError) {
  // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
  return Sql("DROP DATABASE IF EXISTS " + strName + " WITH (FORCE)", pError);
}

PgCluster* SharedPgCluster(std::string* pWhy) {
  static std::string s_strWhy;
  // The initialiser runs once, on the first call, and its result stays for the whole process. A
  // failure is remembered too: later calls return null with the same reason instead of trying
  // again.
  static std::unique_ptr<PgCluster> s_pCluster = [] {
    auto pCluster = std::make_unique<PgCluster>();
    s_strWhy = PgCluster::Missing();
    if (!s_strWhy.empty()) return std::unique_ptr<PgCluster>();
    std::string strError;
    // ctest's fixture names a folder file: its first line is the cluster.
    const char* pszShared = ::getenv("ROAM_PG_CLUSTER");
    std::string strDir;
    if (pszShared && *pszShared) std::getline(std::ifstream(pszShared), strDir);
    if (!strDir.empty() && pCluster->Attach(strDir, &strError)) return pCluster;
    // If the shared cluster can't be reached, a new object starts a private one, free of the paths
    // the failed Attach had set.
    pCluster = std::make_unique<PgCluster>();
    if (!pCluster->Start(&strError)) {
      s_strWhy = "cannot start a PostgreSQL cluster: " + strError;
      return std::unique_ptr<PgCluster>();
    }
    return pCluster;
  }();
  if (!s_pCluster && pWhy) *pWhy = s_strWhy;
  return s_pCluster.get();
}

}  // namespace roamtest
