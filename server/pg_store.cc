#include "pg_store.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "content_digest.h"
#include "server_log.h"
#include "store_paths.h"

namespace rfsd {

namespace {

constexpr int kSchemaVersion = 2;
// While the database is away, how often a connection is tried again.
constexpr auto kRetryConnect = std::chrono::milliseconds(200);
// The advisory lock that serializes schema set-up across instances; users'
// locks are their uins (below 2^32), so this key is none of them.
constexpr const char* kSchemaLockSql = "SELECT pg_advisory_xact_lock(-1)";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS rfsd_schema(version integer NOT NULL);
CREATE TABLE IF NOT EXISTS users(
  uin bigint PRIMARY KEY,
  pwhash text NOT NULL,
  created bigint NOT NULL,
  keygen bigint NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS stamps(
  uin bigint PRIMARY KEY,
  last bigint NOT NULL);
CREATE TABLE IF NOT EXISTS folders(
  uin bigint NOT NULL,
  path text NOT NULL,
  parent text NOT NULL,
  buildtime bigint NOT NULL,
  updatetime bigint NOT NULL,
  PRIMARY KEY(uin, path));
CREATE INDEX IF NOT EXISTS folders_by_parent ON folders(uin, parent);
CREATE TABLE IF NOT EXISTS files(
  uin bigint NOT NULL,
  dir text NOT NULL,
  name text NOT NULL,
  content bytea NOT NULL,
  fsize bigint NOT NULL,
  buildtime bigint NOT NULL,
  updatetime bigint NOT NULL,
  location text NOT NULL,
  PRIMARY KEY(uin, dir, name));
CREATE TABLE IF NOT EXISTS quotas(
  uin bigint PRIMARY KEY,
  max_bytes bigint,
  max_files bigint);
CREATE TABLE IF NOT EXISTS usage(
  uin bigint PRIMARY KEY,
  bytes bigint NOT NULL,
  files bigint NOT NULL);
CREATE TABLE IF NOT EXISTS key_secret(
  id integer PRIMARY KEY CHECK (id = 1),
  secret text NOT NULL);
CREATE TABLE IF NOT EXISTS retired_users(
  uin bigint PRIMARY KEY,
  keygen bigint NOT NULL);
)sql";

// Version 2: versions and content digests (each file's number and SHA-256,
// the replaced contents with theirs, the bytes those take per user). The
// digests of the contents already there are computed once, on the way up.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE files ADD COLUMN IF NOT EXISTS version bigint NOT NULL DEFAULT 1;
ALTER TABLE files ADD COLUMN IF NOT EXISTS sha256 bytea;
ALTER TABLE usage ADD COLUMN IF NOT EXISTS version_bytes bigint NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS versions(
  uin bigint NOT NULL,
  dir text NOT NULL,
  name text NOT NULL,
  version bigint NOT NULL,
  stamp bigint NOT NULL,
  fsize bigint NOT NULL,
  sha256 bytea,
  content bytea NOT NULL,
  replaced bigint NOT NULL,
  PRIMARY KEY(uin, dir, name, version));
CREATE INDEX IF NOT EXISTS versions_by_age ON versions(uin, replaced);
UPDATE files SET sha256 = sha256(content) WHERE sha256 IS NULL;
)sql";

// The prepared statements of every connection: name, text.
struct Statement {
  const char* pszName;
  const char* pszSql;
};

// What a write needs to know first, in one snapshot: the file's row (null
// columns when it is new), the user's own limits and usage, and whether
// the name clashes: true when it is a folder ($4), or a folder on its path
// is a file ($5, $6: the chain's parents and folder names). Each name of
// the chain is looked up on its own (LATERAL ... LIMIT 1 keeps the planner
// to index probes): a join let the generic plan read all of the user's
// files for every write.
constexpr const char* kFileState = "file_state";
// The write itself: the user's next stamp (max(now, last + 1)), the
// folders made or stamped, the file row, the usage counts; returns the stamp.
constexpr const char* kWrite = "write";
constexpr const char* kDropFile = "drop_file";
// Removes the folder when nothing is left in it; one row when it went.
constexpr const char* kPruneFolder = "prune_folder";
// After a delete: the next stamp on the remaining folders, the usage.
constexpr const char* kAfterDelete = "after_delete";
constexpr const char* kReadFile = "read_file";
// The file's row as a version, and its bytes counted.
constexpr const char* kKeepVersion = "keep_version";
// Drops the path's versions beyond the count ($4) and the user's replaced
// before $5; the user's usage after.
constexpr const char* kPruneVersions = "prune_versions";
// Drops the user's oldest versions until $2 bytes are free; the usage after.
constexpr const char* kMakeRoom = "make_room";
constexpr const char* kListVersions = "list_versions";
constexpr const char* kReadVersion = "read_version";
constexpr const char* kTree = "tree";
constexpr const char* kQuota = "quota";
constexpr const char* kSetQuota = "set_quota";
constexpr const char* kAddUser = "add_user";
constexpr const char* kSetPassword = "set_password";
constexpr const char* kRevokeKeys = "revoke_keys";
constexpr const char* kGetUser = "get_user";
constexpr const char* kKeyGeneration = "key_generation";
constexpr const char* kListUsers = "list_users";
constexpr const char* kTotals = "totals";
constexpr const char* kDeleteUser = "delete_user";
constexpr const char* kPutSecret = "put_secret";
constexpr const char* kGetSecret = "get_secret";

const Statement kStatements[] = {
    {kFileState,
     "SELECT f.buildtime, f.fsize, q.max_bytes, q.max_files, COALESCE(u.bytes, 0), COALESCE(u.files, 0), "
     "EXISTS(SELECT 1 FROM folders WHERE uin = $1::bigint AND path = $4::text) OR "
     "EXISTS(SELECT 1 FROM unnest($5::text[], $6::text[]) AS c(dir, name) CROSS JOIN LATERAL "
     "  (SELECT 1 FROM files g WHERE g.uin = $1::bigint AND g.dir = c.dir AND g.name = c.name LIMIT 1) hit), "
     "(SELECT COALESCE(max(version), 0) FROM versions WHERE uin = $1::bigint AND dir = $2::text AND name = $3::text) "
     "FROM (SELECT $1::bigint AS uin) k "
     "LEFT JOIN files f ON f.uin = k.uin AND f.dir = $2::text AND f.name = $3::text "
     "LEFT JOIN quotas q ON q.uin = k.uin LEFT JOIN usage u ON u.uin = k.uin"},
    {kWrite,
     "WITH s AS (INSERT INTO stamps(uin, last) VALUES($1::bigint, $2::bigint) ON CONFLICT(uin) "
     "  DO UPDATE SET last = GREATEST(excluded.last, stamps.last + 1) RETURNING last), "
     "d AS (INSERT INTO folders(uin, path, parent, buildtime, updatetime) "
     "  SELECT $1::bigint, c.path, c.parent, s.last, s.last FROM s, unnest($3::text[], $4::text[]) AS c(path, parent) "
     "  ON CONFLICT(uin, path) DO UPDATE SET updatetime = excluded.updatetime), "
     "w AS (INSERT INTO files(uin, dir, name, content, fsize, buildtime, updatetime, location, version, sha256) "
     "  SELECT $1::bigint, $5::text, $6::text, $7::bytea, $8::bigint, COALESCE($9::bigint, s.last), s.last, $10::text, "
     "  $14::bigint, sha256($7::bytea) "
     "  FROM s ON CONFLICT(uin, dir, name) DO UPDATE SET "
     "  content = CASE WHEN $11::boolean THEN files.content || excluded.content ELSE excluded.content END, "
     "  sha256 = sha256(CASE WHEN $11::boolean THEN files.content || excluded.content ELSE excluded.content END), "
     "  version = files.version + 1, "
     "  fsize = excluded.fsize, updatetime = excluded.updatetime, location = excluded.location), "
     "u AS (INSERT INTO usage(uin, bytes, files) VALUES($1::bigint, $12::bigint, $13::bigint) ON CONFLICT(uin) "
     "  DO UPDATE SET bytes = usage.bytes + excluded.bytes, files = usage.files + excluded.files) "
     "SELECT last FROM s"},
    {kDropFile,
     "DELETE FROM files WHERE uin = $1::bigint AND dir = $2::text AND name = $3::text RETURNING fsize"},
    {kPruneFolder,
     "DELETE FROM folders WHERE uin = $1::bigint AND path = $2::text "
     "AND NOT EXISTS(SELECT 1 FROM files WHERE uin = $1::bigint AND dir = $2::text) "
     "AND NOT EXISTS(SELECT 1 FROM folders WHERE uin = $1::bigint AND parent = $2::text)"},
    {kAfterDelete,
     "WITH s AS (INSERT INTO stamps(uin, last) VALUES($1::bigint, $2::bigint) ON CONFLICT(uin) "
     "  DO UPDATE SET last = GREATEST(excluded.last, stamps.last + 1) RETURNING last), "
     "t AS (UPDATE folders SET updatetime = s.last FROM s "
     "  WHERE folders.uin = $1::bigint AND folders.path = ANY($3::text[])), "
     "u AS (INSERT INTO usage(uin, bytes, files) VALUES($1::bigint, $4::bigint, -1) ON CONFLICT(uin) "
     "  DO UPDATE SET bytes = usage.bytes + excluded.bytes, files = usage.files + excluded.files) "
     "SELECT last FROM s"},
    {kReadFile, "SELECT content, sha256 FROM files WHERE uin = $1::bigint AND dir = $2::text AND name = $3::text"},
    {kKeepVersion,
     "WITH k AS (INSERT INTO versions(uin, dir, name, version, stamp, fsize, sha256, content, replaced) "
     "  SELECT uin, dir, name, version, updatetime, fsize, sha256, content, $4::bigint FROM files "
     "  WHERE uin = $1::bigint AND dir = $2::text AND name = $3::text RETURNING fsize) "
     "UPDATE usage SET version_bytes = version_bytes + (SELECT COALESCE(sum(fsize), 0) FROM k) "
     "WHERE uin = $1::bigint"},
    {kPruneVersions,
     "WITH d AS (DELETE FROM versions v WHERE v.uin = $1::bigint AND (v.replaced < $5::bigint OR "
     "  (v.dir = $2::text AND v.name = $3::text AND v.version NOT IN (SELECT version FROM versions "
     "   WHERE uin = $1::bigint AND dir = $2::text AND name = $3::text ORDER BY version DESC LIMIT $4::bigint))) "
     "  RETURNING v.fsize), "
     "u AS (UPDATE usage SET version_bytes = version_bytes - (SELECT COALESCE(sum(fsize), 0) FROM d) "
     "  WHERE uin = $1::bigint RETURNING bytes, version_bytes) "
     "SELECT bytes, version_bytes FROM u"},
    {kMakeRoom,
     "WITH o AS (SELECT dir, name, version, fsize, "
     "  sum(fsize) OVER (ORDER BY replaced, version, dir COLLATE \"C\", name COLLATE \"C\") AS run "
     "  FROM versions WHERE uin = $1::bigint), "
     "d AS (DELETE FROM versions v USING o WHERE v.uin = $1::bigint AND v.dir = o.dir AND v.name = o.name "
     "  AND v.version = o.version AND o.run - o.fsize < $2::bigint RETURNING v.fsize) "
     "UPDATE usage SET version_bytes = version_bytes - (SELECT COALESCE(sum(fsize), 0) FROM d) "
     "WHERE uin = $1::bigint"},
    {kListVersions,
     "SELECT version, updatetime, fsize, encode(sha256, 'hex'), true FROM files "
     "WHERE uin = $1::bigint AND dir = $2::text AND name = $3::text "
     "UNION ALL SELECT version, stamp, fsize, encode(sha256, 'hex'), false FROM versions "
     "WHERE uin = $1::bigint AND dir = $2::text AND name = $3::text AND replaced >= $4::bigint ORDER BY 1 DESC"},
    {kReadVersion,
     "SELECT content, sha256 FROM files WHERE uin = $1::bigint AND dir = $2::text AND name = $3::text "
     "AND version = $4::bigint UNION ALL SELECT content, sha256 FROM versions "
     "WHERE uin = $1::bigint AND dir = $2::text AND name = $3::text AND version = $4::bigint"},
    // Folders and files in one statement, so in one snapshot; in byte order,
    // whatever the database's collation.
    {kTree,
     "SELECT 0 AS kind, path COLLATE \"C\" AS a, '' COLLATE \"C\" AS b, buildtime, updatetime, 0::bigint, '' "
     "FROM folders WHERE uin = $1::bigint "
     "UNION ALL SELECT 1, dir COLLATE \"C\", name COLLATE \"C\", buildtime, updatetime, fsize, location "
     "FROM files WHERE uin = $1::bigint ORDER BY kind, a, b"},
    {kQuota,
     "SELECT q.max_bytes, q.max_files, COALESCE(u.bytes, 0), COALESCE(u.files, 0), COALESCE(u.version_bytes, 0) "
     "FROM (SELECT $1::bigint AS uin) k LEFT JOIN quotas q ON q.uin = k.uin LEFT JOIN usage u ON u.uin = k.uin"},
    {kSetQuota,
     "INSERT INTO quotas(uin, max_bytes, max_files) VALUES($1::bigint, $2::bigint, $3::bigint) ON CONFLICT(uin) "
     "DO UPDATE SET max_bytes = excluded.max_bytes, max_files = excluded.max_files"},
    {kAddUser,
     "INSERT INTO users(uin, pwhash, created, keygen) VALUES($1::bigint, $2::text, $3::bigint, "
     "COALESCE((SELECT keygen FROM retired_users WHERE uin = $1::bigint), 0)) ON CONFLICT(uin) DO NOTHING"},
    {kSetPassword, "UPDATE users SET pwhash = $2::text, keygen = keygen + 1 WHERE uin = $1::bigint"},
    {kRevokeKeys, "UPDATE users SET keygen = keygen + 1 WHERE uin = $1::bigint"},
    {kGetUser, "SELECT pwhash, keygen FROM users WHERE uin = $1::bigint"},
    {kKeyGeneration,
     "SELECT COALESCE((SELECT keygen FROM users WHERE uin = $1::bigint), "
     "(SELECT keygen FROM retired_users WHERE uin = $1::bigint), 0)"},
    {kListUsers, "SELECT uin FROM users ORDER BY uin"},
    {kTotals,
     "SELECT (SELECT count(*) FROM users), COALESCE(sum(files), 0)::bigint, COALESCE(sum(bytes), 0)::bigint, "
     "COALESCE(sum(version_bytes), 0)::bigint FROM usage"},
    // Every row of the user but the stamps (a user of the number added
    // again goes on with rising stamps); inserts one row when the user was
    // there.
    {kDeleteUser,
     "WITH gone AS (DELETE FROM users WHERE uin = $1::bigint RETURNING keygen), "
     "f AS (DELETE FROM files WHERE uin = $1::bigint), v AS (DELETE FROM versions WHERE uin = $1::bigint), "
     "d AS (DELETE FROM folders WHERE uin = $1::bigint), u AS (DELETE FROM usage WHERE uin = $1::bigint), "
     "q AS (DELETE FROM quotas WHERE uin = $1::bigint) "
     "INSERT INTO retired_users(uin, keygen) SELECT $1::bigint, keygen + 1 FROM gone "
     "ON CONFLICT(uin) DO UPDATE SET keygen = excluded.keygen"},
    {kPutSecret, "INSERT INTO key_secret(id, secret) VALUES(1, $1::text) ON CONFLICT(id) DO NOTHING"},
    {kGetSecret, "SELECT secret FROM key_secret WHERE id = 1"},
};

int64_t WallClock() { return static_cast<int64_t>(std::time(nullptr)); }

// A text[] literal: {"a","b"} with quotes and backslashes escaped.
std::string TextArray(const std::vector<std::string>& items) {
  std::string strOut = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) strOut += ',';
    strOut += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') strOut += '\\';
      strOut += c;
    }
    strOut += '"';
  }
  return strOut + "}";
}

// The parameters of one statement: texts, except bytes sent as binary.
class Params {
 public:
  Params& Int(int64_t nValue) { return Add(std::to_string(nValue), 0); }
  Params& Text(std::string_view str) { return Add(std::string(str), 0); }
  Params& Bool(bool bValue) { return Add(bValue ? "t" : "f", 0); }
  Params& Null() {
    m_values.emplace_back();
    m_null.push_back(true);
    m_formats.push_back(0);
    return *this;
  }
  // Points at data, which must outlive the statement's run.
  Params& Bytes(std::string_view data) {
    m_values.emplace_back();
    m_null.push_back(false);
    m_formats.push_back(1);
    m_bytes.emplace_back(m_values.size() - 1, data);
    return *this;
  }
  int Count() const { return static_cast<int>(m_values.size()); }
  // The arrays libpq reads; valid while this object is unchanged.
  void Build(std::vector<const char*>* pValues, std::vector<int>* pLengths) const {
    pValues->clear();
    pLengths->clear();
    for (size_t i = 0; i < m_values.size(); ++i) {
      pValues->push_back(m_null[i] ? nullptr : m_values[i].c_str());
      pLengths->push_back(static_cast<int>(m_values[i].size()));
    }
    for (const auto& [nIndex, data] : m_bytes) {
      (*pValues)[nIndex] = data.data();
      (*pLengths)[nIndex] = static_cast<int>(data.size());
    }
  }
  const int* Formats() const { return m_formats.data(); }

 private:
  Params& Add(std::string strValue, int nFormat) {
    m_values.push_back(std::move(strValue));
    m_null.push_back(false);
    m_formats.push_back(nFormat);
    return *this;
  }
  std::vector<std::string> m_values;
  std::vector<bool> m_null;
  std::vector<int> m_formats;
  std::vector<std::pair<size_t, std::string_view>> m_bytes;
};

int64_t ToInt(const char* psz) { return std::strtoll(psz, nullptr, 10); }

}  // namespace

// One result; freed with it.
class PgResult {
 public:
  explicit PgResult(PGresult* pRes) : m_pRes(pRes) {}
  ~PgResult() { PQclear(m_pRes); }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PGresult* Get() const { return m_pRes; }
  bool Ok() const {
    ExecStatusType e = PQresultStatus(m_pRes);
    return e == PGRES_COMMAND_OK || e == PGRES_TUPLES_OK;
  }
  int Rows() const { return PQntuples(m_pRes); }
  bool IsNull(int nRow, int nCol) const { return PQgetisnull(m_pRes, nRow, nCol); }
  int64_t Int(int nRow, int nCol) const { return ToInt(PQgetvalue(m_pRes, nRow, nCol)); }
  std::string Text(int nRow, int nCol) const {
    return std::string(PQgetvalue(m_pRes, nRow, nCol), static_cast<size_t>(PQgetlength(m_pRes, nRow, nCol)));
  }
  bool Bool(int nRow, int nCol) const { return PQgetvalue(m_pRes, nRow, nCol)[0] == 't'; }
  // Rows a command changed.
  int64_t Changed() const { return ToInt(PQcmdTuples(m_pRes)); }

 private:
  PGresult* m_pRes;
};

// One connection with its prepared statements. Used by one thread at a
// time (the lease holder).
class PgConnection {
 public:
  static std::unique_ptr<PgConnection> Connect(const std::string& strConninfo, std::string* pError) {
    std::unique_ptr<PgConnection> pConn(new PgConnection(PQconnectdb(strConninfo.c_str())));
    if (!pConn->m_pConn || PQstatus(pConn->m_pConn) != CONNECTION_OK) {
      *pError = pConn->m_pConn ? PQerrorMessage(pConn->m_pConn) : "out of memory";
      while (!pError->empty() && (pError->back() == '\n' || pError->back() == ' ')) pError->pop_back();
      return nullptr;
    }
    PQsetNoticeReceiver(pConn->m_pConn, &PgConnection::OnNotice, pConn.get());
    // Each commit waits until it is durable (on the synchronous standby too,
    // when there is one), whatever the server's default.
    PgResult set(PQexec(pConn->m_pConn, "SET synchronous_commit TO on"));
    if (!set.Ok()) return (*pError = PQerrorMessage(pConn->m_pConn)), nullptr;
    return pConn;
  }
  ~PgConnection() {
    if (m_pConn) PQfinish(m_pConn);
  }

  bool Prepare(std::string* pError) {
    for (const Statement& statement : kStatements) {
      PgResult prepared(PQprepare(m_pConn, statement.pszName, statement.pszSql, 0, nullptr));
      if (!prepared.Ok()) {
        *pError = std::string("cannot prepare ") + statement.pszName + ": " + PQerrorMessage(m_pConn);
        return false;
      }
    }
    return true;
  }

  std::unique_ptr<PgResult> Run(const char* pszName, const Params& params, bool bBinaryResult = false) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    params.Build(&values, &lengths);
    return std::make_unique<PgResult>(PQexecPrepared(m_pConn, pszName, params.Count(), values.data(),
                                                     lengths.data(), params.Formats(), bBinaryResult ? 1 : 0));
  }
  std::unique_ptr<PgResult> Exec(const char* pszSql) { return std::make_unique<PgResult>(PQexec(m_pConn, pszSql)); }

  // The statement, then COMMIT, sent together (one round trip instead of
  // two); the statement's result. The commit's result is kept for
  // TakeCommit. A failed statement makes the server skip the commit: the
  // transaction is then left aborted, and rolled back with the lease.
  std::unique_ptr<PgResult> RunThenCommit(const char* pszName, const Params& params) {
    if (!PQenterPipelineMode(m_pConn)) {
      auto pRes = Run(pszName, params);
      if (pRes->Ok()) m_pCommit = Exec("COMMIT");
      return pRes;
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    params.Build(&values, &lengths);
    bool bSent = PQsendQueryPrepared(m_pConn, pszName, params.Count(), values.data(), lengths.data(),
                                     params.Formats(), 0) &&
                 PQsendQueryParams(m_pConn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) &&
                 PQpipelineSync(m_pConn);
    // Each query's result ends with a null; the sync's result comes last.
    std::unique_ptr<PgResult> results[2];
    for (int nQuery = 0; bSent && nQuery < 2;) {
      PGresult* pRes = PQgetResult(m_pConn);
      if (!pRes) {
        if (!results[nQuery]) results[nQuery] = std::make_unique<PgResult>(nullptr);
        ++nQuery;
      } else if (!results[nQuery]) {
        results[nQuery] = std::make_unique<PgResult>(pRes);
      } else {
        PQclear(pRes);
      }
    }
    if (bSent) {
      PgResult sync(PQgetResult(m_pConn));
      bSent = PQresultStatus(sync.Get()) == PGRES_PIPELINE_SYNC;
    }
    if (!bSent || !PQexitPipelineMode(m_pConn)) m_bBroken = true;
    if (!results[0]) results[0] = std::make_unique<PgResult>(nullptr);
    m_pCommit = results[0]->Ok() && results[1] ? std::move(results[1]) : nullptr;
    return std::move(results[0]);
  }
  // The result of the COMMIT that RunThenCommit sent; null when none was.
  std::unique_ptr<PgResult> TakeCommit() { return std::move(m_pCommit); }

  // The outcome of a failed statement; logs what failed. A broken
  // connection, a server that is shutting down or not yet ready, or one
  // that takes no writes (a standby, after a failover) is kUnavailable, and
  // the connection is not used again.
  StoreResult Fail(const PgResult& res, const char* pszWhat) {
    const char* pszState = PQresultErrorField(res.Get(), PG_DIAG_SQLSTATE);
    std::string strState = pszState ? pszState : "";
    std::string strMessage = PQresultErrorMessage(res.Get());
    if (strMessage.empty()) strMessage = PQerrorMessage(m_pConn);
    while (!strMessage.empty() && (strMessage.back() == '\n' || strMessage.back() == ' ')) strMessage.pop_back();
    bool bLost = PQstatus(m_pConn) != CONNECTION_OK || strState.rfind("08", 0) == 0 ||
                 strState.rfind("57P", 0) == 0 || strState == "25006" || strState == "53300";
    if (bLost) m_bBroken = true;
    LogLine(std::string("storage: ") + pszWhat + " failed: " + strMessage);
    if (bLost) return StoreResult::kUnavailable;
    return strState == "53100" ? StoreResult::kDiskFull : StoreResult::kFailed;
  }

  // False when the connection must not go back to the pool.
  bool Reusable() {
    if (m_bBroken || PQstatus(m_pConn) != CONNECTION_OK) return false;
    if (PQtransactionStatus(m_pConn) == PQTRANS_IDLE) return true;
    PgResult rollback(PQexec(m_pConn, "ROLLBACK"));
    return rollback.Ok() && PQtransactionStatus(m_pConn) == PQTRANS_IDLE;
  }

  // Set when the server told of a commit whose wait for the standby was
  // cut short: committed here, perhaps not on the standby.
  bool TakeSyncWaitCut() {
    bool bCut = m_bSyncWaitCut;
    m_bSyncWaitCut = false;
    return bCut;
  }

 private:
  explicit PgConnection(PGconn* pConn) : m_pConn(pConn) {}
  static void OnNotice(void* pSelf, const PGresult* pRes) {
    const char* pszMessage = PQresultErrorField(pRes, PG_DIAG_MESSAGE_PRIMARY);
    if (pszMessage && std::strstr(pszMessage, "wait for synchronous replication")) {
      static_cast<PgConnection*>(pSelf)->m_bSyncWaitCut = true;
    }
  }

  PGconn* m_pConn;
  std::unique_ptr<PgResult> m_pCommit;
  bool m_bBroken = false;
  bool m_bSyncWaitCut = false;
};

// A connection of the pool for one call; given back (or dropped when it
// broke) at the end.
class PgStore::Lease {
 public:
  explicit Lease(PgStore& store) : m_store(store) {
    std::string strError;
    m_pConn = store.Take(&strError, &m_bReused);
  }
  ~Lease() { m_store.Give(std::move(m_pConn)); }
  PgConnection* Get() const { return m_pConn.get(); }
  // Taken from the idle ones, not made for this call: it may have broken
  // while it waited (a server that went away).
  bool Reused() const { return m_bReused; }

 private:
  PgStore& m_store;
  std::unique_ptr<PgConnection> m_pConn;
  bool m_bReused = false;
};

std::string ConninfoForLog(const std::string& strConninfo) {
  char* pszError = nullptr;
  PQconninfoOption* pOptions = PQconninfoParse(strConninfo.c_str(), &pszError);
  if (!pOptions) {
    if (pszError) PQfreemem(pszError);
    return "(a connection string that libpq cannot read)";
  }
  std::string strOut;
  for (PQconninfoOption* p = pOptions; p->keyword; ++p) {
    if (!p->val || !*p->val || std::strcmp(p->keyword, "password") == 0) continue;
    if (!strOut.empty()) strOut += ' ';
    strOut.append(p->keyword).append("=").append(p->val);
  }
  PQconninfoFree(pOptions);
  return strOut;
}

std::unique_ptr<PgStore> PgStore::Open(const std::string& strConninfo, const Options& options,
                                       std::string* pError) {
  std::unique_ptr<PgStore> pStore(new PgStore(strConninfo, options));
  std::string strError;
  // Statements are prepared once the tables are there.
  auto pConn = PgConnection::Connect(strConninfo, &strError);
  if (!pConn) {
    if (pError) *pError = "cannot connect to " + ConninfoForLog(strConninfo) + ": " + strError;
    return nullptr;
  }
  auto Failed = [&](const PgResult& res) {
    if (pError) *pError = std::string("cannot set up the tables: ") + PQresultErrorMessage(res.Get());
    return nullptr;
  };
  {
    if (!options.bCreate) {
      auto pThere = pConn->Exec("SELECT to_regclass('rfsd_schema') IS NOT NULL");
      if (!pThere->Ok()) return Failed(*pThere);
      if (!pThere->Bool(0, 0)) {
        if (pError) *pError = "the database " + ConninfoForLog(strConninfo) + " holds no rfsd store (make one with rfsd init)";
        return nullptr;
      }
    }
    // Instances that start together make the tables once.
    auto pBegin = pConn->Exec("BEGIN");
    if (!pBegin->Ok()) return Failed(*pBegin);
    auto pLock = pConn->Exec(kSchemaLockSql);
    if (!pLock->Ok()) return Failed(*pLock);
    auto pSchema = pConn->Exec(kSchema);
    if (!pSchema->Ok()) return Failed(*pSchema);
    auto pVersion = pConn->Exec("SELECT max(version) FROM rfsd_schema");
    if (!pVersion->Ok()) return Failed(*pVersion);
    if (!pVersion->IsNull(0, 0) && pVersion->Int(0, 0) > kSchemaVersion) {
      if (pError) *pError = "the database was made by a newer rfsd";
      return nullptr;
    }
    if (pVersion->IsNull(0, 0) || pVersion->Int(0, 0) < kSchemaVersion) {
      auto pUp = pConn->Exec(kSchemaV2);
      if (!pUp->Ok()) return Failed(*pUp);
      auto pSet = pConn->Exec("DELETE FROM rfsd_schema; INSERT INTO rfsd_schema(version) VALUES(2)");
      if (!pSet->Ok()) return Failed(*pSet);
    }
    auto pCommit = pConn->Exec("COMMIT");
    if (!pCommit->Ok()) return Failed(*pCommit);
  }
  if (!pConn->Prepare(&strError)) {
    if (pError) *pError = strError;
    return nullptr;
  }
  platform::MutexLock lock(pStore->m_mtxPool);
  pStore->m_nOpen = 1;
  pStore->m_idle.push_back(std::move(pConn));
  return pStore;
}

PgStore::PgStore(std::string strConninfo, const Options& options)
    : m_strConninfo(std::move(strConninfo)), m_options(options) {
  if (!m_options.fnNow) const_cast<Options&>(m_options).fnNow = WallClock;
  if (m_options.nPoolSize == 0) const_cast<Options&>(m_options).nPoolSize = 1;
}

PgStore::~PgStore() = default;

StoreStats PgStore::GetStats() {
  platform::MutexLock lock(m_mtxPool);
  return StoreStats{m_nCommits, m_nCommits, 0};
}

void PgStore::SetCommitObserver(CommitObserver fnObserver) {
  platform::MutexLock lock(m_mtxPool);
  m_fnCommitted = std::move(fnObserver);
}

// --- the pool ------------------------------------------------------------------

std::unique_ptr<PgConnection> PgStore::Take(std::string* pError, bool* pbReused) {
  {
    platform::MutexLock lock(m_mtxPool);
    m_cvPool.wait(lock.Native(),
                  [this]() REQUIRES(m_mtxPool) { return !m_idle.empty() || m_nOpen < m_options.nPoolSize; });
    *pbReused = !m_idle.empty();
    if (*pbReused) {
      auto pConn = std::move(m_idle.back());
      m_idle.pop_back();
      return pConn;
    }
    // While the database is away, one attempt at a time and at most one
    // per kRetryConnect: the others are answered at once instead of each
    // waiting out a connect time-out (a primary that vanished from the
    // network) on a worker thread.
    auto tNow = std::chrono::steady_clock::now();
    if (m_bDown && (m_bConnecting || tNow < m_tRetryConnect)) {
      *pError = "the database is unreachable";
      return nullptr;
    }
    m_bConnecting = m_bDown;
    ++m_nOpen;
  }
  // Connecting happens outside the lock: others keep taking idle ones.
  auto pConn = PgConnection::Connect(m_strConninfo, pError);
  if (pConn && !pConn->Prepare(pError)) pConn.reset();
  NoteReachable(pConn != nullptr, pConn ? std::string() : *pError);
  platform::MutexLock lock(m_mtxPool);
  m_bConnecting = false;
  if (!pConn) {
    m_tRetryConnect = std::chrono::steady_clock::now() + kRetryConnect;
    --m_nOpen;
    m_cvPool.notify_one();
  }
  return pConn;
}

void PgStore::Give(std::unique_ptr<PgConnection> pConn) {
  if (!pConn) return;
  bool bKeep = pConn->Reusable();
  if (!bKeep) pConn.reset();
  std::vector<std::unique_ptr<PgConnection>> stale;
  {
    platform::MutexLock lock(m_mtxPool);
    if (bKeep) {
      m_idle.push_back(std::move(pConn));
    } else {
      // The idle ones most likely lead to the same server that went away
      // (after a failover, the old primary): the next calls connect anew.
      --m_nOpen;
      m_nOpen -= m_idle.size();
      stale.swap(m_idle);
    }
  }
  m_cvPool.notify_all();
  stale.clear();  // closed outside the lock
}

// Logs when the database becomes unreachable and when it is back, not each
// failed attempt in between.
void PgStore::NoteReachable(bool bReachable, const std::string& strWhy) {
  platform::MutexLock lock(m_mtxPool);
  if (bReachable == !m_bDown) return;
  m_bDown = !bReachable;
  LogLine(bReachable ? "storage: the database is reachable again"
                     : "storage: cannot reach the database (answering 503 until it is back): " + strWhy);
}

StoreResult PgStore::Use(const Work& fnWork, bool bRepeatable) {
  for (int nAttempt = 0;; ++nAttempt) {
    Lease lease(*this);
    if (!lease.Get()) return StoreResult::kUnavailable;
    StoreResult eResult = fnWork(*lease.Get());
    // A read that found its idle connection broken runs once more on a new
    // one; a write may have been done, and is not repeated.
    if (eResult != StoreResult::kUnavailable || !bRepeatable || !lease.Reused() || nAttempt > 0) return eResult;
  }
}

StoreResult PgStore::Change(uint32_t nUin, const Work& fnWork) {
  for (int nAttempt = 0;; ++nAttempt) {
    Lease lease(*this);
    if (!lease.Get()) return StoreResult::kUnavailable;
    // The transaction and the user's lock in one round trip (the uin is a
    // number, so the text is safe). Every change of this user, from any
    // instance, waits here for the one before it to commit.
    std::string strBegin = "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(nUin) + ")";
    auto pBegin = lease.Get()->Exec(strBegin.c_str());
    if (pBegin->Ok()) return Transact(*lease.Get(), fnWork);
    StoreResult eResult = lease.Get()->Fail(*pBegin, "begin");
    // Nothing was done yet: a broken idle connection is replaced once.
    if (eResult != StoreResult::kUnavailable || !lease.Reused() || nAttempt > 0) return eResult;
  }
}

StoreResult PgStore::Transact(PgConnection& conn, const Work& fnWork) {
  auto tStart = std::chrono::steady_clock::now();
  StoreResult eResult = fnWork(conn);
  if (eResult != StoreResult::kOk) return eResult;  // the lease rolls back
  auto pCommit = conn.TakeCommit();
  if (!pCommit) pCommit = conn.Exec("COMMIT");
  // A COMMIT that ends in an error rolled back; one whose connection broke
  // may or may not have committed: unknown, never reported as done.
  if (!pCommit->Ok()) return conn.Fail(*pCommit, "commit");
  if (conn.TakeSyncWaitCut()) {
    LogLine("storage: a commit was cut off while it waited for the standby; reported as unavailable");
    return StoreResult::kUnavailable;
  }
  auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - tStart);
  platform::MutexLock lock(m_mtxPool);
  ++m_nCommits;
  if (m_fnCommitted) m_fnCommitted(duration);
  return StoreResult::kOk;
}

// --- changes -----------------------------------------------------------------

StoreResult PgStore::WriteFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                               std::string_view data, bool bAppend, uint64_t nMaxSize,
                               const std::string& strLocation, FileStamp* pStamp) {
  return Change(nUin, [&](PgConnection& conn) {
    std::vector<std::string> folders = FolderChain(strDir);
    std::vector<std::string> parents, names;
    for (size_t i = 1; i < folders.size(); ++i) {
      parents.push_back(folders[i - 1]);
      names.push_back(folders[i].substr(folders[i - 1].size(), folders[i].size() - folders[i - 1].size() - 1));
    }
    auto pState = conn.Run(kFileState, Params().Int(nUin).Text(strDir).Text(strName).Text(strDir + strName + "/")
                                           .Text(TextArray(parents)).Text(TextArray(names)));
    if (!pState->Ok() || pState->Rows() != 1) return conn.Fail(*pState, "read file row");
    bool bExists = !pState->IsNull(0, 0);
    int64_t nOldSize = bExists ? pState->Int(0, 1) : 0;
    uint64_t nKept = bAppend ? static_cast<uint64_t>(nOldSize) : 0;
    if (nKept + data.size() > nMaxSize) return StoreResult::kTooLarge;
    // An existing file was checked when it was made.
    if (!bExists && pState->Bool(0, 6)) return StoreResult::kConflict;
    QuotaLimits limits = m_options.defaultQuota;
    if (!pState->IsNull(0, 2)) limits.nMaxBytes = static_cast<uint64_t>(pState->Int(0, 2));
    if (!pState->IsNull(0, 3)) limits.nMaxFiles = static_cast<uint64_t>(pState->Int(0, 3));
    int64_t nUsedBytes = pState->Int(0, 4);
    uint64_t nUsedFiles = static_cast<uint64_t>(pState->Int(0, 5));
    int64_t nNewSize = static_cast<int64_t>(nKept + data.size());
    if (nNewSize > nOldSize && limits.nMaxBytes &&
        nUsedBytes - nOldSize + nNewSize > static_cast<int64_t>(limits.nMaxBytes)) {
      return StoreResult::kOverByteQuota;
    }
    if (!bExists && limits.nMaxFiles && nUsedFiles + 1 > limits.nMaxFiles) return StoreResult::kOverFileQuota;

    if (bExists) {
      StoreResult eKept = KeepVersion(conn, nUin, strDir, strName);
      if (eKept != StoreResult::kOk) return eKept;
    }
    std::vector<std::string> folderParents;
    for (const std::string& strFolder : folders) folderParents.push_back(ParentFolder(strFolder));
    Params params;
    params.Int(nUin).Int(m_options.fnNow()).Text(TextArray(folders)).Text(TextArray(folderParents));
    params.Text(strDir).Text(strName).Bytes(data).Int(nNewSize);
    bExists ? params.Int(pState->Int(0, 0)) : params.Null();
    params.Text(strLocation).Bool(bAppend).Int(nNewSize - nOldSize).Int(bExists ? 0 : 1);
    // A new file's number goes on from a deleted one's versions.
    params.Int(pState->Int(0, 7) + 1);
    auto pWrite = conn.Run(kWrite, params);
    if (!pWrite->Ok() || pWrite->Rows() != 1) return conn.Fail(*pWrite, "write file row");
    int64_t nStamp = pWrite->Int(0, 0);
    StoreResult ePruned = PruneVersions(conn, nUin, strDir, strName, limits);
    if (ePruned != StoreResult::kOk) return ePruned;
    if (pStamp) *pStamp = FileStamp{bExists ? pState->Int(0, 0) : nStamp, nStamp, nNewSize};
    return StoreResult::kOk;
  });
}

StoreResult PgStore::KeepVersion(PgConnection& conn, uint32_t nUin, const std::string& strDir,
                                 const std::string& strName) {
  if (m_options.versions.nPerFile == 0) return StoreResult::kOk;
  auto pKeep = conn.Run(kKeepVersion, Params().Int(nUin).Text(strDir).Text(strName).Int(m_options.fnNow()));
  return pKeep->Ok() ? StoreResult::kOk : conn.Fail(*pKeep, "keep version");
}

StoreResult PgStore::PruneVersions(PgConnection& conn, uint32_t nUin, const std::string& strDir,
                                   const std::string& strName, const QuotaLimits& limits) {
  const VersionLimits& versions = m_options.versions;
  int64_t nOldest = versions.nMaxAgeSeconds ? m_options.fnNow() - versions.nMaxAgeSeconds : INT64_MIN;
  auto pPrune = conn.Run(kPruneVersions, Params().Int(nUin).Text(strDir).Text(strName)
                                             .Int(versions.nPerFile).Int(nOldest));
  if (!pPrune->Ok()) return conn.Fail(*pPrune, "prune versions");
  if (pPrune->Rows() != 1 || !limits.nMaxBytes) return StoreResult::kOk;
  int64_t nOver = pPrune->Int(0, 0) + pPrune->Int(0, 1) - static_cast<int64_t>(limits.nMaxBytes);
  if (nOver <= 0) return StoreResult::kOk;
  auto pRoom = conn.Run(kMakeRoom, Params().Int(nUin).Int(nOver));
  return pRoom->Ok() ? StoreResult::kOk : conn.Fail(*pRoom, "make room");
}

StoreResult PgStore::DeleteFile(uint32_t nUin, const std::string& strDir, const std::string& strName) {
  return Change(nUin, [&](PgConnection& conn) {
    StoreResult eKept = KeepVersion(conn, nUin, strDir, strName);
    if (eKept != StoreResult::kOk) return eKept;
    auto pDrop = conn.Run(kDropFile, Params().Int(nUin).Text(strDir).Text(strName));
    if (!pDrop->Ok()) return conn.Fail(*pDrop, "delete file row");
    if (pDrop->Rows() == 0) return StoreResult::kNotFound;
    int64_t nSize = pDrop->Int(0, 0);
    std::vector<std::string> chain = FolderChain(strDir);
    // Deepest first; the root (chain[0]) stays.
    for (size_t i = chain.size(); i-- > 1;) {
      auto pPrune = conn.Run(kPruneFolder, Params().Int(nUin).Text(chain[i]));
      if (!pPrune->Ok()) return conn.Fail(*pPrune, "prune folders");
      if (pPrune->Changed() == 0) break;
    }
    auto pAfter =
        conn.Run(kAfterDelete, Params().Int(nUin).Int(m_options.fnNow()).Text(TextArray(chain)).Int(-nSize));
    if (!pAfter->Ok()) return conn.Fail(*pAfter, "stamp folders");
    return PruneVersions(conn, nUin, strDir, strName, QuotaLimits{});
  });
}

StoreResult PgStore::SetQuota(uint32_t nUin, std::optional<uint64_t> maxBytes, std::optional<uint64_t> maxFiles) {
  return Change(nUin, [&](PgConnection& conn) {
    Params params;
    params.Int(nUin);
    maxBytes ? params.Int(static_cast<int64_t>(*maxBytes)) : params.Null();
    maxFiles ? params.Int(static_cast<int64_t>(*maxFiles)) : params.Null();
    auto pSet = conn.Run(kSetQuota, params);
    return pSet->Ok() ? StoreResult::kOk : conn.Fail(*pSet, "set quota");
  });
}

StoreResult PgStore::AddUser(uint32_t nUin, const std::string& strPasswordHash) {
  return Use(
      [&](PgConnection& conn) {
        auto pAdd = conn.Run(kAddUser, Params().Int(nUin).Text(strPasswordHash).Int(m_options.fnNow()));
        if (!pAdd->Ok()) return conn.Fail(*pAdd, "add user");
        return pAdd->Changed() ? StoreResult::kOk : StoreResult::kExists;
      },
      false);
}

StoreResult PgStore::SetPasswordHash(uint32_t nUin, const std::string& strPasswordHash) {
  return Use([&](PgConnection& conn) {
    auto pSet = conn.Run(kSetPassword, Params().Int(nUin).Text(strPasswordHash));
    if (!pSet->Ok()) return conn.Fail(*pSet, "set password");
    return pSet->Changed() ? StoreResult::kOk : StoreResult::kNotFound;
  }, false);
}

StoreResult PgStore::RevokeKeys(uint32_t nUin) {
  return Use([&](PgConnection& conn) {
    auto pBump = conn.Run(kRevokeKeys, Params().Int(nUin));
    if (!pBump->Ok()) return conn.Fail(*pBump, "revoke keys");
    return pBump->Changed() ? StoreResult::kOk : StoreResult::kNotFound;
  }, false);
}

StoreResult PgStore::DeleteUser(uint32_t nUin) {
  // Under the user's lock: no change of the user runs beside it.
  return Change(nUin, [&](PgConnection& conn) {
    auto pDelete = conn.Run(kDeleteUser, Params().Int(nUin));
    if (!pDelete->Ok()) return conn.Fail(*pDelete, "delete user");
    return pDelete->Changed() ? StoreResult::kOk : StoreResult::kNotFound;  // kNotFound rolls back
  });
}

StoreResult PgStore::SharedKeySecret(const std::string& strCandidate, std::string* pSecret, bool* pbMade) {
  return Use([&](PgConnection& conn) {
    auto pPut = conn.Run(kPutSecret, Params().Text(strCandidate));
    if (!pPut->Ok()) return conn.Fail(*pPut, "store the key secret");
    auto pGet = conn.Run(kGetSecret, Params());
    if (!pGet->Ok() || pGet->Rows() != 1) return conn.Fail(*pGet, "read the key secret");
    *pbMade = pPut->Changed() == 1;
    *pSecret = pGet->Text(0, 0);
    return StoreResult::kOk;
  }, false);
}

// --- reads -------------------------------------------------------------------

namespace {

// A content read in binary with its stored digest (columns 0 and 1).
StoreResult CheckedContent(const PgResult& res, std::string* pContent, std::string* pDigest) {
  std::string strContent = res.Text(0, 0);
  std::string strActual = Sha256(strContent);
  if (!res.IsNull(0, 1) && res.Text(0, 1) != strActual) return StoreResult::kCorrupt;
  if (pDigest) *pDigest = std::move(strActual);
  if (pContent) *pContent = std::move(strContent);
  return StoreResult::kOk;
}

std::string HexToBytes(const std::string& strHex) {
  std::string strOut;
  for (size_t i = 0; i + 1 < strHex.size(); i += 2) {
    strOut += static_cast<char>(std::stoi(strHex.substr(i, 2), nullptr, 16));
  }
  return strOut;
}

}  // namespace

StoreResult PgStore::ReadFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                              std::string* pContent, std::string* pDigest) {
  return Use([&](PgConnection& conn) {
    auto pRead = conn.Run(kReadFile, Params().Int(nUin).Text(strDir).Text(strName), true);
    if (!pRead->Ok()) return conn.Fail(*pRead, "read file");
    if (pRead->Rows() == 0) return StoreResult::kNotFound;
    return CheckedContent(*pRead, pContent, pDigest);
  });
}

StoreResult PgStore::ListVersions(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                  std::vector<FileVersion>* pVersions) {
  const VersionLimits& limits = m_options.versions;
  // Versions past the age that no write has pruned yet are not shown.
  int64_t nOldest = limits.nMaxAgeSeconds ? m_options.fnNow() - limits.nMaxAgeSeconds : INT64_MIN;
  return Use([&](PgConnection& conn) {
    auto pList = conn.Run(kListVersions, Params().Int(nUin).Text(strDir).Text(strName).Int(nOldest));
    if (!pList->Ok()) return conn.Fail(*pList, "list versions");
    if (pList->Rows() == 0) return StoreResult::kNotFound;
    std::vector<FileVersion> versions;
    for (int i = 0; i < pList->Rows(); ++i) {
      versions.push_back(FileVersion{pList->Int(i, 0), pList->Int(i, 1), pList->Int(i, 2),
                                     HexToBytes(pList->Text(i, 3)), pList->Bool(i, 4)});
    }
    if (pVersions) *pVersions = std::move(versions);
    return StoreResult::kOk;
  });
}

StoreResult PgStore::ReadVersion(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                 int64_t nVersion, std::string* pContent, std::string* pDigest) {
  return Use([&](PgConnection& conn) {
    auto pRead = conn.Run(kReadVersion, Params().Int(nUin).Text(strDir).Text(strName).Int(nVersion), true);
    if (!pRead->Ok()) return conn.Fail(*pRead, "read version");
    if (pRead->Rows() == 0) return StoreResult::kNotFound;
    return CheckedContent(*pRead, pContent, pDigest);
  });
}

StoreResult PgStore::GetTree(uint32_t nUin, UserTree* pTree) {
  return Use([&](PgConnection& conn) {
    auto pRows = conn.Run(kTree, Params().Int(nUin));
    if (!pRows->Ok()) return conn.Fail(*pRows, "read tree");
    UserTree tree;
    for (int i = 0; i < pRows->Rows(); ++i) {
      if (pRows->Int(i, 0) == 0) {
        tree.folders.push_back(TreeFolder{pRows->Text(i, 1), pRows->Int(i, 3), pRows->Int(i, 4)});
      } else {
        tree.files.push_back(TreeFile{pRows->Text(i, 1), pRows->Text(i, 2),
                                      FileStamp{pRows->Int(i, 3), pRows->Int(i, 4), pRows->Int(i, 5)},
                                      pRows->Text(i, 6)});
      }
    }
    if (pTree) *pTree = std::move(tree);
    return StoreResult::kOk;
  });
}

StoreResult PgStore::GetQuota(uint32_t nUin, QuotaState* pState) {
  return Use([&](PgConnection& conn) {
    auto pQuota = conn.Run(kQuota, Params().Int(nUin));
    if (!pQuota->Ok() || pQuota->Rows() != 1) return conn.Fail(*pQuota, "read quota");
    QuotaState state;
    state.limits = m_options.defaultQuota;
    if (!pQuota->IsNull(0, 0)) state.limits.nMaxBytes = static_cast<uint64_t>(*(state.ownMaxBytes = pQuota->Int(0, 0)));
    if (!pQuota->IsNull(0, 1)) state.limits.nMaxFiles = static_cast<uint64_t>(*(state.ownMaxFiles = pQuota->Int(0, 1)));
    state.nUsedBytes = static_cast<uint64_t>(pQuota->Int(0, 2));
    state.nUsedFiles = static_cast<uint64_t>(pQuota->Int(0, 3));
    state.nVersionBytes = static_cast<uint64_t>(pQuota->Int(0, 4));
    if (pState) *pState = state;
    return StoreResult::kOk;
  });
}

StoreResult PgStore::GetUser(uint32_t nUin, std::optional<UserRecord>* pUser) {
  if (pUser) pUser->reset();
  return Use([&](PgConnection& conn) {
    auto pGet = conn.Run(kGetUser, Params().Int(nUin));
    if (!pGet->Ok()) return conn.Fail(*pGet, "read user");
    if (pGet->Rows() == 0) return StoreResult::kNotFound;
    if (pUser) *pUser = UserRecord{pGet->Text(0, 0), static_cast<uint32_t>(pGet->Int(0, 1))};
    return StoreResult::kOk;
  });
}

StoreResult PgStore::GetKeyGeneration(uint32_t nUin, uint32_t* pGeneration) {
  return Use([&](PgConnection& conn) {
    auto pGet = conn.Run(kKeyGeneration, Params().Int(nUin));
    if (!pGet->Ok()) return conn.Fail(*pGet, "read key generation");
    if (pGeneration) *pGeneration = pGet->Rows() ? static_cast<uint32_t>(pGet->Int(0, 0)) : 0;
    return StoreResult::kOk;
  });
}

StoreResult PgStore::GetTotals(StoreTotals* pTotals) {
  return Use([&](PgConnection& conn) {
    auto pSum = conn.Run(kTotals, Params());
    if (!pSum->Ok() || pSum->Rows() != 1) return conn.Fail(*pSum, "sum usage");
    if (pTotals) {
      *pTotals = StoreTotals{static_cast<uint64_t>(pSum->Int(0, 0)), static_cast<uint64_t>(pSum->Int(0, 1)),
                             static_cast<uint64_t>(pSum->Int(0, 2)), static_cast<uint64_t>(pSum->Int(0, 3))};
    }
    return StoreResult::kOk;
  });
}

StoreResult PgStore::ListUsers(std::vector<uint32_t>* pUins) {
  return Use([&](PgConnection& conn) {
    auto pList = conn.Run(kListUsers, Params());
    if (!pList->Ok()) return conn.Fail(*pList, "list users");
    std::vector<uint32_t> uins;
    for (int i = 0; i < pList->Rows(); ++i) uins.push_back(static_cast<uint32_t>(pList->Int(i, 0)));
    if (pUins) *pUins = std::move(uins);
    return StoreResult::kOk;
  });
}

}  // namespace rfsd
