// Runs the cloud store server rfsd as a child process, for the roam demo
// and for the tests: users added through its command line (the password on
// its stdin, never in its arguments or environment), and a server on
// 127.0.0.1 with a data folder of its own and its log in a file. It serves
// on a free port or a given one, is ready once it has said where it
// listens, and can be stopped, killed and started again on the same port
// with the same data. Settings (RFSD_* variables such as the secret or the
// PostgreSQL database) go to every child it starts.
//
// One owner thread per object.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

class RfsdRunner {
 public:
  // strDataDir is created when missing and kept afterwards; the log goes
  // to strLogFile, or to rfsd.log in the data folder when that is empty.
  RfsdRunner(std::string strRfsdPath, std::string strDataDir, std::string strLogFile = std::string());
  ~RfsdRunner() { Stop(); }
  RfsdRunner(const RfsdRunner&) = delete;
  RfsdRunner& operator=(const RfsdRunner&) = delete;

  // A setting of the children started from now on (an RFSD_* variable).
  void SetEnv(const std::string& strName, const std::string& strValue);
  // The PostgreSQL engine at strUrl in place of the data folder's SQLite.
  void SetDatabaseUrl(const std::string& strUrl) { SetEnv("RFSD_DATABASE_URL", strUrl); }
  // The storage hosts its answers name (rfsd --hosts) from the next Start
  // on; empty: the address it listens on.
  void SetHosts(std::string strHosts) { m_strHosts = std::move(strHosts); }
  // More arguments of serve (limits, time-outs) from the next Start on.
  void SetServeArgs(std::vector<std::string> vecArgs) { m_vecServeArgs = std::move(vecArgs); }

  // "rfsd init" (a store, unless there is one), then "rfsd user add";
  // *pstrError, when given, says why it failed.
  bool AddUser(uint32_t ulUin, const std::string& strPassword, std::string* pstrError = nullptr);
  // Serves at nPort (0: a free port; -1: the port of the last run, a free
  // one the first time) until Stop or Kill; true once it listens. A port
  // that a killed server gave up may be held for a moment: a given port is
  // tried again for a while.
  bool Start(int nPort = -1, std::string* pstrError = nullptr);
  // SIGTERM, and SIGKILL when it has not ended after a short grace period;
  // true once it has ended (also when it did not run).
  bool Stop();
  // SIGTERM, and up to nGraceMs for the end; after that fnBeforeKill, when
  // given (to report what the server is stuck on), and SIGKILL. Its exit
  // code (128 + signal for a killed one); -1 when it did not run.
  int StopWithin(uint32_t nGraceMs, const std::function<void()>& fnBeforeKill = {});
  // SIGKILL, no warning.
  void Kill();
  bool Running() const { return m_server.IsRunning(); }
  pid_t Pid() const { return m_server.Pid(); }

  int Port() const { return m_nPort; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_nPort); }
  const std::string& DataDir() const { return m_strDataDir; }
  const std::string& LogFile() const { return m_strLogFile; }

 private:
  // One attempt: the child started and its first line read.
  bool StartOnce(int nPort, std::string* pstrError);
  ChildOptions Options(std::vector<std::string> vecArgs) const;

  const std::string m_strRfsdPath;
  const std::string m_strDataDir;
  const std::string m_strLogFile;
  std::vector<std::pair<std::string, std::string>> m_vecEnv;
  std::string m_strHosts;
  std::vector<std::string> m_vecServeArgs;
  ChildProcess m_server;
  int m_nPort = 0;
};
