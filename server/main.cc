// rfsd: the cloud file store and store-key service, and its administration.
//
//   rfsd serve [settings]             serve until SIGINT or SIGTERM (makes
//                                     the store when there is none)
//   rfsd init                         make a new, empty store
//   rfsd user add|passwd|del|show|quota|revoke-keys UIN, rfsd user list
//                                     (admin_commands.h)
//
// The command line is read by command_line.h; settings are listed in
// settings.h and the README. With a database URL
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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "admin_commands.h"
#include "command_line.h"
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

// A store without users serves nobody: say how to add one.
void HintWithoutUsers(const Settings& settings, UserStore& users) {
  std::vector<uint32_t> uins;
  if (users.ListUsers(&uins) != StoreResult::kOk || !uins.empty()) return;
  std::string strWhere = settings.strDatabaseUrl.empty() ? " --data-dir " + settings.strDataDir : std::string();
  LogLine("the store has no users yet: add one with: rfsd user add UIN" + strWhere +
          " (the password from a terminal, standard input or --password-file)");
}

int Serve(const Settings& settings) {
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
  // A new store is said so: a mistyped --data-dir shows in the log.
  bool bNewFolder = settings.strDatabaseUrl.empty() && ::access((settings.strDataDir + "/rfsd.db").c_str(), F_OK) != 0;
  auto pStore = OpenStore(settings, SqliteStore::Role::kService, true, &nExit);
  if (!pStore) return nExit;
  if (bNewFolder) LogLine("made a new store in " + settings.strDataDir);
  HintWithoutUsers(settings, *pStore);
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
  ParsedCommand command;
  int nExit = ParseCommandLine(argc, argv, [](const char* pszName) { return std::getenv(pszName); }, &command);
  if (nExit >= 0) return nExit;
  switch (command.eCommand) {
    case RfsdCommand::kServe: return Serve(command.settings);
    case RfsdCommand::kInit: return RunInit(command.settings);
    default: return RunUserCommand(command);
  }
}
