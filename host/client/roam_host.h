// A client host of the roaming module: it loads libappdataroam.so from the
// host program folder through the module loader, hands it the host platform
// object with the client-server channel to the store-key service, keeps the
// engine library's user and online state (a periodic probe of the store
// host), and drives the roaming system: start and wait for its status,
// write, read, delete, wait until the cloud work is done, stop.
//
// Threads: one host thread does everything, from Open to Close. The
// module's window belongs to that thread, so read results, status changes
// and the idle signal arrive while it pumps messages inside Start, Read,
// WaitIdle and PumpFor. The listeners run there too. The probe thread sets
// the online state; m_bReachable is atomic. Write alone may also come from
// other threads while the host is open (m_nQueuedUploads is atomic), and
// SetOnlineState from any thread (m_nFixedOnlineState is atomic). No lock
// of its own otherwise: every other member belongs to the host thread.
//
// Test hosts build on this class through three hooks: their own key
// transport, an online state they set in place of the probe, and the
// module's read and pre-logout entry points with their own callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client_settings.h"
#include "engine_control.h"
#include "host_platform.h"
#include "key_service_transport.h"
#include "module_loader.h"
#include "online_probe.h"
#include "roam_index.h"
#include "zelto/appdataroam.h"

class CsChannelHost;

// What a wait is waiting for, reported to the activity listener about every
// 100 ms.
struct RoamActivity {
  uint32_t nElapsedMs = 0;
  int32_t nUploads = 0;    // writes queued since the last idle signal
  int32_t nDownloads = 0;  // reads still unanswered
  const char* pszWaitingFor = "";
};

struct RoamReadRequest {
  uint32_t ulAppId = 0;
  std::string strPath;
};

struct RoamReadResult {
  bool bAnswered = false;
  bool bFailed = true;
  std::vector<uint8_t> vecData;
};

const char* RoamStatusName(int32_t nStatus);

class RoamHost {
 public:
  using StatusListener = std::function<void(int32_t nStatus)>;
  using ActivityListener = std::function<void(const RoamActivity&)>;

  explicit RoamHost(ClientSettings settings);
  ~RoamHost() { Close(); }
  RoamHost(const RoamHost&) = delete;
  RoamHost& operator=(const RoamHost&) = delete;

  // Loads and starts up the module. Needs the user number and the password
  // (ResolvePassword); false with the reason otherwise.
  bool Open(std::string* pstrError);
  // Stops the roaming system if it runs, cleans the module up and unloads it.
  void Close();

  // Starts the roaming system and waits for its status: 2 (the cloud tree is
  // loaded) or 3 (local only, or refused at once: another host holds the
  // user's folder, see host_lock.h); 0 when no status came within
  // nTimeoutMs or the key request could not be sent.
  int32_t Start(uint32_t nTimeoutMs);
  // The same without waiting: the status comes to the status listener.
  // False when the start could not be made.
  bool StartAsync();
  // Stops it; the module saves its index then.
  void Stop();
  bool IsStarted() const { return m_bStarted; }

  // Writes the local copy; true when the upload was queued as well. Any
  // thread while open (the module's write is thread-safe; concurrent
  // writers share its journal's syncs).
  bool Write(uint32_t ulAppId, const std::string& strPath, const std::vector<uint8_t>& vecData);
  // Reads the files (the cloud answers for files it has newer); false when
  // not every read was answered within nTimeoutMs.
  bool Read(const std::vector<RoamReadRequest>& vecRequests, std::vector<RoamReadResult>* pvecResults,
            uint32_t nTimeoutMs);
  // True when the cloud delete was queued.
  bool Delete(uint32_t ulAppId, const std::string& strPath);
  // Drops the file's change not yet in the cloud (ForgetAppDataRoamChange;
  // false with a module that lacks it).
  bool Forget(uint32_t ulAppId, const std::string& strPath);
  // The store key the module holds now (GetStoreKey): its option and key,
  // for a request of the host's user to the store without a key fetch of
  // its own; false when it holds none yet (or the module lacks the
  // export). The key is a secret of the user: never log it.
  bool HeldStoreKey(std::string* pstrOption, std::string* pstrKey);
  // Waits until the module has no cloud work left (or is offline); false on
  // time-out.
  bool WaitIdle(uint32_t nTimeoutMs);
  // Without waiting, for hosts that serve several clients: the read's
  // answer, and the idle signal, come to the function while this thread
  // pumps. One idle request at a time (a second replaces the first).
  using ReadDone = std::function<void(const RoamReadResult&)>;
  void ReadAsync(const RoamReadRequest& request, ReadDone fnDone);
  void RequestIdle(std::function<void()> fnIdle);
  // Dispatches the messages queued for this thread, without waiting.
  void DispatchQueued();
  // The module's index now, journaled changes included; false when the
  // module cannot say (not started, no user folder).
  bool ReadIndex(std::vector<RoamIndexEntry>* pvecEntries);
  // Pumps the window thread's messages for nMs.
  void PumpFor(uint32_t nMs);

  int32_t Status() const { return m_nStatus; }
  bool IsReachable() const { return m_bReachable.load(); }
  KeyServiceOutcome KeyOutcome() const;
  const ClientSettings& Settings() const { return m_settings; }

  void SetStatusListener(StatusListener fnListener) { m_fnStatusListener = std::move(fnListener); }
  void SetActivityListener(ActivityListener fnListener) { m_fnActivityListener = std::move(fnListener); }
  // Status changes reported so far.
  uint64_t StatusEvents() const { return m_nStatusEvents; }

  // Hooks for test hosts, before Open: the key requests go over pTransport
  // in place of the key service's HTTP transport (KeyOutcome then says
  // nothing); and no probe runs, the connection state is the one given
  // here and by SetOnlineState.
  void UseKeyTransport(std::shared_ptr<IKeyServiceTransport> pTransport) { m_pKeyTransport = std::move(pTransport); }
  void FixOnlineState(int32_t nState);
  // With a fixed state: the engine library's connection state from now on.
  void SetOnlineState(int32_t nState);
  // The module's read with the caller's callback record, and its
  // pre-logout signal with the caller's callback; false when not open.
  bool ReadWithCallback(uint32_t ulAppId, const std::string& strPath, PFN_RoamReadCallback pfnCallback,
                        void* pUserData);
  bool PreLogout(PFN_RoamUserCallback pfnCallback, void* pUserData);

 private:
  struct ReadTicket {
    RoamHost* pHost = nullptr;
    RoamReadResult result;
    ReadDone fnDone;  // ReadAsync's; the ticket goes once it ran
  };
  static void OnStatus(void* pUserData, int32_t nStatus);
  static void OnIdle(void* pUserData);
  static void OnRead(const char* pszPath, bool bFailed, const uint8_t* pData, uint32_t ulSize, void* pUserData);
  bool PumpUntil(const std::function<bool()>& fnDone, uint32_t nTimeoutMs, const char* pszWaitingFor);

  ClientSettings m_settings;
  EngineControl m_engine;
  HostPlatform m_platform;
  std::shared_ptr<HttpKeyServiceTransport> m_pTransport;
  std::shared_ptr<IKeyServiceTransport> m_pKeyTransport;  // UseKeyTransport's
  bool m_bFixedOnline = false;                             // FixOnlineState called
  std::atomic<int32_t> m_nFixedOnlineState{kEngineOnline};
  std::unique_ptr<CsChannelHost> m_pChannel;
  std::unique_ptr<OnlineProbe> m_pProbe;
  ModuleLoader m_loader;
  std::atomic<bool> m_bReachable{false};

  struct Exports {
    PFN_StoreStartAppDataRoamSystem pfnStart = nullptr;
    PFN_StoreStopAppDataRoamSystem pfnStop = nullptr;
    PFN_StoreReadFile pfnRead = nullptr;
    PFN_StoreWriteFile pfnWrite = nullptr;
    PFN_StoreDeleteFile pfnDelete = nullptr;
    PFN_PreLogoutAppDataRoam pfnPreLogout = nullptr;
    PFN_AddAppDataRoamStatusChangeCallback pfnAddStatus = nullptr;
    PFN_RemoveAppDataRoamStatusChangeCallback pfnRemoveStatus = nullptr;
    PFN_GetAppDataRoamIndex pfnGetIndex = nullptr;  // optional: older modules lack it
    PFN_ForgetAppDataRoamChange pfnForget = nullptr;  // optional too
    PFN_GetStoreKey pfnGetStoreKey = nullptr;          // optional too
  } m_exports;

  bool m_bOpen = false;
  bool m_bStarted = false;
  int32_t m_nStatus = ROAM_STATUS_NONE;
  uint64_t m_nStatusEvents = 0;
  bool m_bIdleSignalled = false;
  std::function<void()> m_fnIdle;  // RequestIdle's
  std::atomic<int32_t> m_nQueuedUploads{0};  // Write may come from any thread
  int32_t m_nOpenReads = 0;
  // A read answered after its wait gave up still finds its ticket.
  std::list<ReadTicket> m_listTickets;
  StatusListener m_fnStatusListener;
  ActivityListener m_fnActivityListener;
};
