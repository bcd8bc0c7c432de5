// One zelto-host process that lives through a server outage: what it wrote
// while the server was down goes up at its next start of the roaming
// system, in the same process.
#include <unistd.h>

#include <sstream>

#include "e2e_fixture.h"

namespace {

// Talks to a single zelto-host over its standard input and output: a command line goes in, and the
// reader hands back the next line that isn't a status event, putting events aside in m_vecEvents.
// Nothing but order pairs answers with commands, so each answer must be read before the next
// command is sent. The test starts and stops roaming three times in that process, with the server
// up, down and up again, and finally reads the files on another machine.
constexpr uint32_t kLineWaitMs = 30000;

class HostSessionTest : public RoamE2eTest {
 protected:
  // The ASSERT leaves only Launch, not the calling test.
  void Launch(const std::string& strMachine) {
    ChildOptions options;
    options.vecArgs = {std::string(ROAM_BIN_DIR) + "/zelto-host"};
    options.vecSetEnv = MachineEnv(strMachine);
    options.vecUnsetEnv = {"XDG_DOCUMENTS_DIR", "ZeltoKeyService", "ZeltoPasswordFile"};
    // Ask writes its commands to this pipe for as long as the test runs.
    options.bKeepStdinOpen = true;
    options.strStderrFile = m_strDir + "/zelto-host.err";
    std::string strError;
    ASSERT_TRUE(m_host.Start(options, &strError)) << strError;
  }
  // The command's answer line; status events before it are collected.
  std::string Ask(const std::string& strCommand) {
    if (!m_host.WriteStdin(strCommand + "\n")) return "<no host>";
    return NextLine();
  }
  std::string NextLine() {
    std::string strLine;
    // The time limit applies to each line, so an event starts the wait afresh.
    while (m_host.ReadLine(&strLine, kLineWaitMs)) {
      if (strLine.rfind("event ", 0) == 0) {
        m_vecEvents.push_back(strLine);
        continue;
      }
      return strLine;
    }
    return "<no answer>";
  }
  // Asks until the answer starts with strPrefix (at most about 5 s).
  bool AskUntil(const std::string& strCommand, const std::string& strPrefix) {
    for (int i = 0; i < 50; ++i) {
      if (Ask(strCommand).rfind(strPrefix, 0) == 0) return true;
      usleep(100 * 1000);
    }
    return false;
  }
  // "PATH SIZE STATE" of each entry that ls lists.
  std::vector<std::string> States() {
    std::vector<std::string> vecStates;
    // The first line comes from Ask, the others from NextLine. The line that ends the loop is
    // consumed too, which keeps the next Ask in step. "entry 7 /x.txt 14 STAMP dirty" gives
    // "/x.txt 14 dirty".
    for (std::string strLine = Ask("ls"); strLine.rfind("entry ", 0) == 0; strLine = NextLine()) {
      std::istringstream words(strLine);
      std::string strEntry, strApp, strPath, strSize, strStamp, strState;
      words >> strEntry >> strApp >> strPath >> strSize >> strStamp >> strState;
      vecStates.push_back(strPath + " " + strSize + " " + strState);
    }
    return vecStates;
  }
  std::string LocalFile(const std::string& strName, const std::string& strContent) {
    std::string strPath = m_strDir + "/" + strName;
    WriteFileBytes(strPath, BytesOf(strContent));
    return strPath;
  }

  ChildProcess m_host;
  std::vector<std::string> m_vecEvents;
};

TEST_F(HostSessionTest, WritesOfAnOutageGoUpAtTheNextStartInTheSameProcess) {
  Launch("a");
  EXPECT_EQ(Ask("start"), "status 2 ready (the cloud tree is loaded)");
  EXPECT_EQ(Ask("put 7 /x.txt " + LocalFile("x1", "x one")), "queued");
  EXPECT_EQ(Ask("wait"), "idle");
  EXPECT_EQ(Ask("stop"), "stopped");

  StopServer();
  // The host doesn't notice the outage at once, and the start below is expected to be local only,
  // so wait until it reports the server as gone.
  ASSERT_TRUE(AskUntil("status", "status 0 reachable 0"));
  EXPECT_EQ(Ask("start"), "status 3 local only");
  // /x.txt changes a file the cloud already has, while /y.txt is new to it; both kinds have to
  // survive the outage.
  EXPECT_EQ(Ask("put 7 /x.txt " + LocalFile("x2", "x two, offline")), "queued");
  EXPECT_EQ(Ask("put 7 /y.txt " + LocalFile("y", "y, offline")), "queued");
  EXPECT_EQ(Ask("stop"), "stopped");
  EXPECT_EQ(States(), (std::vector<std::string>{"/x.txt 14 dirty", "/y.txt 10 dirty"}));

  RestartServer();
  EXPECT_EQ(Ask("start"), "status 2 ready (the cloud tree is loaded)");
  // The uploads must be finished before the stop, as the states below are expected to be current.
  EXPECT_EQ(Ask("wait"), "idle");
  EXPECT_EQ(Ask("stop"), "stopped");
  EXPECT_EQ(States(), (std::vector<std::string>{"/x.txt 14 current", "/y.txt 10 current"}));
  EXPECT_EQ(Ask("quit"), "bye");
  EXPECT_EQ(m_host.Wait(kLineWaitMs), 0);
  // One event for each of the three starts; the stops add none.
  EXPECT_EQ(m_vecEvents, (std::vector<std::string>{"event status 2", "event status 3", "event status 2"}));

  // The first element spells out the pair type because the bare braces of the second can't be
  // deduced.
  for (const auto& [strPath, strContent] : {std::pair<std::string, std::string>{"/x.txt", "x two, offline"},
                                            {"/y.txt", "y, offline"}}) {
    // With no local path, get writes the content to stdout. Machine b has its own HOME, so the
    // bytes come from the server and not from a's folder.
    RoamRun run = Roam("b", {"get", "--app", "7", strPath});
    EXPECT_EQ(run.nCode, 0) << run.strErr;
    EXPECT_EQ(run.strOut, strContent);
  }
}

}  // namespace
