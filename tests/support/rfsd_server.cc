#include "rfsd_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace roamtest {
namespace {

constexpr char kListening[] = "listening on 127.0.0.1:";
// A fixed secret keeps issued keys valid over restarts and data folders.
constexpr char kSecretEnv[] = "RFSD_SECRET=reliability-test-secret-0123456789";

}  // namespace

RfsdServer::RfsdServer(std::string strBinary, std::string strDataDir)
    : m_strBinary(std::move(strBinary)), m_strDataDir(std::move(strDataDir)) {
  ::mkdir(m_strDataDir.c_str(), 0700);
}

RfsdServer::~RfsdServer() {
  if (m_process.Running()) Stop();
}

bool RfsdServer::AddUser(uint32_t nUin, const std::string& strPassword) {
  return RunProgram({m_strBinary, "user", "add", std::to_string(nUin), "--password", strPassword, "--data-dir",
                     m_strDataDir},
                    {kSecretEnv}) == 0;
}

bool RfsdServer::Start(int nPort, const std::string& strHosts) {
  if (m_process.Running()) return false;
  if (nPort < 0) nPort = m_nPort;
  if (!strHosts.empty()) m_strHosts = strHosts;
  std::vector<std::string> argv = {m_strBinary, "serve", "--port", std::to_string(nPort), "--data-dir", m_strDataDir};
  if (!m_strHosts.empty()) {
    argv.push_back("--hosts");
    argv.push_back(m_strHosts);
  }
  // A port given up by a killed server may still be held for a moment.
  for (int nAttempt = 0; nAttempt < 50; ++nAttempt) {
    if (!m_process.Start(argv, {kSecretEnv}, m_strDataDir + "/rfsd.log")) return false;
    std::string strLine;
    if (m_process.ReadLine(&strLine, 10000) && strLine.rfind(kListening, 0) == 0) {
      m_nPort = std::stoi(strLine.substr(sizeof(kListening) - 1));
      return true;
    }
    m_process.Wait(SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void RfsdServer::Kill() { m_process.Wait(SIGKILL); }

void RfsdServer::Stop() {
  // Keep-alive connections of a client still loaded hold a graceful stop
  // back; after a moment they are cut.
  if (!m_process.Running()) return;
  ::kill(m_process.Pid(), SIGTERM);
  if (m_process.WaitFor(2000) < 0) m_process.Wait(SIGKILL);
}

}  // namespace roamtest
