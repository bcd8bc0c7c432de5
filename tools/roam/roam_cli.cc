/*
 * Takes one roam command line from its arguments to an exit code. RunRoam has the line parsed,
 * answers version and help requests from the usage texts kept here, and hands any other command to
 * its handler, whose return value becomes the exit code. The steps between are ordered by need:
 * commands that need no user number or no password branch off before those are demanded, so a step
 * moved up can make a command fail for a setting it does not use. Two pieces of process-wide state
 * are set on the way, the quiet flag and the environment variable ZeltoLogFile, both before a
 * handler runs.
 */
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
#include "progress.h"
#include "roam_config.h"
#include "roam_host.h"
#include "roam_index.h"

namespace {

// Goes to stdout when help is asked for and to stderr when roam is run without a command. Nothing
// here is generated: the options per command repeat the kCommands table in roam_args.cc, and the
// exit codes repeat the kExit constants in roam_cli.h, so a change there needs the same change
// here.
const char kMainUsage[] =
    "usage: roam COMMAND [OPTIONS] [ARGS]\n"
    "Roams small application files between machines through the cloud store.\n"
    "\n"
    "commands:\n"
    "  put --app ID PATH [LOCAL_FILE]   store a file (from stdin without LOCAL_FILE)\n"
    "  put --app ID FOLDER/ LOCAL...    store several files into FOLDER (-r: a tree)\n"
    "  get --app ID PATH [LOCAL_FILE]   read a file (to stdout without LOCAL_FILE)\n"
    "  get --app ID PATH... LOCAL_DIR/  read several files into LOCAL_DIR (-r: a tree)\n"
    "  rm --app ID PATH...              delete files here and in the cloud (-r: a tree)\n"
    "  forget --app ID PATH...          drop changes not yet in the cloud (refused, unsent)\n"
    "  ls [--app ID]                    list the roamed files with size, stamp and state\n"
    "  status                           show the server, the key and the roaming status\n"
    "  conflicts [--clear]              the files changed here and elsewhere while apart\n"
    "  history --app ID PATH            list the versions the cloud keeps of a file\n"
    "  restore --app ID PATH VERSION    make a kept version the file's content again\n"
    "  service ACTION                   install, start, stop or status of zelto-host serve\n"
    "                                   as a systemd user service\n"
    "  demo [--keep]                    roam files between two machines through a fresh server\n"
    "  login                            check the password with the server, keep it in a\n"
    "                                   password file and the settings in the config file\n"
    "\n"
    "options (every command, before or after its name):\n"
    "  --server HOST:PORT     the cloud store (ZeltoStoreHost; default 127.0.0.1:8787)\n"
    "  --uin N                the user number (ZeltoUin)\n"
    "  --password-file FILE   the password's file (ZeltoPasswordFile, which wins over\n"
    "                         ZeltoPassword)\n"
    "  -v, --verbose          show what the roaming system did (status changes) on stderr\n"
    "  --debug                the module's log on stderr\n"
    "  -q, --quiet            only errors: no confirmations, summaries or progress\n"
    "  -h, --help             help (also: roam COMMAND --help, roam help COMMAND)\n"
    "  --version              the version of this build\n"
    "command options:\n"
    "  --app ID, --app=ID     put, get, rm, forget, ls, history, restore: the application\n"
    "  -r, --recursive        put, get, rm: a folder and everything below it\n"
    "  --wait                 put, rm with a running host: wait for the cloud's answer\n"
    "  --json                 ls, status, history, conflicts: JSON on stdout\n"
    "  --                     everything after it is an argument (a PATH starting with -)\n"
    "  -                      put, get: stdin or stdout in place of LOCAL_FILE\n"
    "\n"
    "Settings come from flags, else the environment, else the config file\n"
    "$XDG_CONFIG_HOME/roam/config (~/.config/roam/config; server, uin, password-file).\n"
    "\n"
    "A running host (zelto-host serve, see roam service --help) serves every command\n"
    "at once; without one each command starts its own host and waits for the cloud.\n"
    "\n"
    "exit codes: 0 done, 1 failed (e.g. no such file), 2 usage, 3 server unreachable,\n"
    "4 credential refused, 5 no answer in time. With 3 or 4, get and ls still answer\n"
    "from this machine's copy, and put keeps the file here for the next start.\n";

const char kPutUsage[] =
    "usage: roam put --app ID PATH [LOCAL_FILE]\n"
    "       roam put --app ID APP_FOLDER/ LOCAL_FILE...\n"
    "       roam put -r --app ID APP_FOLDER LOCAL_FOLDER\n"
    "Stores LOCAL_FILE (or stdin) as PATH of application ID: here at once, and in the\n"
    "cloud before roam returns (with a running host: in the background; --wait waits\n"
    "for the cloud). PATH starts with '/'. Empty files are not stored.\n"
    "With APP_FOLDER/ (ending in '/') each LOCAL_FILE goes to APP_FOLDER/<its name>;\n"
    "with -r every file below LOCAL_FOLDER goes to APP_FOLDER, keeping the tree.\n"
    "Every file that can be stored is; each one that fails is named with the reason.\n"
    "A file over the store's limits (size, name or folder path) is named and nothing\n"
    "is stored (exit 1).\n"
    "When the cloud cannot be reached the file stays here, marked dirty, and goes to\n"
    "the cloud at the next start with the server reachable (exit 3 or 4).\n";

const char kGetUsage[] =
    "usage: roam get --app ID PATH [LOCAL_FILE]\n"
    "       roam get --app ID PATH... LOCAL_FOLDER/\n"
    "       roam get -r --app ID APP_FOLDER LOCAL_FOLDER\n"
    "Reads PATH of application ID into LOCAL_FILE (or stdout). A file that is newer\n"
    "in the cloud than here is downloaded first. With LOCAL_FOLDER/ (ending in '/')\n"
    "each PATH goes to LOCAL_FOLDER/<its name>; with -r every file below APP_FOLDER\n"
    "goes below LOCAL_FOLDER, keeping the tree.\n";

const char kRmUsage[] =
    "usage: roam rm --app ID PATH...\n"
    "       roam rm -r --app ID APP_FOLDER\n"
    "Deletes each PATH of application ID (with -r every file below APP_FOLDER) from\n"
    "the cloud and from this machine. Needs the server. With a running host the\n"
    "deletes go in the background; --wait waits for the cloud.\n";

const char kForgetUsage[] =
    "usage: roam forget --app ID PATH...\n"
    "Drops the change of each PATH of application ID that the cloud does not have\n"
    "yet (a write it refused or that waits for upload, a delete not yet sent): the\n"
    "file goes back to the cloud's copy, or leaves this machine when the cloud has\n"
    "none. Nothing is sent. Fails for a file whose change is on its way to the cloud.\n";

const char kLsUsage[] =
    "usage: roam ls [--app ID]\n"
    "Lists the roamed files of the user (of one application with --app): size,\n"
    "stamp of the last cloud write, and state: synced, dirty (changed here, not yet\n"
    "in the cloud) or stale (newer in the cloud, whose stamp is shown; downloaded at\n"
    "the next read). --json: {\"files\": [{\"app\", \"path\", \"size\", \"updatetime\",\n"
    "\"state\"}], \"from_cloud\"}.\n";

const char kStatusUsage[] =
    "usage: roam status\n"
    "Starts the roaming system and shows the user, the server and whether it is\n"
    "reachable, the store key, the roaming status and the index.\n";

// The last sentence holds because RunRoam dispatches conflicts before it calls ResolvePassword. A
// user number is still required, as that check comes earlier.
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

const char kServiceUsage[] =
    "usage: roam service install|start|stop|status\n"
    "Runs zelto-host serve for the user's session, so that roam commands are answered\n"
    "at once by a host that stays signed in. install writes the systemd user unit\n"
    "~/.config/systemd/user/zelto-host.service (pointing at the zelto-host beside\n"
    "this roam) and, when missing, ~/.config/roam/env with ZeltoUin, ZeltoStoreHost\n"
    "and ZeltoPasswordFile (never the password), and enables the unit; start, stop\n"
    "and status hand over to systemctl --user. The host listens on\n"
    "$XDG_RUNTIME_DIR/roam/<uin>.sock (mode 0600, only this user).\n";

const char kLoginUsage[] =
    "usage: roam login [--server HOST:PORT] [--uin N] [--password-file FILE]\n"
    "Asks for the password (without echo on a terminal; else reads the first line of\n"
    "stdin), checks it with the server's store-key service, writes it to the password\n"
    "file (mode 0600; ~/.config/roam/password unless --password-file names one) and\n"
    "records the server, the user and the password file in the config file\n"
    "$XDG_CONFIG_HOME/roam/config (~/.config/roam/config). Nothing is written when\n"
    "the server refuses the password.\n";

// A name without a line here gets the main text: the empty topic of a plain "roam help",
// demo-machine, and also a mistyped one, so "roam help nosuch" prints the main usage and still
// exits 0. A new command needs its line here as well as its row in kCommands.
const char* UsageOf(const std::string& strCommand) {
  if (strCommand == "login") return kLoginUsage;
  if (strCommand == "service") return kServiceUsage;
  if (strCommand == "put") return kPutUsage;
  if (strCommand == "get") return kGetUsage;
  if (strCommand == "rm") return kRmUsage;
  if (strCommand == "forget") return kForgetUsage;
  if (strCommand == "ls") return kLsUsage;
  if (strCommand == "status") return kStatusUsage;
  if (strCommand == "conflicts") return kConflictsUsage;
  if (strCommand == "demo") return kDemoUsage;
  if (strCommand == "history") return kHistoryUsage;
  if (strCommand == "restore") return kRestoreUsage;
  return kMainUsage;
}

// Writes to stderr, so that stdout carries only the data asked for, and ignores the quiet flag,
// because errors must show with -q too.
void Say(const std::string& strText) { std::fprintf(stderr, "roam: %s\n", strText.c_str()); }

}  // namespace

// Zero and negative stamps count as no stamp and give "-". Others are shown in the machine's local
// time zone, so the same stamp can read differently on two machines: 86400 is "1970-01-02
// 00:00:00" where the zone is UTC.
std::string FormatStamp(int64_t nSeconds) {
  if (nSeconds <= 0) return "-";
  time_t tValue = static_cast<time_t>(nSeconds);
  struct tm tmLocal {};
  // Fails when the year does not fit the int in struct tm, so an absurdly large stamp also ends as
  // "-".
  if (!localtime_r(&tValue, &tmLocal)) return "-";
  // A four-digit year takes 19 characters and the terminating null, which leaves room for longer
  // years.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmLocal);
  return buf;
}

// Works by setting ZeltoLogFile for the whole process, which child processes inherit with the
// environment. Call it before other threads start, since setenv must not run alongside getenv in
// another thread.
void RouteModuleLog(bool bDebug) {
  // A ZeltoLogFile that is already set wins, even an empty one, because only its presence is
  // tested. With --debug the variable is left exactly as it was found.
  if (bDebug || std::getenv("ZeltoLogFile")) return;
  // The module logs every call; a command line keeps that out of the way.
  std::string strFolder;
  // An empty XDG_STATE_HOME counts as unset and falls through to HOME. With neither, strFolder
  // stays empty and the log goes to /dev/null.
  if (const char* pszState = std::getenv("XDG_STATE_HOME"); pszState && *pszState) {
    strFolder = std::string(pszState) + "/roam";
  } else if (const char* pszHome = std::getenv("HOME"); pszHome && *pszHome) {
    strFolder = std::string(pszHome) + "/.local/state/roam";
  }
  std::string strPath = "/dev/null";
  if (!strFolder.empty()) {
    // Creates the folder one parent at a time, as mkdir makes only the last part of a path. For
    // "/s/roam" the slash at 0 is skipped, i = 2 makes "/s" and i = 7, the end, makes "/s/roam".
    // Results are ignored because existing parents fail with EEXIST; those keep their mode, while
    // new ones are open to the user only.
    for (size_t i = 0; i <= strFolder.size(); ++i) {
      if (i == strFolder.size() || (strFolder[i] == '/' && i > 0)) ::mkdir(strFolder.substr(0, i).c_str(), 0700);
    }
    // This check stands in for the ignored mkdir results: if the folder could not be made, or a
    // plain file has its name, the path stays /dev/null and the command runs on without a log.
    struct stat st {};
    if (::stat(strFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) strPath = strFolder + "/roam.log";
  }
  setenv("ZeltoLogFile", strPath.c_str(), 1);
}

int RunRoam(int argc, char** argv) {
  RoamInvocation invocation;
  std::string strError;
  if (!ParseRoamArgs(argc, argv, &invocation, &strError)) {
    // The parser fills in strCommand even when it fails, provided it got as far as the command's
    // name, so the hint can name the right help: "roam put --app" gives "--app needs a value; see
    // roam put --help".
    std::string strHelp = invocation.strCommand.empty() ? "roam --help" : "roam " + invocation.strCommand + " --help";
    Say(strError + "; see " + strHelp);
    return kExitUsage;
  }
  const std::string& strCommand = invocation.strCommand;
  // Comes before the help and command checks, so --version wins over both when the line parses.
  if (invocation.bVersion) {
    std::printf("%s\n", kRoamVersionText);
    return kExitOk;
  }
  if (strCommand.empty() || strCommand == "help") {
    // For "roam help put" the command is help and put is its first argument, since the parser
    // accepts one command only. With no command there are no arguments either, so the topic is
    // empty and "roam --help" shows the main text.
    std::string strTopic = invocation.vecArgs.empty() ? "" : invocation.vecArgs[0];
    if (strCommand.empty() && !invocation.bHelp) {
      std::fputs(kMainUsage, stderr);
      return kExitUsage;
    }
    std::fputs(UsageOf(strTopic), stdout);
    return kExitOk;
  }
  // Answered before the settings are read, so help works with a bad config file and without a
  // user.
  if (invocation.bHelp) {
    std::fputs(UsageOf(strCommand), stdout);
    return kExitOk;
  }
  // Set before the first call that could print a confirmation; anything that asked earlier would
  // see the default, not quiet.
  SetRoamQuiet(invocation.bQuiet);
  ClientSettings settings;
  if (!SettingsFor(invocation, &settings, &strError)) {
    Say(strError);
    return kExitUsage;
  }
  RouteModuleLog(invocation.bDebug);
  // Branches off before the user check because the demo creates a new user on a server of its own.
  if (strCommand == "demo") return RunDemo(invocation, settings);
  // A user number of 0 stands for none given; valid ones start at 1.
  if (!settings.ulUin) {
    Say("no user: set ZeltoUin or give --uin (or uin in " + RoamConfigFile() + ", which roam login writes)");
    return kExitUsage;
  }
  // These three need the user but not a stored password: login, for one, asks for the password
  // itself and could never run for the first time if it had to be resolved beforehand.
  if (strCommand == "conflicts") return RunConflicts(invocation, settings);
  if (strCommand == "service") return RunService(invocation, settings);
  if (strCommand == "login") return RunLogin(invocation, settings);
  // A password that cannot be resolved is a usage error (2). Exit code 4 is kept for a credential
  // that the key service refused.
  if (!ResolvePassword(settings, &strError)) {
    Say(strError);
    return kExitUsage;
  }
  if (strCommand == "demo-machine") return RunDemoMachine(invocation, settings);
  if (strCommand == "history") return RunHistory(invocation, settings);
  if (strCommand == "restore") return RunRestore(invocation, settings);
  if (strCommand == "forget") return RunForget(invocation, settings);
  // Takes what is left of kCommands: put, get, rm, ls and status. A command added to that table
  // without a branch above would end up here.
  return RunFileCommand(invocation, settings);
}

namespace {
// A plain bool without locking, so it has to be set before other threads read it. RunRoam stands
// above this declaration and therefore goes through SetRoamQuiet.
bool g_bQuiet = false;
}  // namespace

void SetRoamQuiet(bool bQuiet) { g_bQuiet = bQuiet; }
bool RoamQuiet() { return g_bQuiet; }

// Only for lines that may be lost: with -q the text is dropped, so requested data must be printed
// another way. The text is passed as an argument and not as the format, so a percent sign in a
// path prints as it is.
void Inform(const std::string& strLine) {
  if (!g_bQuiet) std::printf("%s\n", strLine.c_str());
}
