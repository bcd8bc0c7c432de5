// The set-up shared by the reliability tests: a temporary folder, a real
// rfsd with one user, the settings of a module host whose HOME lies in
// the folder, the paths of its cache, and the test host program run as a
// child process that can be killed at any point. A FaultProxy in front of
// the server breaks, delays or holds the file commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fault_proxy.h"
#include "module_host.h"
#include "rfsd_runner.h"
#include "store_client.h"
#include "temp_dir.h"

namespace roamtest {

constexpr uint32_t kUin = 31337;
constexpr char kPassword[] = "reliability password";
// rfsd's key secret: fixed, so that issued keys stay valid over restarts,
// data folders and instances.
constexpr char kRigSecret[] = "reliability-test-secret-0123456789";

class Rig {
 public:
  Rig();

  // Adds the user and serves; strHosts as for RfsdRunner::SetHosts.
  bool StartServer(const std::string& strHosts = std::string());
  // The same with proxy as the storage host, and the server as the
  // proxy's upstream.
  bool StartServerBehind(FaultProxy& proxy);
  RfsdRunner& Server() { return m_server; }

  // The module's settings; the store host is the server unless set.
  HostSettings Settings() const;
  void SetStoreHost(const std::string& strHost) { m_strStoreHost = strHost; }
  void SetHttpTimeouts(uint32_t nTotalMs, uint32_t nConnectMs) {
    m_nHttpTimeoutMs = nTotalMs;
    m_nConnectTimeoutMs = nConnectMs;
  }

  std::string AppData() const;
  std::string CachePath(uint32_t nAppId, const std::string& strPath) const;
  std::string DirInfoPath() const { return AppData() + "/dirinfo.json"; }
  const std::string& Root() const { return m_dir.Path(); }

  StoreClient Store() const { return StoreClient(m_server.HostPort(), kUin, kPassword); }

  // Loads and starts the module in this process (the settings go into the
  // environment first); true once its status is 2.
  bool StartInProcess(ModuleHost& host, uint32_t nTimeoutMs = 20000);

 private:
  TempDir m_dir;
  RfsdRunner m_server;
  std::string m_strStoreHost;
  uint32_t m_nHttpTimeoutMs = 0;
  uint32_t m_nConnectTimeoutMs = 0;
};

// The "dirty" member of the file object at strPath ("/77/a.dat") in the
// dirinfo.json on disk; nullopt when the file or the entry is missing.
std::optional<bool> SavedDirtyFlag(const Rig& rig, const std::string& strPath);

// The test host program as a child process, driven line by line.
class TestHostProcess {
 public:
  // Starts it and waits for "READY"; false when it did not get there. The
  // status it started with goes to *pnStatus when given.
  bool Start(const Rig& rig, const std::string& strKeyHost, bool bAcceptLocal = false,
             int32_t* pnStatus = nullptr);
  // Starts it without waiting; WaitReady then looks for "READY".
  bool Launch(const Rig& rig, const std::string& strKeyHost, bool bAcceptLocal = false);
  bool WaitReady(uint32_t nTimeoutMs, int32_t* pnStatus = nullptr);
  // nullopt when the child died or did not answer in time.
  std::optional<bool> Write(uint32_t nAppId, const std::string& strPath, const std::string& strData);
  std::optional<bool> Delete(uint32_t nAppId, const std::string& strPath);
  std::optional<ReadOutcome> Read(uint32_t nAppId, const std::string& strPath);
  bool Pump(uint32_t nMs);
  // True once the module reports it is idle (no queued work, nothing in
  // flight) within nMs.
  bool WaitIdle(uint32_t nMs);
  bool Stop();

  // Sends a command without waiting for its answer.
  bool Send(const std::string& strLine) { return m_process.WriteStdin(strLine + "\n"); }
  bool ReadAnswer(std::string* pstrLine, uint32_t nTimeoutMs) { return m_process.ReadLine(pstrLine, nTimeoutMs); }
  // SIGKILL, and the child reaped.
  void Kill() { m_process.Kill(); }
  // SIGKILL, then the whole answers it wrote before it died, in order, and
  // the child reaped.
  std::vector<std::string> KillAndCollect();
  // Closes its input and waits for it to end by itself; its exit code, or
  // -1 when it was still running after nTimeoutMs (it is then killed).
  int Finish(uint32_t nTimeoutMs);
  bool Running() const { return m_process.IsRunning(); }

 private:
  std::optional<std::string> Call(const std::string& strLine, uint32_t nTimeoutMs = 20000);

  ChildProcess m_process;
};

}  // namespace roamtest
