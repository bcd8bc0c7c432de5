#include "engine/zk_thread_model.h"

namespace {

constexpr uint32_t kTerminatedExitCode = 1;

}  // namespace

// The run record of the thread this code runs on, if a CZKThreadModel
// started it; the thread procedure holds the record meanwhile. A plain
// pointer: a thread-local with a destructor would keep the library from
// being unloaded.
static thread_local void* t_pCurrentRun = nullptr;

CZKThreadModel::CZKThreadModel() = default;

CZKThreadModel::~CZKThreadModel() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_hThread) {
    if (m_pRun->bRunning.load()) platform::TerminateThread(m_hThread, kTerminatedExitCode);
    platform::CloseThread(m_hThread);
    m_hThread = nullptr;
  }
}

unsigned CZKThreadModel::ThreadProc(void* pArg) {
  std::unique_ptr<std::shared_ptr<ThreadRun>> pStart(static_cast<std::shared_ptr<ThreadRun>*>(pArg));
  std::shared_ptr<ThreadRun> pRun = *pStart;
  t_pCurrentRun = pRun.get();
  CZKThreadModel* pThis = pRun->pOwner;
  pThis->m_evStarted.Set();
  pThis->OnThreadEnter();
  unsigned nResult = pThis->Run();
  pThis->OnThreadExit();
  pRun->bRunning.store(false);
  t_pCurrentRun = nullptr;
  return nResult;
}

void CZKThreadModel::CloseEndedThreadLocked() {
  if (!m_hThread || m_bStopping || m_pRun->bRunning.load()) return;
  platform::CloseThread(m_hThread);
  m_hThread = nullptr;
  m_pRun.reset();
}

bool CZKThreadModel::StartThread() {
  std::lock_guard<std::mutex> lock(m_mutex);
  CloseEndedThreadLocked();
  if (m_hThread || m_bStopping) return false;
  auto pRun = std::make_shared<ThreadRun>(this);
  auto* pStart = new std::shared_ptr<ThreadRun>(pRun);
  m_hThread = platform::StartThread(&CZKThreadModel::ThreadProc, pStart, &m_nThreadId);
  if (!m_hThread) {
    delete pStart;
    return false;
  }
  m_pRun = std::move(pRun);
  if (m_nIdlePriority) platform::SetIdlePriority(m_hThread);
  m_nStopRequested = 0;
  return true;
}

void CZKThreadModel::StopThread(uint32_t nTimeoutMs) {
  platform::ThreadHandle* hThread;
  std::shared_ptr<ThreadRun> pRun;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_nStopRequested = 1;
    if (m_bStopping) {
      m_cvStopped.wait(lock, [this] { return !m_bStopping; });
      return;
    }
    if (!m_hThread) return;
    // The handle stays held during the wait, so no second thread starts.
    m_bStopping = true;
    hThread = m_hThread;
    pRun = m_pRun;
  }
  pRun->evStop.Set();
  pRun->evWake.Set();
  if (!platform::WaitForThread(hThread, nTimeoutMs)) platform::TerminateThread(hThread, kTerminatedExitCode);
  std::lock_guard<std::mutex> lock(m_mutex);
  platform::CloseThread(hThread);
  m_hThread = nullptr;
  m_pRun.reset();
  m_bStopping = false;
  m_cvStopped.notify_all();
}

bool CZKThreadModel::IsStopRequested() {
  auto* pOwnRun = static_cast<ThreadRun*>(t_pCurrentRun);
  if (pOwnRun && pOwnRun->pOwner == this) return pOwnRun->evStop.IsSet();
  // Asked from another thread: the current thread's request, if any.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pRun && m_pRun->evStop.IsSet();
}

bool CZKThreadModel::IsThreadRunning() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hThread && m_pRun->bRunning.load();
}

void CZKThreadModel::CloseThreadHandle() {
  std::lock_guard<std::mutex> lock(m_mutex);
  CloseEndedThreadLocked();
}

void CZKThreadModel::WakeThread() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_pRun) m_pRun->evWake.Set();
}

bool CZKThreadModel::WaitForWake(uint32_t nTimeoutMs) {
  auto* pOwnRun = static_cast<ThreadRun*>(t_pCurrentRun);
  if (!pOwnRun || pOwnRun->pOwner != this) return false;
  bool bWoken = pOwnRun->evWake.Wait(nTimeoutMs);
  // Reset before the work that follows looks at what was queued: a wake
  // that comes after this line is for work the next wait must not sleep
  // through, and it stays set.
  pOwnRun->evWake.Reset();
  return bWoken;
}
