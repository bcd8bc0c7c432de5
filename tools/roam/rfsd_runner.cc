#include "rfsd_runner.h"

#include <signal.h>

namespace {
constexpr uint32_t kRfsdWaitMs = 15000;
constexpr uint32_t kRfsdGraceMs = 2000;
constexpr char kListeningPrefix[] = "listening on 127.0.0.1:";
}  // namespace

bool RfsdRunner::AddUser(uint32_t ulUin, const std::string& strPassword, std::string* pstrError) {
  // The user commands need a store; init leaves one that is there alone.
  ChildOptions init;
  init.vecArgs = {m_strRfsdPath, "init", "--data-dir", m_strDataDir};
  init.strStderrFile = m_strLogFile;
  pstrError->clear();
  if (RunChild(init, kRfsdWaitMs, nullptr, pstrError) != 0 && pstrError->empty()) {
    *pstrError = "rfsd init failed (see " + m_strLogFile + ")";
  }
  if (!pstrError->empty()) return false;
  ChildOptions options;
  options.vecArgs = {m_strRfsdPath, "user", "add", std::to_string(ulUin), "--data-dir", m_strDataDir};
  options.strStdin = strPassword + "\n";
  options.strStderrFile = m_strLogFile;
  pstrError->clear();
  int nCode = RunChild(options, kRfsdWaitMs, nullptr, pstrError);
  if (!pstrError->empty()) return false;
  if (nCode != 0) {
    *pstrError = "rfsd user add " + std::to_string(ulUin) + " failed (exit " + std::to_string(nCode) + ")";
    return false;
  }
  return true;
}

bool RfsdRunner::Start(int nPort, std::string* pstrError, const std::string& strHosts) {
  Stop();
  m_pServer = std::make_unique<ChildProcess>();
  ChildOptions options;
  options.vecArgs = {m_strRfsdPath, "serve", "--addr", "127.0.0.1", "--port", std::to_string(nPort), "--data-dir",
                     m_strDataDir};
  if (!strHosts.empty()) {
    options.vecArgs.push_back("--hosts");
    options.vecArgs.push_back(strHosts);
  }
  // Otherwise the storage hosts follow the address the server listens on.
  options.vecUnsetEnv = {"RFSD_HOSTS", "RFSD_ADDR", "RFSD_PORT", "RFSD_DATA_DIR"};
  options.strStderrFile = m_strLogFile;
  if (!m_pServer->Start(options, pstrError)) {
    m_pServer.reset();
    return false;
  }
  std::string strLine;
  if (!m_pServer->ReadLine(&strLine, kRfsdWaitMs) || strLine.rfind(kListeningPrefix, 0) != 0) {
    *pstrError = "rfsd did not start (see " + m_strLogFile + ")";
    m_pServer.reset();
    return false;
  }
  m_nPort = std::stoi(strLine.substr(sizeof kListeningPrefix - 1));
  return true;
}

bool RfsdRunner::Stop() {
  if (!m_pServer) return true;
  m_pServer->Signal(SIGTERM);
  // rfsd finishes the requests in progress, but also waits out the idle
  // keep-alive connections of clients that are still running; its answered
  // writes are committed, so a kill loses nothing.
  int nCode = m_pServer->Wait(kRfsdGraceMs);
  if (nCode < 0) nCode = m_pServer->Kill();
  m_pServer.reset();
  return nCode >= 0;
}
