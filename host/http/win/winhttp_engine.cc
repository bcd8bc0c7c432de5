#include "winhttp_engine.h"

#include <limits>
#include <system_error>
#include <utility>

#include "http_settings.h"

namespace zlhttp {
namespace {

// Keeps this library loaded for the rest of the process: its threads never
// end, so an unload would leave them running in freed code.
void PinThisLibrary() {
  HMODULE hSelf = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&PinThisLibrary), &hSelf);
}

}  // namespace

HttpEngine& HttpEngine::Instance() {
  static HttpEngine* s_pEngine = new HttpEngine();
  return *s_pEngine;
}

bool HttpEngine::StartLocked() {
  m_hSession = OpenWinHttpSession();
  if (!m_hSession) return false;
  try {
    std::thread thDelivery(&HttpEngine::DeliveryMain, this);
    m_idDelivery = thDelivery.get_id();
    thDelivery.detach();
  } catch (const std::system_error&) {
    WinHttpCloseHandle(m_hSession);
    m_hSession = nullptr;
    return false;
  }
  PinThisLibrary();
  m_bStarted = true;
  return true;
}

uint32_t HttpEngine::Start(std::unique_ptr<HttpTransfer> pTransfer, ZLHttpCallback onComplete,
                           ZLHttpCallback onOther) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bStarted && !StartLocked()) return 0;
  // Ids are never reused within the process.
  if (m_nLastId == std::numeric_limits<uint32_t>::max()) return 0;
  uint32_t nId = ++m_nLastId;
  pTransfer->m_nRequestId = nId;
  m_mapCallables.emplace(nId, Callables{std::move(onComplete), std::move(onOther)});
  AdmitLocked(std::move(pTransfer));
  return nId;
}

void HttpEngine::AdmitLocked(std::unique_ptr<HttpTransfer> pTransfer) {
  HostSlots& oSlots = m_mapHosts[pTransfer->HostKey()];
  if (oSlots.nRunning >= GetHttpSettings().nMaxHostConnections) {
    uint32_t nId = pTransfer->m_nRequestId;
    oSlots.dqWaiting.push_back(nId);
    m_mapWaiting.emplace(nId, std::move(pTransfer));
    return;
  }
  ++oSlots.nRunning;
  m_dqReady.push_back(std::move(pTransfer));
  if (m_nIdleWorkers >= m_dqReady.size() || m_nWorkers >= GetHttpSettings().nMaxTotalConnections) {
    m_cvWork.notify_one();
    return;
  }
  try {
    std::thread(&HttpEngine::WorkerMain, this).detach();
    ++m_nWorkers;
  } catch (const std::system_error&) {
    // The running workers take it in turn.
  }
  if (m_nWorkers == 0) {
    // No thread can run it: it completes as a failed exchange.
    std::unique_ptr<HttpTransfer> pFailed = std::move(m_dqReady.back());
    m_dqReady.pop_back();
    ReleaseSlotLocked(pFailed->HostKey());
    m_dqFinished.push_back(std::move(pFailed));
    m_cvFinished.notify_one();
  }
}

void HttpEngine::ReleaseSlotLocked(const std::string& strHostKey) {
  auto itHost = m_mapHosts.find(strHostKey);
  if (itHost == m_mapHosts.end()) return;
  HostSlots& oSlots = itHost->second;
  if (oSlots.nRunning > 0) --oSlots.nRunning;
  while (oSlots.nRunning < GetHttpSettings().nMaxHostConnections && !oSlots.dqWaiting.empty()) {
    uint32_t nId = oSlots.dqWaiting.front();
    oSlots.dqWaiting.pop_front();
    auto it = m_mapWaiting.find(nId);
    if (it == m_mapWaiting.end()) continue;  // cancelled while waiting
    ++oSlots.nRunning;
    m_dqReady.push_back(std::move(it->second));
    m_mapWaiting.erase(it);
    m_cvWork.notify_one();
  }
  if (oSlots.nRunning == 0 && oSlots.dqWaiting.empty()) m_mapHosts.erase(itHost);
}

void HttpEngine::WorkerMain() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    ++m_nIdleWorkers;
    m_cvWork.wait(lock, [this] { return !m_dqReady.empty(); });
    --m_nIdleWorkers;
    std::unique_ptr<HttpTransfer> pTransfer = std::move(m_dqReady.front());
    m_dqReady.pop_front();
    bool bWanted = m_mapCallables.count(pTransfer->m_nRequestId) != 0;
    if (bWanted) {
      lock.unlock();
      pTransfer->Run(m_hSession);
      lock.lock();
    }
    // The next waiting transfer of the host starts before this completion
    // runs, so a slow completion does not hold the slot.
    ReleaseSlotLocked(pTransfer->HostKey());
    if (bWanted) {
      m_dqFinished.push_back(std::move(pTransfer));
      m_cvFinished.notify_one();
    } else {
      lock.unlock();
      pTransfer.reset();
      lock.lock();
    }
  }
}

void HttpEngine::DeliveryMain() {
  for (;;) {
    std::unique_ptr<HttpTransfer> pTransfer;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cvFinished.wait(lock, [this] { return !m_dqFinished.empty(); });
      pTransfer = std::move(m_dqFinished.front());
      m_dqFinished.pop_front();
    }
    Deliver(std::move(pTransfer));
  }
}

void HttpEngine::Deliver(std::unique_ptr<HttpTransfer> pTransfer) {
  uint32_t nId = pTransfer->m_nRequestId;
  Callables oCallables;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_mapCallables.find(nId);
    if (it == m_mapCallables.end()) return;  // cancelled
    oCallables = std::move(it->second);
    m_mapCallables.erase(it);
    m_nRunningId = nId;
  }
  try {
    oCallables.onComplete(&pTransfer->Response());
  } catch (...) {
    // A completion must not throw; the thread keeps serving the others.
  }
  // The library's copies go before a waiting cancel is released.
  oCallables = Callables();
  pTransfer.reset();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nRunningId = 0;
  }
  m_cvCompletionDone.notify_all();
}

void HttpEngine::Cancel(uint32_t nRequestId) {
  Callables oDropped;
  std::unique_ptr<HttpTransfer> pWaiting;
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_bStarted || nRequestId == 0) return;
  auto it = m_mapCallables.find(nRequestId);
  if (it != m_mapCallables.end()) {
    oDropped = std::move(it->second);
    m_mapCallables.erase(it);
    // A transfer still waiting for its host's slot goes at once; one that
    // runs or has run is dropped by its worker or by the delivery thread.
    auto itWaiting = m_mapWaiting.find(nRequestId);
    if (itWaiting != m_mapWaiting.end()) {
      pWaiting = std::move(itWaiting->second);
      m_mapWaiting.erase(itWaiting);
    }
  } else if (m_nRunningId == nRequestId && std::this_thread::get_id() != m_idDelivery) {
    // Its completion is running: wait until it returned. From inside a
    // completion there is nothing to wait for.
    m_cvCompletionDone.wait(lock, [&] { return m_nRunningId != nRequestId; });
  }
  lock.unlock();
  // oDropped releases the handles here, outside the lock.
}

}  // namespace zlhttp
