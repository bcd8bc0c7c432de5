/*
 * Builds the CLI11 command tree from static flag tables, parses argv with it and fills a
 * ParsedCommand. Flag values first land as text in slots owned by FlagValues. After a successful
 * parse the settings are read from the environment, and only then are the given flags applied on
 * top, so that order is what makes flags win over variables. Usage errors and help end the run
 * before the environment is looked at. The option variables are bound by reference, so they must
 * live until the parse is done.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <map>
#include <string_view>
#include <vector>

namespace rfsd {

namespace {

// One setting's flag: its name without "--", the value's name and the help
// text (the variable and the default included).
struct Flag {
  const char* pszName;
  const char* pszValue;
  const char* pszHelp;
};

// The names are also the keys Apply hands to ApplySetting, so a row whose name is not known there
// fails when its flag is used.
const Flag kStoreFlags[] = {
    {"data-dir", "D", "the SQLite store's folder (RFSD_DATA_DIR; $XDG_DATA_HOME/rfsd, else ~/.local/share/rfsd)"},
    {"database-url", "U",
     "a libpq connection string: the store on PostgreSQL (RFSD_DATABASE_URL; prefer the variable, flags show in "
     "process lists)"},
};

// These are the store's defaults, apart from the --bytes and --files of user quota, which concern
// one user. Serve and the user commands take them; init does not.
const Flag kDefaultQuotaFlags[] = {
    {"quota-bytes", "N", "bytes a user's files may hold (RFSD_QUOTA_BYTES; 1073741824; 0: no limit)"},
    {"quota-files", "N", "files a user may keep (RFSD_QUOTA_FILES; 100000; 0: no limit)"},
};

// Variables and defaults stand in the help as plain text. Nothing ties them to the values in
// force, so a changed default has to be changed here as well.
const Flag kServeFlags[] = {
    {"addr", "A", "address to listen on (RFSD_ADDR; 127.0.0.1)"},
    {"port", "P", "port to listen on, 0 for a free one (RFSD_PORT; 8787)"},
    {"hosts", "H1,H2", "storage hosts offered to clients (RFSD_HOSTS; this server's addr:port)"},
    {"max-body", "N", "largest request body and file in bytes (RFSD_MAX_BODY; 8388608)"},
    {"secret-file", "F", "file of the key secret (RFSD_SECRET_FILE; <data dir>/secret; RFSD_SECRET gives it itself)"},
    {"key-ttl", "S", "store key lifetime in seconds (RFSD_KEY_TTL; 7200)"},
    {"versions", "N", "replaced contents kept per file, 0 to 100000 (RFSD_VERSIONS; 10)"},
    {"version-days", "N", "days a replaced content is kept, 0: no age limit (RFSD_VERSION_DAYS; 30)"},
    {"commit-batch", "N", "most changes in one commit (RFSD_COMMIT_BATCH; 256)"},
    {"auth-backoff-ms", "N", "back-off after a failed password, doubling (RFSD_AUTH_BACKOFF_MS; 1000; 0: none)"},
    {"auth-backoff-max-ms", "N", "the longest back-off (RFSD_AUTH_BACKOFF_MAX_MS; 900000)"},
    {"auth-address-allowance", "N",
     "failed passwords from one address before it backs off too (RFSD_AUTH_ADDRESS_ALLOWANCE; 10)"},
    {"hash-threads", "N", "passwords hashed at once (RFSD_HASH_THREADS; 2)"},
    {"db-pool", "N", "PostgreSQL connections of this instance (RFSD_DB_POOL; 16)"},
    {"max-connections", "N", "open connections in all (RFSD_MAX_CONNECTIONS; 10000)"},
    {"max-client-connections", "N", "open connections per client address (RFSD_MAX_CLIENT_CONNECTIONS; 256)"},
    {"max-body-memory", "N", "request bodies in memory at once, in bytes (RFSD_MAX_BODY_MEMORY; 536870912)"},
    {"max-header-bytes", "N", "request line and header fields (RFSD_MAX_HEADER_BYTES; 16384)"},
    {"head-timeout", "S", "seconds for a request head (RFSD_HEAD_TIMEOUT; 10)"},
    {"body-timeout", "S", "seconds for a request body or an answer (RFSD_BODY_TIMEOUT; 120)"},
    {"idle-timeout", "S", "seconds a kept-alive connection may wait (RFSD_IDLE_TIMEOUT; 60)"},
    {"workers", "N", "threads of the store and key requests, 0: twice the cores, at least 8 (RFSD_WORKERS; 0)"},
    {"io-threads", "N", "event-loop threads (RFSD_IO_THREADS; 1)"},
    {"web-session-idle", "S", "seconds a web page session may go unused, 60 to 86400 (RFSD_WEB_SESSION_IDLE; 1800)"},
    {"trust-proxy", "0|1",
     "1: X-Forwarded-Proto and X-Forwarded-Host name what the browser reached (RFSD_TRUST_PROXY; 0)"},
    {"metrics-listen", "A:P", "serve /metrics on a listener of its own (RFSD_METRICS_LISTEN; unset: none)"},
    {"metrics-on-main-port", "M",
     "no, yes (/metrics on the store's port, a loopback --addr only) or force (RFSD_METRICS_ON_MAIN_PORT; no)"},
};

// The flags given on the command line, to be applied once parsing is done.
class FlagValues {
 public:
  // N is deduced from the table's size, so a new row in a table needs no count changed.
  template <size_t N>
  void AddAll(CLI::App* pCommand, const Flag (&flags)[N]) {
    for (const Flag& flag : flags) Add(pCommand, flag.pszName, flag.pszValue, flag.pszHelp);
  }
  void Add(CLI::App* pCommand, const std::string& strName, const char* pszValue, const char* pszHelp) {
    // The slots are kept per command because several commands define the same flag, such as
    // --data-dir. CLI11 keeps a reference to the slot, and a std::map never moves its elements, so
    // the reference holds while later flags are added.
    std::string& strSlot = m_values[pCommand][strName];
    m_options.push_back({pCommand->add_option("--" + strName, strSlot, pszHelp)->type_name(pszValue), strName});
  }
  // Applies the flags of the command that was given; false with the reason.
  bool Apply(Settings* pSettings, std::string* pError) const {
    // Goes in the order the flags were defined, not the order on the command line, and stops at
    // the first refused value. Settings applied before it stay changed, which is harmless as
    // ParseCommandLine then drops them.
    for (const auto& [pOption, strName] : m_options) {
      // A flag not given must leave the setting alone. With RFSD_PORT=8000 and no --port the port
      // stays 8000; with --port 9000 it becomes 9000.
      if (pOption->count() == 0) continue;
      if (!ApplySetting(strName, pOption->results().back(), pSettings, pError)) return false;
    }
    return true;
  }

 private:
  std::map<CLI::App*, std::map<std::string, std::string>> m_values;  // the slots CLI11 writes into
  // Holds the flags of every command, though only those of the command that was run can have a
  // count above 0.
  std::vector<std::pair<CLI::Option*, std::string>> m_options;
};

// One row of the user command table, from which ParseCommandLine makes a subcommand and its entry
// in the map back to RfsdCommand.
struct UserCommand {
  RfsdCommand eCommand;
  const char* pszName;
  const char* pszHelp;
};

// A new row gets the uin argument, the store flags and the quota flags by itself; flags of its own
// need a case in ParseCommandLine's switch.
const UserCommand kUserCommands[] = {
    {RfsdCommand::kUserAdd, "add",
     "add a user; the password from --password-file, --password or standard input (asked twice on a terminal)"},
    {RfsdCommand::kUserPasswd, "passwd", "set a user's password (asked like add's); revokes the user's keys"},
    {RfsdCommand::kUserDel, "del", "delete a user with every file, version and quota of theirs"},
    {RfsdCommand::kUserShow, "show", "a user's files, bytes, quota use and kept versions"},
    {RfsdCommand::kUserQuota, "quota", "set a user's own limits (--bytes, --files) and show them"},
    {RfsdCommand::kUserRevokeKeys, "revoke-keys", "refuse every key issued to the user so far"},
    {RfsdCommand::kUserList, "list", "the user numbers, one a line"},
};

// The first word of argv that names no command of its level, quoted; empty
// when the commands are known (flags and what follows are CLI11's).
std::string UnknownCommand(CLI::App& app, int argc, const char* const* argv) {
  // Descends one level per known word for as long as the level demands a subcommand. In "user frob
  // 7", "user" matches, and "frob" is returned since it is none of user's. In "user add 7" the
  // walk ends at add, which demands none, so 7 is never taken for a command.
  CLI::App* pLevel = &app;
  for (int i = 1; i < argc && pLevel->get_require_subcommand_min() > 0; ++i) {
    std::string strWord = argv[i];
    // A flag before the command ends the check, so "rfsd --help frob" goes to CLI11 and prints the
    // help.
    if (strWord.empty() || strWord[0] == '-') return std::string();
    // With a filter, get_subcommands searches the defined commands, so this works before anything
    // is parsed.
    auto subcommands = pLevel->get_subcommands([&](const CLI::App* p) { return p->get_name() == strWord; });
    if (subcommands.empty()) return "'" + strWord + "'";
    pLevel = subcommands.front();
  }
  return std::string();
}

}  // namespace

// Joined by the compiler from two literals, so RFSD_VERSION must be defined as a quoted string.
const char* VersionText() { return "rfsd " RFSD_VERSION; }

int ParseCommandLine(int argc, const char* const* argv, const GetEnv& fnGetEnv, ParsedCommand* pCommand) {
  CLI::App app{"rfsd: the cloud file store and store-key service of the roaming module.", "rfsd"};
  app.set_version_flag("--version", VersionText());
  // Besides making a command compulsory, this sets the minimum that UnknownCommand reads to tell
  // whether a level expects a command word.
  app.require_subcommand(1);
  FlagValues flags;
  std::map<CLI::App*, RfsdCommand> commands;

  CLI::App* pServe = app.add_subcommand("serve", "serve the store and the key service until SIGINT or SIGTERM "
                                                 "(makes the store when there is none)");
  flags.AddAll(pServe, kStoreFlags);
  flags.AddAll(pServe, kDefaultQuotaFlags);
  flags.AddAll(pServe, kServeFlags);
  commands[pServe] = RfsdCommand::kServe;

  CLI::App* pInit = app.add_subcommand("init", "make a new, empty store (nothing changes where one is already)");
  flags.AddAll(pInit, kStoreFlags);
  commands[pInit] = RfsdCommand::kInit;

  CLI::App* pUser = app.add_subcommand("user", "the users of the store");
  pUser->require_subcommand(1);
  // One variable serves all the user commands, as a single one of them is parsed per run. It stays
  // text: the range in the help is not checked in this function.
  std::string strUin;
  bool bYes = false;
  for (const UserCommand& entry : kUserCommands) {
    CLI::App* pCommand = pUser->add_subcommand(entry.pszName, entry.pszHelp);
    commands[pCommand] = entry.eCommand;
    if (entry.eCommand != RfsdCommand::kUserList) {
      pCommand->add_option("uin", strUin, "the user number (1 to 4294967295)")->required()->type_name("UIN");
    }
    flags.AddAll(pCommand, kStoreFlags);
    flags.AddAll(pCommand, kDefaultQuotaFlags);
    switch (entry.eCommand) {
      case RfsdCommand::kUserAdd:
      case RfsdCommand::kUserPasswd:
        flags.Add(pCommand, "password-file", "F", "file whose first line is the password (private: mode 0600)");
        flags.Add(pCommand, "password", "P", "the password (shows in process lists: prefer a file or stdin)");
        break;
      case RfsdCommand::kUserQuota:
        flags.Add(pCommand, "bytes", "N|default", "the user's own byte limit, or back to the default");
        flags.Add(pCommand, "files", "N|default", "the user's own file limit, or back to the default");
        break;
      case RfsdCommand::kUserDel:
        pCommand->add_flag("-y,--yes", bYes, "delete without asking (needed when stdin is not a terminal)");
        break;
      default: break;
    }
  }

  // Set last: the commands would inherit it.
  app.footer(
      "Flags override the RFSD_* variables, which override the defaults. A store is made by rfsd init or by the "
      "first rfsd serve; the other commands refuse a data folder or database without one.\n"
      "Run 'rfsd COMMAND --help' for a command's flags.");
  // CLI11 reads an unknown command as a stray argument; name it instead.
  // "rfsd help [COMMAND...]" is "rfsd [COMMAND...] --help", as it was.
  std::vector<const char*> words(argv, argv + argc);
  // "rfsd help user add" becomes "rfsd user add --help". Only the first word counts, so a later
  // "help" is left as an ordinary argument.
  if (words.size() > 1 && std::string_view(words[1]) == "help") {
    words.erase(words.begin() + 1);
    words.push_back("--help");
  }
  // From here argv points into words, which must not change or go away before the parse. It has no
  // closing null pointer, so argc alone marks its end.
  argc = static_cast<int>(words.size());
  argv = words.data();
  // Must run before the parse, which would otherwise report the word in its own terms. It also
  // means "rfsd frob --help" is a usage error and not a help request.
  std::string strUnknown = UnknownCommand(app, argc, argv);
  if (!strUnknown.empty()) {
    std::fprintf(stderr, "rfsd: unknown command %s\nRun 'rfsd --help' for the commands.\n", strUnknown.c_str());
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 leaves parse by an exception for --help and --version too; their exit code 0 sets them
    // apart from real errors.
    if (error.get_exit_code() == 0) {
      app.exit(error);  // --help or --version, on stdout
      return 0;
    }
    std::fprintf(stderr, "rfsd: %s\nRun 'rfsd --help' or 'rfsd COMMAND --help' for help.\n", error.what());
    return kExitUsage;
  }

  // Filled apart from *pCommand, which is written only when everything has succeeded.
  ParsedCommand parsed;
  std::string strError;
  // Read after the parse, so that --help works even with a bad variable set. The exit code is
  // kExitFailed because the command line itself was right.
  if (!SettingsFromEnvironment(fnGetEnv, &parsed.settings, &strError)) {
    std::fprintf(stderr, "rfsd: %s\n", strError.c_str());
    return kExitFailed;
  }
  if (!flags.Apply(&parsed.settings, &strError)) {
    std::fprintf(stderr, "rfsd: %s\nRun 'rfsd --help' or 'rfsd COMMAND --help' for help.\n", strError.c_str());
    return kExitUsage;
  }
  // Without a filter get_subcommands gives the commands that were parsed. There is one at each
  // level, as require_subcommand(1) made the parse fail otherwise, so front() is valid.
  CLI::App* pGiven = app.get_subcommands().front();
  if (pGiven == pUser) pGiven = pUser->get_subcommands().front();
  // The user command itself is not in the map; the step down to its subcommand has to come first,
  // or at() would throw.
  parsed.eCommand = commands.at(pGiven);
  // Stays empty for serve, init and user list, which leaves positional without an entry.
  if (!strUin.empty()) parsed.settings.positional.push_back(strUin);
  parsed.bYes = bYes;
  *pCommand = std::move(parsed);
  return -1;
}

}  // namespace rfsd
