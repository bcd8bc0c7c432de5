// The roam command line: put, get, rm, ls, status, service, conflicts,
// history, restore, login, demo. The file commands (file_commands.cc) go to the
// running host when one serves the user, else run the host in this process
// (open, start, act, wait until the cloud work is done, stop, close) on the
// calling thread, which then becomes the module's window thread
// (roam_backend.h). conflicts reads the record on disk; history, restore
// and login speak to the key service and the store themselves. The
// command line is parsed once, on the main thread (roam_args.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client_settings.h"

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;       // file missing, unreadable input, refused by the cloud
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;  // the server could not be reached
constexpr int kExitRefused = 4;      // the key service refused the credential
constexpr int kExitTimeout = 5;      // no answer in time

struct RoamInvocation {
  std::string strCommand;
  std::vector<std::string> vecArgs;  // positional arguments after the command
  bool bHelp = false;
  bool bVersion = false;
  bool bVerbose = false;  // -v: what the roaming system did (status changes, uploads, refusals)
  bool bDebug = false;    // --debug: the module's log on stderr
  bool bQuiet = false;    // -q: only errors on stderr, no confirmations or progress
  bool bJson = false;     // --json: ls, status, history and conflicts as JSON on stdout
  bool bKeep = false;  // demo: keep the work folder
  bool bClear = false;  // conflicts: remove the kept copies, empty the record
  bool bRecursive = false;  // -r: folders, keeping the tree
  bool bWait = false;       // --wait: a running host's command waits for the cloud
  std::optional<uint32_t> ulAppId;
  std::optional<std::string> strServer;
  std::optional<uint32_t> ulUin;
  std::optional<std::string> strPasswordFile;
};

// False (with the reason) for an unknown option or a bad value
// (roam_args.cc, on CLI11).
bool ParseRoamArgs(int argc, char** argv, RoamInvocation* pInvocation, std::string* pstrError);
// The settings: flags over the environment over the config file
// (roam_config.cc). False with the reason for a bad value in any of them.
bool SettingsFor(const RoamInvocation& invocation, ClientSettings* pSettings, std::string* pstrError);
// roam login (login_command.cc).
int RunLogin(const RoamInvocation& invocation, const ClientSettings& settings);
// The build's version text ("roam 0.9.0 (g1234abc)").
extern const char kRoamVersionText[];
int RunRoam(int argc, char** argv);
// put, get, rm, ls and status (file_commands.cc).
int RunFileCommand(const RoamInvocation& invocation, const ClientSettings& settings);
// roam forget --app ID PATH... (forget_command.cc).
int RunForget(const RoamInvocation& invocation, const ClientSettings& settings);
// roam service install|start|stop|status (service_command.cc).
int RunService(const RoamInvocation& invocation, const ClientSettings& settings);

// The demo's parent and machine sides (demo.cc).
int RunDemo(const RoamInvocation& invocation, const ClientSettings& settings);
int RunDemoMachine(const RoamInvocation& invocation, const ClientSettings& settings);

// Shared with the demo: where the host's log goes unless --debug, and a
// readable stamp.
void RouteModuleLog(bool bDebug);
std::string FormatStamp(int64_t nSeconds);

// -q: confirmations, summaries, notes and progress are left out; errors and
// warnings on stderr and the data asked for (get to stdout, listings) stay.
void SetRoamQuiet(bool bQuiet);
bool RoamQuiet();
// A confirmation line on stdout, unless quiet.
void Inform(const std::string& strLine);
