// roam through a running host (zelto-host serve on the machine's control
// socket) against roam with its own host: the same results and exit codes,
// commands of many files with a failure in the middle, trees, and a
// service stopped by SIGTERM while its uploads are on their way.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "e2e_fixture.h"
#include "fault_proxy.h"
#include "roam_index.h"

namespace {

constexpr uint32_t kLineWaitMs = 30000;
constexpr uint32_t kExitWaitMs = 60000;

class RunningHostTest : public RoamE2eTest {
 protected:
  void TearDown() override {
    for (auto& pHost : m_vecHosts) pHost->Kill();
    RoamE2eTest::TearDown();
  }

  // zelto-host serve on the machine, once it serves; null when it ended
  // first (its output in *pstrOut).
  ChildProcess* Serve(const std::string& strMachine, std::string* pstrOut = nullptr) {
    std::filesystem::create_directories(Home(strMachine));
    ChildOptions options;
    options.vecArgs = {std::string(ROAM_BIN_DIR) + "/zelto-host", "serve"};
    options.vecSetEnv = MachineEnv(strMachine);
    options.vecUnsetEnv = {"XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "ZeltoKeyService", "ZeltoPasswordFile"};
    options.bStderrToStdout = true;
    m_vecHosts.push_back(std::make_unique<ChildProcess>());
    ChildProcess* pHost = m_vecHosts.back().get();
    std::string strError;
    EXPECT_TRUE(pHost->Start(options, &strError)) << strError;
    std::string strLine, strAll;
    while (pHost->ReadLine(&strLine, kLineWaitMs)) {
      strAll += strLine + "\n";
      if (strLine.find("zelto-host: serving user") != std::string::npos) return pHost;
    }
    if (pstrOut) *pstrOut = strAll;
    return nullptr;
  }

  std::string Local(const std::string& strName, const Bytes& vecData) {
    std::string strPath = m_strDir + "/files/" + strName;
    std::filesystem::create_directories(std::filesystem::path(strPath).parent_path());
    WriteFileBytes(strPath, vecData);
    return strPath;
  }

  std::vector<std::unique_ptr<ChildProcess>> m_vecHosts;
};

// A run's output with what differs between two apps and two runs made
// equal: the app id and the seconds of a summary line.
std::string Normalized(const std::string& strText, uint32_t ulAppId) {
  std::string strOut = std::regex_replace(strText, std::regex("app " + std::to_string(ulAppId) + " "), "app N ");
  strOut = std::regex_replace(strOut, std::regex(" in [0-9.]+ s"), " in T s");
  // ls rows: "APP SIZE DATE TIME STATE PATH" without the app and the stamp.
  strOut = std::regex_replace(strOut, std::regex("\\n" + std::to_string(ulAppId) + " +([0-9]+) +[-0-9: ]+ +"),
                              "\nN $1 STAMP ");
  return strOut;
}

TEST_F(RunningHostTest, CommandsGiveTheSameResultsWithAndWithoutARunningHost) {
  std::string strOne = Local("one.txt", BytesOf("the first file"));
  std::string strSpaced = Local("two words.bin", BinaryContent("spaced"));
  std::string strEmpty = Local("empty.txt", {});
  std::string strOut = m_strDir + "/out";
  std::filesystem::create_directories(strOut);
  struct Step {
    const char* pszName;
    std::vector<std::string> vecArgs;  // after "--app ID"
  };
  const std::vector<Step> steps = {
      {"put one", {"put", "--wait", "/notes/one.txt", strOne}},
      {"put a name with a space and every byte", {"put", "--wait", "/notes/two words.bin", strSpaced}},
      {"put an empty file", {"put", "--wait", "/notes/empty.txt", strEmpty}},
      {"put a path without its slash", {"put", "--wait", "notes/x.txt", strOne}},
      {"put many with a failure", {"put", "--wait", "-q", "/many/", strOne, strEmpty, strSpaced}},
      {"get to stdout", {"get", "/notes/one.txt"}},
      {"get a missing file", {"get", "/notes/none.txt"}},
      {"get many into a folder", {"get", "-q", "/notes/one.txt", "/notes/none.txt", "/many/two words.bin", strOut + "/"}},
      {"ls", {"ls"}},
      {"rm one", {"rm", "--wait", "/notes/one.txt"}},
      {"rm a file the cloud never had", {"rm", "--wait", "/notes/never.txt"}},
      {"get the removed file", {"get", "/notes/one.txt"}},
  };
  struct Outcome {
    int nCode;
    std::string strOut;
  };
  auto fnRunAll = [&](const std::string& strMachine, uint32_t ulAppId) {
    std::vector<Outcome> vecOutcomes;
    for (const Step& step : steps) {
      std::vector<std::string> vecArgs = {step.vecArgs[0], "--app", std::to_string(ulAppId)};
      vecArgs.insert(vecArgs.end(), step.vecArgs.begin() + 1, step.vecArgs.end());
      RoamRun run = Roam(strMachine, vecArgs);
      vecOutcomes.push_back({run.nCode, Normalized(run.strOut, ulAppId)});
    }
    return vecOutcomes;
  };
  std::vector<Outcome> vecEmbedded = fnRunAll("a", 3001);
  ASSERT_NE(Serve("b"), nullptr);
  std::vector<Outcome> vecRunning = fnRunAll("b", 3002);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(vecEmbedded[i].nCode, vecRunning[i].nCode) << steps[i].pszName;
    EXPECT_EQ(vecEmbedded[i].strOut, vecRunning[i].strOut) << steps[i].pszName;
  }
  // The outcomes themselves, so that two equal wrong answers do not pass.
  EXPECT_EQ(vecRunning[0].nCode, 0);
  EXPECT_EQ(vecRunning[0].strOut, "stored app N /notes/one.txt (14 bytes) in the cloud\n");
  EXPECT_EQ(vecRunning[2].nCode, 1);
  EXPECT_EQ(vecRunning[3].nCode, 2);
  EXPECT_EQ(vecRunning[4].nCode, 1);
  EXPECT_EQ(vecRunning[5].strOut, "the first file");
  EXPECT_EQ(vecRunning[6].nCode, 1);
  EXPECT_EQ(vecRunning[7].nCode, 1);
  EXPECT_NE(vecRunning[8].strOut.find("synced  /notes/two words.bin"), std::string::npos) << vecRunning[8].strOut;
  EXPECT_EQ(vecRunning[9].strOut, "removed app N /notes/one.txt\n");
  EXPECT_EQ(vecRunning[10].nCode, 1);
  EXPECT_EQ(vecRunning[11].nCode, 1);
  // Each machine's files reached the cloud: the other machine reads them.
  RoamRun cross = Roam("a", {"get", "--app", "3002", "/notes/two words.bin"});
  EXPECT_EQ(cross.nCode, 0) << cross.strErr;
  EXPECT_EQ(BytesOf(cross.strOut), BinaryContent("spaced"));
}

TEST_F(RunningHostTest, BulkWorkDoesTheOtherFilesAndNamesTheOneThatFailed) {
  std::string strA = Local("a.txt", BytesOf("alpha")), strEmpty = Local("b.txt", {}), strC = Local("c.txt", BytesOf("gamma"));
  for (bool bRunning : {false, true}) {
    SCOPED_TRACE(bRunning ? "running host" : "embedded host");
    std::string strMachine = bRunning ? "b" : "a";
    std::string strApp = bRunning ? "4002" : "4001";
    if (bRunning) {
      ASSERT_NE(Serve(strMachine), nullptr);
    }

    RoamRun put = Roam(strMachine, {"put", "--wait", "--app", strApp, "/bulk/", strA, strEmpty, strC});
    EXPECT_EQ(put.nCode, 1);
    EXPECT_NE(put.strErr.find("failed: app " + strApp + " /bulk/b.txt: empty files are not stored"), std::string::npos)
        << put.strErr;
    EXPECT_NE(put.strOut.find("2 of 3 file(s)"), std::string::npos) << put.strOut;

    std::string strOut = m_strDir + "/out-" + strApp + "/";
    std::filesystem::create_directories(strOut);
    RoamRun get = Roam(strMachine, {"get", "--app", strApp, "/bulk/a.txt", "/bulk/b.txt", "/bulk/c.txt", strOut});
    EXPECT_EQ(get.nCode, 1);
    EXPECT_NE(get.strErr.find("failed: app " + strApp + " /bulk/b.txt: no such file"), std::string::npos) << get.strErr;
    EXPECT_EQ(ReadFileBytes(strOut + "a.txt"), BytesOf("alpha"));
    EXPECT_EQ(ReadFileBytes(strOut + "c.txt"), BytesOf("gamma"));

    RoamRun rm = Roam(strMachine, {"rm", "--wait", "--app", strApp, "/bulk/a.txt", "/bulk/b.txt", "/bulk/c.txt"});
    EXPECT_EQ(rm.nCode, 1);
    EXPECT_NE(rm.strErr.find("failed: app " + strApp + " /bulk/b.txt: no such file in the cloud"), std::string::npos)
        << rm.strErr;
    EXPECT_NE(rm.strOut.find("removed 2 of 3 file(s)"), std::string::npos) << rm.strOut;
    // Gone from the cloud: another machine finds neither.
    EXPECT_EQ(Roam("c", {"get", "--app", strApp, "/bulk/a.txt"}).nCode, 1);
    EXPECT_EQ(Roam("c", {"get", "--app", strApp, "/bulk/c.txt"}).nCode, 1);
  }
}

// The store's refusal of a file over its size limit, and dropping it
// (forget, rm), through the running host as without one.
TEST_F(RunningHostTest, ARefusedFileIsToldAndDroppedThroughTheRunningHost) {
  std::string strBig = Local("big.bin", Bytes((8u << 20) + 1, 0x41));
  // Without the store's limits (their request fails) roam put leaves the
  // file to the module, whose upload the store refuses.
  roamtest::FaultProxy proxy;
  proxy.SetUpstreamPort(m_pServer->Port());
  proxy.Inject("store_limits", roamtest::NetFault::kStatus500);
  m_vecMachineEnv.emplace_back("ZeltoStoreHost", proxy.HostPort());
  ASSERT_NE(Serve("b"), nullptr);
  RoamRun put = Roam("b", {"put", "--wait", "--app", "5001", "/big.bin", strBig});
  EXPECT_EQ(put.nCode, 1) << put.strErr;
  EXPECT_NE(put.strErr.find("the cloud refused app 5001 /big.bin: body exceeds the size limit of 8388608 bytes"),
            std::string::npos)
      << put.strErr;
  RoamRun ls = Roam("b", {"ls", "--app", "5001"});
  EXPECT_NE(ls.strOut.find("refused"), std::string::npos) << ls.strOut;
  RoamRun forget = Roam("b", {"forget", "--app", "5001", "/big.bin"});
  EXPECT_EQ(forget.nCode, 0) << forget.strErr;
  EXPECT_EQ(Roam("b", {"ls", "--app", "5001"}).strOut.find("/big.bin"), std::string::npos);

  ASSERT_EQ(Roam("b", {"put", "--wait", "--app", "5001", "/big.bin", strBig}).nCode, 1);
  RoamRun rm = Roam("b", {"rm", "--app", "5001", "/big.bin"});
  EXPECT_EQ(rm.nCode, 0) << rm.strErr;
  EXPECT_NE(rm.strOut.find("removed app 5001 /big.bin from this machine"), std::string::npos) << rm.strOut;
  EXPECT_EQ(Roam("b", {"ls", "--app", "5001"}).strOut.find("/big.bin"), std::string::npos);
}

// roam put asks the store's limits with the running host's key: no key
// fetch (a password check on the key service) of its own per command.
TEST_F(RunningHostTest, PutAsksTheLimitsWithTheRunningHostsKey) {
  roamtest::FaultProxy keys;
  keys.SetUpstreamPort(m_pServer->Port());
  m_vecMachineEnv.emplace_back("ZeltoKeyService", keys.HostPort());
  ASSERT_NE(Serve("b"), nullptr);
  std::string strBig = Local("big.bin", Bytes((8u << 20) + 1, 0x41));
  RoamRun put = Roam("b", {"put", "--app", "5001", "/big.bin", strBig});
  EXPECT_EQ(put.nCode, 1) << put.strErr;
  EXPECT_NE(put.strErr.find("nothing was stored"), std::string::npos) << put.strErr;
  // Key requests are the proxy's requests outside /zt/: the host's own.
  EXPECT_EQ(keys.Requests(""), 1u) << "roam put fetched a store key of its own";
}

TEST_F(RunningHostTest, RecursivePutAndGetKeepTheTree) {
  std::string strTree = m_strDir + "/tree";
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"top.txt", BytesOf("top")},
      {"saves/slot 1.sav", BinaryContent("slot one")},
      {"saves/deep/er/x.cfg", BytesOf("deep")},
  };
  for (const auto& [strName, vecData] : files) {
    std::filesystem::create_directories(std::filesystem::path(strTree + "/" + strName).parent_path());
    WriteFileBytes(strTree + "/" + strName, vecData);
  }
  for (bool bRunning : {false, true}) {
    SCOPED_TRACE(bRunning ? "running host" : "embedded host");
    std::string strMachine = bRunning ? "b" : "a";
    std::string strApp = bRunning ? "5002" : "5001";
    if (bRunning) {
      ASSERT_NE(Serve(strMachine), nullptr);
    }
    RoamRun put = Roam(strMachine, {"put", "-r", "--wait", "--app", strApp, "/game", strTree});
    ASSERT_EQ(put.nCode, 0) << put.strErr;
    EXPECT_NE(put.strOut.find("3 of 3 file(s)"), std::string::npos) << put.strOut;
    // Back on another machine, from the cloud.
    std::string strBack = m_strDir + "/back-" + strApp;
    RoamRun get = Roam("c", {"get", "-r", "--app", strApp, "/game", strBack});
    ASSERT_EQ(get.nCode, 0) << get.strErr;
    for (const auto& [strName, vecData] : files) EXPECT_EQ(ReadFileBytes(strBack + "/" + strName), vecData) << strName;
    RoamRun rm = Roam(strMachine, {"rm", "-r", "--wait", "--app", strApp, "/game/saves"});
    EXPECT_EQ(rm.nCode, 0) << rm.strErr;
    EXPECT_NE(rm.strOut.find("removed 2 of 2 file(s)"), std::string::npos) << rm.strOut;
  }
}

TEST_F(RunningHostTest, ASigtermDuringUploadsLosesNothingTheRestGoesAtTheNextStart) {
  std::string strTree = m_strDir + "/many";
  std::vector<Bytes> vecContents;
  for (int i = 0; i < 300; ++i) {
    vecContents.push_back(BinaryContent("file " + std::to_string(i)));
    std::filesystem::create_directories(strTree);
    WriteFileBytes(strTree + "/f" + std::to_string(i), vecContents.back());
  }
  // Uploads go through a proxy that holds their answers, so that the stop
  // finds them on their way.
  roamtest::FaultProxy proxy;
  proxy.SetUpstreamPort(m_pServer->Port());
  proxy.SetSlowAnswerMs(3000);
  proxy.Inject("store_file_overwrite_ex", roamtest::NetFault::kSlowAnswer);
  StopServer();
  RestartServer(proxy.HostPort());
  ChildProcess* pHost = Serve("a");
  ASSERT_NE(pHost, nullptr);
  // Answered once every write is durable here; the uploads go on in the host.
  RoamRun put = Roam("a", {"put", "-r", "-q", "--app", "6001", "/many", strTree});
  ASSERT_EQ(put.nCode, 0) << put.strErr;
  pHost->Signal(SIGTERM);
  std::string strRest = pHost->ReadAll(kExitWaitMs);
  EXPECT_EQ(pHost->Wait(kExitWaitMs), 0) << strRest;
  EXPECT_NE(strRest.find("zelto-host: stopped"), std::string::npos) << strRest;
  EXPECT_FALSE(std::filesystem::exists(Home("a") + "/roam/" + std::to_string(kUin) + ".sock"));
  // The stop saved the index with the uploads it cut short still dirty.
  std::vector<RoamIndexEntry> vecEntries;
  ASSERT_TRUE(ReadRoamIndex(Home("a") + "/Documents/Varnok Files/Zelto/" + std::to_string(kUin) + "/appdata/dirinfo.json",
                            &vecEntries));
  size_t nDirty = 0;
  for (const RoamIndexEntry& entry : vecEntries) nDirty += entry.bDirty ? 1 : 0;
  EXPECT_EQ(vecEntries.size(), 300u);
  EXPECT_GT(nDirty, 0u);
  proxy.Clear();

  // The next start (a roam of its own) sends what the stop left dirty.
  RoamRun ls = Roam("a", {"ls", "--app", "6001"});
  ASSERT_EQ(ls.nCode, 0) << ls.strErr;
  EXPECT_EQ(ls.strOut.find("dirty"), std::string::npos) << ls.strOut;
  EXPECT_NE(ls.strOut.find("300 file(s)"), std::string::npos) << ls.strOut;
  std::string strBack = m_strDir + "/back";
  RoamRun get = Roam("b", {"get", "-r", "-q", "--app", "6001", "/many", strBack});
  ASSERT_EQ(get.nCode, 0) << get.strErr;
  for (int i = 0; i < 300; ++i) EXPECT_EQ(ReadFileBytes(strBack + "/f" + std::to_string(i)), vecContents[i]) << i;
}

TEST_F(RunningHostTest, ASecondServeForTheSameUserRefusesAndTheFirstServesOn) {
  ASSERT_NE(Serve("a"), nullptr);
  std::string strOut;
  EXPECT_EQ(Serve("a", &strOut), nullptr);
  EXPECT_EQ(m_vecHosts.back()->Wait(kExitWaitMs), 1) << strOut;
  RoamRun status = Roam("a", {"status"});
  EXPECT_EQ(status.nCode, 0) << status.strErr;
  EXPECT_NE(status.strOut.find("running (zelto-host serve)"), std::string::npos) << status.strOut;
}

}  // namespace
