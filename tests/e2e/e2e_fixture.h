// The end-to-end fixture: a temporary folder, one rfsd with one user, and
// machines (a HOME each) on which roam and zelto-host run as child
// processes with the user's settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "rfsd_runner.h"

using Bytes = std::vector<uint8_t>;

struct RoamRun {
  int nCode = -1;
  std::string strOut;
  std::string strErr;
};

class RoamE2eTest : public testing::Test {
 protected:
  static constexpr uint32_t kUin = 31337;
  static constexpr const char* kPassword = "correct horse 42";

  void SetUp() override;
  void TearDown() override;

  // roam ARGS on a machine; strStdin is its input.
  RoamRun Roam(const std::string& strMachine, const std::vector<std::string>& vecArgs,
               const std::string& strStdin = "", const std::vector<std::pair<std::string, std::string>>& vecEnv = {});
  // The environment a machine's programs run with.
  std::vector<std::pair<std::string, std::string>> MachineEnv(const std::string& strMachine) const;
  std::string Home(const std::string& strMachine) const { return m_strDir + "/" + strMachine; }
  std::string CacheFile(const std::string& strMachine, uint32_t ulAppId, const std::string& strPath) const;

  void StopServer();
  // Serves again on the same port with the same data; strHosts as for
  // RfsdRunner::SetHosts.
  void RestartServer(const std::string& strHosts = std::string());

  std::string m_strDir;
  std::unique_ptr<RfsdRunner> m_pServer;
  std::string m_strServer;  // 127.0.0.1:PORT
  int m_nRuns = 0;
  // Further settings of every machine.
  std::vector<std::pair<std::string, std::string>> m_vecMachineEnv;
};

Bytes ReadFileBytes(const std::string& strPath);
void WriteFileBytes(const std::string& strPath, const Bytes& vecData);
std::string Text(const Bytes& vecData);
Bytes BytesOf(const std::string& strText);
// Every byte value, twice, then the text: zeros and high bytes included.
Bytes BinaryContent(const std::string& strText);
