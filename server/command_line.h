// rfsd's command line, read with CLI11: the commands (serve, init, and
// user add|passwd|del|show|quota|revoke-keys|list), --help on each of them
// and --version. A flag's value goes through the same checks as the
// RFSD_* variable of that setting (settings.h): flags over variables over
// defaults. serve takes every setting; init and the user commands take
// the store's (--data-dir, --database-url) and the default quota shown by
// user quota and user show (--quota-bytes, --quota-files).
//
// Main thread only (it prints help and usage errors).
#pragma once

#include "settings.h"

namespace rfsd {

enum class RfsdCommand {
  kServe,
  kInit,
  kUserAdd,
  kUserPasswd,
  kUserDel,
  kUserShow,
  kUserQuota,
  kUserRevokeKeys,
  kUserList,
};

struct ParsedCommand {
  RfsdCommand eCommand = RfsdCommand::kServe;
  Settings settings;  // positional: the user number of a user command
  bool bYes = false;  // user del --yes: no question asked
};

// The exit codes of the command line.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// -1 when the command is to run (*pCommand filled). Otherwise the exit
// code, with what was to say printed: 0 after --help (on stdout) or
// --version, kExitUsage after a usage error (an unknown command or flag, a
// missing or bad value: on stderr, with where to find help), kExitFailed
// after a bad RFSD_* variable.
int ParseCommandLine(int argc, const char* const* argv, const GetEnv& fnGetEnv, ParsedCommand* pCommand);

// "rfsd <version>", the build's.
const char* VersionText();

}  // namespace rfsd
