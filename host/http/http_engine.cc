#include "http_engine.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "http_settings.h"

// Set in builds with the address sanitizer, whose leak checker must be told
// about the callables that are left unreleased on purpose.
#if defined(__SANITIZE_ADDRESS__)
#define ZLHTTP_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZLHTTP_LEAK_CHECKER 1
#endif
#endif
#ifndef ZLHTTP_LEAK_CHECKER
#define ZLHTTP_LEAK_CHECKER 0
#endif
#if ZLHTTP_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace zlhttp {
namespace {

// Upper bound of one wait; the multi handle shortens it to its own timers.
constexpr int kPollMs = 1000;

void ShutdownAtExit() { HttpEngine::Instance().Shutdown(); }

}  // namespace

HttpEngine& HttpEngine::Instance() {
  static HttpEngine* s_pEngine = new HttpEngine();
  return *s_pEngine;
}

bool HttpEngine::StartThreadLocked() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  const HttpSettings& oSettings = GetHttpSettings();
  m_pMulti = curl_multi_init();
  if (!m_pMulti) {
    curl_global_cleanup();
    return false;
  }
  curl_multi_setopt(m_pMulti, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(oSettings.nMaxHostConnections));
  curl_multi_setopt(m_pMulti, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                    static_cast<long>(oSettings.nMaxTotalConnections));
  curl_multi_setopt(m_pMulti, CURLMOPT_MAXCONNECTS,
                    static_cast<long>(oSettings.nMaxTotalConnections));
  try {
    m_thread = std::thread(&HttpEngine::Run, this);
  } catch (const std::system_error&) {
    curl_multi_cleanup(m_pMulti);
    m_pMulti = nullptr;
    curl_global_cleanup();
    return false;
  }
  m_idEventThread = m_thread.get_id();
  // Registered after the global set-up above, so it runs before the
  // transfer library's own exit handlers.
  std::atexit(&ShutdownAtExit);
  m_bStarted = true;
  return true;
}

uint32_t HttpEngine::Start(std::unique_ptr<HttpTransfer> pTransfer, ZLHttpCallback onComplete,
                           ZLHttpCallback onOther) {
  platform::MutexLock lock(m_mutex);
  if (m_bStopping) return 0;
  if (!m_bStarted && !StartThreadLocked()) return 0;
  // Ids are never reused within the process.
  if (m_nLastId == std::numeric_limits<uint32_t>::max()) return 0;
  uint32_t nId = ++m_nLastId;
  pTransfer->m_nRequestId = nId;
  m_mapCallables.emplace(nId, Callables{std::move(onComplete), std::move(onOther)});
  m_vecNew.push_back(std::move(pTransfer));
  curl_multi_wakeup(m_pMulti);
  return nId;
}

void HttpEngine::Cancel(uint32_t nRequestId) {
  Callables oDropped;
  platform::MutexLock lock(m_mutex);
  if (!m_bStarted || nRequestId == 0) return;
  auto it = m_mapCallables.find(nRequestId);
  if (it != m_mapCallables.end()) {
    oDropped = std::move(it->second);
    m_mapCallables.erase(it);
    if (!m_bStopping) {
      m_vecCancelled.push_back(nRequestId);
      curl_multi_wakeup(m_pMulti);
    }
  } else if (m_nRunningId == nRequestId && std::this_thread::get_id() != m_idEventThread) {
    // Its completion is running on the event thread: wait until it returned.
    // From inside a completion there is nothing to wait for.
    m_cvCompletionDone.wait(lock.Native(), [&]() REQUIRES(m_mutex) { return m_nRunningId != nRequestId; });
  }
  lock.Unlock();
  // oDropped releases the handles here, outside the lock.
}

void HttpEngine::Shutdown() {
  {
    platform::MutexLock lock(m_mutex);
    if (!m_bStarted || m_bStopping) return;
    m_bStopping = true;
    curl_multi_wakeup(m_pMulti);
  }
  if (std::this_thread::get_id() == m_idEventThread) {
    // Exit called from a completion: the thread cannot join itself. Should
    // the completion ever return, the thread stops on its own.
    m_thread.detach();
    return;
  }
  m_thread.join();
  curl_multi_cleanup(m_pMulti);
  m_pMulti = nullptr;
  curl_global_cleanup();
}

void HttpEngine::Run() {
  for (;;) {
    std::vector<std::unique_ptr<HttpTransfer>> vecNew;
    std::vector<uint32_t> vecCancelled;
    {
      platform::MutexLock lock(m_mutex);
      if (m_bStopping) break;
      vecNew.swap(m_vecNew);
      vecCancelled.swap(m_vecCancelled);
    }
    AddTransfers(vecNew);
    DropTransfers(vecCancelled);

    int nRunning = 0;
    curl_multi_perform(m_pMulti, &nRunning);
    int nQueued = 0;
    while (CURLMsg* pMsg = curl_multi_info_read(m_pMulti, &nQueued)) {
      if (pMsg->msg == CURLMSG_DONE) FinishTransfer(pMsg->easy_handle, pMsg->data.result);
    }
    if (curl_multi_poll(m_pMulti, nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  AbandonAll();
}

void HttpEngine::AddTransfers(std::vector<std::unique_ptr<HttpTransfer>>& vecNew) {
  for (std::unique_ptr<HttpTransfer>& pTransfer : vecNew) {
    if (!pTransfer->SetUp()) {
      // Could not run at all: completes as a failed exchange.
      pTransfer->Response().Clear();
      Deliver(*pTransfer);
      continue;
    }
    HttpTransfer& oTransfer = *pTransfer;
    m_mapActive.emplace(oTransfer.m_nRequestId, std::move(pTransfer));
    Admit(oTransfer);
  }
}

void HttpEngine::Admit(HttpTransfer& oTransfer) {
  HostSlots& oSlots = m_mapHosts[oTransfer.HostKey()];
  if (oSlots.nRunning >= GetHttpSettings().nMaxHostConnections) {
    oSlots.dqWaiting.push_back(oTransfer.m_nRequestId);
    return;
  }
  ++oSlots.nRunning;
  std::string strHostKey = oTransfer.HostKey();  // Launch may free the transfer
  if (!Launch(oTransfer)) ReleaseSlot(strHostKey);
}

// Adds the transfer to the multi handle; a refusal completes it as failed
// and frees it.
bool HttpEngine::Launch(HttpTransfer& oTransfer) {
  if (curl_multi_add_handle(m_pMulti, oTransfer.Easy()) == CURLM_OK) {
    oTransfer.m_bRunning = true;
    return true;
  }
  auto it = m_mapActive.find(oTransfer.m_nRequestId);
  std::unique_ptr<HttpTransfer> pOwned = std::move(it->second);
  m_mapActive.erase(it);
  pOwned->Response().Clear();
  Deliver(*pOwned);
  return false;
}

void HttpEngine::ReleaseSlot(const std::string& strHostKey) {
  auto itHost = m_mapHosts.find(strHostKey);
  if (itHost == m_mapHosts.end()) return;
  HostSlots& oSlots = itHost->second;
  if (oSlots.nRunning > 0) --oSlots.nRunning;
  while (oSlots.nRunning < GetHttpSettings().nMaxHostConnections && !oSlots.dqWaiting.empty()) {
    uint32_t nId = oSlots.dqWaiting.front();
    oSlots.dqWaiting.pop_front();
    auto it = m_mapActive.find(nId);
    if (it == m_mapActive.end()) continue;  // cancelled while waiting
    ++oSlots.nRunning;
    if (!Launch(*it->second)) --oSlots.nRunning;
  }
  if (oSlots.nRunning == 0 && oSlots.dqWaiting.empty()) m_mapHosts.erase(itHost);
}

void HttpEngine::DropTransfers(const std::vector<uint32_t>& vecCancelled) {
  for (uint32_t nId : vecCancelled) {
    auto it = m_mapActive.find(nId);
    if (it == m_mapActive.end()) continue;
    std::unique_ptr<HttpTransfer> pOwned = std::move(it->second);
    m_mapActive.erase(it);
    if (pOwned->m_bRunning) {
      curl_multi_remove_handle(m_pMulti, pOwned->Easy());
      ReleaseSlot(pOwned->HostKey());
    }
  }
}

void HttpEngine::FinishTransfer(CURL* pEasy, CURLcode eResult) {
  HttpTransfer* pTransfer = nullptr;
  curl_easy_getinfo(pEasy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&pTransfer));
  long nConnects = 0;
  if (curl_easy_getinfo(pEasy, CURLINFO_NUM_CONNECTS, &nConnects) == CURLE_OK && nConnects > 0) {
    m_nConnections.fetch_add(static_cast<uint64_t>(nConnects), std::memory_order_relaxed);
  }
  ZLHttpResponse& oResponse = pTransfer->Response();
  long nCode = 0;
  // The transfer library takes an answer that ends inside its head as
  // complete; without the head's closing empty line it is cut short.
  if (eResult == CURLE_OK && oResponse.bHeadComplete &&
      curl_easy_getinfo(pEasy, CURLINFO_RESPONSE_CODE, &nCode) == CURLE_OK) {
    oResponse.nStatusCode = static_cast<int32_t>(nCode);
    oResponse.RefuseOnDigestMismatch();
  } else {
    oResponse.Clear();
  }
  curl_multi_remove_handle(m_pMulti, pEasy);
  auto it = m_mapActive.find(pTransfer->m_nRequestId);
  if (it == m_mapActive.end()) return;
  std::unique_ptr<HttpTransfer> pOwned = std::move(it->second);
  m_mapActive.erase(it);
  pOwned->m_bRunning = false;
  // The next waiting transfer of the host starts before this completion
  // runs, so a slow completion does not hold the slot.
  ReleaseSlot(pOwned->HostKey());
  Deliver(*pOwned);
}

void HttpEngine::Deliver(HttpTransfer& oTransfer) {
  uint32_t nId = oTransfer.m_nRequestId;
  Callables oCallables;
  {
    platform::MutexLock lock(m_mutex);
    auto it = m_mapCallables.find(nId);
    if (it == m_mapCallables.end()) return;  // cancelled
    oCallables = std::move(it->second);
    m_mapCallables.erase(it);
    m_nRunningId = nId;
  }
  try {
    oCallables.onComplete(&oTransfer.Response());
  } catch (...) {
    // A completion must not throw; the event thread keeps serving the others.
  }
  // The library's copies go before a waiting cancel is released.
  oCallables = Callables();
  {
    platform::MutexLock lock(m_mutex);
    m_nRunningId = 0;
  }
  m_cvCompletionDone.notify_all();
}

void HttpEngine::AbandonAll() {
  std::vector<Callables> vecLeft;
  {
    platform::MutexLock lock(m_mutex);
    for (auto& [nId, oCallables] : m_mapCallables) vecLeft.push_back(std::move(oCallables));
    m_mapCallables.clear();
    m_vecNew.clear();
    m_vecCancelled.clear();
  }
  if (!vecLeft.empty()) {
    // Deliberately never released: see the header. The leak checker of
    // the sanitizer build is told so.
    [[maybe_unused]] auto* pLeft = new std::vector<Callables>(std::move(vecLeft));
#if ZLHTTP_LEAK_CHECKER
    __lsan_ignore_object(pLeft);
#endif
  }
  for (auto& [nId, pTransfer] : m_mapActive) {
    if (pTransfer->m_bRunning) curl_multi_remove_handle(m_pMulti, pTransfer->Easy());
  }
  m_mapActive.clear();
  m_mapHosts.clear();
}

}  // namespace zlhttp
