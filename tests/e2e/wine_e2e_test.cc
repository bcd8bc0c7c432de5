// Roaming across systems: machine W runs the Windows build's zelto-host.exe
// (appdataroam.dll, ZLHttp.dll on WinHTTP) under wine with a Documents
// folder of its own, machine L runs the Linux roam, and both use the one
// rfsd of the fixture. Files go from W to L and from L to W, every byte
// compared, with non-ASCII names and nested folders.
//
// ROAM_WINE_BIN_DIR names the Windows build's program folder; without it
// (a Linux-only run) the cases are skipped. wine comes from PATH and uses
// the WINEPREFIX of the environment.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "e2e_fixture.h"

namespace {

// wine starts slowly on a busy machine; the host's own waits are shorter.
constexpr uint32_t kLineWaitMs = 120000;

struct RoamingFile {
  uint32_t ulAppId;
  std::string strPath;
  Bytes vecContent;
};

// The Windows form of an absolute path of this machine (wine's Z: drive).
std::string WindowsPath(const std::string& strPath) {
  std::string strWindows = "Z:" + strPath;
  std::replace(strWindows.begin(), strWindows.end(), '/', '\\');
  return strWindows;
}

// The full path of wine from PATH (children start by full path); empty when
// there is none.
std::string FindWine() {
  const char* pszPath = std::getenv("PATH");
  std::string strPath = pszPath ? pszPath : "";
  for (size_t nStart = 0; nStart <= strPath.size();) {
    size_t nEnd = strPath.find(':', nStart);
    if (nEnd == std::string::npos) nEnd = strPath.size();
    std::filesystem::path candidate = std::filesystem::path(strPath.substr(nStart, nEnd - nStart)) / "wine";
    std::error_code ec;
    if (nEnd > nStart && std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    nStart = nEnd + 1;
  }
  return std::string();
}

class WineRoamTest : public RoamE2eTest {
 protected:
  void SetUp() override {
    const char* pszDir = std::getenv("ROAM_WINE_BIN_DIR");
    if (!pszDir || !*pszDir) GTEST_SKIP() << "ROAM_WINE_BIN_DIR is not set: no Windows build to run";
    m_strWine = FindWine();
    ASSERT_FALSE(m_strWine.empty()) << "no wine on PATH";
    m_strWineBin = pszDir;
    RoamE2eTest::SetUp();
  }
  void TearDown() override {
    if (m_host.IsRunning()) m_host.Kill();
    if (!m_strWineBin.empty()) RoamE2eTest::TearDown();
  }

  // Starts zelto-host.exe on machine W.
  void LaunchW() {
    std::string strMachine = Home("w");
    std::filesystem::create_directories(strMachine + "/Documents");
    ChildOptions options;
    options.vecArgs = {m_strWine, m_strWineBin + "/zelto-host.exe"};
    options.vecSetEnv = {{"ZeltoUin", std::to_string(kUin)},
                         {"ZeltoPassword", kPassword},
                         {"ZeltoStoreHost", m_strServer},
                         {"ZeltoBinPath", WindowsPath(m_strWineBin)},
                         {"ZeltoLogFile", WindowsPath(m_strDir + "/w.log")},
                         {"ZeltoDocumentsDir", WindowsPath(strMachine + "/Documents")},
                         {"USERPROFILE", WindowsPath(strMachine)},
                         {"WINEDEBUG", "-all"}};
    options.vecUnsetEnv = {"ZeltoKeyService", "ZeltoPasswordFile", "DISPLAY"};
    options.bKeepStdinOpen = true;
    options.strStderrFile = m_strDir + "/w.err";
    std::string strError;
    ASSERT_TRUE(m_host.Start(options, &strError)) << strError;
  }
  // The answer line of a command to W (without the CR of Windows' line
  // ends); status events before it are skipped.
  std::string AskW(const std::string& strCommand) {
    if (!m_host.WriteStdin(strCommand + "\n")) return "<no host>";
    std::string strLine;
    while (m_host.ReadLine(&strLine, kLineWaitMs)) {
      if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
      if (strLine.rfind("event ", 0) != 0) return strLine;
    }
    return "<no answer>";
  }
  void QuitW() {
    EXPECT_EQ(AskW("quit"), "bye");
    m_host.CloseStdin();
    EXPECT_EQ(m_host.Wait(kLineWaitMs), 0);
  }
  std::string LocalFile(const std::string& strName, const Bytes& vecContent) {
    std::string strPath = m_strDir + "/" + strName;
    WriteFileBytes(strPath, vecContent);
    return strPath;
  }

  std::string m_strWine;
  std::string m_strWineBin;
  ChildProcess m_host;
};

TEST_F(WineRoamTest, FilesRoamFromWindowsToLinuxAndBackByteForByte) {
  const std::vector<RoamingFile> vecFromW = {
      {1001, "/notes/today.txt", BytesOf("written on W\r\nsecond line\n")},
      {1001, "/Sprüche/größe_ü.txt", BytesOf("Grüße aus Windows")},
      {1002, "/saves/level1/deep/日本語.bin", BinaryContent("W deep")},
      {1002, "/emoji/\xF0\x9F\x8E\xB2.dat", BinaryContent("four-byte name")},
  };
  const std::vector<RoamingFile> vecFromL = {
      {1001, "/notes/today.txt", BytesOf("rewritten on L")},
      {1002, "/saves/level2/Ärger/ß.bin", BinaryContent("L deep")},
      {1003, "/käse/brot.txt", BytesOf("from Linux")},
  };

  LaunchW();
  ASSERT_EQ(AskW("start"), "status 2 ready (the cloud tree is loaded)");
  for (size_t i = 0; i < vecFromW.size(); ++i) {
    const RoamingFile& file = vecFromW[i];
    std::string strLocal = LocalFile("w-in-" + std::to_string(i), file.vecContent);
    EXPECT_EQ(AskW("put " + std::to_string(file.ulAppId) + " " + file.strPath + " " + WindowsPath(strLocal)),
              "queued")
        << file.strPath;
  }
  ASSERT_EQ(AskW("wait"), "idle");
  QuitW();
  for (const RoamingFile& file : vecFromW) {
    // W's own copy, in its Documents folder.
    EXPECT_EQ(ReadFileBytes(Home("w") + "/Documents/Varnok Files/Zelto/" + std::to_string(kUin) + "/appdata/" +
                            std::to_string(file.ulAppId) + file.strPath),
              file.vecContent)
        << file.strPath;
    RoamRun run = Roam("l", {"get", "--app", std::to_string(file.ulAppId), file.strPath});
    EXPECT_EQ(run.nCode, 0) << file.strPath << ": " << run.strErr;
    EXPECT_EQ(BytesOf(run.strOut), file.vecContent) << file.strPath;
  }

  for (size_t i = 0; i < vecFromL.size(); ++i) {
    const RoamingFile& file = vecFromL[i];
    std::string strLocal = LocalFile("l-in-" + std::to_string(i), file.vecContent);
    RoamRun run = Roam("l", {"put", "--app", std::to_string(file.ulAppId), file.strPath, strLocal});
    EXPECT_EQ(run.nCode, 0) << file.strPath << ": " << run.strErr;
  }

  LaunchW();
  ASSERT_EQ(AskW("start"), "status 2 ready (the cloud tree is loaded)");
  // L's files, W's file that L rewrote, and W's others as they were.
  std::vector<RoamingFile> vecExpected = vecFromL;
  vecExpected.insert(vecExpected.end(), vecFromW.begin() + 1, vecFromW.end());
  for (size_t i = 0; i < vecExpected.size(); ++i) {
    const RoamingFile& file = vecExpected[i];
    std::string strOut = m_strDir + "/w-out-" + std::to_string(i);
    EXPECT_EQ(AskW("get " + std::to_string(file.ulAppId) + " " + file.strPath + " " + WindowsPath(strOut)),
              "ok " + std::to_string(file.vecContent.size()))
        << file.strPath;
    EXPECT_EQ(ReadFileBytes(strOut), file.vecContent) << file.strPath;
  }
  QuitW();
}

}  // namespace
