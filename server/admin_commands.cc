/*
 * Carries out the rfsd commands that set up a store and manage its users, and opens the store they
 * work on. OpenStore picks the backend from the settings: PostgreSQL when a database URL is given,
 * else an SQLite file in the data folder, whose folders and modes are put right before the file is
 * opened. RunInit looks for an existing store first and makes one only when it finds none.
 * RunUserCommand checks the user number, opens a store that must already be there and hands it to
 * one helper per command. Errors mostly go through Fail, whose result travels up as the exit code,
 * either returned directly or through pnExit beside a null store.
 */
#include "admin_commands.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "password.h"
#include "pg_store.h"
#include "server_log.h"
#include "wire_text.h"

namespace rfsd {

namespace {

// mkdir -p; folders made here are private to the owner.
bool MakeFolders(const std::string& strPath) {
  // Starts at 1 so that the leading slash of an absolute path never yields an empty part. For
  // "/srv/rfsd" the cuts fall at 4 and 9, which makes "/srv" and then "/srv/rfsd". An empty path
  // skips the loop and fails at the stat below.
  for (size_t nPos = 1; nPos <= strPath.size(); ++nPos) {
    if (nPos != strPath.size() && strPath[nPos] != '/') continue;
    std::string strPart = strPath.substr(0, nPos);
    if (::mkdir(strPart.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the end result is checked
  // to be a folder.
  struct stat st {};
  return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows symbolic links, and answers false for any stat error, not just for a missing file.
bool Exists(const std::string& strPath) {
  struct stat st {};
  return ::stat(strPath.c_str(), &st) == 0;
}

std::string DatabaseFile(const Settings& settings) { return settings.strDataDir + "/rfsd.db"; }

// Sets strPath to nMode when it exists with another; false when that fails.
bool MakePrivate(const std::string& strPath, mode_t nMode) {
  // lstat looks at the path itself, so a symbolic link is seen as a link and not as what it points
  // to.
  struct stat st {};
  // A missing path counts as done, because the database's side files need not exist yet. Any other
  // error is a failure.
  if (::lstat(strPath.c_str(), &st) != 0) return errno == ENOENT;
  if ((st.st_mode & 07777) == nMode) return true;
  // chmod would follow the link and change the mode of its target, so a link is refused instead.
  if (S_ISLNK(st.st_mode)) return false;
  if (::chmod(strPath.c_str(), nMode) != 0) return false;
  // The mask leaves at most four octal digits, such as 0755, so eight bytes hold them and the
  // terminator.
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
  // The comma expression stores the message and then yields false, so one statement both reports
  // and returns. The same form is used by the password functions below.
  if (!MakePrivate(strDir, 0700)) return (*pError = "cannot make the data folder " + strDir + " private (chmod 700)"), false;
  for (const char* pszFile : {"rfsd.db", "rfsd.db-wal", "rfsd.db-shm", "rfsd.db-turnstile", "rfsd.db-reserve"}) {
    std::string strPath = strDir + "/" + pszFile;
    if (!MakePrivate(strPath, 0600)) return (*pError = "cannot make " + strPath + " private (chmod 600)"), false;
  }
  return true;
}

VersionLimits VersionsOf(const Settings& settings) {
  // Widened to 64 bits before the multiplication: 30 days give 2592000, but a 32-bit product would
  // overflow from 24856 days on.
  return VersionLimits{settings.nVersions, int64_t{settings.nVersionDays} * 86400};
}

// Returns null on failure and writes *pnExit only then, so the caller has to test the pointer and
// not the code.
std::unique_ptr<Storage> OpenPg(const Settings& settings, SqliteStore::Role eRole, bool bCreate, int* pnExit) {
  PgStore::Options options;
  options.defaultQuota = QuotaLimits{settings.nQuotaBytes, settings.nQuotaFiles};
  options.versions = VersionsOf(settings);
  // An administrator's command works through one connection; other roles get the configured pool.
  options.nPoolSize = eRole == SqliteStore::Role::kAdmin ? 1 : settings.nDbPool;
  options.bCreate = bCreate;
  std::string strError;
  auto pStore = PgStore::Open(settings.strDatabaseUrl, options, &strError);
  if (!pStore) *pnExit = Fail("cannot open the database: " + strError);
  return pStore;
}

// Reads one line from a terminal without echo, after a prompt on stderr.
bool ReadHidden(const char* pszPrompt, std::string* pLine) {
  // Echo goes off before the prompt: what is typed after it never shows.
  termios old {};
  ::tcgetattr(STDIN_FILENO, &old);
  termios quiet = old;
  // Only the echo bit is cleared. Line editing stays as it was, so backspace still works while
  // typing, and the saved settings are put back after the read.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  std::fprintf(stderr, "%s", pszPrompt);
  std::fflush(stderr);
  bool bRead = static_cast<bool>(std::getline(std::cin, *pLine));
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  // The Enter key was not echoed either, so without this the next output would continue on the
  // prompt's line.
  std::fprintf(stderr, "\n");
  return bRead;
}

// The password from standard input: on a terminal asked twice without
// echo (a typo would lock the user out), else its first line.
bool ReadPassword(uint32_t nUin, std::string* pPassword, std::string* pError) {
  bool bRead = false;
  if (::isatty(STDIN_FILENO)) {
    std::string strPrompt = "Password for " + std::to_string(nUin) + ": ";
    std::string strAgain;
    // When the first read fails, the second prompt is not shown. strAgain is then empty, which is
    // why the mismatch below counts only if both reads succeeded.
    bRead = ReadHidden(strPrompt.c_str(), pPassword) && ReadHidden("The same password again: ", &strAgain);
    bool bSame = *pPassword == strAgain;
    std::fill(strAgain.begin(), strAgain.end(), '\0');
    if (bRead && !bSame) return (*pError = "the passwords do not match; nothing was changed"), false;
  } else {
    bRead = static_cast<bool>(std::getline(std::cin, *pPassword));
  }
  if (!bRead) return (*pError = "no password given"), false;
  // getline removes the newline but leaves the carriage return of a line that ended in CR LF;
  // kept, it would become part of the password.
  if (!pPassword->empty() && pPassword->back() == '\r') pPassword->pop_back();
  return true;
}

// The sources are tried in a fixed order: a password in the settings, then the password file, then
// standard input. Whichever is used, an empty result is refused, including an input line that held
// nothing but a carriage return.
bool TakePassword(const Settings& settings, uint32_t nUin, std::string* pPassword, std::string* pError) {
  if (settings.password) {
    *pPassword = *settings.password;
  } else if (!settings.strPasswordFile.empty()) {
    if (!LoadPasswordFile(settings.strPasswordFile, pPassword, pError)) return false;
  } else if (!ReadPassword(nUin, pPassword, pError)) {
    return false;
  }
  if (pPassword->empty()) return (*pError = "empty password"), false;
  return true;
}

// Zero stands for unlimited, here and wherever a limit is printed or divided by.
std::string LimitText(uint64_t nLimit) { return nLimit ? std::to_string(nLimit) : std::string("no limit"); }

std::string Bytes(uint64_t nBytes) { return std::to_string(nBytes) + (nBytes == 1 ? " byte" : " bytes"); }

// "user quota": sets the user's own limits when asked, then shows them.
int QuotaCommand(Storage& store, uint32_t nUin, const Settings& settings) {
  // Read before any change, because SetQuota takes both limits at once and the one not given must
  // be passed back with its present value.
  QuotaState quota;
  if (store.GetQuota(nUin, &quota) != StoreResult::kOk) return Fail("cannot read the quota");
  if (settings.quotaBytes || settings.quotaFiles) {
    // Three cases: an option not given keeps the user's present value, "default" clears it so that
    // the default applies, and a number becomes the user's own limit. "0" is therefore an own
    // limit of zero, not a return to the default. The text must already be known to be a number
    // that fits, since stoull throws otherwise.
    auto Pick = [](const std::optional<std::string>& given, std::optional<uint64_t> now) {
      if (!given) return now;
      return *given == "default" ? std::nullopt : std::optional<uint64_t>(std::stoull(*given));
    };
    // The quota is read again after the change, so the line printed below shows the limits now in
    // force and not the earlier ones.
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

// "user show": what the user holds and how much of the quota that is.
int ShowCommand(Storage& store, uint32_t nUin, const UserRecord& user) {
  QuotaState quota;
  if (store.GetQuota(nUin, &quota) != StoreResult::kOk) return Fail("cannot read the quota");
  // Kept versions use up the byte quota as well: 600 bytes in files and 150 in versions against a
  // limit of 1000 show as 75.0%.
  uint64_t nCounted = quota.nUsedBytes + quota.nVersionBytes;
  std::string strShare;
  // Without a limit there is nothing to divide by, so strShare stays empty and the percentage is
  // left out of the line.
  if (quota.limits.nMaxBytes) {
    char share[32];
    std::snprintf(share, sizeof(share), "%.1f%%, ", 100.0 * static_cast<double>(nCounted) /
                                                         static_cast<double>(quota.limits.nMaxBytes));
    strShare = share;
  }
  std::printf("user %u\n", nUin);
  std::printf("  files:          %llu of %s (%s)\n", static_cast<unsigned long long>(quota.nUsedFiles),
              LimitText(quota.limits.nMaxFiles).c_str(), quota.ownMaxFiles ? "own limit" : "default limit");
  std::printf("  bytes:          %s in files, %s in kept versions\n", Bytes(quota.nUsedBytes).c_str(),
              Bytes(quota.nVersionBytes).c_str());
  std::printf("  byte quota:     %llu of %s used (%s%s; kept versions count)\n",
              static_cast<unsigned long long>(nCounted), LimitText(quota.limits.nMaxBytes).c_str(), strShare.c_str(),
              quota.ownMaxBytes ? "own limit" : "default limit");
  std::printf("  key generation: %u\n", user.nKeyGeneration);
  return 0;
}

// Asks on the terminal; anything but y or yes is no.
bool Confirmed(const std::string& strQuestion) {
  std::fprintf(stderr, "%s [y/N] ", strQuestion.c_str());
  std::fflush(stderr);
  std::string strAnswer;
  // End of input counts as no, so a closed terminal cannot confirm anything.
  if (!std::getline(std::cin, strAnswer)) return false;
  return strAnswer == "y" || strAnswer == "Y" || strAnswer == "yes";
}

// "user del": the user and everything of theirs, after a confirmation.
int DeleteCommand(Storage& store, uint32_t nUin, bool bYes) {
  // The figures are taken before the deletion, because the closing message needs them when the
  // user is already gone. The same text serves the question and that message.
  QuotaState quota;
  if (store.GetQuota(nUin, &quota) != StoreResult::kOk) return Fail("cannot read the quota");
  std::string strFiles = std::to_string(quota.nUsedFiles) + (quota.nUsedFiles == 1 ? " file" : " files");
  std::string strWhat = "user " + std::to_string(nUin) + " with " + strFiles + " (" +
                        Bytes(quota.nUsedBytes) + ") and " + Bytes(quota.nVersionBytes) + " of kept versions";
  if (!bYes) {
    // A script gets a usage error here instead of having its next input line taken as the answer.
    if (!::isatty(STDIN_FILENO)) {
      std::fprintf(stderr, "rfsd: user del asks before it deletes: give --yes when standard input is no terminal\n");
      return kExitUsage;
    }
    if (!Confirmed("Delete " + strWhat + "? This cannot be undone.")) {
      std::fprintf(stderr, "rfsd: nothing was deleted\n");
      return kExitFailed;
    }
  }
  StoreResult eResult = store.DeleteUser(nUin);
  // RunUserCommand has already found the user, so this happens when the user vanished in between,
  // for example while the question was waiting.
  if (eResult == StoreResult::kNotFound) return Fail("no user " + std::to_string(nUin));
  if (eResult != StoreResult::kOk) return Fail("cannot delete the user");
  std::printf("deleted %s\n", strWhat.c_str());
  return 0;
}

// Serves both "user add" and "user passwd", which differ in the store call and the wording. The
// password is read and hashed before the store is asked to change anything, so a mistyped or empty
// one leaves the user as before. For an add, an existing user is noticed only after the password
// was given.
int SetPasswordCommand(Storage& store, uint32_t nUin, const ParsedCommand& command) {
  std::string strPassword, strError;
  if (!TakePassword(command.settings, nUin, &strPassword, &strError)) return Fail(strError);
  auto hash = HashPassword(strPassword);
  std::fill(strPassword.begin(), strPassword.end(), '\0');
  if (!hash) return Fail("cannot hash the password");
  bool bAdd = command.eCommand == RfsdCommand::kUserAdd;
  StoreResult eResult = bAdd ? store.AddUser(nUin, *hash) : store.SetPasswordHash(nUin, *hash);
  switch (eResult) {
    case StoreResult::kOk:
      std::printf("%s user %u\n", bAdd ? "added" : "changed the password (and revoked the keys) of", nUin);
      return 0;
    case StoreResult::kExists: return Fail("user " + std::to_string(nUin) + " exists already (use user passwd)");
    case StoreResult::kNotFound: return Fail("no user " + std::to_string(nUin));
    default: return Fail("cannot store the user");
  }
}

}  // namespace

// Returns the failure code so that a caller can report and leave in one statement, or store the
// code in *pnExit.
int Fail(const std::string& strMessage) {
  FlushLog();
  std::fprintf(stderr, "rfsd: %s\n", strMessage.c_str());
  return kExitFailed;
}

// A database URL takes precedence, and the data folder is then not touched. On failure the result
// is null, the message has been printed and *pnExit is set; on success *pnExit is left alone.
std::unique_ptr<Storage> OpenStore(const Settings& settings, SqliteStore::Role eRole, bool bCreate, int* pnExit) {
  if (!settings.strDatabaseUrl.empty()) return OpenPg(settings, eRole, bCreate, pnExit);
  // Checked before any folder is made, so a mistyped data folder gives an error and leaves nothing
  // behind. SqliteStore::Options is given no bCreate below, so this test is what applies it.
  if (!bCreate && !Exists(DatabaseFile(settings))) {
    *pnExit = Fail("no store in " + settings.strDataDir + " (no rfsd.db there): check --data-dir or RFSD_DATA_DIR, " +
                   "or make a new store with: rfsd init --data-dir " + settings.strDataDir);
    return nullptr;
  }
  if (!MakeFolders(settings.strDataDir)) {
    *pnExit = Fail("cannot make the data folder " + settings.strDataDir + ": " + std::strerror(errno));
    return nullptr;
  }
  std::string strError;
  // Done before the database is opened, so new files are created inside a folder that is already
  // closed to other users.
  if (!MakeDataFolderPrivate(settings.strDataDir, &strError)) {
    *pnExit = Fail(strError);
    return nullptr;
  }
  SqliteStore::Options options;
  options.eRole = eRole;
  options.defaultQuota = QuotaLimits{settings.nQuotaBytes, settings.nQuotaFiles};
  options.versions = VersionsOf(settings);
  options.nMaxBatch = settings.nCommitBatch;
  auto pStore = SqliteStore::Open(DatabaseFile(settings), options, &strError);
  if (!pStore) *pnExit = Fail("cannot open the database: " + strError);
  return pStore;
}

int RunInit(const Settings& settings) {
  int nExit = 0;
  bool bThere = settings.strDatabaseUrl.empty() ? Exists(DatabaseFile(settings)) : false;
  if (!settings.strDatabaseUrl.empty()) {
    // Asked without making anything: a store there is left as it is.
    PgStore::Options options;
    options.nPoolSize = 1;
    options.bCreate = false;
    std::string strIgnored;
    // Any failure to open counts as no store, an unreachable server included. The reason is not
    // lost: OpenStore below tries again and reports its own error.
    bThere = PgStore::Open(settings.strDatabaseUrl, options, &strIgnored) != nullptr;
  }
  std::string strWhere = settings.strDatabaseUrl.empty() ? settings.strDataDir
                                                         : "the database " + ConninfoForLog(settings.strDatabaseUrl);
  if (bThere) {
    std::printf("a store is in %s already; nothing changed\n", strWhere.c_str());
    return 0;
  }
  // The store is needed only for the act of creating it; the temporary pointer closes it again at
  // the end of this condition.
  if (!OpenStore(settings, SqliteStore::Role::kAdmin, true, &nExit)) return nExit;
  std::printf("made a new store in %s; add a user with: rfsd user add UIN\n", strWhere.c_str());
  return 0;
}

int RunUserCommand(const ParsedCommand& command) {
  if (!InitCrypto()) return Fail("libsodium cannot start");
  const Settings& settings = command.settings;
  std::optional<uint32_t> uin;
  // The list command takes no user number, so uin stays empty for it alone. It has to return
  // before the first use of *uin below.
  if (command.eCommand != RfsdCommand::kUserList && !(uin = ParseUin(settings.positional.at(0)))) {
    std::fprintf(stderr, "rfsd: bad user number (1 to 4294967295): %s\nRun 'rfsd user --help' for help.\n",
                 LogText(settings.positional[0]).c_str());
    return kExitUsage;
  }
  int nExit = 0;
  // With bCreate false, a user command works on an existing store and does not start a new one by
  // accident.
  auto pStore = OpenStore(settings, SqliteStore::Role::kAdmin, false, &nExit);
  if (!pStore) return nExit;

  if (command.eCommand == RfsdCommand::kUserList) {
    std::vector<uint32_t> uins;
    if (pStore->ListUsers(&uins) != StoreResult::kOk) return Fail("cannot read the users");
    for (uint32_t nUin : uins) std::printf("%u\n", nUin);
    return 0;
  }
  // Goes ahead of the lookup below, which would turn away the very user that is to be added.
  if (command.eCommand == RfsdCommand::kUserAdd) return SetPasswordCommand(*pStore, *uin, command);
  std::optional<UserRecord> user;
  StoreResult eUser = pStore->GetUser(*uin, &user);
  // Settles an unknown user for the remaining commands in one place, so "user passwd" says so
  // before it asks for a password.
  if (eUser == StoreResult::kNotFound) return Fail("no user " + std::to_string(*uin));
  if (eUser != StoreResult::kOk) return Fail("cannot read the users");
  switch (command.eCommand) {
    case RfsdCommand::kUserPasswd: return SetPasswordCommand(*pStore, *uin, command);
    case RfsdCommand::kUserQuota: return QuotaCommand(*pStore, *uin, settings);
    case RfsdCommand::kUserShow: return ShowCommand(*pStore, *uin, *user);
    case RfsdCommand::kUserDel: return DeleteCommand(*pStore, *uin, command.bYes);
    case RfsdCommand::kUserRevokeKeys:
      if (pStore->RevokeKeys(*uin) != StoreResult::kOk) return Fail("cannot revoke the keys");
      std::printf("revoked the keys of user %u\n", *uin);
      return 0;
    default: return Fail("not a user command");
  }
}

}  // namespace rfsd
