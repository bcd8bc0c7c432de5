/*
 * Runs the module inside the benchmark process and drives its message queue from the calling
 * thread. Start brings the module up, connects results and status changes, then pumps until
 * OnStatus has stored a status or the time is up. The destructor takes the same steps back, and
 * PumpUntil is the timed loop around Pump.
 */
#include "in_process_host.h"

#include <thread>

#include "bench_support.h"
#include "cs_channel_host.h"
#include "key_transport.h"
#include "platform/dynlib.h"
#include "platform/window.h"
#include "zelto/appdataroam.h"
#include "zlhttp_diagnostics.h"

namespace roambench {

InProcessHost::InProcessHost(std::string strStoreHost, uint32_t ulUin, std::string strPassword) {
  m_pChannel = std::make_unique<CsChannelHost>(
      m_oPlatform, std::make_shared<roamtest::HttpKeyTransport>(std::move(strStoreHost), ulUin, std::move(strPassword)));
}

InProcessHost::~InProcessHost() {
  if (!m_bStarted) return;
  // The callback goes first, so that status changes during the stop no longer reach this object.
  RemoveAppDataRoamStatusChangeCallback(&InProcessHost::OnStatus);
  StoreStopAppDataRoamSystem();
  m_oPlatform.SetResultReceiver(nullptr);
  Cleanup();
  m_oPlatform.ReleaseModuleEntries();
}

bool InProcessHost::Start(uint32_t nTimeoutMs) {
  if (!Startup(&m_oPlatform)) return false;
  // Set before the remaining steps, so the destructor also cleans up after a roaming system that
  // failed to start or timed out.
  m_bStarted = true;
  m_oPlatform.SetResultReceiver([](IZeltoApiResult* pResult) { return OnResult(pResult); });
  AddAppDataRoamStatusChangeCallback(&InProcessHost::OnStatus, this);
  if (!StoreStartAppDataRoamSystem()) return false;
  PumpUntil([this] { return m_nStatus.load() != ROAM_STATUS_NONE; }, nTimeoutMs);
  // The status decides, not the wait's result: a timeout and any status other than ready both give
  // false.
  return m_nStatus.load() == ROAM_STATUS_READY;
}

void InProcessHost::OnStatus(void* pUserData, int32_t nStatus) {
  static_cast<InProcessHost*>(pUserData)->m_nStatus.store(nStatus);
}

int InProcessHost::Pump() {
  int nCount = 0;
  platform::MSG msg;
  while (platform::PeekMessage(&msg, true)) {
    platform::DispatchMessage(&msg);
    ++nCount;
  }
  return nCount;
}

bool InProcessHost::PumpUntil(const std::function<bool()>& bDone, uint32_t nTimeoutMs) {
  // Widened before multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
  uint64_t tEnd = NowNanos() + static_cast<uint64_t>(nTimeoutMs) * 1000000;
  for (;;) {
    // Pumping and checking come before the deadline test, so even a timeout of 0 gets one full
    // round.
    Pump();
    if (bDone()) return true;
    if (NowNanos() >= tEnd) return false;
    // Wakes at once for a message, else polls again within a millisecond.
    platform::WaitMessage(1);
  }
}

uint64_t InProcessHost::HttpConnectionCount() {
  // The same file the module loaded, so the same library instance.
  static PFN_zlGetConnectionCount s_pfnCount = [] {
    std::string strBin = Setting("ZeltoBinPath");
    platform::LibraryHandle hLib = platform::LoadLibrary(strBin + "/ZLHttp.so");
    return hLib ? reinterpret_cast<PFN_zlGetConnectionCount>(platform::GetProcAddress(hLib, "zlGetConnectionCount"))
                : nullptr;
  }();
  // The lookup runs once; if it failed, the count stays 0 for the rest of the process.
  return s_pfnCount ? s_pfnCount() : 0;
}

}  // namespace roambench
