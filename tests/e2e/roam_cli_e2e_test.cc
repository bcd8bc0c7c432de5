// roam's command line as a user meets it, against a real rfsd: a table of
// command lines with their exit codes and messages (usage errors, names
// that break a rule, wrong servers, where the password comes from), -q,
// --json, the config file and roam login.
#include <json-c/json.h>
#include <sys/stat.h>

#include <filesystem>

#include "e2e_fixture.h"
#include "progress.h"
#include "test_http_server.h"

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The set-up leaves a six-byte note and an empty folder under m_strDir; the tests then pass a
// machine name, arguments, stdin text and environment to Roam and check the RoamRun it returns.
// The exit codes expected here are 0 for success, 1 for a file that cannot be handled, 2 for a
// usage error, 3 for a server that is unreachable or no store, and 4 for a refused login.
class RoamCliTest : public RoamE2eTest {
 protected:
  void SetUp() override {
    // The base goes first, so the paths below are built from m_strDir on a finished set-up.
    RoamE2eTest::SetUp();
    m_strFile = m_strDir + "/note.txt";
    // Six bytes without a newline: JsonForScripts expects this size in the listing.
    WriteFileBytes(m_strFile, BytesOf("a note"));
    std::filesystem::create_directories(m_strDir + "/folder");
  }
  // Writes the password with a newline after it and narrows the file to its owner. Runs that name
  // a file with the right password expect exit code 0, so roam must not count the newline as part
  // of the password.
  std::string PasswordFile(const std::string& strName, const std::string& strPassword) {
    std::string strPath = m_strDir + "/" + strName;
    WriteFileBytes(strPath, BytesOf(strPassword + "\n"));
    ::chmod(strPath.c_str(), 0600);
    return strPath;
  }
  // The settings a user has before roam login: none in the environment.
  Env NoSettings() const { return {{"ZeltoUin", ""}, {"ZeltoPassword", ""}, {"ZeltoStoreHost", ""}}; }
  // A test may overwrite this file, since googletest builds a new fixture and calls SetUp for each
  // test.
  std::string m_strFile;
};

// One roam run and what it must give. Both texts are searched for as parts of the output, so an
// empty pszErr matches any stderr, and a null pszOut leaves stdout unchecked.
struct CliCase {
  const char* pszName;
  std::vector<std::string> vecArgs;
  int nCode;
  const char* pszErr;            // part of stderr (a slow start may add a progress line)
  const char* pszOut = nullptr;  // part of stdout
};

// The rows run in table order on machine a against one store. The get rows read the /note.txt that
// the second row puts, so a row that needs a stored file has to stand after the one that stores
// it.
TEST_F(RoamCliTest, CommandLinesGiveTheirExitCodesAndMessages) {
  // One argument with the value after '='. Other rows pass --app and 7 as two arguments, so both
  // forms are covered.
  const std::string strApp = "--app=7";
  const std::string strBig = m_strDir + "/big.bin";
  // 8 << 20 is 8388608, the limit named in the expected message, so one byte more is the smallest
  // size that must be refused.
  WriteFileBytes(strBig, Bytes((8u << 20) + 1, 0x5a));
  // After "--" the word -q is taken as the path, so that row expects a complaint about the path
  // and not quiet output. In "/a\x01.txt" the hex escape ends at the dot, which is no hex digit.
  // Port 99999 is above 65535, the highest a TCP port can be, so it must fail as a usage error (2)
  // before it can count as an unreachable server (3).
  const std::vector<CliCase> cases = {
      {"version", {"--version"}, 0, "", "roam "},
      {"put with --app=N", {"put", strApp, "/note.txt", m_strFile}, 0, "", "stored app 7 /note.txt"},
      {"get to stdout with -", {"get", "--app", "7", "/note.txt", "-"}, 0, "", "a note"},
      {"-- ends the options", {"get", "--app", "7", "--", "/note.txt"}, 0, "", "a note"},
      {"options after --", {"get", "--app", "7", "--", "-q"}, 2, "PATH must start with '/': -q"},
      {"a folder as the local file",
       {"put", strApp, "/f.txt", m_strDir + "/folder"},
       1,
       "is a folder: store a folder with roam put -r"},
      {"a file over the store's size limit",
       {"put", strApp, "/big.bin", strBig},
       1,
       "app 7 /big.bin is 8388609 bytes; the store takes files up to 8388608 bytes"},
      {"a '..' part", {"put", strApp, "/a/../b.txt", m_strFile}, 2, "must not have a '..' part"},
      {"a '.' part", {"put", strApp, "/a/./b.txt", m_strFile}, 2, "must not have a '.' part"},
      {"a backslash", {"put", strApp, "/a\\b.txt", m_strFile}, 2, "must not hold a backslash"},
      {"a control character", {"put", strApp, "/a\x01.txt", m_strFile}, 2, "must not hold control characters"},
      {"an empty part", {"put", strApp, "/a//b.txt", m_strFile}, 2, "must not have an empty part"},
      {"a trailing slash on get", {"get", strApp, "/notes/"}, 2, "must name a file, not a folder"},
      {"a trailing slash on rm", {"rm", strApp, "/notes/"}, 2, "must name a file, not a folder"},
      {"put into a folder without files", {"put", strApp, "/notes/"}, 2, "names a folder: give LOCAL_FILE"},
      {"garbage --server", {"status", "--server", "not a server!"}, 2, "--server not a server! is not a store address"},
      {"a port out of range", {"ls", "--server=127.0.0.1:99999"}, 2, "is not a store address"},
      {"unknown option", {"status", "--bogus"}, 2, "unknown option --bogus; see roam status --help"},
      {"missing value", {"put", "--app"}, 2, "--app needs a value"},
      {"bad app number", {"get", "--app=x", "/a"}, 2, "--app takes a number from 1 to 4294967295, not x"},
      {"an option of another command", {"status", "--app", "7"}, 2, "unknown option --app"},
      {"no command", {}, 2, "usage: roam COMMAND"},
      {"unreachable", {"status", "--server", "127.0.0.1:1"}, 3, "check that rfsd runs at that address"},
      {"https against plain http", {"status", "--server", "https://" + m_strServer}, 3, "it does not speak https"},
  };
  for (const CliCase& c : cases) {
    RoamRun run = Roam("a", c.vecArgs);
    // EXPECT and not ASSERT: a row that fails is reported by its name and the rows after it still
    // run.
    EXPECT_EQ(run.nCode, c.nCode) << c.pszName << ": " << run.strErr;
    EXPECT_NE(run.strErr.find(c.pszErr), std::string::npos) << c.pszName << ": " << run.strErr;
    // The null check has to come first, because std::string::find must not be given a null
    // pointer.
    if (c.pszOut) {
      EXPECT_NE(run.strOut.find(c.pszOut), std::string::npos) << c.pszName << ": " << run.strOut;
    }
  }
}

TEST_F(RoamCliTest, EveryCommandAndSubcommandHasHelp) {
  for (const char* pszCommand :
       {"put", "get", "rm", "ls", "status", "conflicts", "history", "restore", "service", "login", "demo"}) {
    // Three ways to ask for the same text. In the last one an option with a value stands before
    // the command, so roam has to step over "--uin 5" to find the command.
    for (std::vector<std::string> vecArgs :
         {std::vector<std::string>{pszCommand, "--help"}, std::vector<std::string>{"help", pszCommand},
          std::vector<std::string>{"--uin", "5", pszCommand, "-h"}}) {
      RoamRun run = Roam("a", vecArgs);
      EXPECT_EQ(run.nCode, 0) << pszCommand;
      // rfind with position 0 can match only at the start, so the result is 0 just when stdout
      // begins with the usage line.
      EXPECT_EQ(run.strOut.rfind(std::string("usage: roam ") + pszCommand, 0), 0u) << run.strOut;
    }
  }
  // --help has to win over the subcommand: the usage of service is printed with exit code 0.
  RoamRun run = Roam("a", {"service", "install", "--help"});
  EXPECT_EQ(run.nCode, 0);
  EXPECT_EQ(run.strOut.rfind("usage: roam service", 0), 0u) << run.strOut;
}

// The other server speaks HTTP but does not answer as rfsd does, so the connection works and roam
// has to judge by the reply.
TEST_F(RoamCliTest, AnHttpServerThatIsNoStoreIsNamedAsSuch) {
  roamtest::TestHttpServer other;
  for (const char* pszCommand : {"status", "history"}) {
    std::vector<std::string> vecArgs = {pszCommand, "--server", other.HostPort()};
    // history needs an app and a path, while status runs without them.
    if (std::string(pszCommand) == "history") vecArgs.insert(vecArgs.end(), {"--app", "7", "/a.txt"});
    RoamRun run = Roam("a", vecArgs);
    EXPECT_EQ(run.nCode, 3) << pszCommand << ": " << run.strErr;
    EXPECT_NE(run.strErr.find("it is not an rfsd store"), std::string::npos) << run.strErr;
    // The hint about the password belongs to a refused login (exit code 4); here it would send the
    // user after the wrong cause.
    EXPECT_EQ(run.strErr.find("check the user number and the password"), std::string::npos) << run.strErr;
  }
}

// The quiet option is tried before the command, right after it and, as --quiet, at the end of the
// line.
TEST_F(RoamCliTest, QuietPrintsNothingButErrors) {
  RoamRun put = Roam("a", {"-q", "put", "--app", "7", "/note.txt", m_strFile});
  EXPECT_EQ(put.nCode, 0) << put.strErr;
  EXPECT_EQ(put.strOut, "");
  EXPECT_EQ(put.strErr, "");
  // One file that can be stored and one folder that cannot, in a single put. The folder gives exit
  // code 1 and its message still reaches stderr, while stdout stays empty.
  RoamRun many = Roam("a", {"put", "-q", "--app", "7", "/notes/", m_strFile, m_strDir + "/folder"});
  EXPECT_EQ(many.nCode, 1);
  EXPECT_EQ(many.strOut, "");
  EXPECT_NE(many.strErr.find("is a folder"), std::string::npos) << many.strErr;
  // This relies on the first put above: rm of a name the cloud does not have ends with exit code
  // 1.
  RoamRun rm = Roam("a", {"rm", "--app", "7", "/note.txt", "--quiet"});
  EXPECT_EQ(rm.nCode, 0) << rm.strErr;
  EXPECT_EQ(rm.strOut + rm.strErr, "");
}

// The password file wins over ZeltoPassword, and a refusal names where the
// password came from.
TEST_F(RoamCliTest, APasswordFileWinsOverALeftoverVariable) {
  std::string strRight = PasswordFile("right", kPassword);
  std::string strWrong = PasswordFile("wrong", "not it");
  // Only the file holds the right password, so exit code 0 shows that it was used and the variable
  // was not.
  RoamRun run = Roam("a", {"status"}, "", {{"ZeltoPassword", "a leftover"}, {"ZeltoPasswordFile", strRight}});
  EXPECT_EQ(run.nCode, 0) << run.strErr;
  run = Roam("a", {"status"}, "", {{"ZeltoPasswordFile", strWrong}});
  EXPECT_EQ(run.nCode, 4);
  EXPECT_NE(run.strErr.find("(from the password file " + strWrong + ")"), std::string::npos) << run.strErr;
  // The option and the variable name different files and only the option's is right, so success
  // shows that the option wins.
  run = Roam("a", {"status", "--password-file", strRight}, "", {{"ZeltoPasswordFile", strWrong}});
  EXPECT_EQ(run.nCode, 0) << run.strErr;
  // Without a password file the same leftover value is used and refused, which shows that the
  // first run owed its success to the file.
  run = Roam("a", {"status"}, "", {{"ZeltoPassword", "a leftover"}});
  EXPECT_EQ(run.nCode, 4);
  EXPECT_NE(run.strErr.find("(from ZeltoPassword)"), std::string::npos) << run.strErr;
}

// The caller owns the document and releases it with json_object_put. A text that does not parse is
// reported and comes back as null, which Member accepts. ASSERT cannot be used here because it
// needs a function that returns void.
json_object* ParsedJson(const std::string& strText) {
  json_object* pDoc = json_tokener_parse(strText.c_str());
  EXPECT_NE(pDoc, nullptr) << strText;
  return pDoc;
}

// The value is borrowed from pObject: it must not be released by itself and is valid only as long
// as the document. A missing key or a null object fails the test and gives null.
json_object* Member(json_object* pObject, const char* pszKey) {
  json_object* pValue = nullptr;
  EXPECT_TRUE(pObject && json_object_object_get_ex(pObject, pszKey, &pValue)) << pszKey;
  return pValue;
}

TEST_F(RoamCliTest, JsonForScripts) {
  // ASSERT, because the listing, the file count and the history below all expect this one stored
  // file.
  ASSERT_EQ(Roam("a", {"put", "--app", "7", "/dir/note.txt", m_strFile}).nCode, 0);
  RoamRun ls = Roam("a", {"ls", "--json", "--app", "7"});
  ASSERT_EQ(ls.nCode, 0) << ls.strErr;
  json_object* pLs = ParsedJson(ls.strOut);
  json_object* pFiles = Member(pLs, "files");
  // The length is asserted before element 0 is used.
  ASSERT_EQ(json_object_array_length(pFiles), 1u);
  json_object* pFile = json_object_array_get_idx(pFiles, 0);
  EXPECT_EQ(json_object_get_int(Member(pFile, "app")), 7);
  EXPECT_STREQ(json_object_get_string(Member(pFile, "path")), "/dir/note.txt");
  EXPECT_EQ(json_object_get_int(Member(pFile, "size")), 6);
  // Read as 64 bits, since json_object_get_int cuts larger values down to the 32-bit maximum.
  EXPECT_GT(json_object_get_int64(Member(pFile, "updatetime")), 0);
  EXPECT_STREQ(json_object_get_string(Member(pFile, "state")), "synced");
  // Releasing the root frees the tree, so pFiles and pFile must not be used after this.
  json_object_put(pLs);

  RoamRun status = Roam("a", {"status", "--json"});
  ASSERT_EQ(status.nCode, 0) << status.strErr;
  json_object* pStatus = ParsedJson(status.strOut);
  EXPECT_EQ(json_object_get_int64(Member(pStatus, "user")), kUin);
  EXPECT_STREQ(json_object_get_string(Member(pStatus, "server")), m_strServer.c_str());
  EXPECT_TRUE(json_object_get_boolean(Member(pStatus, "reachable")));
  EXPECT_STREQ(json_object_get_string(Member(pStatus, "key")), "ok");
  EXPECT_EQ(json_object_get_int(Member(pStatus, "status")), 2);
  EXPECT_EQ(json_object_get_int(Member(pStatus, "files")), 1);
  // The put above reached the store, so no file is waiting for upload.
  EXPECT_EQ(json_object_array_length(Member(pStatus, "dirty")), 0u);
  EXPECT_EQ(json_object_array_length(Member(pStatus, "conflicts")), 0u);
  json_object_put(pStatus);

  RoamRun history = Roam("a", {"history", "--app", "7", "/dir/note.txt", "--json"});
  ASSERT_EQ(history.nCode, 0) << history.strErr;
  json_object* pHistory = ParsedJson(history.strOut);
  json_object* pVersions = Member(pHistory, "versions");
  // One put makes one version, and that version has to be the current one.
  ASSERT_EQ(json_object_array_length(pVersions), 1u);
  EXPECT_TRUE(json_object_get_boolean(Member(json_object_array_get_idx(pVersions, 0), "current")));
  json_object_put(pHistory);

  RoamRun conflicts = Roam("a", {"conflicts", "--json"});
  ASSERT_EQ(conflicts.nCode, 0) << conflicts.strErr;
  json_object* pConflicts = ParsedJson(conflicts.strOut);
  // With no conflicts the key must still be there with an empty array, so a script can loop over
  // it without a special case.
  EXPECT_EQ(json_object_array_length(Member(pConflicts, "conflicts")), 0u);
  json_object_put(pConflicts);
}

// A file newer in the cloud has no stamp on this machine: ls shows the
// cloud's.
TEST_F(RoamCliTest, LsShowsTheCloudsStampOfAStaleFile) {
  ASSERT_EQ(Roam("a", {"put", "--app", "7", "/s.txt", m_strFile}).nCode, 0);
  // b takes the first version, so the second put leaves it with an older copy and not with none.
  ASSERT_EQ(Roam("b", {"get", "--app", "7", "/s.txt", "-"}).nCode, 0);
  WriteFileBytes(m_strFile, BytesOf("a newer note"));
  ASSERT_EQ(Roam("a", {"put", "--app", "7", "/s.txt", m_strFile}).nCode, 0);
  // a wrote the newest version, so its listing gives the stamp that b's is compared with. Both
  // lists hold one file, so index 0 is the same file in each.
  RoamRun onA = Roam("a", {"ls", "--json", "--app", "7"});
  RoamRun onB = Roam("b", {"ls", "--json", "--app", "7"});
  ASSERT_EQ(onB.nCode, 0) << onB.strErr;
  json_object* pA = ParsedJson(onA.strOut);
  json_object* pB = ParsedJson(onB.strOut);
  json_object* pFileA = json_object_array_get_idx(Member(pA, "files"), 0);
  json_object* pFileB = json_object_array_get_idx(Member(pB, "files"), 0);
  // json_object_array_get_idx gives null for an empty list; the test stops here before the fields
  // are read.
  ASSERT_NE(pFileB, nullptr);
  EXPECT_STREQ(json_object_get_string(Member(pFileB, "state")), "stale");
  EXPECT_GT(json_object_get_int64(Member(pFileB, "updatetime")), 0);
  EXPECT_EQ(json_object_get_int64(Member(pFileB, "updatetime")), json_object_get_int64(Member(pFileA, "updatetime")));
  json_object_put(pA);
  json_object_put(pB);
}

// roam status names the files not yet in the cloud.
TEST_F(RoamCliTest, StatusNamesDirtyFiles) {
  StopServer();
  // Exit code 3 says that the store was not reached, yet the file is kept on the machine for a
  // later run.
  ASSERT_EQ(Roam("a", {"put", "--app", "7", "/waiting.txt", m_strFile}).nCode, 3);
  RoamRun status = Roam("a", {"status"});
  EXPECT_EQ(status.nCode, 3);
  // The row is expected on stdout although the run ends with 3, and its leading and inner spaces
  // are part of the match.
  EXPECT_NE(status.strOut.find("  dirty      app 7 /waiting.txt"), std::string::npos) << status.strOut;
  // The next command with the server there takes the change along, and says so.
  RestartServer();
  RoamRun put = Roam("a", {"put", "--app", "7", "/other.txt", m_strFile});
  EXPECT_EQ(put.nCode, 0) << put.strErr;
  EXPECT_NE(put.strErr.find("also uploading 1 earlier change(s) kept on this machine: app 7 /waiting.txt"),
            std::string::npos)
      << put.strErr;
  // The run before took /waiting.txt along, so a further put has no earlier change to report.
  EXPECT_EQ(Roam("a", {"put", "--app", "7", "/other.txt", m_strFile}).strErr.find("earlier change"), std::string::npos);
}

TEST_F(RoamCliTest, LoginChecksThePasswordAndWritesTheSettings) {
  // With the settings emptied, roam can find them only in the options or in the files that login
  // writes.
  Env env = NoSettings();
  // The password comes in on stdin, which is why the refusal names "the password given" and not a
  // file or variable.
  RoamRun wrong = Roam("a", {"login", "--server", m_strServer, "--uin", std::to_string(kUin)}, "not it\n", env);
  EXPECT_EQ(wrong.nCode, 4) << wrong.strErr;
  EXPECT_NE(wrong.strErr.find("(from the password given)"), std::string::npos) << wrong.strErr;
  std::string strConfig = Home("a") + "/.config/roam/config";
  std::string strPassword = Home("a") + "/.config/roam/password";
  // A refused login must leave neither file behind, so the password has to be checked before
  // anything is written.
  EXPECT_FALSE(std::filesystem::exists(strConfig));
  EXPECT_FALSE(std::filesystem::exists(strPassword));

  RoamRun login =
      Roam("a", {"login", "--server", m_strServer, "--uin", std::to_string(kUin)}, std::string(kPassword) + "\n", env);
  ASSERT_EQ(login.nCode, 0) << login.strErr;
  EXPECT_EQ(login.strOut.find(kPassword), std::string::npos);
  EXPECT_EQ(login.strErr.find(kPassword), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(strPassword.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves just the permission bits, and 0600 lets only
  // the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Text(ReadFileBytes(strPassword)), std::string(kPassword) + "\n");
  // The password has its own file, and the config must not repeat it.
  EXPECT_EQ(Text(ReadFileBytes(strConfig)).find(kPassword), std::string::npos);

  // From now on the config file alone serves.
  RoamRun put = Roam("a", {"put", "--app", "7", "/note.txt", m_strFile}, "", env);
  EXPECT_EQ(put.nCode, 0) << put.strErr;
  // The environment wins over the config file, flags over both.
  Env unreachable = env;
  // Index 2 is ZeltoStoreHost in the list from NoSettings. If the order there changes, this line
  // replaces another setting.
  unreachable[2] = {"ZeltoStoreHost", "127.0.0.1:1"};
  // Exit code 3 shows that the variable's address was tried, although the config file names a
  // server that works.
  EXPECT_EQ(Roam("a", {"ls"}, "", unreachable).nCode, 3);
  EXPECT_EQ(Roam("a", {"ls", "--server", m_strServer}, "", unreachable).nCode, 0);
}

// The config file keeps a name with spaces and quote marks as it is.
TEST_F(RoamCliTest, LoginKeepsAPasswordFileNameWithSpaces) {
  // The folder does not exist yet, so login has to create it as well as the file.
  std::string strPassword = m_strDir + "/my \"secret\" place/pass word";
  RoamRun login =
      Roam("a", {"login", "--server", m_strServer, "--uin", std::to_string(kUin), "--password-file", strPassword},
           std::string(kPassword) + "\n", NoSettings());
  ASSERT_EQ(login.nCode, 0) << login.strErr;
  EXPECT_EQ(Text(ReadFileBytes(strPassword)), std::string(kPassword) + "\n");
  // No option names the password file here, so the path must come back from the config with its
  // spaces and quote marks intact.
  RoamRun status = Roam("a", {"status"}, "", NoSettings());
  EXPECT_EQ(status.nCode, 0) << status.strErr;
}

TEST_F(RoamCliTest, ABadConfigFileIsAUsageError) {
  // No login has run for this machine, so the folder for the config is made by hand.
  std::filesystem::create_directories(Home("a") + "/.config/roam");
  struct ConfigCase {
    const char* pszText;
    const char* pszErr;
  };
  // The third text has a well-formed address, so only the key is at fault: an unknown key must be
  // refused by name and not skipped.
  for (const ConfigCase& c : {ConfigCase{"server = \"no such thing!\"\n", "is not HOST:PORT"},
                              ConfigCase{"uin = twelve\n", "is not a number"},
                              ConfigCase{"sever = 127.0.0.1:8787\n", "unknown setting sever"}}) {
    // Each round replaces the whole file, so a run meets one fault at a time.
    WriteFileBytes(Home("a") + "/.config/roam/config", BytesOf(c.pszText));
    RoamRun run = Roam("a", {"status"}, "", NoSettings());
    EXPECT_EQ(run.nCode, 2) << c.pszText;
    EXPECT_NE(run.strErr.find(c.pszErr), std::string::npos) << run.strErr;
  }
}

// A plain TEST, because FormatBulkProgress works on values alone and needs no server or files.
TEST(RoamProgressLine, ShowsPercentAndWhatIsOutstanding) {
  struct Case {
    BulkProgress progress;
    const char* pszLine;
  };
  // In the first row 1024 of 4096 bytes in 1.0 s give 25% and 1.0 KiB/s, and the 3072 bytes left
  // take 3 s at that rate. With no time passed there is no rate and no estimate. When all is done
  // the part about what is left goes away. A total of 0 bytes has no percentage, since that would
  // divide by zero, but the open file is still counted.
  const Case cases[] = {
      {{"put", 1, 4, 1024, 4096, 1.0},
       "put 1 of 4 file(s), 1.0 KiB of 4.0 KiB (25%), 1.0 KiB/s, 3 file(s) and 3.0 KiB left, about 3 s"},
      {{"get", 0, 2, 0, 2048, 0.0}, "get 0 of 2 file(s), 0 B of 2.0 KiB (0%), 2 file(s) and 2.0 KiB left"},
      {{"put", 2, 2, 2048, 2048, 2.0}, "put 2 of 2 file(s), 2.0 KiB of 2.0 KiB (100%), 1.0 KiB/s"},
      {{"put", 1, 2, 0, 0, 1.0}, "put 1 of 2 file(s), 0 B of 0 B, 1 file(s) and 0 B left"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBulkProgress(c.progress), c.pszLine);
}

}  // namespace
