/*
 * Runs the module inside a test process through a RoamHost and turns its callbacks into results a
 * test can wait for. The environment is set first, then Load builds the host, Start waits for a
 * status, and Unload takes it down. The status listener feeds two atomics that Start watches,
 * while reads and the idle signal fill records passed as user data. The waits for these go through
 * PumpUntil, so the thread that pumps is the one that lets callbacks arrive. Without a loaded host
 * most calls do nothing or report failure.
 */
#include "module_host.h"

#include <stdlib.h>

#include <chrono>

#include "client_settings.h"
#include "key_transport.h"
#include "platform/window.h"
#include "roam_host.h"

namespace roamtest {

namespace {

// The folder of a file's path.
std::string FolderOf(const std::string& strPath) {
  size_t nSlash = strPath.find_last_of('/');
  return nSlash == std::string::npos ? std::string(".") : strPath.substr(0, nSlash);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> HostEnvironment(const HostSettings& oSettings) {
  std::vector<std::pair<std::string, std::string>> vecEnv = {
      {"HOME", oSettings.strHome},
      {"ZeltoBinPath", oSettings.strBinDir},
      {"ZeltoUin", std::to_string(oSettings.nUin)},
      {"ZeltoOnlineState", "2"},
      {"ZeltoStoreHost", oSettings.strStoreHost},
  };
  // A time-out of 0 is left out of the list rather than passed on as "0".
  if (oSettings.nHttpTimeoutMs) vecEnv.emplace_back("ZeltoHttpTimeoutMs", std::to_string(oSettings.nHttpTimeoutMs));
  if (oSettings.nConnectTimeoutMs) {
    vecEnv.emplace_back("ZeltoHttpConnectTimeoutMs", std::to_string(oSettings.nConnectTimeoutMs));
  }
  return vecEnv;
}

// XDG variables inherited from the user's session could point to folders outside the test's HOME,
// so they are removed. The last argument of setenv makes the new values replace existing ones.
void SetHostEnvironment(const HostSettings& oSettings) {
  ::unsetenv("XDG_DOCUMENTS_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  for (const auto& [strName, strValue] : HostEnvironment(oSettings)) ::setenv(strName.c_str(), strValue.c_str(), 1);
}

ModuleHost::ModuleHost() = default;

ModuleHost::~ModuleHost() { Unload(); }

bool ModuleHost::Load(const std::string& strModulePath, const std::string& strKeyHost, uint32_t nUin,
                      const std::string& strPassword) {
  // One load at a time. A failed Open also leaves m_pHost set, so Unload must come before another
  // try.
  if (m_pHost) return false;
  // The settings come from the environment (SetHostEnvironment); the client
  // host loads the module from its program folder, which the module's
  // folder must therefore be.
  ClientSettings settings = ReadClientSettings();
  // Just the folder is passed on: "/opt/t/libappdataroam.so" gives "/opt/t", and a bare file name
  // gives ".".
  settings.strBinPath = FolderOf(strModulePath);
  settings.ulUin = nUin;
  settings.password.Assign(strPassword);
  settings.strKeyService = strKeyHost;
  // Held here as well as given to the host, so that SetKeyHost and WaitKeyExchanges can reach it
  // later.
  m_pTransport = std::make_shared<HttpKeyTransport>(strKeyHost, nUin, strPassword);
  m_pHost = std::make_unique<RoamHost>(std::move(settings));
  m_pHost->UseKeyTransport(m_pTransport);
  // Set before Open, so a state chosen with SetOnlineState before Load already holds when the
  // module starts up.
  m_pHost->FixOnlineState(m_nOnlineState.load());
  m_pHost->SetStatusListener([this](int32_t nStatus) {
    // The status is stored before the count rises. Start reads them the other way round, so once
    // it sees a new count it can't pick up the status from before it.
    m_nStatus.store(nStatus);
    m_nStatusCount.fetch_add(1);
  });
  std::string strError;
  if (!m_pHost->Open(&strError)) {
    std::fprintf(stderr, "module host: %s\n", strError.c_str());
    return false;
  }
  return true;
}

void ModuleHost::SetKeyHost(const std::string& strKeyHost) {
  if (m_pTransport) m_pTransport->SetHost(strKeyHost);
}

bool ModuleHost::Start(uint32_t nTimeoutMs, bool bAcceptLocal, const std::function<bool()>& fnGiveUp) {
  if (!m_pHost) return false;
  // Taken before StartAsync so that a status left from an earlier run does not count. With a count
  // of 4 and an old status of 2, nothing is accepted until the count changes.
  int32_t nSeen = m_nStatusCount.load();
  if (!m_pHost->StartAsync()) return false;
  // A status 3 may come before the 2 of a tree that loads after all.
  auto fnStarted = [&] {
    if (m_nStatusCount.load() == nSeen) return false;
    int32_t nStatus = m_nStatus.load();
    return nStatus == ROAM_STATUS_READY || (bAcceptLocal && nStatus == ROAM_STATUS_LOCAL);
  };
  PumpUntil([&] { return fnStarted() || (fnGiveUp && fnGiveUp()); }, nTimeoutMs);
  // The pump may have ended through fnGiveUp, so the condition itself is asked again.
  return fnStarted();
}

bool ModuleHost::WaitKeyExchanges(uint32_t nTimeoutMs) { return !m_pTransport || m_pTransport->WaitIdle(nTimeoutMs); }

void ModuleHost::Stop() {
  if (m_pHost) m_pHost->Stop();
}

void ModuleHost::Unload() {
  // Makes a second call harmless, such as the destructor's after an explicit Unload.
  if (!m_pHost) return;
  m_pHost->Close();
  m_pHost.reset();
  m_pTransport.reset();
}

bool ModuleHost::Write(uint32_t nAppId, const std::string& strPath, const std::string& strData) {
  return m_pHost && m_pHost->Write(nAppId, strPath, std::vector<uint8_t>(strData.begin(), strData.end()));
}

bool ModuleHost::Delete(uint32_t nAppId, const std::string& strPath) {
  return m_pHost && m_pHost->Delete(nAppId, strPath);
}

ReadOutcome ModuleHost::Read(uint32_t nAppId, const std::string& strPath, uint32_t nTimeoutMs) {
  // On the heap rather than the stack, because the callback may run after this method has given
  // up.
  auto pOutcome = std::make_unique<ReadOutcome>();
  ReadOutcome* pRaw = pOutcome.get();
  if (!m_pHost || !m_pHost->ReadWithCallback(nAppId, strPath, &ModuleHost::OnRead, pRaw)) return ReadOutcome();
  if (!PumpUntil([&] { return pRaw->bDelivered; }, nTimeoutMs)) {
    // A result may still come later: its record must stay valid.
    pOutcome.release();
    // A fresh outcome has bDelivered false, which tells a time-out or a refused read from a read
    // that ran and failed.
    return ReadOutcome();
  }
  return *pOutcome;
}

void ModuleHost::ReadAsync(uint32_t nAppId, const std::string& strPath, ReadOutcome* pOutcome) {
  ReadWithCallback(nAppId, strPath, &ModuleHost::OnRead, pOutcome);
}

void ModuleHost::ReadWithCallback(uint32_t nAppId, const std::string& strPath, PFN_RoamReadCallback pCallback,
                                  void* pUserData) {
  if (m_pHost) m_pHost->ReadWithCallback(nAppId, strPath, pCallback, pUserData);
}

bool ModuleHost::WaitIdle(uint32_t nTimeoutMs) {
  if (!m_pHost) return false;
  // Owned by the callback's record until it ran: a late call must find it.
  auto* pbIdle = new std::atomic<bool>(false);
  // The lambda captures nothing, so it converts to the plain function pointer PreLogout takes; the
  // flag travels as user data.
  m_pHost->PreLogout([](void* pUserData) { static_cast<std::atomic<bool>*>(pUserData)->store(true); }, pbIdle);
  bool bIdle = PumpUntil([&] { return pbIdle->load(); }, nTimeoutMs);
  if (bIdle) delete pbIdle;
  return bIdle;
}

void ModuleHost::PreLogout(PFN_RoamUserCallback pCallback, void* pUserData) {
  if (m_pHost) m_pHost->PreLogout(pCallback, pUserData);
}

void ModuleHost::Pump(uint32_t nMs) {
  // The condition is never true, so this pumps for the whole time.
  platform::PumpMessagesUntil([] { return false; }, nMs);
}

bool ModuleHost::PumpUntil(const std::function<bool()>& fnDone, uint32_t nTimeoutMs) {
  // The module's own messages wake the pump; the condition may also turn
  // true on other threads, so it is looked at every few milliseconds.
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  // The condition is looked at before the clock, so one that already holds succeeds even with a
  // time-out of 0. The wait may overrun by about one 5 ms slice.
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() >= tEnd) return false;
    platform::PumpMessagesUntil(fnDone, 5);
  }
  return true;
}

void ModuleHost::SetOnlineState(int32_t nState) {
  // Kept for a later Load as well as passed to the host that is running now.
  m_nOnlineState.store(nState);
  if (m_pHost) m_pHost->SetOnlineState(nState);
}

void ModuleHost::OnRead(const char* pszPath, bool bFailed, const uint8_t* pData, uint32_t ulDataLen,
                        void* pUserData) {
  auto* pOutcome = static_cast<ReadOutcome*>(pUserData);
  pOutcome->bDelivered = true;
  pOutcome->bFailed = bFailed;
  // Path and data are copied, so the outcome holds no pointer from the callback. Null data leaves
  // strData as it was.
  pOutcome->strPath = pszPath ? pszPath : "";
  if (pData) pOutcome->strData.assign(reinterpret_cast<const char*>(pData), ulDataLen);
}

}  // namespace roamtest
