// The roam command line: put, get, rm, ls, status, service, conflicts,
// history, restore, demo. The file commands (file_commands.cc) go to the
// running host when one serves the user, else run the host in this process
// (open, start, act, wait until the cloud work is done, stop, close) on the
// calling thread, which then becomes the module's window thread
// (roam_backend.h). conflicts reads the record on disk; history and restore
// speak to the store's version commands themselves.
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
  bool bVerbose = false;
  bool bQuiet = false;
  bool bKeep = false;  // demo: keep the work folder
  bool bClear = false;  // conflicts: remove the kept copies, empty the record
  bool bRecursive = false;  // -r: folders, keeping the tree
  bool bWait = false;       // --wait: a running host's command waits for the cloud
  std::optional<uint32_t> ulAppId;
  std::optional<std::string> strServer;
  std::optional<uint32_t> ulUin;
  std::optional<std::string> strPasswordFile;
};

// False (with the reason) for an unknown option or a bad value.
bool ParseRoamArgs(int argc, char** argv, RoamInvocation* pInvocation, std::string* pstrError);
// The environment's settings with the invocation's flags applied.
ClientSettings SettingsFor(const RoamInvocation& invocation);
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

// Shared with the demo: where the host's log goes unless --verbose, and a
// readable stamp.
void RouteModuleLog(bool bVerbose);
std::string FormatStamp(int64_t nSeconds);
