// rfsd's command line as people use it: help, version and usage errors,
// a data folder without a store, and the administration of users (show,
// del, add on a terminal), each a real rfsd process on temporary folders.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "key_service.h"
#include "test_support.h"

namespace rfsd_test {
namespace {

// The 16 characters go into the URL of every upload and, with a NUL behind them, into the key
// request of FetchKey. The last upload test searches the server's log for this very text, so it
// must stay a string that no log line would hold for another reason.
constexpr const char* kOption = "QWERTYUIOPASDFGH";
// Bounds one child run, the wait for the server's first line or the wait for its exit. In
// RunOnTerminal it is a single deadline for the whole dialog, not a fresh allowance for each
// prompt.
constexpr uint32_t kWaitMs = 20000;

// nExit stays -1 when no exit code was obtained, which none of the expected codes 0, 1 and 2 can
// be mistaken for. A run on a terminal leaves strErr empty, since both output streams arrive in
// strOut.
struct RfsdRun {
  int nExit = -1;
  std::string strOut;
  std::string strErr;
};

// Stdout comes back through RunChild, while stderr goes to a file in a folder of its own, which is
// read before errDir goes out of scope. That keeps the two apart, so a test can say on which
// stream a message must appear.
RfsdRun RunRfsd(const std::vector<std::string>& args, const std::string& strStdin = "",
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  TempDir errDir;
  ChildOptions options;
  options.vecArgs = {RFSD_BINARY};
  options.vecArgs.insert(options.vecArgs.end(), args.begin(), args.end());
  options.vecSetEnv = env;
  // Settings from the environment of whoever runs the tests must not stand in for a missing
  // argument. A test that passes RFSD_DATA_DIR through env names it in both lists and needs the
  // set value to win.
  options.vecUnsetEnv = {"RFSD_DATA_DIR", "RFSD_DATABASE_URL", "RFSD_PORT"};
  options.strStdin = strStdin;
  options.strStderrFile = errDir.Path() + "/stderr";
  RfsdRun run;
  std::string strError;
  run.nExit = RunChild(options, kWaitMs, &run.strOut, &strError);
  roamtest::ReadWholeFile(options.strStderrFile, &run.strErr);
  return run;
}

// Any failure of stat counts as absent, and so does a symbolic link that points nowhere, because
// stat follows links.
bool Exists(const std::string& strPath) {
  struct stat st {};
  return ::stat(strPath.c_str(), &st) == 0;
}

// rfsd on a pseudo-terminal, as an administrator at a keyboard: each
// answer is typed once the prompt before it has shown. The exit code and
// what the terminal showed.
RfsdRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& dialog) {
  RfsdRun run;
  // O_NOCTTY keeps the test process from taking the new terminal as its own controlling terminal.
  // The grantpt and unlockpt calls must succeed before the other side can be opened; on failure
  // the run is returned with nExit -1.
  int fdMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fdMaster < 0 || ::grantpt(fdMaster) != 0 || ::unlockpt(fdMaster) != 0) return run;
  // Copied into a string because ptsname hands out a static buffer.
  std::string strSlave = ::ptsname(fdMaster);
  std::vector<std::string> argv = {RFSD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers lead into the strings of argv, so argv must not change from here on. The array is
  // built before the fork, so that the child has only system calls left to make before execv.
  std::vector<char*> argvC;
  for (std::string& strArg : argv) argvC.push_back(strArg.data());
  argvC.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // After setsid the child leads a session without a controlling terminal, and on Linux the
    // first terminal it opens then becomes that. This way rfsd finds the same terminal through
    // /dev/tty as through its standard streams.
    int fdSlave = ::open(strSlave.c_str(), O_RDWR);
    // 127, here and after a failed execv, differs from the codes the tests expect of rfsd, so a
    // child that never started is not taken for a refusal.
    if (fdSlave < 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) ::dup2(fdSlave, fd);
    ::close(fdMaster);
    ::execv(argvC[0], argvC.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // Index of the dialog entry whose prompt is awaited; once it reaches dialog.size() the loop only
  // collects output until the terminal closes.
  size_t nNext = 0;
  size_t nSeen = 0;  // of run.strOut, up to the last prompt answered
  bool bClosed = false;
  for (;;) {
    if (nNext < dialog.size()) {
      // The search runs over all output collected so far, so a prompt that arrives split over two
      // reads is still found. Starting at nSeen keeps an answered prompt from being matched again
      // by a later entry with the same text.
      size_t nPrompt = run.strOut.find(dialog[nNext].first, nSeen);
      if (nPrompt != std::string::npos) {
        std::string strLine = dialog[nNext].second + "\n";
        if (::write(fdMaster, strLine.data(), strLine.size()) < 0) break;
        // With "Password for 7: " found at 0, nSeen becomes 16 and the search for "again: " begins
        // there. The continue then looks for the next prompt in the output already read before it
        // waits for more.
        nSeen = nPrompt + dialog[nNext].first.size();
        ++nNext;
        continue;
      }
    }
    // Worked out anew on each pass, so a child that keeps writing cannot push the deadline back.
    int nLeftMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (nLeftMs <= 0) break;
    pollfd pfd{fdMaster, POLLIN, 0};
    // A timeout and an error both leave bClosed false, which leads to the kill below. A hangup is
    // reported by poll even though only POLLIN was asked for, so the end of the child reaches the
    // read.
    if (::poll(&pfd, 1, nLeftMs) <= 0) break;
    char buffer[512];
    ssize_t nRead = ::read(fdMaster, buffer, sizeof(buffer));
    if (nRead <= 0) {  // EIO once the child has closed the terminal: it is ending
      bClosed = true;
      break;
    }
    run.strOut.append(buffer, static_cast<size_t>(nRead));
  }
  int nStatus = 0;
  // Without the kill, waitpid would block on a child that still waits for an answer.
  if (!bClosed) ::kill(pid, SIGKILL);  // no end in time
  // An exit code counts only if the terminal closed by itself and the child exited normally. A
  // child that was killed or died of a signal keeps -1, so a test that expects 1 cannot pass on
  // it.
  if (::waitpid(pid, &nStatus, 0) == pid && bClosed && WIFEXITED(nStatus)) run.nExit = WEXITSTATUS(nStatus);
  ::close(fdMaster);
  return run;
}

TEST(RfsdCommandLine, HelpVersionAndUsageErrors) {
  // The store exists before the table runs, so cases that name this folder fail for the reason
  // they state and not for want of a store.
  TempDir dir;
  ASSERT_EQ(RunRfsd({"init", "--data-dir", dir.Path()}).nExit, 0);
  // An empty pszOut or pszErr matches any output, since find("") returns 0; the "--opt=value" case
  // thus checks the exit code alone. Code 2 stands for a command line that cannot be accepted,
  // such as port 70000, which is above 65535. Code 1 stands for a well-formed command that fails
  // on the store: "-- 5" ends in "no user 5", which shows that the 5 was read as the user number.
  const struct {
    const char* pszCase;
    std::vector<std::string> args;
    int nExit;
    const char* pszOut;  // part of stdout
    const char* pszErr;  // part of stderr
  } cases[] = {
      {"help", {"--help"}, 0, "Usage: rfsd [OPTIONS] SUBCOMMAND", ""},
      {"help of serve", {"serve", "--help"}, 0, "--max-client-connections N", ""},
      {"help of serve, value given", {"serve", "--port=1", "--help"}, 0, "Usage: rfsd serve", ""},
      {"help of user", {"user", "--help"}, 0, "revoke-keys", ""},
      {"help of user add", {"user", "add", "--help"}, 0, "--password-file F", ""},
      {"help of user del", {"user", "del", "--help"}, 0, "-y,--yes", ""},
      {"help of init", {"init", "--help"}, 0, "--database-url U", ""},
      {"help as a command", {"help", "user", "quota"}, 0, "--bytes N|default", ""},
      {"version", {"--version"}, 0, "rfsd " RFSD_VERSION "\n", ""},
      {"no command", {}, 2, "", "A subcommand is required"},
      {"unknown command", {"fly"}, 2, "", "unknown command 'fly'"},
      {"unknown user command", {"user", "fly", "5"}, 2, "", "unknown command 'fly'"},
      {"user without a command", {"user"}, 2, "", "A subcommand is required"},
      {"unknown flag", {"serve", "--colour", "blue"}, 2, "", "--colour"},
      {"missing value", {"serve", "--port"}, 2, "", "--port"},
      {"bad value", {"serve", "--port=70000"}, 2, "", "bad port: 70000"},
      {"serve's flag on a user command", {"user", "list", "--port", "1", "--data-dir", dir.Path()}, 2, "", "--port"},
      {"missing user number", {"user", "add", "--data-dir", dir.Path()}, 2, "", "uin is required"},
      {"bad user number", {"user", "show", "12x", "--data-dir", dir.Path()}, 2, "", "bad user number"},
      {"del of an unknown user", {"user", "del", "5", "--data-dir", dir.Path()}, 1, "", "no user 5"},
      {"--opt=value", {"user", "list", "--data-dir=" + dir.Path()}, 0, "", ""},
      {"after --", {"user", "show", "--data-dir", dir.Path(), "--", "5"}, 1, "", "no user 5"},
  };
  for (const auto& c : cases) {
    RfsdRun run = RunRfsd(c.args);
    EXPECT_EQ(run.nExit, c.nExit) << c.pszCase << ": " << run.strErr;
    EXPECT_NE(run.strOut.find(c.pszOut), std::string::npos) << c.pszCase << ": " << run.strOut;
    EXPECT_NE(run.strErr.find(c.pszErr), std::string::npos) << c.pszCase << ": " << run.strErr;
    // Each usage error must also point the user to --help, whatever else it says.
    if (c.nExit == 2) {
      EXPECT_NE(run.strErr.find("--help"), std::string::npos) << c.pszCase << ": " << run.strErr;
    }
  }
}

// A mistyped data folder is refused by every command but serve and init,
// and no store (nor folder) is left behind; init makes one, once.
TEST(RfsdCommandLine, CommandsOnAFolderWithoutAStoreFailAndMakeNothing) {
  TempDir dir;
  // The parent exists and "typo" does not, so a command that wrongly made its folder would succeed
  // in doing so and be caught by Exists.
  const std::string strMissing = dir.Path() + "/typo";
  const std::vector<std::vector<std::string>> commands = {
      {"user", "list"},         {"user", "show", "5"},        {"user", "del", "5", "--yes"},
      {"user", "add", "5", "--password", "pw"}, {"user", "passwd", "5", "--password", "pw"},
      {"user", "quota", "5", "--files", "3"},   {"user", "revoke-keys", "5"},
  };
  for (const auto& command : commands) {
    // Each command runs twice, with the folder given once by the flag and once by the variable, as
    // both ways must meet the same refusal.
    for (bool bVariable : {false, true}) {
      std::vector<std::string> args = command;
      std::vector<std::pair<std::string, std::string>> env;
      if (bVariable) {
        env.push_back({"RFSD_DATA_DIR", strMissing});
      } else {
        args.insert(args.end(), {"--data-dir", strMissing});
      }
      RfsdRun run = RunRfsd(args, "", env);
      // command[1] is the word after "user", so each command in the list needs at least two words.
      std::string strCase = command[1] + (bVariable ? " (RFSD_DATA_DIR)" : " (--data-dir)");
      EXPECT_EQ(run.nExit, 1) << strCase;
      EXPECT_NE(run.strErr.find("no store in " + strMissing), std::string::npos) << strCase << ": " << run.strErr;
      EXPECT_NE(run.strErr.find("rfsd init --data-dir " + strMissing), std::string::npos) << strCase;
      // Checked after every run and not once at the end, so that the failure names the command
      // that made the folder.
      EXPECT_FALSE(Exists(strMissing)) << strCase;
    }
  }
  RfsdRun made = RunRfsd({"init", "--data-dir", strMissing});
  EXPECT_EQ(made.nExit, 0) << made.strErr;
  EXPECT_NE(made.strOut.find("made a new store in " + strMissing), std::string::npos) << made.strOut;
  EXPECT_TRUE(Exists(strMissing + "/rfsd.db"));
  // A second init is no error: it exits with 0 and says that the store is there already, and the
  // list below still works on it.
  RfsdRun again = RunRfsd({"init", "--data-dir", strMissing});
  EXPECT_EQ(again.nExit, 0);
  EXPECT_NE(again.strOut.find("already"), std::string::npos) << again.strOut;
  EXPECT_EQ(RunRfsd({"user", "list", "--data-dir", strMissing}).nExit, 0);
}

// Returns the key, or an empty string when there is no response, the answer cannot be unpacked or
// its result is not 0. Tests use the empty string as the sign of a refused login.
std::string FetchKey(httplib::Client& client, uint32_t nUin, const std::string& strPassword) {
  rfsd::KeyRequestFields fields;
  fields.byHeadA = 13;
  fields.dwUin = nUin;
  // The added NUL is part of the nonce, which is therefore 17 bytes long; a plain C string would
  // lose it.
  fields.strNonce = std::string(kOption) + '\0';
  auto res = client.Post("/cs/send?cmd=2057",
                         httplib::Headers{{"Authorization", BasicAuth(std::to_string(nUin) + ":" + strPassword)}},
                         rfsd::PackKeyRequest(fields), "application/octet-stream");
  rfsd::KeyResponseFields answer;
  if (!res || !rfsd::UnpackKeyResponse(res->body, &answer) || answer.byResult != 0) return std::string();
  return answer.strPayload;
}

// strLog is the path of the log file, not its text. nPort stays 0 until the server has announced
// its port, so callers assert that it is above 0 before they connect.
struct Served {
  std::unique_ptr<ChildProcess> pProcess;
  int nPort = 0;
  std::string strLog;
};

// Starts the server and returns once its first line of output has come or the wait has run out. A
// client may connect after that line, because it carries the port the server listens on.
Served Serve(const std::string& strDataDir, const std::string& strLog, const std::vector<std::string>& extra = {}) {
  Served served;
  served.strLog = strLog;
  served.pProcess = std::make_unique<ChildProcess>();
  ChildOptions options;
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
  // real number is known only from the server's output.
  options.vecArgs = {RFSD_BINARY, "serve", "--port", "0", "--data-dir", strDataDir, "--auth-backoff-ms", "0"};
  options.vecArgs.insert(options.vecArgs.end(), extra.begin(), extra.end());
  options.strStderrFile = strLog;
  std::string strLine, strError;
  EXPECT_TRUE(served.pProcess->Start(options, &strError)) << strError;
  EXPECT_TRUE(served.pProcess->ReadLine(&strLine, kWaitMs));
  const std::string strPrefix = "listening on 127.0.0.1:";
  if (strLine.rfind(strPrefix, 0) == 0) served.nPort = std::stoi(strLine.substr(strPrefix.size()));
  return served;
}

// Stops the server; its whole log.
std::string StopAndReadLog(Served& served) {
  // The log is read only after the process has ended, so that lines written during shutdown are in
  // it. SIGTERM must lead to an exit with code 0, not to death by the signal.
  served.pProcess->Signal(SIGTERM);
  EXPECT_EQ(served.pProcess->Wait(kWaitMs), 0);
  std::string strLog;
  roamtest::ReadWholeFile(served.strLog, &strLog);
  return strLog;
}

// serve on a store without users says how to add one; a user's files are
// shown and deleted with the user (asked for --yes off a terminal), and the
// running server refuses the deleted user's key at once.
TEST(RfsdCommandLine, ServeHintsAtUserAddAndUserShowAndDelWorkOnARunningStore) {
  TempDir dir;
  const std::string strData = dir.Path() + "/data";
  // The data folder does not exist yet: unlike the user commands, serve makes the store itself.
  Served empty = Serve(strData, dir.Path() + "/empty.log");
  ASSERT_GT(empty.nPort, 0);
  std::string strLog = StopAndReadLog(empty);
  EXPECT_NE(strLog.find("made a new store in " + strData + "\n"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("the store has no users yet: add one with: rfsd user add UIN --data-dir " + strData),
            std::string::npos)
      << strLog;

  ASSERT_EQ(RunRfsd({"user", "add", "5", "--password", "pw5", "--data-dir", strData}).nExit, 0);
  // User 6 is there to show that deleting user 5 leaves others alone.
  ASSERT_EQ(RunRfsd({"user", "add", "6", "--password", "pw6", "--data-dir", strData}).nExit, 0);
  Served served = Serve(strData, dir.Path() + "/rfsd.log");
  ASSERT_GT(served.nPort, 0);
  httplib::Client client("127.0.0.1", served.nPort);
  std::string strKey = FetchKey(client, 5, "pw5");
  ASSERT_FALSE(strKey.empty());
  // The key is captured by reference and fetched only once, so the uploads before and after the
  // deletion present the same one. The parameter strData is the body and hides the folder of that
  // name. Without a response the result is -1, which is no HTTP status.
  auto Put = [&](const char* pszName, const std::string& strData) {
    auto res = client.Post(StoreUrl("store_file_overwrite_ex", 5, "/1/", pszName, kOption), KeyHeaders(strKey), strData,
                           "application/octet-stream");
    return res ? res->status : -1;
  };
  ASSERT_EQ(Put("a", "12345"), 200);
  ASSERT_EQ(Put("a", "1234567"), 200);  // "12345" kept as a version
  ASSERT_EQ(Put("b", "xyz"), 200);

  RfsdRun show = RunRfsd({"user", "show", "5", "--data-dir", strData});
  EXPECT_EQ(show.nExit, 0) << show.strErr;
  // The figures follow from the uploads: "1234567" and "xyz" make 2 files of 7 + 3 = 10 bytes, the
  // replaced "12345" is a version of 5 bytes, and the quota counts both, 15 in all.
  for (const char* pszLine : {"user 5\n", "  files:          2 of 100000 (default limit)\n",
                              "  bytes:          10 bytes in files, 5 bytes in kept versions\n",
                              "  byte quota:     15 of 1073741824 used (0.0%, default limit; kept versions count)\n",
                              "  key generation: 0\n"}) {
    EXPECT_NE(show.strOut.find(pszLine), std::string::npos) << pszLine << "\n" << show.strOut;
  }
  // Standard input is no terminal here, so there is nobody to ask: the command must refuse with a
  // usage error instead of deleting.
  RfsdRun unasked = RunRfsd({"user", "del", "5", "--data-dir", strData});
  EXPECT_EQ(unasked.nExit, 2);
  EXPECT_NE(unasked.strErr.find("--yes"), std::string::npos) << unasked.strErr;
  // Shows that the refused deletion left the user and the key working. It also adds a third file
  // of 10 bytes, which makes the 3 files and 20 bytes reported by the deletion below.
  EXPECT_EQ(Put("c", "still here"), 200);

  RfsdRun del = RunRfsd({"user", "del", "5", "--yes", "--data-dir", strData});
  EXPECT_EQ(del.nExit, 0) << del.strErr;
  EXPECT_EQ(del.strOut, "deleted user 5 with 3 files (20 bytes) and 5 bytes of kept versions\n");
  // The deletion was done by another process while the server ran, so a 401 here means the server
  // did not go on accepting the key from memory.
  EXPECT_EQ(Put("d", "refused"), 401);
  EXPECT_EQ(FetchKey(client, 5, "pw5"), "");
  EXPECT_EQ(RunRfsd({"user", "show", "5", "--data-dir", strData}).nExit, 1);
  EXPECT_EQ(RunRfsd({"user", "list", "--data-dir", strData}).strOut, "6\n");
  EXPECT_FALSE(FetchKey(client, 6, "pw6").empty());
  // This server opened a store that already had users, so neither of the first server's two
  // messages may appear.
  strLog = StopAndReadLog(served);
  EXPECT_EQ(strLog.find("made a new store"), std::string::npos) << strLog;
  EXPECT_EQ(strLog.find("no users yet"), std::string::npos) << strLog;
}

// On a terminal the password is asked twice, without echo, and a mismatch
// changes nothing; user del asks before it deletes.
TEST(RfsdCommandLine, OnATerminalAddAsksTwiceAndDelAsksFirst) {
  TempDir dir;
  ASSERT_EQ(RunRfsd({"init", "--data-dir", dir.Path()}).nExit, 0);
  const std::vector<std::string> add = {"user", "add", "7", "--data-dir", dir.Path()};
  // Both answers contain "secret" and the prompts do not, so one search for that word below finds
  // an echo of either.
  RfsdRun mismatch = RunOnTerminal(add, {{"Password for 7: ", "first secret"}, {"again: ", "other secret"}});
  EXPECT_EQ(mismatch.nExit, 1) << mismatch.strOut;
  EXPECT_NE(mismatch.strOut.find("the passwords do not match"), std::string::npos) << mismatch.strOut;
  EXPECT_EQ(mismatch.strOut.find("secret"), std::string::npos) << "echoed: " << mismatch.strOut;
  // The whole output is compared, so the empty string proves that no user was stored after the
  // mismatch.
  EXPECT_EQ(RunRfsd({"user", "list", "--data-dir", dir.Path()}).strOut, "");

  RfsdRun same = RunOnTerminal(add, {{"Password for 7: ", "first secret"}, {"again: ", "first secret"}});
  EXPECT_EQ(same.nExit, 0) << same.strOut;
  EXPECT_NE(same.strOut.find("added user 7"), std::string::npos) << same.strOut;
  EXPECT_EQ(same.strOut.find("secret"), std::string::npos) << "echoed: " << same.strOut;
  EXPECT_EQ(RunRfsd({"user", "list", "--data-dir", dir.Path()}).strOut, "7\n");

  const std::vector<std::string> del = {"user", "del", "7", "--data-dir", dir.Path()};
  RfsdRun no = RunOnTerminal(del, {{"[y/N] ", "n"}});
  EXPECT_EQ(no.nExit, 1) << no.strOut;
  // The question must say how much would be lost before the answer is given.
  EXPECT_NE(no.strOut.find("Delete user 7 with 0 files"), std::string::npos) << no.strOut;
  EXPECT_EQ(RunRfsd({"user", "list", "--data-dir", dir.Path()}).strOut, "7\n");
  RfsdRun yes = RunOnTerminal(del, {{"[y/N] ", "y"}});
  EXPECT_EQ(yes.nExit, 0) << yes.strOut;
  EXPECT_EQ(RunRfsd({"user", "list", "--data-dir", dir.Path()}).strOut, "");
}

// A refused upload's log line says whose upload of which file it was and
// why, the limit included, also when the HTTP layer refused it before the
// store saw it.
TEST(RfsdCommandLine, ARefusedUploadsLogLineNamesTheUserTheFileAndTheReason) {
  TempDir dir;
  const std::string strData = dir.Path() + "/data";
  ASSERT_EQ(RunRfsd({"init", "--data-dir", strData}).nExit, 0);
  ASSERT_EQ(RunRfsd({"user", "add", "5", "--password", "pw5", "--data-dir", strData}).nExit, 0);
  // A limit of one file here and a body limit of 100 bytes on the server let small uploads reach
  // each refusal in the table.
  ASSERT_EQ(RunRfsd({"user", "quota", "5", "--files", "1", "--data-dir", strData}).nExit, 0);
  Served served = Serve(strData, dir.Path() + "/rfsd.log", {"--max-body", "100"});
  ASSERT_GT(served.nPort, 0);
  std::string strKey;
  {
    httplib::Client client("127.0.0.1", served.nPort);
    strKey = FetchKey(client, 5, "pw5");
    ASSERT_FALSE(strKey.empty());
  }
  // The order matters. The first upload takes up the only file allowed and holds 60 bytes;
  // appending 60 more would make 120, above 100, though that body alone is within the limit. The
  // body of 101 bytes is refused for its own size, and second.dat, at 1 byte, can fail only on the
  // number of files.
  const struct {
    const char* pszCommand;
    const char* pszName;
    size_t nBytes;
    int nStatus;
    const char* pszLogged;  // the end of the log line
  } cases[] = {
      {"store_file_overwrite_ex", "first.dat", 60, 200, "-> 200"},
      {"store_file_overwrite_ex", "big.dat", 101, 413, "-> 413 (body exceeds the size limit of 100 bytes)"},
      {"store_file_append_ex", "first.dat", 60, 413, "(file would exceed the size limit of 100 bytes)"},
      {"store_file_overwrite_ex", "second.dat", 1, 507, "(file quota reached: this user may keep at most 1 files)"},
      {"store_file_overwrite_ex", "..", 1, 400, "(file name may not be . or ..)"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, so that one the server closes after refusing a body cannot
    // disturb the next upload.
    httplib::Client client("127.0.0.1", served.nPort);
    auto res = client.Post(StoreUrl(c.pszCommand, 5, "/1/save/", c.pszName, kOption), KeyHeaders(strKey),
                           std::string(c.nBytes, 'x'), "application/octet-stream");
    ASSERT_TRUE(res) << c.pszName;
    EXPECT_EQ(res->status, c.nStatus) << c.pszName << ": " << res->body;
  }
  std::string strLog = StopAndReadLog(served);
  for (const auto& c : cases) {
    std::string strNamed = "uin=5 dir=/1/save/ name=" + std::string(c.pszName);
    size_t nAt = strLog.find(strNamed);
    // first.dat is named by two log lines, the accepted upload and the refused append, so the
    // first match may be the wrong one. The loop tries each line with the name until one also
    // holds the expected ending; nAt is npos only when none does.
    for (; nAt != std::string::npos; nAt = strLog.find(strNamed, nAt + 1)) {
      // The text is cut at the end of the line, so that a reason logged for the next upload is not
      // credited to this one.
      std::string strLine = strLog.substr(nAt, strLog.find('\n', nAt) - nAt);
      if (strLine.find(c.pszLogged) != std::string::npos) break;
    }
    EXPECT_NE(nAt, std::string::npos) << strNamed << " " << c.pszLogged << "\n" << strLog;
  }
  EXPECT_EQ(strLog.find(kOption), std::string::npos) << "the query's option was logged";
}

// What bash offers after "rfsd WORDS": the completion's answer, a word
// a line.
std::set<std::string> Completions(const std::string& strWords, size_t nWords) {
  ChildOptions options;
  // strWords is pasted into the script as source text, so a quoted "" becomes an empty word.
  // nWords is the index of the word being completed, with rfsd itself at 0: for "user d" it is 2.
  options.vecArgs = {"/bin/bash", "-c",
                     std::string("source ") + RFSD_COMPLETION + "; COMP_WORDS=(rfsd " + strWords +
                         "); COMP_CWORD=" + std::to_string(nWords) + "; _rfsd; printf '%s\\n' \"${COMPREPLY[@]}\""};
  std::string strOut, strError;
  EXPECT_EQ(RunChild(options, kWaitMs, &strOut, &strError), 0) << strError;
  std::set<std::string> words;
  std::istringstream lines(strOut);
  for (std::string strLine; std::getline(lines, strLine);) {
    // With no completions printf still writes one empty line, which must not count as a word.
    if (!strLine.empty()) words.insert(strLine);
  }
  return words;
}

// The completion offers the commands, and after "--" every flag that the
// command's --help lists (so that a flag added to one is missed by neither).
TEST(RfsdCommandLine, BashCompletionOffersTheCommandsAndEveryFlagOfTheirHelp) {
  EXPECT_EQ(Completions("\"\"", 1), (std::set<std::string>{"serve", "init", "user"}));
  EXPECT_EQ(Completions("user d", 2), (std::set<std::string>{"del"}));
  // The folder after --data-dir must be passed over as a value, so that completion still offers
  // the flags of serve.
  EXPECT_EQ(Completions("serve --data-dir /x --p", 4), (std::set<std::string>{"--port"}));
  for (const char* pszCommand : {"serve", "init", "user add", "user passwd", "user del", "user show", "user quota",
                                 "user revoke-keys", "user list"}) {
    std::string strCommand = pszCommand;
    std::istringstream words(strCommand);
    std::vector<std::string> args(std::istream_iterator<std::string>{words}, std::istream_iterator<std::string>());
    // Counted before --help is added, as the completion is asked without it: "user add" gives 2,
    // and the "--" behind it is word 3.
    size_t nWords = args.size();
    args.push_back("--help");
    RfsdRun help = RunRfsd(args);
    ASSERT_EQ(help.nExit, 0) << strCommand;
    std::set<std::string> offered = Completions(strCommand + " --", nWords + 1);
    // A flag must follow the start, a space or a comma, so the hyphen in "revoke-keys" starts
    // none. In " -y,--yes" the space leads to -y and the comma to --yes; the second group holds
    // the flag without the character before it.
    std::regex flag("(^|[ ,])(--?[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(help.strOut.begin(), help.strOut.end(), flag); it != std::sregex_iterator();
         ++it) {
      std::string strFlag = (*it)[2];
      if (strFlag == "-h" || strFlag == "-y") continue;  // short forms
      // The check goes one way: a flag in the help must be offered, while an offered flag that the
      // help lacks does not fail here.
      EXPECT_TRUE(offered.count(strFlag)) << strCommand << ": " << strFlag << " not offered";
    }
  }
}

}  // namespace
}  // namespace rfsd_test
