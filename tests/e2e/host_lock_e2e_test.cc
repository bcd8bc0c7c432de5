// One host per user and machine, between processes: a second zelto-host
// for the same user's folder refuses to start and changes nothing; roam
// commands that find the folder held wait for it (saying so once) instead
// of failing, so that puts at once all succeed; a killed holder leaves
// the folder free.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "e2e_fixture.h"

namespace {

constexpr uint32_t kApp = 1001;
constexpr uint32_t kLineWaitMs = 30000;
constexpr uint32_t kRoamWaitMs = 90000;
constexpr char kWaitingText[] = "another roam is running for this user (pid ";

class HostLockE2eTest : public RoamE2eTest {
 protected:
  // A zelto-host of the machine, driven through its standard input.
  struct Host {
    ChildProcess process;
    std::string Ask(const std::string& strCommand) {
      if (!process.WriteStdin(strCommand + "\n")) return "<no host>";
      std::string strLine;
      while (process.ReadLine(&strLine, kLineWaitMs)) {
        if (strLine.rfind("event ", 0) != 0) return strLine;
      }
      return "<no answer>";
    }
  };
  std::unique_ptr<Host> LaunchHost(const std::string& strMachine) {
    auto pHost = std::make_unique<Host>();
    ChildOptions options;
    options.vecArgs = {std::string(ROAM_BIN_DIR) + "/zelto-host"};
    options.vecSetEnv = MachineEnv(strMachine);
    options.vecUnsetEnv = {"XDG_DOCUMENTS_DIR", "ZeltoKeyService", "ZeltoPasswordFile"};
    options.bKeepStdinOpen = true;
    options.strStderrFile = m_strDir + "/zelto-host-" + std::to_string(++m_nChildren) + ".err";
    std::string strError;
    EXPECT_TRUE(pHost->process.Start(options, &strError)) << strError;
    return pHost;
  }

  // A roam put running on its own; its stderr goes to *pstrErrFile.
  std::unique_ptr<ChildProcess> StartPut(const std::string& strMachine, const std::string& strPath,
                                         const std::string& strContent, std::string* pstrErrFile,
                                         const std::vector<std::pair<std::string, std::string>>& vecEnv = {}) {
    std::string strLocal = m_strDir + "/put-" + std::to_string(++m_nChildren);
    WriteFileBytes(strLocal, BytesOf(strContent));
    *pstrErrFile = strLocal + ".err";
    ChildOptions options;
    options.vecArgs = {std::string(ROAM_BIN_DIR) + "/roam", "put", "-q", "--app", std::to_string(kApp), strPath,
                       strLocal};
    options.vecSetEnv = MachineEnv(strMachine);
    options.vecSetEnv.insert(options.vecSetEnv.end(), vecEnv.begin(), vecEnv.end());
    options.vecUnsetEnv = {"XDG_DOCUMENTS_DIR", "XDG_STATE_HOME", "ZeltoKeyService", "ZeltoPasswordFile"};
    options.strStderrFile = *pstrErrFile;
    auto pChild = std::make_unique<ChildProcess>();
    std::string strError;
    EXPECT_TRUE(pChild->Start(options, &strError)) << strError;
    return pChild;
  }

  // Waits (30 s at most) until the file holds strText.
  static bool WaitForText(const std::string& strFile, const std::string& strText) {
    auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Text(ReadFileBytes(strFile)).find(strText) == std::string::npos) {
      if (std::chrono::steady_clock::now() > tDeadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string AppDataFolder(const std::string& strMachine) const {
    return Home(strMachine) + "/Documents/Varnok Files/Zelto/" + std::to_string(kUin) + "/appdata";
  }
  // Every file of the machine's appdata folder with its content.
  std::map<std::string, std::string> FolderImage(const std::string& strMachine) const {
    std::map<std::string, std::string> mapFiles;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(AppDataFolder(strMachine))) {
      if (entry.is_regular_file()) mapFiles[entry.path().string()] = Text(ReadFileBytes(entry.path().string()));
    }
    return mapFiles;
  }

  int m_nChildren = 0;
};

// The failure: roam puts at once on one machine. Each one finds the
// folder held by the zelto-host that runs there first (a deterministic
// overlap), says once that it waits, and goes on when the host quits; all
// of them succeed, one after another, and the index shows every file
// synced.
TEST_F(HostLockE2eTest, PutsAtOnceWaitForTheFolderAndAllSucceed) {
  auto pHolder = LaunchHost("a");
  ASSERT_EQ(pHolder->Ask("start").rfind("status 2", 0), 0u);
  std::string strHolderPid = std::to_string(pHolder->process.Pid());
  constexpr int kPuts = 4;
  std::vector<std::unique_ptr<ChildProcess>> vecPuts;
  std::vector<std::string> vecErrFiles(kPuts);
  for (int i = 0; i < kPuts; ++i) {
    vecPuts.push_back(StartPut("a", "/at-once/" + std::to_string(i) + ".txt", "put " + std::to_string(i),
                               &vecErrFiles[i]));
  }
  for (int i = 0; i < kPuts; ++i) {
    ASSERT_TRUE(WaitForText(vecErrFiles[i], kWaitingText + strHolderPid + "); waiting")) << vecErrFiles[i];
  }
  EXPECT_EQ(pHolder->Ask("quit"), "bye");
  EXPECT_EQ(pHolder->process.Wait(kLineWaitMs), 0);
  for (int i = 0; i < kPuts; ++i) {
    EXPECT_EQ(vecPuts[i]->Wait(kRoamWaitMs), 0) << Text(ReadFileBytes(vecErrFiles[i]));
    std::string strErr = Text(ReadFileBytes(vecErrFiles[i]));
    // Said once, however often the put found the folder taken again.
    size_t nFirst = strErr.find(kWaitingText);
    EXPECT_EQ(strErr.find(kWaitingText, nFirst + 1), std::string::npos) << strErr;
  }
  RoamRun ls = Roam("a", {"ls", "--app", std::to_string(kApp)});
  ASSERT_EQ(ls.nCode, 0) << ls.strErr;
  for (int i = 0; i < kPuts; ++i) {
    EXPECT_NE(ls.strOut.find("synced  /at-once/" + std::to_string(i) + ".txt"), std::string::npos) << ls.strOut;
  }
  // The cloud has every one of them: a second machine reads them back.
  for (int i = 0; i < kPuts; ++i) {
    RoamRun get = Roam("b", {"get", "--app", std::to_string(kApp), "/at-once/" + std::to_string(i) + ".txt"});
    EXPECT_EQ(get.nCode, 0) << get.strErr;
    EXPECT_EQ(get.strOut, "put " + std::to_string(i));
  }
}

// Puts at once with nothing holding the folder before them: they race for
// it among themselves, and every one succeeds.
TEST_F(HostLockE2eTest, PutsRacingForTheFolderAllSucceed) {
  constexpr int kPuts = 5;
  std::vector<std::unique_ptr<ChildProcess>> vecPuts;
  std::vector<std::string> vecErrFiles(kPuts);
  for (int i = 0; i < kPuts; ++i) {
    vecPuts.push_back(StartPut("a", "/race/" + std::to_string(i) + ".txt", "race " + std::to_string(i),
                               &vecErrFiles[i]));
  }
  for (int i = 0; i < kPuts; ++i) {
    EXPECT_EQ(vecPuts[i]->Wait(kRoamWaitMs), 0) << Text(ReadFileBytes(vecErrFiles[i]));
  }
  RoamRun ls = Roam("a", {"ls", "--app", std::to_string(kApp)});
  ASSERT_EQ(ls.nCode, 0) << ls.strErr;
  for (int i = 0; i < kPuts; ++i) {
    EXPECT_NE(ls.strOut.find("synced  /race/" + std::to_string(i) + ".txt"), std::string::npos) << ls.strOut;
  }
}

// A second zelto-host for the same user's folder: its start reports
// status 3, its log names the holder's pid and the lock file, its put is
// refused, and the folder is byte for byte as the first host left it.
TEST_F(HostLockE2eTest, ASecondHostRefusesToStartAndChangesNothing) {
  auto pFirst = LaunchHost("a");
  ASSERT_EQ(pFirst->Ask("start").rfind("status 2", 0), 0u);
  std::string strLocal = m_strDir + "/first.txt";
  WriteFileBytes(strLocal, BytesOf("first host"));
  ASSERT_EQ(pFirst->Ask("put 1001 /first.txt " + strLocal), "queued");
  ASSERT_EQ(pFirst->Ask("wait"), "idle");
  auto mapBefore = FolderImage("a");

  auto pSecond = LaunchHost("a");
  EXPECT_EQ(pSecond->Ask("start").rfind("status 3", 0), 0u);
  std::string strSecondFile = m_strDir + "/second.txt";
  WriteFileBytes(strSecondFile, BytesOf("second host"));
  EXPECT_EQ(pSecond->Ask("put 1001 /second.txt " + strSecondFile), "refused");
  EXPECT_EQ(pSecond->Ask("stop"), "stopped");
  EXPECT_EQ(pSecond->Ask("quit"), "bye");
  EXPECT_EQ(pSecond->process.Wait(kLineWaitMs), 0);
  EXPECT_EQ(FolderImage("a"), mapBefore);
  std::string strLog = Text(ReadFileBytes(m_strDir + "/a.log"));
  EXPECT_NE(strLog.find("another host (pid " + std::to_string(pFirst->process.Pid()) + ") holds " +
                        AppDataFolder("a") + "/host.lock"),
            std::string::npos)
      << strLog;

  EXPECT_EQ(pFirst->Ask("quit"), "bye");
  EXPECT_EQ(pFirst->process.Wait(kLineWaitMs), 0);
}

// A holder that never lets go: the put gives up after ZeltoLockWaitMs with
// exit 5, saying why, and stores nothing.
TEST_F(HostLockE2eTest, APutGivesUpAfterTheLockWait) {
  auto pHolder = LaunchHost("a");
  ASSERT_EQ(pHolder->Ask("start").rfind("status 2", 0), 0u);
  auto mapBefore = FolderImage("a");
  std::string strErrFile;
  auto pPut = StartPut("a", "/late.txt", "late", &strErrFile, {{"ZeltoLockWaitMs", "300"}});
  EXPECT_EQ(pPut->Wait(kRoamWaitMs), 5);
  std::string strErr = Text(ReadFileBytes(strErrFile));
  EXPECT_NE(strErr.find(kWaitingText + std::to_string(pHolder->process.Pid()) + "); waiting"), std::string::npos)
      << strErr;
  EXPECT_NE(strErr.find("still holds this user's folder after 300 ms"), std::string::npos) << strErr;
  EXPECT_EQ(FolderImage("a"), mapBefore);
  EXPECT_EQ(pHolder->Ask("quit"), "bye");
}

// A host killed while it holds the folder (a crash): the system drops its
// lock, and the next put goes through without waiting.
TEST_F(HostLockE2eTest, AKilledHostLeavesTheFolderFree) {
  auto pHolder = LaunchHost("a");
  ASSERT_EQ(pHolder->Ask("start").rfind("status 2", 0), 0u);
  pHolder->process.Kill();
  std::string strErrFile;
  auto pPut = StartPut("a", "/after-kill.txt", "after the kill", &strErrFile);
  EXPECT_EQ(pPut->Wait(kRoamWaitMs), 0) << Text(ReadFileBytes(strErrFile));
  EXPECT_EQ(Text(ReadFileBytes(strErrFile)).find(kWaitingText), std::string::npos);
}

}  // namespace
