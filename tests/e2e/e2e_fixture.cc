/*
 * Runs the roam program as child processes against an rfsd server started for the test, with a
 * separate home for each named machine. SetUp() starts the server and keeps its address, which
 * MachineEnv() hands to each run that Roam() makes. StopServer() and RestartServer() take the
 * server away and bring it back at the same port, so the machines' settings stay valid.
 */
#include "e2e_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {
constexpr uint32_t kRunWaitMs = 45000;
}

void RoamE2eTest::SetUp() {
  // mkdtemp replaces the X characters in this string's own buffer, so afterwards it holds the real
  // folder name.
  std::string strTemplate = (std::filesystem::temp_directory_path() / "roam-e2e-XXXXXX").string();
  ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr);
  m_strDir = strTemplate;
  ::mkdir((m_strDir + "/server").c_str(), 0700);
  // These tests check how the client takes a refusal, not the server's
  // password throttle (tests/server): without back-off every wrong password
  // is a plain 401.
  ::setenv("RFSD_AUTH_BACKOFF_MS", "0", 1);
  m_pServer = std::make_unique<RfsdRunner>(std::string(ROAM_BIN_DIR) + "/rfsd", m_strDir + "/server",
                                           m_strDir + "/rfsd.log");
  std::string strError;
  ASSERT_TRUE(m_pServer->AddUser(kUin, kPassword, &strError)) << strError;
  // Port 0 names no fixed port, so the address is read only after the start; RestartServer() later
  // takes the port from it.
  ASSERT_TRUE(m_pServer->Start(0, &strError)) << strError;
  m_strServer = m_pServer->HostPort();
}

void RoamE2eTest::TearDown() {
  // The server goes first because its data and log lie in the folder removed below.
  m_pServer.reset();
  if (!HasFailure()) {
    std::error_code ec;
    std::filesystem::remove_all(m_strDir, ec);
  } else {
    std::printf("kept %s for a look\n", m_strDir.c_str());
  }
}

// Machines share one account but not a home. m_vecMachineEnv comes after the fixed entries and
// Roam() appends its own vecEnv after both, so when a name repeats, the most specific value stands
// last.
std::vector<std::pair<std::string, std::string>> RoamE2eTest::MachineEnv(const std::string& strMachine) const {
  std::vector<std::pair<std::string, std::string>> vecEnv = {{"HOME", Home(strMachine)},
                                                             {"ZeltoUin", std::to_string(kUin)},
                                                             {"ZeltoPassword", kPassword},
                                                             {"ZeltoStoreHost", m_strServer},
                                                             {"ZeltoBinPath", ROAM_BIN_DIR},
                                                             {"ZeltoLogFile", m_strDir + "/" + strMachine + ".log"},
                                                             // Its own running host, never the session's.
                                                             {"XDG_RUNTIME_DIR", Home(strMachine)}};
  vecEnv.insert(vecEnv.end(), m_vecMachineEnv.begin(), m_vecMachineEnv.end());
  return vecEnv;
}

RoamRun RoamE2eTest::Roam(const std::string& strMachine, const std::vector<std::string>& vecArgs,
                          const std::string& strStdin,
                          const std::vector<std::pair<std::string, std::string>>& vecEnv) {
  std::string strErrFile = m_strDir + "/run-" + std::to_string(++m_nRuns) + ".err";
  ChildOptions options;
  options.vecArgs = {std::string(ROAM_BIN_DIR) + "/roam"};
  options.vecArgs.insert(options.vecArgs.end(), vecArgs.begin(), vecArgs.end());
  options.vecSetEnv = MachineEnv(strMachine);
  options.vecSetEnv.insert(options.vecSetEnv.end(), vecEnv.begin(), vecEnv.end());
  // Values from the session would move the folders out of the machine's home; CacheFile() counts
  // on Documents lying under HOME.
  options.vecUnsetEnv = {"XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "ZeltoKeyService",
                         "ZeltoPasswordFile"};
  options.strStdin = strStdin;
  options.strStderrFile = strErrFile;
  RoamRun run;
  std::string strError;
  run.nCode = RunChild(options, kRunWaitMs, &run.strOut, &strError);
  // Only a failure to run the child fails the test here. A non-zero exit code is returned for the
  // test to judge, as with the 3 of a put while the server is away.
  if (!strError.empty()) {
    ADD_FAILURE() << strError;
    return run;
  }
  run.strErr = Text(ReadFileBytes(strErrFile));
  return run;
}

// strPath brings its own leading slash: app 1001 and "/saves/slot.sav" end in
// "appdata/1001/saves/slot.sav".
std::string RoamE2eTest::CacheFile(const std::string& strMachine, uint32_t ulAppId, const std::string& strPath) const {
  return Home(strMachine) + "/Documents/Varnok Files/Zelto/" + std::to_string(kUin) + "/appdata/" +
         std::to_string(ulAppId) + strPath;
}

void RoamE2eTest::StopServer() { ASSERT_TRUE(m_pServer->Stop()); }

void RoamE2eTest::RestartServer(const std::string& strHosts) {
  std::string strError;
  ASSERT_TRUE(m_pServer->Start(std::stoi(m_strServer.substr(m_strServer.find(':') + 1)), &strError, strHosts))
      << strError;
}

// A missing file reads as empty, which ConflictE2eTest uses to see that a kept copy is gone.
Bytes ReadFileBytes(const std::string& strPath) {
  std::ifstream file(strPath, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& strPath, const Bytes& vecData) {
  std::ofstream file(strPath, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(vecData.data()), static_cast<std::streamsize>(vecData.size()));
}

std::string Text(const Bytes& vecData) { return std::string(vecData.begin(), vecData.end()); }

Bytes BytesOf(const std::string& strText) { return Bytes(strText.begin(), strText.end()); }

// Puts every byte value twice before the text, so NULs, line ends and invalid UTF-8 are all in the
// content: "base" gives 516 bytes. The text at the end tells the contents apart.
Bytes BinaryContent(const std::string& strText) {
  Bytes vecData;
  for (int nRound = 0; nRound < 2; ++nRound)
    for (int i = 0; i < 256; ++i) vecData.push_back(static_cast<uint8_t>(i));
  vecData.insert(vecData.end(), strText.begin(), strText.end());
  return vecData;
}
