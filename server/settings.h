// Settings of the rfsd commands: command-line flags over environment
// variables over defaults. Which command takes which flag, and the help
// texts, are command_line.h's; the values are checked here.
//
//   flag            variable          default
//   --addr A        RFSD_ADDR         127.0.0.1
//   --port P        RFSD_PORT         8787 (0: any free port)
//   --data-dir D    RFSD_DATA_DIR     $XDG_DATA_HOME/rfsd, else ~/.local/share/rfsd
//   --hosts H,H     RFSD_HOSTS        this server's own addr:port
//   --max-body N    RFSD_MAX_BODY     8388608 bytes (also the largest file)
//   --secret-file F RFSD_SECRET_FILE  <data dir>/secret
//                   RFSD_SECRET       (the secret itself; no flag, so that it
//                                      never shows in a process list)
//   --key-ttl S     RFSD_KEY_TTL      7200 seconds
//   --quota-bytes N RFSD_QUOTA_BYTES  1073741824 bytes per user (0: none)
//   --quota-files N RFSD_QUOTA_FILES  100000 files per user (0: none)
//   --versions N    RFSD_VERSIONS     10 replaced contents kept per file (0: none)
//   --version-days N RFSD_VERSION_DAYS 30 days a replaced content is kept (0: no limit)
//   --commit-batch N RFSD_COMMIT_BATCH 256 changes in one commit at most
//   --auth-backoff-ms N     RFSD_AUTH_BACKOFF_MS      1000: the first back-off
//                                                     after a failed password
//   --auth-backoff-max-ms N RFSD_AUTH_BACKOFF_MAX_MS  900000
//   --auth-address-allowance N RFSD_AUTH_ADDRESS_ALLOWANCE 10 failures from
//                                                     one address before it
//                                                     backs off too
//   --hash-threads N        RFSD_HASH_THREADS         2 password hashes at once
//   --database-url U        RFSD_DATABASE_URL         a libpq connection string:
//                                                     PostgreSQL in place of
//                                                     SQLite in the data folder
//                                                     (prefer the variable or a
//                                                     password file of libpq: a
//                                                     flag shows in process lists)
//   --db-pool N             RFSD_DB_POOL              16 database connections
//   --web-session-idle S    RFSD_WEB_SESSION_IDLE     1800 seconds an unused
//                                                     web page session lives
//   --trust-proxy 0|1       RFSD_TRUST_PROXY          0; 1: X-Forwarded-Proto
//                                                     and X-Forwarded-Host name
//                                                     what the browser reached
//                                                     (rfsd behind a TLS proxy)
//   --metrics-listen A:P    RFSD_METRICS_LISTEN       unset: /metrics on a listener
//                                                     of its own (IPv6 as [A]:P;
//                                                     port 0 picks a free one)
//   --metrics-on-main-port M RFSD_METRICS_ON_MAIN_PORT no: /metrics on the store's
//                                                     port too with yes (a loopback
//                                                     --addr only) or force
// Of the user commands: --password P, --password-file F (the first line),
// and for "user quota" --bytes N|default, --files N|default.
//
// and the bounds of the HTTP layer (HttpLimits, http/http_server.h):
//   --max-connections N         RFSD_MAX_CONNECTIONS         10000
//   --max-client-connections N  RFSD_MAX_CLIENT_CONNECTIONS  256 per client address
//   --max-body-memory N         RFSD_MAX_BODY_MEMORY         536870912 bytes of bodies in memory at once
//   --max-header-bytes N        RFSD_MAX_HEADER_BYTES        16384
//   --head-timeout S            RFSD_HEAD_TIMEOUT            10 seconds for a request head
//   --body-timeout S            RFSD_BODY_TIMEOUT            120 seconds for a body, either way
//   --idle-timeout S            RFSD_IDLE_TIMEOUT            60 seconds between requests
//   --workers N                 RFSD_WORKERS                 0: twice the cores, at least 8
//   --io-threads N              RFSD_IO_THREADS              1 event-loop thread
//
// Parsing is pure (the environment comes in as a function); any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/http_server.h"

namespace rfsd {

struct Settings {
  std::string strAddr = "127.0.0.1";
  int nPort = 8787;
  std::string strDataDir;
  std::vector<std::string> hosts;
  uint64_t nMaxBody = 8u << 20;
  std::string strSecret;
  std::string strSecretFile;
  uint32_t nKeyTtl = 7200;
  HttpLimits limits;  // its body limit is nMaxBody
  uint64_t nQuotaBytes = 1u << 30;
  uint64_t nQuotaFiles = 100000;
  uint32_t nVersions = 10;
  uint32_t nVersionDays = 30;
  uint32_t nCommitBatch = 256;
  uint32_t nAuthBackoffMs = 1000;
  uint32_t nAuthBackoffMaxMs = 900000;
  uint32_t nAuthAddressAllowance = 10;
  uint32_t nHashThreads = 2;
  // Empty: the SQLite database in the data folder.
  std::string strDatabaseUrl;
  uint32_t nDbPool = 16;
  uint32_t nWebSessionIdle = 1800;
  bool bTrustProxy = false;
  // Empty: no metrics listener of its own.
  std::string strMetricsAddr;
  int nMetricsPort = 0;
  // "no", "yes" (a loopback address only) or "force".
  std::string strMetricsOnMainPort = "no";
  // Arguments that are not flags, in order (for example a user number).
  std::vector<std::string> positional;
  // --password P and --password-file F of the user commands.
  std::optional<std::string> password;
  std::string strPasswordFile;
  // --bytes and --files of "user quota": a number, or "default".
  std::optional<std::string> quotaBytes;
  std::optional<std::string> quotaFiles;
};

using GetEnv = std::function<const char*(const char*)>;

// The defaults with the RFSD_* variables applied; false with the variable
// and the reason on a bad value.
bool SettingsFromEnvironment(const GetEnv& fnGetEnv, Settings* pSettings, std::string* pError);

// Applies one flag's value (strName without the leading "--"); false with
// the reason on an unknown name or a bad value.
bool ApplySetting(const std::string& strName, const std::string& strValue, Settings* pSettings,
                  std::string* pError);

// SettingsFromEnvironment, then args ("--name value", "--name=value", the
// rest positional) applied in order. False with the reason on an unknown
// flag, a missing or bad value.
bool ParseSettings(const std::vector<std::string>& args, const GetEnv& fnGetEnv, Settings* pSettings,
                   std::string* pError);

// The key secret: RFSD_SECRET, else the secret file. (On PostgreSQL,
// without either setting, the secret is the database's: PgStore.) When neither the
// variable nor a secret file was named and <data dir>/secret does not exist
// yet, a new random secret is written there (mode 0600) and *pbGenerated
// set. A secret shorter than 16 bytes is refused, and so is a secret file
// that users other than its owner may read or write.
bool LoadSecret(const Settings& settings, std::string* pSecret, bool* pbGenerated, std::string* pError);

// A new random key secret (64 hex digits).
std::string NewRandomSecret();

// The first line of a password file; refused (with the file and the fix
// named in *pError) when users other than its owner may read or write it.
bool LoadPasswordFile(const std::string& strPath, std::string* pPassword, std::string* pError);

// Empty when only the owner may read and write the file at strPath (or it
// is missing), else why not and how to fix it; strWhat names the file
// ("the secret file").
std::string CheckPrivateFile(const std::string& strPath, const std::string& strWhat);

}  // namespace rfsd
