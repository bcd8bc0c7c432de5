/*
 * Loads the roaming module, gives it a platform object and a key channel, and turns its callbacks
 * into results a host can wait for. Open comes first: it sets the user and online state, resolves
 * the exports and registers OnStatus, and Close undoes this in a fixed order. Requests go out
 * through the export table; answers come back through OnStatus, OnRead and OnIdle, which update
 * counters, flags and read tickets. Blocking calls such as Read and WaitIdle pump messages in
 * PumpUntil until that shared state shows their answer.
 */
#include "roam_host.h"

#include <chrono>
#include <cstdlib>

#include "cs_channel_host.h"
#include "host_files.h"
#include "http_settings.h"
#include "platform/window.h"

namespace {

// The longest single pump in PumpUntil, and so the rhythm at which the activity listener hears of
// a wait.
constexpr uint32_t kPumpSliceMs = 100;
constexpr uint32_t kProbeConnectTimeoutMs = 1000;
// GetStoreKey takes buffers of at least this many bytes.
constexpr size_t kStoreKeyBufferBytes = 128;

// The steady clock keeps time-outs right when the system time is changed.
uint32_t ElapsedMs(std::chrono::steady_clock::time_point tStart) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count());
}

}  // namespace

const char* RoamStatusName(int32_t nStatus) {
  switch (nStatus) {
    case ROAM_STATUS_NONE:
      return "not ready";
    case ROAM_STATUS_READY:
      return "ready (the cloud tree is loaded)";
    case ROAM_STATUS_LOCAL:
      return "local only";
    default:
      return "unknown";
  }
}

RoamHost::RoamHost(ClientSettings settings) : m_settings(std::move(settings)) {}

// A second call on an open host changes nothing. m_bOpen is set last, so a Close after a failure
// part way does not try to remove a status callback that was never added.
bool RoamHost::Open(std::string* pstrError) {
  if (m_bOpen) return true;
  if (!m_settings.ulUin) {
    *pstrError = "no user: set ZeltoUin (or give --uin)";
    return false;
  }
  if (m_settings.password.Empty()) {
    *pstrError = "no password: set ZeltoPassword or ZeltoPasswordFile (or give --password-file)";
    return false;
  }
  // The module reads both when it loads or first needs them.
  SetProcessSetting("ZeltoBinPath", m_settings.strBinPath);
  SetProcessSetting("ZeltoStoreHost", m_settings.strStoreHost);
  if (!m_engine.Open(m_settings.strBinPath, pstrError)) return false;
  m_engine.SetUin(m_settings.ulUin);

  // The online state is known before the module first asks for it.
  if (m_bFixedOnline) {
    SetOnlineState(m_nFixedOnlineState.load());
  } else {
    m_pProbe = std::make_unique<OnlineProbe>(m_settings.strStoreHost, kProbeConnectTimeoutMs);
    bool bReachable = m_pProbe->ProbeNow();
    m_bReachable.store(bReachable);
    m_engine.SetOnlineState(bReachable ? kEngineOnline : kEngineOffline);
    // This function runs on the probe thread, so it touches only the atomic flag and the engine's
    // state, none of the members that belong to the host thread.
    m_pProbe->Start(m_settings.nProbeIntervalMs, [this](bool bNow) {
      m_bReachable.store(bNow);
      m_engine.SetOnlineState(bNow ? kEngineOnline : kEngineOffline);
    });
  }

  // With a transport from UseKeyTransport, m_pTransport stays null, and KeyOutcome then returns a
  // default outcome.
  if (m_pKeyTransport) {
    m_pChannel = std::make_unique<CsChannelHost>(m_platform, m_pKeyTransport);
  } else {
    m_pTransport = std::make_shared<HttpKeyServiceTransport>(m_settings.KeyServiceHost(), m_settings.ulUin,
                                                             m_settings.password);
    m_pChannel = std::make_unique<CsChannelHost>(m_platform, m_pTransport);
  }

  std::string strModule = PathInFolder(m_settings.strBinPath, kModuleFileName);
  if (!m_loader.Load(strModule)) {
    *pstrError = "cannot load the roaming module " + strModule + ": " + m_loader.LastError();
    Close();
    return false;
  }
  m_exports.pfnStart = m_loader.GetExportAs<PFN_StoreStartAppDataRoamSystem>("StoreStartAppDataRoamSystem");
  m_exports.pfnStop = m_loader.GetExportAs<PFN_StoreStopAppDataRoamSystem>("StoreStopAppDataRoamSystem");
  m_exports.pfnRead = m_loader.GetExportAs<PFN_StoreReadFile>("StoreReadFile");
  m_exports.pfnWrite = m_loader.GetExportAs<PFN_StoreWriteFile>("StoreWriteFile");
  m_exports.pfnDelete = m_loader.GetExportAs<PFN_StoreDeleteFile>("StoreDeleteFile");
  m_exports.pfnPreLogout = m_loader.GetExportAs<PFN_PreLogoutAppDataRoam>("PreLogoutAppDataRoam");
  m_exports.pfnAddStatus =
      m_loader.GetExportAs<PFN_AddAppDataRoamStatusChangeCallback>("AddAppDataRoamStatusChangeCallback");
  m_exports.pfnRemoveStatus =
      m_loader.GetExportAs<PFN_RemoveAppDataRoamStatusChangeCallback>("RemoveAppDataRoamStatusChangeCallback");
  m_exports.pfnGetIndex = m_loader.GetExportAs<PFN_GetAppDataRoamIndex>("GetAppDataRoamIndex");
  m_exports.pfnForget = m_loader.GetExportAs<PFN_ForgetAppDataRoamChange>("ForgetAppDataRoamChange");
  m_exports.pfnGetStoreKey = m_loader.GetExportAs<PFN_GetStoreKey>("GetStoreKey");
  // Only these eight are required. The index, forget and store key exports may be null, so
  // ReadIndex, Forget and HeldStoreKey test them at each call.
  if (!m_exports.pfnStart || !m_exports.pfnStop || !m_exports.pfnRead || !m_exports.pfnWrite ||
      !m_exports.pfnDelete || !m_exports.pfnPreLogout || !m_exports.pfnAddStatus || !m_exports.pfnRemoveStatus) {
    *pstrError = "the roaming module " + strModule + " lacks an export the host needs";
    Close();
    return false;
  }
  if (!m_loader.Startup(&m_platform)) {
    *pstrError = "the roaming module refused to start up";
    Close();
    return false;
  }
  // The engine's first use: its window now belongs to this thread.
  m_exports.pfnAddStatus(&RoamHost::OnStatus, this);
  m_bOpen = true;
  return true;
}

// Also cleans up after an Open that failed half way, and may be called again. Stop and the
// callback's removal need the export table, so they come before it is cleared.
void RoamHost::Close() {
  if (m_bStarted) Stop();
  if (m_bOpen) m_exports.pfnRemoveStatus(&RoamHost::OnStatus);
  m_bOpen = false;
  // These pointers lead into the module and would dangle once it is unloaded.
  m_exports = Exports();
  // The module goes first: its tear-down may still use the channel.
  m_loader.Unload();
  m_pChannel.reset();
  m_pTransport.reset();
  // Destroying the probe joins its thread. That has to happen before the engine closes, because
  // the probe's report calls into the engine.
  m_pProbe.reset();
  m_engine.Close();
}

KeyServiceOutcome RoamHost::KeyOutcome() const {
  return m_pTransport ? m_pTransport->LastOutcome() : KeyServiceOutcome();
}

void RoamHost::OnStatus(void* pUserData, int32_t nStatus) {
  auto* pThis = static_cast<RoamHost*>(pUserData);
  pThis->m_nStatus = nStatus;
  // Start waits for this count to change rather than for a status value, so a status equal to the
  // last one is still noticed.
  ++pThis->m_nStatusEvents;
  if (pThis->m_fnStatusListener) pThis->m_fnStatusListener(nStatus);
}

void RoamHost::OnIdle(void* pUserData) {
  auto* pThis = static_cast<RoamHost*>(pUserData);
  pThis->m_bIdleSignalled = true;
  if (pThis->m_fnIdle) {
    // Moved out and cleared before the call, so the function may itself call RequestIdle without
    // its new request being wiped afterwards.
    auto fnIdle = std::move(pThis->m_fnIdle);
    pThis->m_fnIdle = nullptr;
    fnIdle();
  }
}

void RoamHost::OnRead(const char*, bool bFailed, const uint8_t* pData, uint32_t ulSize, void* pUserData) {
  auto* pTicket = static_cast<ReadTicket*>(pUserData);
  // Only a ticket's first answer counts; a second would lower m_nOpenReads twice for one read.
  if (pTicket->result.bAnswered) return;
  pTicket->result.bAnswered = true;
  pTicket->result.bFailed = bFailed;
  if (!bFailed && pData) pTicket->result.vecData.assign(pData, pData + ulSize);
  RoamHost* pHost = pTicket->pHost;
  --pHost->m_nOpenReads;
  if (pTicket->fnDone) {
    // The function and the result leave the ticket before remove_if destroys it. fnDone runs last,
    // when the list is settled, so it can start another ReadAsync.
    ReadDone fnDone = std::move(pTicket->fnDone);
    RoamReadResult result = std::move(pTicket->result);
    pHost->m_listTickets.remove_if([pTicket](const ReadTicket& ticket) { return &ticket == pTicket; });
    fnDone(result);
  }
}

void RoamHost::ReadAsync(const RoamReadRequest& request, ReadDone fnDone) {
  if (!m_bOpen) {
    // On a closed host the answer is "answered and failed", given before ReadAsync returns, so
    // callers must be ready for fnDone to run inside the call.
    fnDone(RoamReadResult{true, true, {}});
    return;
  }
  // The ticket's address is the module's user data until the answer comes. A std::list keeps it
  // valid while other tickets are added or removed; a vector would not.
  m_listTickets.push_back(ReadTicket{this, {}, std::move(fnDone)});
  // Raised before the call, so an answer given inside it would still find its read counted.
  ++m_nOpenReads;
  m_exports.pfnRead(request.ulAppId, request.strPath.c_str(), &RoamHost::OnRead, &m_listTickets.back());
}

void RoamHost::RequestIdle(std::function<void()> fnIdle) {
  if (!m_bOpen) {
    fnIdle();
    return;
  }
  // Stored before the request, since the module may signal idle inside the call.
  m_fnIdle = std::move(fnIdle);
  m_exports.pfnPreLogout(&RoamHost::OnIdle, this);
}

void RoamHost::DispatchQueued() {
  platform::MSG msg;
  while (platform::PeekMessage(&msg, true)) {
    if (msg.message == platform::WM_QUIT) {
      // The quit message is posted again for the caller's own loop; returning here keeps this loop
      // from fetching it once more.
      platform::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    platform::DispatchMessage(&msg);
  }
}

namespace {
void CollectIndexText(const char* pszJson, uint32_t ulSize, void* pUserData) {
  static_cast<std::string*>(pUserData)->assign(pszJson, ulSize);
}
}  // namespace

bool RoamHost::ReadIndex(std::vector<RoamIndexEntry>* pvecEntries) {
  pvecEntries->clear();
  std::string strText;
  // Empty text from a successful export counts as an index with no files: true, with an empty
  // vector.
  if (!m_bOpen || !m_exports.pfnGetIndex || !m_exports.pfnGetIndex(&CollectIndexText, &strText)) return false;
  return strText.empty() || ParseRoamIndex(strText, pvecEntries);
}

// fnDone is tested before the clock, so an answer that arrives at the deadline still wins, and a
// time-out of 0 tests once without pumping. A wait of 250 ms with no answer pumps slices of about
// 100, 100 and 50 ms. The subtraction cannot wrap, because the elapsed time was just found to be
// below the time-out.
bool RoamHost::PumpUntil(const std::function<bool()>& fnDone, uint32_t nTimeoutMs, const char* pszWaitingFor) {
  auto tStart = std::chrono::steady_clock::now();
  for (;;) {
    if (fnDone()) return true;
    uint32_t nElapsed = ElapsedMs(tStart);
    if (nElapsed >= nTimeoutMs) return false;
    platform::PumpMessagesUntil(fnDone, std::min(kPumpSliceMs, nTimeoutMs - nElapsed));
    if (m_fnActivityListener && !fnDone()) {
      RoamActivity activity;
      activity.nElapsedMs = ElapsedMs(tStart);
      activity.nUploads = m_nQueuedUploads;
      activity.nDownloads = m_nOpenReads;
      activity.pszWaitingFor = pszWaitingFor;
      m_fnActivityListener(activity);
    }
  }
}

void RoamHost::PumpFor(uint32_t nMs) {
  // The condition never holds, so the whole time is spent pumping; the activity listener is called
  // here too, with an empty reason.
  PumpUntil([] { return false; }, nMs, "");
}

void RoamHost::FixOnlineState(int32_t nState) {
  // Only recorded here; Open applies the state and, seeing the flag, creates no probe.
  m_bFixedOnline = true;
  m_nFixedOnlineState.store(nState);
}

void RoamHost::SetOnlineState(int32_t nState) {
  m_nFixedOnlineState.store(nState);
  m_bReachable.store(nState == kEngineOnline);
  m_engine.SetOnlineState(nState);
}

bool RoamHost::ReadWithCallback(uint32_t ulAppId, const std::string& strPath, PFN_RoamReadCallback pfnCallback,
                                void* pUserData) {
  if (!m_bOpen) return false;
  m_exports.pfnRead(ulAppId, strPath.c_str(), pfnCallback, pUserData);
  return true;
}

bool RoamHost::PreLogout(PFN_RoamUserCallback pfnCallback, void* pUserData) {
  if (!m_bOpen) return false;
  m_exports.pfnPreLogout(pfnCallback, pUserData);
  return true;
}

bool RoamHost::StartAsync() {
  if (!m_bOpen) return false;
  // Clears the status of an earlier run, so Status does not report it while this start is pending.
  // The event count is left to grow.
  m_nStatus = ROAM_STATUS_NONE;
  // The module queues uploads at the tree load only while online: the state
  // must be current then, not up to a probe interval old.
  if (m_pProbe) {
    bool bReachable = m_pProbe->ProbeNow();
    m_bReachable.store(bReachable);
    m_engine.SetOnlineState(bReachable ? kEngineOnline : kEngineOffline);
  }
  if (!m_exports.pfnStart()) return false;
  m_bStarted = true;
  return true;
}

int32_t RoamHost::Start(uint32_t nTimeoutMs) {
  // Taken before the start, so a status that arrives during StartAsync is not missed.
  uint64_t nEventsBefore = m_nStatusEvents;
  auto fnStatusCame = [&] { return m_nStatusEvents != nEventsBefore; };
  if (!StartAsync()) {
    // A start refused because another host holds the user's folder has
    // posted status 3 before it returned: that is the answer.
    if (!m_bOpen) return ROAM_STATUS_NONE;
    platform::PumpMessagesUntil(fnStatusCame, 0);
    return fnStatusCame() ? m_nStatus : ROAM_STATUS_NONE;
  }
  // A time-out does not undo the start: m_bStarted stays true, a later status still reaches the
  // listener, and Stop is still needed.
  if (!PumpUntil(fnStatusCame, nTimeoutMs, "the roaming system to start"))
    return ROAM_STATUS_NONE;
  return m_nStatus;
}

void RoamHost::Stop() {
  if (!m_bStarted) return;
  m_exports.pfnStop();
  m_bStarted = false;
  m_nStatus = ROAM_STATUS_NONE;
}

bool RoamHost::Write(uint32_t ulAppId, const std::string& strPath, const std::vector<uint8_t>& vecData) {
  if (!m_bOpen) return false;
  bool bQueued = m_exports.pfnWrite(ulAppId, strPath.c_str(), vecData.data(), static_cast<uint32_t>(vecData.size()));
  // Counts queued uploads, not finished ones: it falls back to 0 only when a WaitIdle succeeds.
  if (bQueued) ++m_nQueuedUploads;
  return bQueued;
}

bool RoamHost::Read(const std::vector<RoamReadRequest>& vecRequests, std::vector<RoamReadResult>* pvecResults,
                    uint32_t nTimeoutMs) {
  pvecResults->clear();
  if (!m_bOpen) {
    // One default result per request, unanswered and failed, so callers can index the results by
    // request even on a closed host.
    pvecResults->resize(vecRequests.size());
    return false;
  }
  std::vector<ReadTicket*> vecTickets;
  for (const RoamReadRequest& request : vecRequests) {
    // Without a fnDone, OnRead leaves the answered ticket in the list for this method to collect.
    m_listTickets.push_back(ReadTicket{this, {}, nullptr});
    ReadTicket* pTicket = &m_listTickets.back();
    vecTickets.push_back(pTicket);
    ++m_nOpenReads;
    m_exports.pfnRead(request.ulAppId, request.strPath.c_str(), &RoamHost::OnRead, pTicket);
  }
  // With no requests this holds at once, and Read returns true without pumping.
  auto fnAllAnswered = [&] {
    for (const ReadTicket* pTicket : vecTickets)
      if (!pTicket->result.bAnswered) return false;
    return true;
  };
  bool bAll = PumpUntil(fnAllAnswered, nTimeoutMs, "reads");
  // Copied in request order; a read still open yields a default result. The sweep below also drops
  // tickets of earlier timed-out reads answered since.
  for (ReadTicket* pTicket : vecTickets) pvecResults->push_back(pTicket->result);
  // Answered tickets are not needed any more; late ones keep theirs.
  m_listTickets.remove_if([](const ReadTicket& ticket) { return ticket.result.bAnswered; });
  return bAll;
}

bool RoamHost::Forget(uint32_t ulAppId, const std::string& strPath) {
  return m_bOpen && m_exports.pfnForget && m_exports.pfnForget(ulAppId, strPath.c_str());
}

bool RoamHost::HeldStoreKey(std::string* pstrOption, std::string* pstrKey) {
  if (!m_bOpen || !m_exports.pfnGetStoreKey) return false;
  // The export's smallest buffers; it writes nothing when a text does not
  // fit, and a store key and its option are far shorter.
  std::vector<char> vecKey(kStoreKeyBufferBytes, '\0');
  // Both buffers start zeroed, so when the export writes nothing they read as empty texts and the
  // result is false.
  std::vector<char> vecOption(kStoreKeyBufferBytes, '\0');
  m_exports.pfnGetStoreKey(vecKey.data(), static_cast<int32_t>(vecKey.size()), vecOption.data(),
                           static_cast<int32_t>(vecOption.size()));
  *pstrKey = vecKey.data();
  *pstrOption = vecOption.data();
  return !pstrKey->empty() && !pstrOption->empty();
}

bool RoamHost::Delete(uint32_t ulAppId, const std::string& strPath) {
  return m_bOpen && m_exports.pfnDelete(ulAppId, strPath.c_str());
}

bool RoamHost::WaitIdle(uint32_t nTimeoutMs) {
  if (!m_bOpen) return false;
  // Cleared before the request, because the signal may come inside the call; clearing it
  // afterwards would lose that signal and wait in vain.
  m_bIdleSignalled = false;
  // Called at once when the worker does not run; otherwise on this thread
  // once the module has no cloud work left or the host is offline.
  m_exports.pfnPreLogout(&RoamHost::OnIdle, this);
  bool bIdle = PumpUntil([this] { return m_bIdleSignalled; }, nTimeoutMs, "the cloud");
  // After a time-out the count stays, since those uploads may still be pending.
  if (bIdle) m_nQueuedUploads = 0;
  return bIdle;
}
