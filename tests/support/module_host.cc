#include "module_host.h"

#include <dlfcn.h>
#include <httplib.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>

#include "cs_channel_host.h"
#include "key_transport.h"
#include "host_platform.h"
#include "module_loader.h"
#include "platform/window.h"
#include "zelto/engine_host.h"

namespace roamtest {

namespace {

template <class Fn>
Fn Export(ModuleLoader& loader, const char* pszName) {
  return loader.GetExportAs<Fn>(pszName);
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
  if (oSettings.nHttpTimeoutMs) vecEnv.emplace_back("ZeltoHttpTimeoutMs", std::to_string(oSettings.nHttpTimeoutMs));
  if (oSettings.nConnectTimeoutMs) {
    vecEnv.emplace_back("ZeltoHttpConnectTimeoutMs", std::to_string(oSettings.nConnectTimeoutMs));
  }
  return vecEnv;
}

void SetHostEnvironment(const HostSettings& oSettings) {
  ::unsetenv("XDG_DOCUMENTS_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  for (const auto& [strName, strValue] : HostEnvironment(oSettings)) ::setenv(strName.c_str(), strValue.c_str(), 1);
}

ModuleHost::ModuleHost() = default;

ModuleHost::~ModuleHost() { Unload(); }

bool ModuleHost::Load(const std::string& strModulePath, const std::string& strKeyHost, uint32_t nUin,
                      const std::string& strPassword) {
  if (m_pLoader) return false;
  m_pPlatform = std::make_unique<HostPlatform>();
  m_pTransport = std::make_shared<HttpKeyTransport>(strKeyHost, nUin, strPassword);
  m_pChannel = std::make_unique<CsChannelHost>(*m_pPlatform, m_pTransport);
  m_pLoader = std::make_unique<ModuleLoader>();
  if (!m_pLoader->Load(strModulePath) || !m_pLoader->Startup(m_pPlatform.get())) return false;
  ModuleLoader& loader = *m_pLoader;
  m_pfnStart = Export<PFN_StoreStartAppDataRoamSystem>(loader, "StoreStartAppDataRoamSystem");
  m_pfnStop = Export<PFN_StoreStopAppDataRoamSystem>(loader, "StoreStopAppDataRoamSystem");
  m_pfnWrite = Export<PFN_StoreWriteFile>(loader, "StoreWriteFile");
  m_pfnRead = Export<PFN_StoreReadFile>(loader, "StoreReadFile");
  m_pfnDelete = Export<PFN_StoreDeleteFile>(loader, "StoreDeleteFile");
  m_pfnPreLogout = Export<PFN_PreLogoutAppDataRoam>(loader, "PreLogoutAppDataRoam");
  m_pfnAddStatus = Export<PFN_AddAppDataRoamStatusChangeCallback>(loader, "AddAppDataRoamStatusChangeCallback");
  m_pfnRemoveStatus =
      Export<PFN_RemoveAppDataRoamStatusChangeCallback>(loader, "RemoveAppDataRoamStatusChangeCallback");
  return m_pfnStart && m_pfnStop && m_pfnWrite && m_pfnRead && m_pfnDelete && m_pfnPreLogout && m_pfnAddStatus &&
         m_pfnRemoveStatus;
}

void ModuleHost::SetKeyHost(const std::string& strKeyHost) {
  if (m_pTransport) m_pTransport->SetHost(strKeyHost);
}

bool ModuleHost::Start(uint32_t nTimeoutMs, bool bAcceptLocal, const std::function<bool()>& fnGiveUp) {
  if (!m_pfnStart) return false;
  if (!m_bStarted) m_pfnAddStatus(&ModuleHost::OnStatus, this);
  m_bStarted = true;
  int32_t nSeen = m_nStatusCount.load();
  if (!m_pfnStart()) return false;
  auto fnStarted = [&] {
    if (m_nStatusCount.load() == nSeen) return false;
    int32_t nStatus = m_nStatus.load();
    return nStatus == ROAM_STATUS_READY || (bAcceptLocal && nStatus == ROAM_STATUS_LOCAL);
  };
  PumpUntil([&] { return fnStarted() || (fnGiveUp && fnGiveUp()); }, nTimeoutMs);
  return fnStarted();
}

bool ModuleHost::WaitKeyExchanges(uint32_t nTimeoutMs) { return !m_pTransport || m_pTransport->WaitIdle(nTimeoutMs); }

void ModuleHost::Stop() {
  if (m_pfnStop) m_pfnStop();
}

void ModuleHost::Unload() {
  if (!m_pLoader) return;
  if (m_bStarted && m_pfnRemoveStatus) m_pfnRemoveStatus(&ModuleHost::OnStatus);
  m_bStarted = false;
  m_pLoader->Unload();
  m_pLoader.reset();
  m_pChannel.reset();
  m_pTransport.reset();
  m_pPlatform.reset();
  m_pfnStart = nullptr;
}

bool ModuleHost::Write(uint32_t nAppId, const std::string& strPath, const std::string& strData) {
  return m_pfnWrite(nAppId, strPath.c_str(), reinterpret_cast<const uint8_t*>(strData.data()),
                    static_cast<uint32_t>(strData.size()));
}

bool ModuleHost::Delete(uint32_t nAppId, const std::string& strPath) { return m_pfnDelete(nAppId, strPath.c_str()); }

ReadOutcome ModuleHost::Read(uint32_t nAppId, const std::string& strPath, uint32_t nTimeoutMs) {
  auto pOutcome = std::make_unique<ReadOutcome>();
  ReadOutcome* pRaw = pOutcome.get();
  m_pfnRead(nAppId, strPath.c_str(), &ModuleHost::OnRead, pRaw);
  if (!PumpUntil([&] { return pRaw->bDelivered; }, nTimeoutMs)) {
    // A result may still come later: its record must stay valid.
    pOutcome.release();
    return ReadOutcome();
  }
  return *pOutcome;
}

void ModuleHost::ReadAsync(uint32_t nAppId, const std::string& strPath, ReadOutcome* pOutcome) {
  m_pfnRead(nAppId, strPath.c_str(), &ModuleHost::OnRead, pOutcome);
}

void ModuleHost::ReadWithCallback(uint32_t nAppId, const std::string& strPath, PFN_RoamReadCallback pCallback,
                                  void* pUserData) {
  m_pfnRead(nAppId, strPath.c_str(), pCallback, pUserData);
}

bool ModuleHost::WaitIdle(uint32_t nTimeoutMs) {
  // Owned by the callback's record until it ran: a late call must find it.
  auto* pbIdle = new std::atomic<bool>(false);
  m_pfnPreLogout([](void* pUserData) { static_cast<std::atomic<bool>*>(pUserData)->store(true); }, pbIdle);
  bool bIdle = PumpUntil([&] { return pbIdle->load(); }, nTimeoutMs);
  if (bIdle) delete pbIdle;
  return bIdle;
}

void ModuleHost::PreLogout(PFN_RoamUserCallback pCallback, void* pUserData) { m_pfnPreLogout(pCallback, pUserData); }

void ModuleHost::Pump(uint32_t nMs) {
  platform::PumpMessagesUntil([] { return false; }, nMs);
}

bool ModuleHost::PumpUntil(const std::function<bool()>& fnDone, uint32_t nTimeoutMs) {
  // The module's own messages wake the pump; the condition may also turn
  // true on other threads, so it is looked at every few milliseconds.
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() >= tEnd) return false;
    platform::PumpMessagesUntil(fnDone, 5);
  }
  return true;
}

void ModuleHost::SetOnlineState(int32_t nState) {
  const char* pszBin = ::getenv("ZeltoBinPath");
  std::string strEngine = std::string(pszBin ? pszBin : ".") + "/coreserviceengine.so";
  void* hEngine = ::dlopen(strEngine.c_str(), RTLD_NOW);
  if (!hEngine) return;
  auto pfnSet = reinterpret_cast<PFN_ZeltoEngineSetValue>(::dlsym(hEngine, kZeltoEngineSetOnlineStateName));
  if (pfnSet) pfnSet(nState);
  ::dlclose(hEngine);
}

void ModuleHost::OnStatus(void* pUserData, int32_t nStatus) {
  auto* pHost = static_cast<ModuleHost*>(pUserData);
  pHost->m_nStatus.store(nStatus);
  pHost->m_nStatusCount.fetch_add(1);
}

void ModuleHost::OnRead(const char* pszPath, bool bFailed, const uint8_t* pData, uint32_t ulDataLen,
                        void* pUserData) {
  auto* pOutcome = static_cast<ReadOutcome*>(pUserData);
  pOutcome->bDelivered = true;
  pOutcome->bFailed = bFailed;
  pOutcome->strPath = pszPath ? pszPath : "";
  if (pData) pOutcome->strData.assign(reinterpret_cast<const char*>(pData), ulDataLen);
}

}  // namespace roamtest
