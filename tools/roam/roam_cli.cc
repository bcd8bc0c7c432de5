#include "roam_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>

#include "conflict_commands.h"
#include "display_text.h"
#include "history_commands.h"
#include "host_lock.h"
#include "progress.h"
#include "roam_host.h"
#include "roam_index.h"

namespace {

const char kMainUsage[] =
    "usage: roam COMMAND [OPTIONS] [ARGS]\n"
    "Roams small application files between machines through the cloud store.\n"
    "\n"
    "commands:\n"
    "  put --app ID PATH [LOCAL_FILE]   store a file (from stdin without LOCAL_FILE)\n"
    "  get --app ID PATH [LOCAL_FILE]   read a file (to stdout without LOCAL_FILE)\n"
    "  rm --app ID PATH                 delete a file here and in the cloud\n"
    "  ls [--app ID]                    list the roamed files with size, stamp and state\n"
    "  status                           show the server, the key and the roaming status\n"
    "  conflicts [--clear]              the files changed here and elsewhere while apart\n"
    "  history --app ID PATH            list the versions the cloud keeps of a file\n"
    "  restore --app ID PATH VERSION    make a kept version the file's content again\n"
    "  demo [--keep]                    roam files between two machines through a fresh server\n"
    "\n"
    "options (every command):\n"
    "  --server HOST:PORT     the cloud store (ZeltoStoreHost; default 127.0.0.1:8787)\n"
    "  --uin N                the user number (ZeltoUin)\n"
    "  --password-file FILE   the password's file (ZeltoPasswordFile; or set ZeltoPassword)\n"
    "  -v, --verbose          show status changes and the module's log on stderr\n"
    "  -q, --quiet            no progress display\n"
    "  -h, --help             help (also: roam COMMAND --help)\n"
    "\n"
    "exit codes: 0 done, 1 failed (e.g. no such file), 2 usage, 3 server unreachable,\n"
    "4 credential refused, 5 no answer in time. With 3 or 4, get and ls still answer\n"
    "from this machine's copy, and put keeps the file here for the next start.\n";

const char kPutUsage[] =
    "usage: roam put --app ID PATH [LOCAL_FILE]\n"
    "Stores LOCAL_FILE (or stdin) as PATH of application ID: here at once, and in the\n"
    "cloud before roam returns. PATH starts with '/'. Empty files are not stored.\n"
    "When the cloud cannot be reached the file stays here, marked dirty, and goes to\n"
    "the cloud at the next start with the server reachable (exit 3 or 4).\n";

const char kGetUsage[] =
    "usage: roam get --app ID PATH [LOCAL_FILE]\n"
    "Reads PATH of application ID into LOCAL_FILE (or stdout). A file that is newer\n"
    "in the cloud than here is downloaded first.\n";

const char kRmUsage[] =
    "usage: roam rm --app ID PATH\n"
    "Deletes PATH of application ID from the cloud and from this machine. Needs the\n"
    "server.\n";

const char kLsUsage[] =
    "usage: roam ls [--app ID]\n"
    "Lists the roamed files of the user (of one application with --app): size,\n"
    "stamp of the last cloud write, and state: synced, dirty (changed here, not yet\n"
    "in the cloud) or stale (newer in the cloud; downloaded at the next read).\n";

const char kStatusUsage[] =
    "usage: roam status\n"
    "Starts the roaming system and shows the user, the server and whether it is\n"
    "reachable, the store key, the roaming status and the index.\n";

const char kConflictsUsage[] =
    "usage: roam conflicts [--clear]\n"
    "Lists the conflicts the roaming system found: files changed on this machine and\n"
    "in the cloud while apart. For each: the app and path, the stamp the local change\n"
    "was made on, the cloud's stamp, which copy was kept, and where the other one is\n"
    "(this machine's copy in the conflicts folder, or the cloud's as a version in the\n"
    "store). --clear removes the kept local copies (saying which) and empties the\n"
    "record. Reads this machine's files only; needs neither server nor password.\n";

const char kDemoUsage[] =
    "usage: roam demo [--keep]\n"
    "Starts rfsd from the program folder on a free loopback port with a new user,\n"
    "lets machine A write files for two applications, then machine B load the tree\n"
    "and read every file back from the cloud. Exit 0 only if every byte roamed.\n"
    "--keep leaves the work folder (server data, both machines, logs) in place.\n";

const char* UsageOf(const std::string& strCommand) {
  if (strCommand == "put") return kPutUsage;
  if (strCommand == "get") return kGetUsage;
  if (strCommand == "rm") return kRmUsage;
  if (strCommand == "ls") return kLsUsage;
  if (strCommand == "status") return kStatusUsage;
  if (strCommand == "conflicts") return kConflictsUsage;
  if (strCommand == "demo") return kDemoUsage;
  if (strCommand == "history") return kHistoryUsage;
  if (strCommand == "restore") return kRestoreUsage;
  return kMainUsage;
}

void Say(const std::string& strText) { std::fprintf(stderr, "roam: %s\n", strText.c_str()); }

std::string FileName(uint32_t ulAppId, const std::string& strPath) {
  return "app " + std::to_string(ulAppId) + " " + strPath;
}

bool ReadWholeFile(const std::string& strFile, std::vector<uint8_t>* pvecData) {
  std::ifstream file(strFile, std::ios::binary);
  if (!file) return false;
  pvecData->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

bool ReadStdin(std::vector<uint8_t>* pvecData) {
  pvecData->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    pvecData->insert(pvecData->end(), buf, buf + n);
  }
}

bool WriteAll(int fd, const std::vector<uint8_t>& vecData) {
  size_t nDone = 0;
  while (nDone < vecData.size()) {
    ssize_t n = ::write(fd, vecData.data() + nDone, vecData.size() - nDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    nDone += static_cast<size_t>(n);
  }
  return true;
}

// A session of the roaming system for one command.
class Session {
 public:
  Session(const RoamInvocation& invocation, ClientSettings settings)
      : m_host(std::move(settings)), m_progress(!invocation.bQuiet) {
    m_host.SetActivityListener([this](const RoamActivity& activity) { m_progress.Update(activity); });
    if (invocation.bVerbose) {
      m_host.SetStatusListener([](int32_t nStatus) {
        Say("status " + std::to_string(nStatus) + ": " + RoamStatusName(nStatus));
      });
    }
  }

  // kExitOk, or the exit code after saying why not.
  int Open() {
    std::string strError;
    if (!m_host.Open(&strError)) {
      Say(strError);
      return kExitFailed;
    }
    return kExitOk;
  }

  // Waits (saying so once) while another roam or host holds the user's
  // folder, then starts.
  int32_t Start() {
    const ClientSettings& settings = m_host.Settings();
    auto fnWaiting = [](uint32_t ulPid) {
      Say("another roam is running for this user (pid " + (ulPid ? std::to_string(ulPid) : std::string("unknown")) +
          "); waiting");
    };
    int32_t nStatus = StartWhenFolderIsFree(m_host, settings.nStartTimeoutMs, settings.nLockWaitMs, fnWaiting,
                                            &m_bLockTimedOut, &m_ulLockHolder);
    m_progress.Finish();
    return nStatus;
  }

  // Says why the roaming system is not ready; the exit code for it.
  int ExplainNotReady(int32_t nStatus) {
    const ClientSettings& settings = m_host.Settings();
    if (m_bLockTimedOut) {
      Say("another roam (pid " + std::to_string(m_ulLockHolder) + ") still holds this user's folder after " +
          std::to_string(settings.nLockWaitMs) + " ms (ZeltoLockWaitMs); nothing was done");
      return kExitTimeout;
    }
    KeyServiceOutcome key = m_host.KeyOutcome();
    if (key.eKind == KeyServiceOutcome::Kind::kRefused) {
      std::string strReason = key.strDetail.empty() ? "" : ": " + key.strDetail;
      Say("the store-key service at " + settings.KeyServiceHost() + " refused user " + std::to_string(settings.ulUin) +
          " (HTTP " + std::to_string(key.nHttpStatus) + strReason + "); check the user number and the password");
      return kExitRefused;
    }
    if (!m_host.IsReachable() || key.eKind == KeyServiceOutcome::Kind::kUnreachable) {
      std::string strServer = key.eKind == KeyServiceOutcome::Kind::kUnreachable ? settings.KeyServiceHost()
                                                                                    : settings.strStoreHost;
      std::string strDetail = key.strDetail.empty() ? "" : " (" + key.strDetail + ")";
      Say("the server " + strServer + " is unreachable" + strDetail);
      return kExitUnreachable;
    }
    if (nStatus == ROAM_STATUS_NONE) {
      Say("no answer from the roaming system within " + std::to_string(settings.nStartTimeoutMs) + " ms");
      return kExitTimeout;
    }
    Say("the cloud tree could not be loaded from " + settings.strStoreHost);
    return kExitUnreachable;
  }

  bool WaitIdle() {
    bool bIdle = m_host.WaitIdle(m_host.Settings().nSyncTimeoutMs);
    m_progress.Finish();
    return bIdle;
  }

  // Lets the cloud work finish (uploads the tree merge asked for included),
  // then stops the roaming system, which saves the index. False when the
  // work did not finish in time.
  bool Finish() {
    bool bIdle = WaitIdle();
    m_host.Close();
    return bIdle;
  }

  RoamHost& Host() { return m_host; }
  ProgressDisplay& Progress() { return m_progress; }

 private:
  RoamHost m_host;
  ProgressDisplay m_progress;
  bool m_bLockTimedOut = false;
  uint32_t m_ulLockHolder = 0;
};

bool FindIndexEntry(uint32_t ulUin, uint32_t ulAppId, const std::string& strPath, RoamIndexEntry* pEntry) {
  std::vector<RoamIndexEntry> vecEntries;
  ReadRoamIndex(RoamIndexFile(ulUin), &vecEntries);
  for (const RoamIndexEntry& entry : vecEntries) {
    if (entry.ulAppId == ulAppId && entry.strPath == strPath) {
      *pEntry = entry;
      return true;
    }
  }
  return false;
}

bool NeedAppAndPath(const RoamInvocation& invocation, size_t nMaxArgs) {
  if (!invocation.ulAppId) {
    Say(invocation.strCommand + " needs --app ID");
    return false;
  }
  if (invocation.vecArgs.empty() || invocation.vecArgs.size() > nMaxArgs) {
    Say("wrong number of arguments; see roam " + invocation.strCommand + " --help");
    return false;
  }
  if (invocation.vecArgs[0].empty() || invocation.vecArgs[0][0] != '/') {
    Say("PATH must start with '/': " + invocation.vecArgs[0]);
    return false;
  }
  return true;
}

int RunPut(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!NeedAppAndPath(invocation, 2)) return kExitUsage;
  uint32_t ulAppId = *invocation.ulAppId;
  const std::string& strPath = invocation.vecArgs[0];
  std::vector<uint8_t> vecData;
  bool bRead = invocation.vecArgs.size() == 2 ? ReadWholeFile(invocation.vecArgs[1], &vecData) : ReadStdin(&vecData);
  if (!bRead) {
    Say("cannot read " + (invocation.vecArgs.size() == 2 ? invocation.vecArgs[1] : std::string("stdin")) + ": " +
        std::strerror(errno));
    return kExitFailed;
  }
  if (vecData.empty()) {
    Say("empty files are not stored");
    return kExitFailed;
  }
  Session session(invocation, settings);
  if (int nCode = session.Open()) return nCode;
  int32_t nStatus = session.Start();
  int nNotReady = nStatus == ROAM_STATUS_READY ? kExitOk : session.ExplainNotReady(nStatus);
  if (nStatus == ROAM_STATUS_NONE && nNotReady == kExitTimeout) return nNotReady;
  bool bQueued = session.Host().Write(ulAppId, strPath, vecData);
  bool bIdle = session.Finish();

  std::vector<uint8_t> vecLocal;
  if (!ReadWholeFile(RoamCacheFile(settings.ulUin, ulAppId, strPath), &vecLocal) || vecLocal != vecData) {
    Say("could not store " + FileName(ulAppId, strPath) + " on this machine");
    return kExitFailed;
  }
  RoamIndexEntry entry;
  bool bInIndex = FindIndexEntry(settings.ulUin, ulAppId, strPath, &entry);
  if (bQueued && bIdle && bInIndex && !entry.bDirty) {
    std::printf("stored %s (%zu bytes) in the cloud\n", FileName(ulAppId, strPath).c_str(), vecData.size());
    return kExitOk;
  }
  Say("kept " + FileName(ulAppId, strPath) + " (" + std::to_string(vecData.size()) +
      " bytes) on this machine only; it goes to the cloud at the next start with the server reachable");
  if (nNotReady != kExitOk) return nNotReady;
  if (!bIdle) {
    Say("the upload did not finish within " + std::to_string(settings.nSyncTimeoutMs) + " ms");
    return kExitTimeout;
  }
  Say("the cloud did not take the upload");
  return kExitFailed;
}

int RunGet(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!NeedAppAndPath(invocation, 2)) return kExitUsage;
  uint32_t ulAppId = *invocation.ulAppId;
  const std::string& strPath = invocation.vecArgs[0];
  Session session(invocation, settings);
  if (int nCode = session.Open()) return nCode;
  int32_t nStatus = session.Start();
  int nNotReady = nStatus == ROAM_STATUS_READY ? kExitOk : session.ExplainNotReady(nStatus);
  if (nStatus == ROAM_STATUS_NONE && nNotReady == kExitTimeout) return nNotReady;
  std::vector<RoamReadResult> vecResults;
  bool bAnswered = session.Host().Read({{ulAppId, strPath}}, &vecResults, settings.nSyncTimeoutMs);
  session.Progress().Finish();
  session.Finish();
  if (!bAnswered) {
    Say("no answer for " + FileName(ulAppId, strPath) + " within " + std::to_string(settings.nSyncTimeoutMs) + " ms");
    return kExitTimeout;
  }
  if (vecResults[0].bFailed) {
    Say("no such file: " + FileName(ulAppId, strPath) + (nNotReady ? " on this machine" : ""));
    return nNotReady ? nNotReady : kExitFailed;
  }
  if (invocation.vecArgs.size() == 2) {
    std::ofstream file(invocation.vecArgs[1], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(vecResults[0].vecData.data()),
               static_cast<std::streamsize>(vecResults[0].vecData.size()));
    file.close();
    if (!file) {
      Say("cannot write " + invocation.vecArgs[1] + ": " + std::strerror(errno));
      return kExitFailed;
    }
  } else if (!WriteAll(1, vecResults[0].vecData)) {
    Say(std::string("cannot write to stdout: ") + std::strerror(errno));
    return kExitFailed;
  }
  if (nNotReady) Say("this is the copy on this machine; the cloud may have a newer one");
  return nNotReady;
}

int RunRm(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!NeedAppAndPath(invocation, 1)) return kExitUsage;
  uint32_t ulAppId = *invocation.ulAppId;
  const std::string& strPath = invocation.vecArgs[0];
  Session session(invocation, settings);
  if (int nCode = session.Open()) return nCode;
  int32_t nStatus = session.Start();
  if (nStatus != ROAM_STATUS_READY) {
    int nCode = session.ExplainNotReady(nStatus);
    Say("nothing was deleted: a delete needs the cloud");
    return nCode;
  }
  if (!session.Host().Delete(ulAppId, strPath)) {
    Say("no such file in the cloud: " + FileName(ulAppId, strPath));
    return kExitFailed;
  }
  bool bIdle = session.Finish();
  struct stat st {};
  bool bLocalLeft = ::stat(RoamCacheFile(settings.ulUin, ulAppId, strPath).c_str(), &st) == 0;
  if (!bIdle) {
    Say("the delete did not finish within " + std::to_string(settings.nSyncTimeoutMs) + " ms");
    return kExitTimeout;
  }
  if (bLocalLeft) {
    Say("the cloud did not confirm the delete of " + FileName(ulAppId, strPath));
    return kExitFailed;
  }
  std::printf("removed %s\n", FileName(ulAppId, strPath).c_str());
  return kExitOk;
}

const char* StateName(const RoamIndexEntry& entry) {
  return entry.bDirty ? "dirty" : entry.IsStale() ? "stale" : "synced";
}

int RunLs(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!invocation.vecArgs.empty()) {
    Say("ls takes no arguments; see roam ls --help");
    return kExitUsage;
  }
  Session session(invocation, settings);
  if (int nCode = session.Open()) return nCode;
  int32_t nStatus = session.Start();
  int nNotReady = nStatus == ROAM_STATUS_READY ? kExitOk : session.ExplainNotReady(nStatus);
  // The module saves its index when it stops.
  session.Finish();
  std::vector<RoamIndexEntry> vecEntries;
  ReadRoamIndex(RoamIndexFile(settings.ulUin), &vecEntries);
  std::printf("%-10s %10s  %-19s  %-6s  %s\n", "APP", "SIZE", "UPDATED", "STATE", "PATH");
  size_t nShown = 0;
  for (const RoamIndexEntry& entry : vecEntries) {
    if (invocation.ulAppId && entry.ulAppId != *invocation.ulAppId) continue;
    ++nShown;
    // Names come from the cloud: printed with their control characters escaped.
    std::printf("%-10u %10lld  %-19s  %-6s  %s\n", entry.ulAppId, static_cast<long long>(entry.nSize),
                FormatStamp(entry.nUpdateTime).c_str(), StateName(entry), EscapeForTerminal(entry.strPath).c_str());
  }
  std::printf("%zu file(s)\n", nShown);
  if (nNotReady) Say("the list is this machine's index as of the last start with the cloud");
  return nNotReady;
}

int RunStatus(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!invocation.vecArgs.empty()) {
    Say("status takes no arguments");
    return kExitUsage;
  }
  Session session(invocation, settings);
  if (int nCode = session.Open()) return nCode;
  int32_t nStatus = session.Start();
  bool bReachable = session.Host().IsReachable();
  KeyServiceOutcome key = session.Host().KeyOutcome();
  int nCode = nStatus == ROAM_STATUS_READY ? kExitOk : session.ExplainNotReady(nStatus);
  session.Finish();
  std::vector<RoamIndexEntry> vecEntries;
  ReadRoamIndex(RoamIndexFile(settings.ulUin), &vecEntries);
  size_t nDirty = 0, nStale = 0;
  for (const RoamIndexEntry& entry : vecEntries) {
    nDirty += entry.bDirty ? 1 : 0;
    nStale += entry.IsStale() ? 1 : 0;
  }
  const char* pszKey = "no answer";
  std::string strKeyDetail;
  switch (key.eKind) {
    case KeyServiceOutcome::Kind::kKey:
      pszKey = "issued";
      break;
    case KeyServiceOutcome::Kind::kRefused:
      pszKey = "refused";
      strKeyDetail = " (HTTP " + std::to_string(key.nHttpStatus) + (key.strDetail.empty() ? "" : ": " + key.strDetail) + ")";
      break;
    case KeyServiceOutcome::Kind::kUnreachable:
      pszKey = "not reachable";
      strKeyDetail = key.strDetail.empty() ? "" : " (" + key.strDetail + ")";
      break;
    default:
      break;
  }
  std::printf("user         %u\n", settings.ulUin);
  std::printf("server       %s (%s)\n", settings.strStoreHost.c_str(), bReachable ? "reachable" : "unreachable");
  std::printf("store key    %s%s\n", pszKey, strKeyDetail.c_str());
  std::printf("roaming      %d %s\n", nStatus, RoamStatusName(nStatus));
  std::printf("index        %zu file(s), %zu dirty, %zu stale\n", vecEntries.size(), nDirty, nStale);
  if (size_t nConflicts = CountRecordedConflicts(settings.ulUin)) {
    std::printf("conflicts    %zu (see roam conflicts)\n", nConflicts);
  }
  std::printf("local folder %s\n", RoamAppDataFolder(settings.ulUin).c_str());
  return nCode;
}

}  // namespace

std::string FormatStamp(int64_t nSeconds) {
  if (nSeconds <= 0) return "-";
  time_t tValue = static_cast<time_t>(nSeconds);
  struct tm tmLocal {};
  if (!localtime_r(&tValue, &tmLocal)) return "-";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmLocal);
  return buf;
}

void RouteModuleLog(bool bVerbose) {
  if (bVerbose || std::getenv("ZeltoLogFile")) return;
  // The module logs every call; a command line keeps that out of the way.
  std::string strFolder;
  if (const char* pszState = std::getenv("XDG_STATE_HOME"); pszState && *pszState) {
    strFolder = std::string(pszState) + "/roam";
  } else if (const char* pszHome = std::getenv("HOME"); pszHome && *pszHome) {
    strFolder = std::string(pszHome) + "/.local/state/roam";
  }
  std::string strPath = "/dev/null";
  if (!strFolder.empty()) {
    for (size_t i = 0; i <= strFolder.size(); ++i) {
      if (i == strFolder.size() || (strFolder[i] == '/' && i > 0)) ::mkdir(strFolder.substr(0, i).c_str(), 0700);
    }
    struct stat st {};
    if (::stat(strFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) strPath = strFolder + "/roam.log";
  }
  setenv("ZeltoLogFile", strPath.c_str(), 1);
}

bool ParseRoamArgs(int argc, char** argv, RoamInvocation* pInvocation, std::string* pstrError) {
  for (int i = 1; i < argc; ++i) {
    std::string strArg = argv[i];
    auto fnValue = [&](std::string* pstrValue) {
      if (i + 1 >= argc) {
        *pstrError = strArg + " needs a value";
        return false;
      }
      *pstrValue = argv[++i];
      return true;
    };
    std::string strValue;
    if (strArg == "-h" || strArg == "--help") {
      pInvocation->bHelp = true;
    } else if (strArg == "-v" || strArg == "--verbose") {
      pInvocation->bVerbose = true;
    } else if (strArg == "-q" || strArg == "--quiet") {
      pInvocation->bQuiet = true;
    } else if (strArg == "--keep") {
      pInvocation->bKeep = true;
    } else if (strArg == "--clear") {
      pInvocation->bClear = true;
    } else if (strArg == "--app" || strArg == "--uin") {
      if (!fnValue(&strValue)) return false;
      uint32_t ulValue = 0;
      if (!ParseUin(strValue, &ulValue)) {
        *pstrError = strArg + " takes a number from 1 to 4294967295, not " + strValue;
        return false;
      }
      (strArg == "--app" ? pInvocation->ulAppId : pInvocation->ulUin) = ulValue;
    } else if (strArg == "--server") {
      if (!fnValue(&strValue)) return false;
      pInvocation->strServer = strValue;
    } else if (strArg == "--password-file") {
      if (!fnValue(&strValue)) return false;
      pInvocation->strPasswordFile = strValue;
    } else if (strArg.size() > 1 && strArg[0] == '-') {
      *pstrError = "unknown option " + strArg;
      return false;
    } else if (pInvocation->strCommand.empty()) {
      pInvocation->strCommand = strArg;
    } else {
      pInvocation->vecArgs.push_back(strArg);
    }
  }
  return true;
}

ClientSettings SettingsFor(const RoamInvocation& invocation) {
  ClientSettings settings = ReadClientSettings();
  if (invocation.strServer) settings.strStoreHost = *invocation.strServer;
  if (invocation.ulUin) settings.ulUin = *invocation.ulUin;
  if (invocation.strPasswordFile) {
    settings.strPasswordFile = *invocation.strPasswordFile;
    settings.password.Wipe();
  }
  return settings;
}

int RunRoam(int argc, char** argv) {
  RoamInvocation invocation;
  std::string strError;
  if (!ParseRoamArgs(argc, argv, &invocation, &strError)) {
    Say(strError + "; see roam --help");
    return kExitUsage;
  }
  const std::string& strCommand = invocation.strCommand;
  if (strCommand.empty() || strCommand == "help") {
    std::string strTopic = invocation.vecArgs.empty() ? "" : invocation.vecArgs[0];
    std::fputs(UsageOf(strTopic), stdout);
    return strCommand.empty() && !invocation.bHelp ? kExitUsage : kExitOk;
  }
  bool bKnown = strCommand == "put" || strCommand == "get" || strCommand == "rm" || strCommand == "ls" ||
                strCommand == "status" || strCommand == "conflicts" || strCommand == "demo" ||
                strCommand == "demo-machine" || strCommand == "history" || strCommand == "restore";
  if (!bKnown) {
    Say("unknown command " + strCommand + "; see roam --help");
    return kExitUsage;
  }
  if (invocation.bHelp) {
    std::fputs(UsageOf(strCommand), stdout);
    return kExitOk;
  }
  ClientSettings settings = SettingsFor(invocation);
  RouteModuleLog(invocation.bVerbose);
  if (strCommand == "demo") return RunDemo(invocation, settings);
  if (strCommand == "conflicts") {
    if (!settings.ulUin) {
      Say("no user: set ZeltoUin or give --uin");
      return kExitUsage;
    }
    return RunConflicts(invocation, settings);
  }
  if (!ResolvePassword(settings, &strError)) {
    Say(strError);
    return kExitUsage;
  }
  if (!settings.ulUin) {
    Say("no user: set ZeltoUin or give --uin");
    return kExitUsage;
  }
  if (strCommand == "demo-machine") return RunDemoMachine(invocation, settings);
  if (strCommand == "put") return RunPut(invocation, settings);
  if (strCommand == "get") return RunGet(invocation, settings);
  if (strCommand == "rm") return RunRm(invocation, settings);
  if (strCommand == "ls") return RunLs(invocation, settings);
  if (strCommand == "history") return RunHistory(invocation, settings);
  if (strCommand == "restore") return RunRestore(invocation, settings);
  return RunStatus(invocation, settings);
}
