// Runs the cloud store server rfsd (the program in the host program folder)
// for the demo and the end-to-end tests: user creation, and a server on a
// loopback port with its own data folder whose log goes to a file. One
// owner thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"

class RfsdRunner {
 public:
  RfsdRunner(std::string strRfsdPath, std::string strDataDir, std::string strLogFile)
      : m_strRfsdPath(std::move(strRfsdPath)), m_strDataDir(std::move(strDataDir)), m_strLogFile(std::move(strLogFile)) {}
  ~RfsdRunner() { Stop(); }
  RfsdRunner(const RfsdRunner&) = delete;
  RfsdRunner& operator=(const RfsdRunner&) = delete;

  // "rfsd init" (a store, unless there is one), then "rfsd user add", the
  // password given on stdin.
  bool AddUser(uint32_t ulUin, const std::string& strPassword, std::string* pstrError);
  // Serves on 127.0.0.1 at nPort (0: a free port) until Stop; strHosts,
  // when given, are the storage hosts its answers name (rfsd --hosts).
  bool Start(int nPort, std::string* pstrError, const std::string& strHosts = std::string());
  // SIGTERM, and SIGKILL when it has not ended after a short grace period;
  // true once it has ended.
  bool Stop();
  int Port() const { return m_nPort; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_nPort); }

 private:
  const std::string m_strRfsdPath;
  const std::string m_strDataDir;
  const std::string m_strLogFile;
  std::unique_ptr<ChildProcess> m_pServer;
  int m_nPort = 0;
};
