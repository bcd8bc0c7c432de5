// rfsd: the cloud file store and store-key service, and its administration.
//
//   rfsd serve [settings]             serve until SIGINT or SIGTERM
//   rfsd user add UIN [--password P]  add a user (password from stdin
//                                     when not given)
//   rfsd user passwd UIN [--password P]  (also revokes the user's keys)
//   rfsd user revoke-keys UIN         refuse every key issued to the user
//   rfsd user quota UIN [--bytes N|default] [--files N|default]
//   rfsd user list
//
// Settings are listed in settings.h and the README. With a database URL
// (RFSD_DATABASE_URL) every command works on PostgreSQL in place of the
// SQLite database of the data folder. serve prints
// "listening on ADDR:PORT" on stdout once the socket is open.
//
// Everything rfsd makes is private to its user whatever the umask: the data
// folder 0700, its files 0600 (also when they were made earlier with other
// modes).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "password.h"
#include "pg_store.h"
#include "rfs_server.h"
#include "server_log.h"
#include "settings.h"
#include "sqlite_store.h"
#include "store_key.h"
#include "wire_text.h"

namespace {

using namespace rfsd;

constexpr const char* kUsage =
    "usage: rfsd serve [--addr A] [--port P] [--data-dir D] [--hosts H1,H2] [--max-body N]\n"
    "                  [--secret-file F] [--key-ttl SECONDS] [--quota-bytes N] [--quota-files N]\n"
    "                  [--commit-batch N] [--auth-backoff-ms N] [--auth-backoff-max-ms N]\n"
    "                  [--auth-address-allowance N] [--hash-threads N] [--max-connections N]\n"
    "                  [--max-client-connections N] [--max-body-memory N] [--max-header-bytes N]\n"
    "                  [--head-timeout S] [--body-timeout S] [--idle-timeout S] [--workers N]\n"
    "                  [--io-threads N] [--database-url U] [--db-pool N]\n"
    "                  [--web-session-idle S] [--trust-proxy 0|1]\n"
    "                  [--metrics-listen ADDR:PORT] [--metrics-on-main-port no|yes|force]\n"
    "       rfsd user add UIN [--password P | --password-file F] [--data-dir D]\n"
    "       rfsd user passwd UIN [--password P | --password-file F] [--data-dir D]\n"
    "       rfsd user revoke-keys UIN [--data-dir D]\n"
    "       rfsd user quota UIN [--bytes N|default] [--files N|default] [--data-dir D]\n"
    "       rfsd user list [--data-dir D]\n"
    "The user commands take --database-url U (or RFSD_DATABASE_URL) in place of the data folder.\n"
    "Without --password or --password-file the password is read from standard input\n"
    "(prefer that or a file: arguments show in process lists).\n";

int Fail(const std::string& strMessage) {
  FlushLog();
  std::fprintf(stderr, "rfsd: %s\n", strMessage.c_str());
  return 1;
}

// mkdir -p; folders made here are private to the owner.
bool MakeFolders(const std::string& strPath) {
  for (size_t nPos = 1; nPos <= strPath.size(); ++nPos) {
    if (nPos != strPath.size() && strPath[nPos] != '/') continue;
    std::string strPart = strPath.substr(0, nPos);
    if (::mkdir(strPart.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each connection takes a descriptor: the soft limit goes up to the hard
// one, and the connection limit down to what fits, with room for the
// database and the listener.
size_t FitDescriptors(size_t nConnections) {
  constexpr rlim_t kSpare = 64;
  rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return nConnections;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= nConnections + kSpare) return nConnections;
  size_t nFit = limit.rlim_cur > 2 * kSpare ? static_cast<size_t>(limit.rlim_cur - kSpare) : kSpare;
  LogLine("descriptor limit " + std::to_string(limit.rlim_cur) + ": connections limited to " + std::to_string(nFit));
  return nFit;
}

// Sets strPath to nMode when it exists with another; false when that fails.
bool MakePrivate(const std::string& strPath, mode_t nMode) {
  struct stat st {};
  if (::lstat(strPath.c_str(), &st) != 0) return errno == ENOENT;
  if ((st.st_mode & 07777) == nMode) return true;
  if (S_ISLNK(st.st_mode)) return false;
  if (::chmod(strPath.c_str(), nMode) != 0) return false;
  char before[8];
  std::snprintf(before, sizeof(before), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::fprintf(stderr, "rfsd: %s was mode %s, now %04o\n", strPath.c_str(), before, static_cast<unsigned>(nMode));
  return true;
}

// The data folder 0700 and the database's files 0600, made earlier or not
// (a folder made by hand with 0755 would show password hashes and files to
// every local user). The secret file is checked, not changed: one that was
// readable by others is no secret any more.
bool MakeDataFolderPrivate(const std::string& strDir, std::string* pError) {
  if (!MakePrivate(strDir, 0700)) return (*pError = "cannot make the data folder " + strDir + " private (chmod 700)"), false;
  for (const char* pszFile : {"rfsd.db", "rfsd.db-wal", "rfsd.db-shm", "rfsd.db-turnstile", "rfsd.db-reserve"}) {
    std::string strPath = strDir + "/" + pszFile;
    if (!MakePrivate(strPath, 0600)) return (*pError = "cannot make " + strPath + " private (chmod 600)"), false;
  }
  return true;
}

VersionLimits VersionsOf(const Settings& settings) {
  return VersionLimits{settings.nVersions, int64_t{settings.nVersionDays} * 86400};
}

// PostgreSQL when a connection string is set, else SQLite in the data
// folder.
std::unique_ptr<Storage> OpenStore(const Settings& settings, SqliteStore::Role eRole, int* pnExit) {
  if (!settings.strDatabaseUrl.empty()) {
    PgStore::Options options;
    options.defaultQuota = QuotaLimits{settings.nQuotaBytes, settings.nQuotaFiles};
    options.versions = VersionsOf(settings);
    options.nPoolSize = eRole == SqliteStore::Role::kAdmin ? 1 : settings.nDbPool;
    std::string strError;
    auto pStore = PgStore::Open(settings.strDatabaseUrl, options, &strError);
    if (!pStore) *pnExit = Fail("cannot open the database: " + strError);
    return pStore;
  }
  if (!MakeFolders(settings.strDataDir)) {
    *pnExit = Fail("cannot make the data folder " + settings.strDataDir + ": " + std::strerror(errno));
    return nullptr;
  }
  std::string strError;
  if (!MakeDataFolderPrivate(settings.strDataDir, &strError)) {
    *pnExit = Fail(strError);
    return nullptr;
  }
  SqliteStore::Options options;
  options.eRole = eRole;
  options.defaultQuota = QuotaLimits{settings.nQuotaBytes, settings.nQuotaFiles};
  options.versions = VersionsOf(settings);
  options.nMaxBatch = settings.nCommitBatch;
  auto pStore = SqliteStore::Open(settings.strDataDir + "/rfsd.db", options, &strError);
  if (!pStore) *pnExit = Fail("cannot open the database: " + strError);
  return pStore;
}

bool ReadPassword(uint32_t nUin, std::string* pPassword) {
  bool bTerminal = ::isatty(STDIN_FILENO);
  termios old {};
  if (bTerminal) {
    std::fprintf(stderr, "Password for %u: ", nUin);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  bool bRead = static_cast<bool>(std::getline(std::cin, *pPassword));
  if (bTerminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  if (bRead && !pPassword->empty() && pPassword->back() == '\r') pPassword->pop_back();
  return bRead;
}

// The key secret as LoadSecret finds it; on PostgreSQL without a secret
// setting, the one in the database that every instance shares (made by
// the first instance that starts).
bool LoadKeySecret(const Settings& settings, Storage& store, std::string* pSecret, std::string* pError) {
  auto* pPg = dynamic_cast<PgStore*>(&store);
  if (pPg && settings.strSecret.empty() && settings.strSecretFile.empty()) {
    std::string strCandidate = NewRandomSecret();
    bool bMade = false;
    StoreResult eResult = pPg->SharedKeySecret(strCandidate, pSecret, &bMade);
    std::fill(strCandidate.begin(), strCandidate.end(), '\0');
    if (eResult != StoreResult::kOk) return (*pError = "cannot read the key secret from the database"), false;
    if (bMade) LogLine("generated a new key secret in the database, shared by every instance");
    return true;
  }
  bool bGenerated = false;
  if (!LoadSecret(settings, pSecret, &bGenerated, pError)) return false;
  if (bGenerated) LogLine("generated a new key secret in " + settings.strDataDir + "/secret (mode 0600)");
  return true;
}

std::string LimitText(uint64_t nLimit) { return nLimit ? std::to_string(nLimit) : std::string("no limit"); }

// "user quota": sets the user's own limits when asked, then shows them.
int QuotaCommand(Storage& store, uint32_t nUin, const Settings& settings) {
  QuotaState quota;
  if (store.GetQuota(nUin, &quota) != StoreResult::kOk) return Fail("cannot read the quota");
  if (settings.quotaBytes || settings.quotaFiles) {
    auto Pick = [](const std::optional<std::string>& given, std::optional<uint64_t> now) {
      if (!given) return now;
      return *given == "default" ? std::nullopt : std::optional<uint64_t>(std::stoull(*given));
    };
    if (store.SetQuota(nUin, Pick(settings.quotaBytes, quota.ownMaxBytes), Pick(settings.quotaFiles, quota.ownMaxFiles)) !=
            StoreResult::kOk ||
        store.GetQuota(nUin, &quota) != StoreResult::kOk) {
      return Fail("cannot store the quota");
    }
  }
  // Kept versions count against the byte limit too.
  std::printf("user %u: %llu bytes of %s (%s), %llu files of %s (%s), %llu bytes in kept versions\n", nUin,
              static_cast<unsigned long long>(quota.nUsedBytes), LimitText(quota.limits.nMaxBytes).c_str(),
              quota.ownMaxBytes ? "own" : "default", static_cast<unsigned long long>(quota.nUsedFiles),
              LimitText(quota.limits.nMaxFiles).c_str(), quota.ownMaxFiles ? "own" : "default",
              static_cast<unsigned long long>(quota.nVersionBytes));
  return 0;
}

int UserCommand(const std::string& strVerb, const Settings& settings) {
  if (!InitCrypto()) return Fail("libsodium cannot start");
  bool bList = strVerb == "list";
  bool bNeedsPassword = strVerb == "add" || strVerb == "passwd";
  if (!bList && !bNeedsPassword && strVerb != "revoke-keys" && strVerb != "quota") {
    return Fail(std::string("unknown user command\n") + kUsage);
  }
  if (settings.positional.size() != (bList ? 0u : 1u)) return Fail(std::string("wrong arguments\n") + kUsage);
  if ((settings.quotaBytes || settings.quotaFiles) && strVerb != "quota") {
    return Fail(std::string("--bytes and --files belong to user quota\n") + kUsage);
  }
  std::optional<uint32_t> uin;
  if (!bList && !(uin = ParseUin(settings.positional[0]))) {
    return Fail("bad user number: " + LogText(settings.positional[0]));
  }
  std::string strPassword;
  if (bNeedsPassword) {
    std::string strError;
    if (settings.password) {
      strPassword = *settings.password;
    } else if (!settings.strPasswordFile.empty()) {
      if (!LoadPasswordFile(settings.strPasswordFile, &strPassword, &strError)) return Fail(strError);
    } else if (!ReadPassword(*uin, &strPassword)) {
      return Fail("no password given");
    }
    if (strPassword.empty()) return Fail("empty password");
  }
  int nExit = 0;
  auto pStore = OpenStore(settings, SqliteStore::Role::kAdmin, &nExit);
  if (!pStore) return nExit;

  if (bList) {
    std::vector<uint32_t> uins;
    if (pStore->ListUsers(&uins) != StoreResult::kOk) return Fail("cannot read the users");
    for (uint32_t nUin : uins) std::printf("%u\n", nUin);
    return 0;
  }
  std::optional<UserRecord> user;
  if (strVerb != "add") {
    StoreResult eUser = pStore->GetUser(*uin, &user);
    if (eUser == StoreResult::kNotFound) return Fail("no user " + std::to_string(*uin));
    if (eUser != StoreResult::kOk) return Fail("cannot read the users");
  }
  if (strVerb == "quota") return QuotaCommand(*pStore, *uin, settings);
  if (strVerb == "revoke-keys") {
    if (pStore->RevokeKeys(*uin) != StoreResult::kOk) return Fail("cannot revoke the keys");
    std::printf("revoked the keys of user %u\n", *uin);
    return 0;
  }
  auto hash = HashPassword(strPassword);
  std::fill(strPassword.begin(), strPassword.end(), '\0');
  if (!hash) return Fail("cannot hash the password");
  StoreResult eResult = strVerb == "add" ? pStore->AddUser(*uin, *hash) : pStore->SetPasswordHash(*uin, *hash);
  switch (eResult) {
    case StoreResult::kOk:
      std::printf("%s user %u\n", strVerb == "add" ? "added" : "changed the password (and revoked the keys) of", *uin);
      return 0;
    case StoreResult::kExists: return Fail("user " + std::to_string(*uin) + " exists already (use user passwd)");
    case StoreResult::kNotFound: return Fail("no user " + std::to_string(*uin));
    default: return Fail("cannot store the user");
  }
}

int Serve(const Settings& settings) {
  if (!settings.positional.empty()) return Fail(std::string("wrong arguments\n") + kUsage);
  if (!InitCrypto()) return Fail("libsodium cannot start");
  // Signals go to one waiting thread, which stops the server; every other
  // thread (the store's, the HTTP workers) inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int nExit = 0;
  auto pStore = OpenStore(settings, SqliteStore::Role::kService, &nExit);
  if (!pStore) return nExit;
  std::string strSecret, strError;
  if (!LoadKeySecret(settings, *pStore, &strSecret, &strError)) return Fail(strError);
  StoreKeySigner signer(strSecret, settings.nKeyTtl);
  std::fill(strSecret.begin(), strSecret.end(), '\0');


  ServerOptions options;
  options.strAddr = settings.strAddr;
  options.nPort = settings.nPort;
  options.hosts = settings.hosts;
  options.nMaxBody = settings.nMaxBody;
  options.limits = settings.limits;
  options.limits.nMaxConnections = FitDescriptors(options.limits.nMaxConnections);
  options.gate.nFirstDelayMs = settings.nAuthBackoffMs;
  options.gate.nMaxDelayMs = std::max(settings.nAuthBackoffMs, settings.nAuthBackoffMaxMs);
  options.gate.nAddressAllowance = settings.nAuthAddressAllowance;
  options.gate.nHashThreads = settings.nHashThreads;
  options.web.nSessionIdleSeconds = settings.nWebSessionIdle;
  options.web.bTrustProxy = settings.bTrustProxy;
  options.metrics.strListenAddr = settings.strMetricsAddr;
  options.metrics.nListenPort = settings.nMetricsPort;
  options.metrics.eOnMainPort = settings.strMetricsOnMainPort == "force" ? MetricsOptions::OnMainPort::kForce
                                : settings.strMetricsOnMainPort == "yes" ? MetricsOptions::OnMainPort::kLoopback
                                                                         : MetricsOptions::OnMainPort::kNo;
  RfsServer server(options, *pStore, *pStore, signer);
  if (!server.Bind(&strError)) return Fail(strError);

  std::atomic<bool> bServing{true};
  std::thread waiter([&server, &bServing, stopSignals] {
    int nSignal = 0;
    sigwait(&stopSignals, &nSignal);
    if (!bServing) return;
    LogLine(std::string("stopping on ") + (nSignal == SIGINT ? "SIGINT" : "SIGTERM"));
    server.Stop();
  });

  std::string strHosts;
  for (const std::string& strHost : server.GetHosts()) strHosts += (strHosts.empty() ? "" : ",") + strHost;
  const HttpLimits& limits = options.limits;
  std::string strData = settings.strDatabaseUrl.empty()
                            ? "data in " + settings.strDataDir
                            : "database " + ConninfoForLog(settings.strDatabaseUrl) + " (" +
                                  std::to_string(settings.nDbPool) + " connections)";
  LogLine(strData + ", storage hosts " + strHosts + ", max body " +
          std::to_string(settings.nMaxBody) + ", key ttl " + std::to_string(settings.nKeyTtl) + " s, quota " +
          LimitText(settings.nQuotaBytes) + " bytes and " + LimitText(settings.nQuotaFiles) +
          " files per user, " + std::to_string(settings.nVersions) + " versions per file for " +
          LimitText(settings.nVersionDays) + " days, connections " + std::to_string(limits.nMaxConnections) + " (" +
          std::to_string(limits.nMaxClientConnections) + " per client), body memory " +
          std::to_string(limits.nMaxBodyMemory) + ", header bytes " + std::to_string(limits.nMaxHeaderBytes) +
          ", time-outs head " + std::to_string(limits.headTimeout.count() / 1000) + " s, body " +
          std::to_string(limits.bodyTimeout.count() / 1000) + " s, idle " +
          std::to_string(limits.idleTimeout.count() / 1000) + " s");
  std::printf("listening on %s\n", server.GetOwnHost().c_str());
  // After the first line, which callers wait for.
  if (server.GetMetricsPort() >= 0) {
    std::printf("metrics on %s\n", server.GetMetricsHost().c_str());
    LogLine("metrics on " + server.GetMetricsHost() + "/metrics");
  }
  if (options.metrics.eOnMainPort != MetricsOptions::OnMainPort::kNo) LogLine("metrics on the store's port too");
  std::fflush(stdout);
  bool bServed = server.Run();
  bServing = false;
  StoreStats stats = pStore->GetStats();
  LogLine("storage: " + std::to_string(stats.nChanges) + " changes in " + std::to_string(stats.nCommits) +
          " commits");
  // Wakes the waiter when serving ended without a signal; a second pending
  // SIGTERM after a real one stays blocked and dies with the process.
  ::kill(::getpid(), SIGTERM);
  waiter.join();
  if (!bServed) return Fail("serving failed");
  LogLine("stopped");
  FlushLog();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever rfsd creates (database, its log and lock files, the secret) is
  // private to the owner.
  ::umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::string strCommand = args[0];
  std::string strVerb;
  args.erase(args.begin());
  if (strCommand == "user") {
    if (args.empty()) return Fail(std::string("missing user command\n") + kUsage);
    strVerb = args[0];
    args.erase(args.begin());
  } else if (strCommand != "serve") {
    return Fail("unknown command " + LogText(strCommand) + "\n" + kUsage);
  }
  Settings settings;
  std::string strError;
  if (!ParseSettings(args, [](const char* pszName) { return std::getenv(pszName); }, &settings, &strError)) {
    return Fail(strError);
  }
  return strCommand == "serve" ? Serve(settings) : UserCommand(strVerb, settings);
}
