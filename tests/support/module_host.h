// The test host of the real libappdataroam.so for reliability tests and
// the crash-loop child, built on the client host class (RoamHost: the
// host platform object, the client-server channel, the module loader and
// the module's direct exports) through its test hooks: the key requests
// go to rfsd's key service over HttpKeyTransport, whose host a test can
// change and whose exchanges it can wait out; the connection state is
// the test's (no probe); and reads and the idle signal can carry the
// test's own callback records.
//
// The settings the module reads once (HOME, ZeltoBinPath, ZeltoUin,
// ZeltoOnlineState, ZeltoStoreHost, the HTTP time-outs) must be in the
// environment before Load; SetHostEnvironment puts them there.
//
// Threads: the thread that calls Load becomes the module's window thread
// and must be the one that pumps (Pump, PumpUntil, Read) and starts and
// stops. Write, Delete, SetOnlineState and the state queries may be called
// from any thread (the status is kept in atomics). The key transport runs
// on the module's requesting threads; its target is guarded by its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelto/appdataroam.h"

class RoamHost;

namespace roamtest {

class HttpKeyTransport;

struct HostSettings {
  std::string strHome;           // HOME of the module (its Documents folder lies below)
  std::string strBinDir;         // ZeltoBinPath
  uint32_t nUin = 0;             // ZeltoUin
  std::string strStoreHost;      // ZeltoStoreHost (the tree request's host)
  uint32_t nHttpTimeoutMs = 0;   // ZeltoHttpTimeoutMs (0: the library's default)
  uint32_t nConnectTimeoutMs = 0;
};

// Sets the variables of oSettings in this process's environment, and
// ZeltoOnlineState=2.
void SetHostEnvironment(const HostSettings& oSettings);
// The same as name and value pairs for a child process.
std::vector<std::pair<std::string, std::string>> HostEnvironment(const HostSettings& oSettings);

struct ReadOutcome {
  bool bDelivered = false;  // the callback ran
  bool bFailed = true;
  std::string strPath;
  std::string strData;
};

class ModuleHost {
 public:
  ModuleHost();
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Loads the module and starts it with the platform; the key service is
  // rfsd at strKeyHost ("127.0.0.1:port") with the user's password.
  bool Load(const std::string& strModulePath, const std::string& strKeyHost, uint32_t nUin,
            const std::string& strPassword);
  // Points the key transport somewhere else (a restarted server).
  void SetKeyHost(const std::string& strKeyHost);
  // StoreStartAppDataRoamSystem, then pumps until the status is 2 (or 3
  // when bAcceptLocal); true when it got there within nTimeoutMs. The wait
  // ends early (false) once fnGiveUp, when given, returns true.
  bool Start(uint32_t nTimeoutMs, bool bAcceptLocal = false, const std::function<bool()>& fnGiveUp = {});
  void Stop();
  // Waits until no key exchange is under way (its answer, if any, handed
  // to the module); false after nTimeoutMs.
  bool WaitKeyExchanges(uint32_t nTimeoutMs);
  // Cleanup and unload (also done by the destructor).
  void Unload();

  bool Write(uint32_t nAppId, const std::string& strPath, const std::string& strData);
  bool Delete(uint32_t nAppId, const std::string& strPath);
  // StoreReadFile and pumping until the callback ran or nTimeoutMs passed.
  ReadOutcome Read(uint32_t nAppId, const std::string& strPath, uint32_t nTimeoutMs = 10000);
  // StoreReadFile whose result lands in *pOutcome (which must live until
  // its bDelivered is set) while the window thread pumps.
  void ReadAsync(uint32_t nAppId, const std::string& strPath, ReadOutcome* pOutcome);
  // StoreReadFile with the caller's own callback (any thread may call it;
  // the callback runs on the window thread while it pumps).
  void ReadWithCallback(uint32_t nAppId, const std::string& strPath, PFN_RoamReadCallback pCallback,
                        void* pUserData);
  void PreLogout(PFN_RoamUserCallback pCallback, void* pUserData);
  // Pumps until the module reports it is idle (no queued work and nothing
  // in flight); this also sets its pre-logout mode, in which failed uploads
  // are retried on every pass.
  bool WaitIdle(uint32_t nTimeoutMs);

  int32_t Status() const { return m_nStatus.load(); }
  int32_t StatusCount() const { return m_nStatusCount.load(); }
  void Pump(uint32_t nMs);
  bool PumpUntil(const std::function<bool()>& fnDone, uint32_t nTimeoutMs);

  // The host engine library's connection state (2 online).
  void SetOnlineState(int32_t nState);

 private:
  static void OnRead(const char* pszPath, bool bFailed, const uint8_t* pData, uint32_t ulDataLen, void* pUserData);

  std::shared_ptr<HttpKeyTransport> m_pTransport;
  std::unique_ptr<RoamHost> m_pHost;
  std::atomic<int32_t> m_nOnlineState{2};
  std::atomic<int32_t> m_nStatus{0};
  std::atomic<int32_t> m_nStatusCount{0};
};

}  // namespace roamtest
