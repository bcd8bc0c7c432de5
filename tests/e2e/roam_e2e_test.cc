// Two machines roam one user's files through one rfsd with the roam command
// line: each roam run is a start, the command, the wait for the cloud and a
// stop, so a machine's next run is its next start.
#include <sys/stat.h>

#include <filesystem>

#include "e2e_fixture.h"

namespace {

// The two apps let a test check that work on one leaves the other alone. Expected messages and the
// hand-written index below spell this number out as 1001, so a new value has to be changed there
// too.
constexpr uint32_t kNotes = 1001;
constexpr uint32_t kGame = 2002;

// Any failure of stat counts as missing, and so does a link whose target is gone, because stat
// follows links.
bool Exists(const std::string& strPath) {
  struct stat st {};
  return ::stat(strPath.c_str(), &st) == 0;
}

// Put, Get and Listed each make one roam run on the named machine and hand back its outcome, bytes
// or rows. They assert nothing themselves, so a test has to check the exit code where it matters.
class RoamFilesTest : public RoamE2eTest {
 protected:
  RoamRun Put(const std::string& strMachine, uint32_t ulAppId, const std::string& strPath, const Bytes& vecData) {
    // The counter goes up first and is shared with Get: a put and then a get use put-1 and get-2.
    std::string strLocal = m_strDir + "/put-" + std::to_string(++m_nPuts);
    WriteFileBytes(strLocal, vecData);
    return Roam(strMachine, {"put", "--app", std::to_string(ulAppId), strPath, strLocal});
  }
  // The file's bytes read on the machine (to a local file); the run's
  // outcome in *pRun.
  Bytes Get(const std::string& strMachine, uint32_t ulAppId, const std::string& strPath, RoamRun* pRun = nullptr) {
    // A new name for each call, so the bytes returned cannot be left over from an earlier get.
    std::string strLocal = m_strDir + "/get-" + std::to_string(++m_nPuts);
    RoamRun run = Roam(strMachine, {"get", "--app", std::to_string(ulAppId), strPath, strLocal});
    if (pRun) *pRun = run;
    // A get that fails gives empty bytes, as the test of a deleted file expects; pRun tells why it
    // failed.
    return ReadFileBytes(strLocal);
  }
  // "STATE PATH" for each listed file of the app.
  std::vector<std::string> Listed(const std::string& strMachine, uint32_t ulAppId, int* pnCode = nullptr) {
    RoamRun run = Roam(strMachine, {"ls", "--app", std::to_string(ulAppId)});
    if (pnCode) *pnCode = run.nCode;
    std::vector<std::string> vecRows;
    // Without any newline find gives npos, and adding 1 wraps to 0, so the scan starts at the
    // beginning of the text.
    size_t nStart = run.strOut.find('\n') + 1;  // after the heading
    while (nStart < run.strOut.size()) {
      size_t nEnd = run.strOut.find('\n', nStart);
      std::string strRow = run.strOut.substr(nStart, nEnd - nStart);
      nStart = nEnd + 1;
      // The space after the number keeps app 1001 from matching a row of app 10010, and lines that
      // are not file rows are dropped here too.
      if (strRow.rfind(std::to_string(ulAppId) + " ", 0) != 0) continue;
      // APP SIZE DATE TIME STATE PATH, or APP SIZE - STATE PATH.
      std::vector<std::string> vecWords;
      size_t nPos = 0;
      while (nPos < strRow.size()) {
        size_t nWordStart = strRow.find_first_not_of(' ', nPos);
        if (nWordStart == std::string::npos) break;
        size_t nWordEnd = strRow.find(' ', nWordStart);
        vecWords.push_back(strRow.substr(nWordStart, nWordEnd - nWordStart));
        // For the last word nWordEnd is npos: substr above then takes the rest of the row, and
        // nPos is set to the end so that the loop stops.
        nPos = nWordEnd == std::string::npos ? strRow.size() : nWordEnd;
      }
      // The state and path are counted from the end because the time takes two words or just a
      // "-". The path must therefore hold no space.
      if (vecWords.size() >= 2) vecRows.push_back(vecWords[vecWords.size() - 2] + " " + vecWords.back());
    }
    return vecRows;
  }

  int m_nPuts = 0;
};

TEST_F(RoamFilesTest, WhatAWritesBReadsByteForByte) {
  const Bytes vecSave = BinaryContent("slot 1");
  // 11 bytes with the first newline and 34 after it make the 45 that the message below must show.
  const std::string strNote = "first line\nsecond line, no newline at the end";
  ASSERT_EQ(Put("a", kGame, "/saves/slot1.sav", vecSave).nCode, 0);
  // With no local file named, put reads stdin; the Put helper always names one, so Roam is called
  // directly.
  RoamRun fromStdin = Roam("a", {"put", "--app", std::to_string(kNotes), "/notes/today.txt"}, strNote);
  ASSERT_EQ(fromStdin.nCode, 0) << fromStdin.strErr;
  EXPECT_NE(fromStdin.strOut.find("stored app 1001 /notes/today.txt (45 bytes) in the cloud"), std::string::npos)
      << fromStdin.strOut;

  // Checked before b's first run: with no copy there, the bytes that b reads next must come from
  // the store.
  EXPECT_FALSE(Exists(CacheFile("b", kGame, "/saves/slot1.sav")));
  RoamRun run;
  EXPECT_EQ(Get("b", kGame, "/saves/slot1.sav", &run), vecSave);
  EXPECT_EQ(run.nCode, 0) << run.strErr;
  RoamRun toStdout = Roam("b", {"get", "--app", std::to_string(kNotes), "/notes/today.txt"});
  EXPECT_EQ(toStdout.nCode, 0) << toStdout.strErr;
  // Compared as a whole, so a message or an added newline on stdout would fail the test.
  EXPECT_EQ(toStdout.strOut, strNote);
  EXPECT_EQ(Listed("b", kGame), std::vector<std::string>{"synced /saves/slot1.sav"});
}

// A run that does not read the file (here: status) must not make machine A
// forget that the cloud has a newer version than its copy.
// A storage host named like a service ("_" in it): the files written
// through it are listed and read on the other machine. A name below
// "localhost" reaches this machine's loopback in the HTTP library.
TEST_F(RoamFilesTest, FilesRoamThroughAStorageHostWithAnUnderscore) {
  StopServer();
  // The same port under another host name. The port is read after the stop, so m_pServer must
  // outlive StopServer.
  RestartServer("store_1.localhost:" + std::to_string(m_pServer->Port()));
  m_vecMachineEnv = {{"ZeltoHttpScheme", "http"}};
  const Bytes vecSave = BinaryContent("slot 2");
  RoamRun put = Put("a", kGame, "/saves/slot2.sav", vecSave);
  ASSERT_EQ(put.nCode, 0) << put.strErr;
  EXPECT_EQ(Listed("a", kGame), std::vector<std::string>{"synced /saves/slot2.sav"});

  // b has not read the file yet: a file known only from the cloud is listed as stale, and the get
  // below turns it to synced.
  EXPECT_EQ(Listed("b", kGame), std::vector<std::string>{"stale /saves/slot2.sav"});
  RoamRun get;
  EXPECT_EQ(Get("b", kGame, "/saves/slot2.sav", &get), vecSave);
  EXPECT_EQ(get.nCode, 0) << get.strErr;
  EXPECT_EQ(Listed("b", kGame), std::vector<std::string>{"synced /saves/slot2.sav"});
}

// A name with control characters (as a cloud tree may bring it) is listed
// with them escaped: printed raw, it would drive the terminal.
TEST_F(RoamFilesTest, LsEscapesControlCharactersInNames) {
  const std::string strAppData = Home("a") + "/Documents/Varnok Files/Zelto/" + std::to_string(kUin) + "/appdata";
  std::filesystem::create_directories(strAppData);
  WriteFileBytes(strAppData + "/dirinfo.json",
                 BytesOf(R"({"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{"1001":{"buildtime":0,)"
                         R"("updatetime":0,"filelist":{"x\u001b]0;owned\u0007.txt":{"buildtime":1,)"
                         R"("updatetime":1700000000,"fsize":3,"dirty":true}},"foldertree":{}}}}})"));
  StopServer();  // the machine's own index is listed
  RoamRun ls = Roam("a", {"ls", "--app", std::to_string(kNotes)});
  // The rows are still printed with the server down, but the exit code tells that they come from
  // this machine alone.
  EXPECT_EQ(ls.nCode, 3) << ls.strErr;
  // Each control character becomes \x and two hex digits: 0x1b shows as \x1b and 0x07 as \x07.
  EXPECT_NE(ls.strOut.find("/x\\x1b]0;owned\\x07.txt"), std::string::npos) << ls.strOut;
  EXPECT_EQ(ls.strOut.find('\x1b'), std::string::npos);
  EXPECT_EQ(ls.strOut.find('\x07'), std::string::npos);
}

TEST_F(RoamFilesTest, AReadsWhatBChangedAfterItsNextStart) {
  ASSERT_EQ(Put("a", kNotes, "/settings.json", BytesOf("{\"v\":1}")).nCode, 0);
  // b reads version 1 before it writes version 2, so its change starts from what the cloud holds.
  ASSERT_EQ(Get("b", kNotes, "/settings.json"), BytesOf("{\"v\":1}"));
  ASSERT_EQ(Put("b", kNotes, "/settings.json", BytesOf("{\"v\":2,\"more\":true}")).nCode, 0);

  // This run stands between b's change and the listing, so the stale mark has to last from one run
  // to the next.
  ASSERT_EQ(Roam("a", {"status"}).nCode, 0);
  EXPECT_EQ(Listed("a", kNotes), std::vector<std::string>{"stale /settings.json"});
  EXPECT_EQ(Get("a", kNotes, "/settings.json"), BytesOf("{\"v\":2,\"more\":true}"));
  EXPECT_EQ(Listed("a", kNotes), std::vector<std::string>{"synced /settings.json"});
}

TEST_F(RoamFilesTest, ADeleteRemovesTheFileFromTheCloud) {
  ASSERT_EQ(Put("a", kNotes, "/old.txt", BytesOf("gone soon")).nCode, 0);
  // A second file shows that rm takes only the path it is given.
  ASSERT_EQ(Put("a", kNotes, "/kept.txt", BytesOf("stays")).nCode, 0);
  RoamRun rm = Roam("a", {"rm", "--app", std::to_string(kNotes), "/old.txt"});
  ASSERT_EQ(rm.nCode, 0) << rm.strErr;
  EXPECT_EQ(rm.strOut, "removed app 1001 /old.txt\n");
  // The machine's own cached copy has to go as well, not just the entry in the cloud.
  EXPECT_FALSE(Exists(CacheFile("a", kNotes, "/old.txt")));

  RoamRun get;
  EXPECT_TRUE(Get("b", kNotes, "/old.txt", &get).empty());
  EXPECT_EQ(get.nCode, 1);
  EXPECT_NE(get.strErr.find("no such file: app 1001 /old.txt"), std::string::npos) << get.strErr;
  // b has only heard of the kept file, so it is stale there, while a wrote it and has it synced.
  EXPECT_EQ(Listed("b", kNotes), std::vector<std::string>{"stale /kept.txt"});
  EXPECT_EQ(Listed("a", kNotes), std::vector<std::string>{"synced /kept.txt"});

  // Removing the file again is an error with exit code 1, not a silent success.
  RoamRun again = Roam("a", {"rm", "--app", std::to_string(kNotes), "/old.txt"});
  EXPECT_EQ(again.nCode, 1);
  EXPECT_NE(again.strErr.find("no such file in the cloud"), std::string::npos) << again.strErr;
}

// Changes made while the server is down stay on the machine, dirty, through
// more than one run, and go up at the first start with the server back: a
// new version of a file the cloud has, and a file it never had.
TEST_F(RoamFilesTest, WritesWhileTheServerIsDownReachTheCloudAfterTheNextStart) {
  ASSERT_EQ(Put("a", kNotes, "/todo.txt", BytesOf("v1")).nCode, 0);
  // A file of another app that is not changed offline; the last check reads it on b to show that
  // the later upload left it whole.
  ASSERT_EQ(Put("a", kGame, "/other.sav", BytesOf("untouched")).nCode, 0);
  StopServer();

  RoamRun offline = Put("a", kNotes, "/todo.txt", BytesOf("v2 written offline"));
  EXPECT_EQ(offline.nCode, 3);
  EXPECT_NE(offline.strErr.find("is unreachable"), std::string::npos) << offline.strErr;
  // "v2 written offline" is 18 bytes long.
  EXPECT_NE(offline.strErr.find("kept app 1001 /todo.txt (18 bytes) on this machine only"), std::string::npos)
      << offline.strErr;
  EXPECT_EQ(Put("a", kNotes, "/new.txt", BytesOf("never in the cloud")).nCode, 3);
  int nCode = 0;
  // The extra parentheses are needed: without them the macro would take the comma inside the
  // braces as the start of another argument.
  EXPECT_EQ(Listed("a", kNotes, &nCode), (std::vector<std::string>{"dirty /new.txt", "dirty /todo.txt"}));
  EXPECT_EQ(nCode, 3);
  RoamRun local;
  // The bytes come from the machine's own copy; exit code 3 and the message warn that the cloud
  // may be ahead.
  EXPECT_EQ(Get("a", kNotes, "/todo.txt", &local), BytesOf("v2 written offline"));
  EXPECT_EQ(local.nCode, 3);
  EXPECT_NE(local.strErr.find("the cloud may have a newer one"), std::string::npos) << local.strErr;

  RestartServer();
  // A status run is enough to send both waiting files up; no new put is made before the listing
  // expects them synced.
  ASSERT_EQ(Roam("a", {"status"}).nCode, 0);
  EXPECT_EQ(Listed("a", kNotes), (std::vector<std::string>{"synced /new.txt", "synced /todo.txt"}));
  EXPECT_EQ(Get("b", kNotes, "/todo.txt"), BytesOf("v2 written offline"));
  EXPECT_EQ(Get("b", kNotes, "/new.txt"), BytesOf("never in the cloud"));
  EXPECT_EQ(Get("b", kGame, "/other.sav"), BytesOf("untouched"));
}

TEST_F(RoamFilesTest, AWrongCredentialGetsLocalStatusAndLosesNothing) {
  ASSERT_EQ(Put("a", kNotes, "/diary.txt", BytesOf("day one")).nCode, 0);
  const std::vector<std::pair<std::string, std::string>> vecWrong = {{"ZeltoPassword", "not the password"}};

  RoamRun status = Roam("a", {"status"}, "", vecWrong);
  EXPECT_EQ(status.nCode, 4);
  EXPECT_NE(status.strOut.find("roaming      3 local only"), std::string::npos) << status.strOut;
  EXPECT_NE(status.strErr.find("refused user 31337 (HTTP 401"), std::string::npos) << status.strErr;
  EXPECT_NE(status.strErr.find("check the user number and the password"), std::string::npos) << status.strErr;
  // Neither the right password nor the wrong one may show up in the message.
  EXPECT_EQ(status.strErr.find(kPassword), std::string::npos);
  EXPECT_EQ(status.strErr.find("not the password"), std::string::npos);

  std::string strLocal = m_strDir + "/diary-copy";
  RoamRun get = Roam("a", {"get", "--app", std::to_string(kNotes), "/diary.txt", strLocal}, "", vecWrong);
  EXPECT_EQ(get.nCode, 4);
  // The refusal gives exit code 4, but the machine's copy is still written to the local file.
  EXPECT_EQ(ReadFileBytes(strLocal), BytesOf("day one"));
  std::string strNew = m_strDir + "/day-two";
  WriteFileBytes(strNew, BytesOf("day two"));
  RoamRun put = Roam("a", {"put", "--app", std::to_string(kNotes), "/diary.txt", strNew}, "", vecWrong);
  EXPECT_EQ(put.nCode, 4);
  // The new bytes must be in the cache although the store refused the user: they are the only copy
  // roam has until a login works.
  EXPECT_EQ(ReadFileBytes(CacheFile("a", kNotes, "/diary.txt")), BytesOf("day two"));

  // The first run without the wrong password uploads the kept change, which b then reads.
  ASSERT_EQ(Roam("a", {"status"}).nCode, 0);
  EXPECT_EQ(Get("b", kNotes, "/diary.txt"), BytesOf("day two"));
}

TEST_F(RoamFilesTest, ClearFailures) {
  struct Case {
    const char* pszName;
    std::vector<std::string> vecArgs;
    // Settings for this run only; an empty ZeltoUin stands for no user at all.
    std::vector<std::pair<std::string, std::string>> vecEnv;
    int nCode;
    const char* pszMessage;
  };
  // The "empty file" row names no local file, so put reads stdin, and the loop passes empty text
  // there. The last two rows change only the address or the user number, which separates an
  // unreachable server (3) from a refused user (4).
  const std::vector<Case> cases = {
      {"missing file", {"get", "--app", "7", "/nothing.txt"}, {}, 1, "no such file: app 7 /nothing.txt"},
      {"no app", {"get", "/x"}, {}, 2, "get needs --app ID"},
      {"relative path", {"put", "--app", "7", "x.txt"}, {}, 2, "PATH must start with '/'"},
      {"empty file", {"put", "--app", "7", "/empty"}, {}, 1, "empty files are not stored"},
      {"unknown command", {"sync"}, {}, 2, "unknown command sync"},
      {"no user", {"status"}, {{"ZeltoUin", ""}}, 2, "no user"},
      {"unreachable server", {"status"}, {{"ZeltoStoreHost", "127.0.0.1:1"}}, 3, "the server 127.0.0.1:1 is unreachable"},
      {"unknown user", {"ls"}, {{"ZeltoUin", "4242"}}, 4, "refused user 4242"},
  };
  for (const Case& c : cases) {
    RoamRun run = Roam("a", c.vecArgs, "", c.vecEnv);
    EXPECT_EQ(run.nCode, c.nCode) << c.pszName << ": " << run.strErr;
    EXPECT_NE(run.strErr.find(c.pszMessage), std::string::npos) << c.pszName << ": " << run.strErr;
  }
}

TEST_F(RoamFilesTest, EveryCommandHasHelp) {
  for (const char* pszCommand : {"put", "get", "rm", "ls", "status", "demo"}) {
    RoamRun run = Roam("a", {pszCommand, "--help"});
    EXPECT_EQ(run.nCode, 0) << pszCommand;
    EXPECT_EQ(run.strOut.rfind(std::string("usage: roam ") + pszCommand, 0), 0u) << run.strOut;
  }
  // Without a command the help also explains the exit codes that scripts depend on.
  RoamRun run = Roam("a", {"--help"});
  EXPECT_EQ(run.nCode, 0);
  EXPECT_NE(run.strOut.find("exit codes:"), std::string::npos);
}

TEST_F(RoamFilesTest, TheDemoRoamsEveryByte) {
  // The demo gets a machine name of its own, apart from the a and b of the other tests.
  RoamRun run = Roam("demo", {"demo"});
  EXPECT_EQ(run.nCode, 0) << run.strOut << run.strErr;
  // Both lines are checked besides the exit code: the count shows that all five files were
  // compared, and PASS is the demo's own verdict.
  EXPECT_NE(run.strOut.find("[B] 5 of 5 file(s) roamed byte for byte"), std::string::npos) << run.strOut;
  EXPECT_NE(run.strOut.find("[demo] PASS"), std::string::npos);
}

}  // namespace
