// roam history and roam restore against the real rfsd: the versions the
// cloud keeps of a file, and a restore on machine A that machine B reads at
// its next start.
#include <sstream>

#include "e2e_fixture.h"

namespace {

// Drives one roam child process per command and checks its exit code and output. Put and Get carry
// file contents through numbered files in the test's folder, and History boils the printed table
// down to strings that compare exactly. The first test follows a single path through writes,
// restores and a removal on two machines, so its steps build on each other: every expected version
// number counts the writes and restores before it. The second runs a table of failing commands
// against one stored file.
constexpr uint32_t kApp = 1001;

class RoamHistoryTest : public RoamE2eTest {
 protected:
  RoamRun Put(const std::string& strMachine, const std::string& strPath, const Bytes& vecData) {
    // Put and Get share the counter, so no two calls of a test use the same local file: put-1,
    // put-2, then get-3. A get that wrote nothing therefore can't be hidden by what an earlier one
    // left behind.
    std::string strLocal = m_strDir + "/put-" + std::to_string(++m_nFiles);
    WriteFileBytes(strLocal, vecData);
    return Roam(strMachine, {"put", "--app", std::to_string(kApp), strPath, strLocal});
  }
  Bytes Get(const std::string& strMachine, const std::string& strPath) {
    std::string strLocal = m_strDir + "/get-" + std::to_string(++m_nFiles);
    RoamRun run = Roam(strMachine, {"get", "--app", std::to_string(kApp), strPath, strLocal});
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a void function; a failed get is
    // reported and the test goes on.
    EXPECT_EQ(run.nCode, 0) << run.strErr;
    return ReadFileBytes(strLocal);
  }
  // "VERSION SIZE STATE" of each row that roam history printed.
  std::vector<std::string> History(const std::string& strMachine, const std::string& strPath) {
    RoamRun run = Roam(strMachine, {"history", "--app", std::to_string(kApp), strPath});
    EXPECT_EQ(run.nCode, 0) << run.strErr;
    std::vector<std::string> vecRows;
    std::istringstream lines(run.strOut);
    std::string strLine;
    std::getline(lines, strLine);  // the heading
    // With no output at all strLine is empty here, so a missing table fails this check instead of
    // passing as a file without versions.
    EXPECT_NE(strLine.find("VERSION"), std::string::npos) << run.strOut;
    while (std::getline(lines, strLine)) {
      std::istringstream words(strLine);
      std::string strVersion, strSize, strDate, strTime, strState;
      // Date and time are read only to step over them, as they differ from run to run. "2 15 DATE
      // TIME current" becomes "2 15 current".
      words >> strVersion >> strSize >> strDate >> strTime >> strState;
      vecRows.push_back(strVersion + " " + strSize + " " + strState);
    }
    return vecRows;
  }

  int m_nFiles = 0;
};

TEST_F(RoamHistoryTest, ARestoreOnOneMachineIsWhatTheOtherReadsNext) {
  const Bytes vecFirst = BinaryContent("the first save");
  const Bytes vecSecond = BytesOf("the second save");
  // Versions are numbered from 1 in the order of the puts, which the numbers below rely on; hence
  // ASSERT.
  ASSERT_EQ(Put("a", "/saves/slot.sav", vecFirst).nCode, 0);
  ASSERT_EQ(Put("a", "/saves/slot.sav", vecSecond).nCode, 0);
  ASSERT_EQ(Get("b", "/saves/slot.sav"), vecSecond);
  std::string strFirstSize = std::to_string(vecFirst.size());
  // Rows come newest first. The second save is 15 bytes and is version 2.
  EXPECT_EQ(History("a", "/saves/slot.sav"),
            (std::vector<std::string>{"2 15 current", "1 " + strFirstSize + " kept"}));

  // A restore doesn't rewind the numbering: version 1's content is stored again as version 3, and
  // versions 1 and 2 stay as they were.
  RoamRun restore = Roam("a", {"restore", "--app", std::to_string(kApp), "/saves/slot.sav", "1"});
  ASSERT_EQ(restore.nCode, 0) << restore.strErr;
  EXPECT_NE(restore.strOut.find("restored app 1001 /saves/slot.sav to version 1 (" + strFirstSize + " bytes"),
            std::string::npos)
      << restore.strOut;
  EXPECT_EQ(Get("b", "/saves/slot.sav"), vecFirst);
  EXPECT_EQ(Get("a", "/saves/slot.sav"), vecFirst);
  // The content the restore replaced is kept in turn.
  EXPECT_EQ(History("b", "/saves/slot.sav"),
            (std::vector<std::string>{"3 " + strFirstSize + " current", "2 15 kept", "1 " + strFirstSize + " kept"}));

  // A deleted file's versions stay, and come back by a restore.
  ASSERT_EQ(Roam("b", {"rm", "--app", std::to_string(kApp), "/saves/slot.sav"}).nCode, 0);
  // The removal adds no row; version 3 merely turns from current to kept, so no row is current
  // until the next restore.
  EXPECT_EQ(History("a", "/saves/slot.sav"),
            (std::vector<std::string>{"3 " + strFirstSize + " kept", "2 15 kept", "1 " + strFirstSize + " kept"}));
  ASSERT_EQ(Roam("a", {"restore", "--app", std::to_string(kApp), "/saves/slot.sav", "2"}).nCode, 0);
  EXPECT_EQ(Get("b", "/saves/slot.sav"), vecSecond);
}

TEST_F(RoamHistoryTest, ClearFailures) {
  // The file has to exist with exactly one version, so that asking for version 9 fails because of
  // the version and not the path.
  ASSERT_EQ(Put("a", "/kept.txt", BytesOf("some bytes")).nCode, 0);
  const std::string strApp = std::to_string(kApp);
  const struct {
    const char* pszName;
    std::vector<std::string> vecArgs;
    std::vector<std::pair<std::string, std::string>> vecEnv;
    // Exit codes the cases tell apart: 1 for content or a version that isn't there, 2 for a
    // malformed command line, 3 for an unreachable server, 4 for a refused user.
    int nCode;
    const char* pszMessage;
  } cases[] = {
      {"never written", {"history", "--app", strApp, "/never.txt"}, {}, 1, "keeps no content of app 1001 /never.txt"},
      {"no such version", {"restore", "--app", strApp, "/kept.txt", "9"}, {}, 1, "no version 9 of app 1001 /kept.txt"},
      {"no version", {"restore", "--app", strApp, "/kept.txt"}, {}, 2, "wrong number of arguments"},
      {"bad version", {"restore", "--app", strApp, "/kept.txt", "1x"}, {}, 2, "VERSION is a version number"},
      {"no app", {"history", "/kept.txt"}, {}, 2, "history needs --app ID"},
      {"a folder", {"history", "--app", strApp, "/saves/"}, {}, 2, "PATH must start with '/' and name a file"},
      {"wrong password", {"history", "--app", strApp, "/kept.txt"}, {{"ZeltoPassword", "wrong"}}, 4, "refused user"},
      {"unreachable server",
       {"restore", "--app", strApp, "/kept.txt", "1"},
       {{"ZeltoStoreHost", "127.0.0.1:1"}},
       3,
       "the server 127.0.0.1:1 is unreachable"},
  };
  for (const auto& c : cases) {
    RoamRun run = Roam("a", c.vecArgs, "", c.vecEnv);
    EXPECT_EQ(run.nCode, c.nCode) << c.pszName << ": " << run.strErr;
    EXPECT_NE(run.strErr.find(c.pszMessage), std::string::npos) << c.pszName << ": " << run.strErr;
  }
  // None of the failed restores left a version behind: still only version 1 with its 10 bytes.
  EXPECT_EQ(History("a", "/kept.txt"), std::vector<std::string>{"1 10 current"});
  for (const char* pszCommand : {"history", "restore"}) {
    RoamRun run = Roam("a", {pszCommand, "--help"});
    EXPECT_EQ(run.nCode, 0) << pszCommand;
    EXPECT_EQ(run.strOut.rfind(std::string("usage: roam ") + pszCommand, 0), 0u) << run.strOut;
  }
}

}  // namespace
