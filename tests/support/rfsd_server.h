// The real rfsd program run by a test: a data folder of its own, users
// added through its command line, and serving on 127.0.0.1 with start,
// graceful stop, SIGKILL and restart on the same port. Its log goes to a
// file in the data folder. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "child_process.h"

namespace roamtest {

class RfsdServer {
 public:
  // strDataDir is created when missing and kept afterwards.
  RfsdServer(std::string strBinary, std::string strDataDir);
  ~RfsdServer();
  RfsdServer(const RfsdServer&) = delete;
  RfsdServer& operator=(const RfsdServer&) = delete;

  bool AddUser(uint32_t nUin, const std::string& strPassword);

  // Serves on nPort (0: a free port the first time, the same port on a
  // restart); strHosts, when given, are the storage hosts of "location".
  // True once it listens.
  bool Start(int nPort = -1, const std::string& strHosts = std::string());
  void Kill();  // SIGKILL, no warning
  void Stop();  // SIGTERM (SIGKILL after 2 s), ends after the requests in progress
  bool Running() const { return m_process.IsRunning(); }

  int Port() const { return m_nPort; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_nPort); }
  const std::string& DataDir() const { return m_strDataDir; }

 private:
  std::string m_strBinary;
  std::string m_strDataDir;
  std::string m_strHosts;
  int m_nPort = 0;
  ChildProcess m_process;
};

}  // namespace roamtest
