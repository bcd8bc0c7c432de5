#include "engine/zk_thread_model.h"

namespace {
constexpr uint32_t kTerminatedExitCode = 1;
}

CZKThreadModel::CZKThreadModel() = default;

CZKThreadModel::~CZKThreadModel() {
  if (m_hThread) {
    if (m_nRunning.load()) platform::TerminateThread(m_hThread, kTerminatedExitCode);
    platform::CloseThread(m_hThread);
    m_hThread = nullptr;
  }
}

unsigned CZKThreadModel::ThreadProc(void* pArg) {
  auto* pThis = static_cast<CZKThreadModel*>(pArg);
  pThis->m_evStarted.Set();
  pThis->OnThreadEnter();
  unsigned nResult = pThis->Run();
  pThis->OnThreadExit();
  pThis->m_nRunning.store(0);
  return nResult;
}

bool CZKThreadModel::StartThread() {
  if (!m_nRunning.load() && m_hThread) CloseThreadHandle();
  if (m_hThread) return false;
  m_evStop.Reset();
  // Counted as running before the thread can finish and clear the flag.
  m_nRunning.store(1);
  m_hThread = platform::StartThread(&CZKThreadModel::ThreadProc, this, &m_nThreadId);
  if (!m_hThread) {
    m_nRunning.store(0);
    return false;
  }
  if (m_nIdlePriority) platform::SetIdlePriority(m_hThread);
  m_nStopRequested = 0;
  return true;
}

void CZKThreadModel::StopThread(uint32_t nTimeoutMs) {
  m_nStopRequested = 1;
  if (!m_hThread) return;
  m_evStop.Set();
  if (!platform::WaitForThread(m_hThread, nTimeoutMs)) platform::TerminateThread(m_hThread, kTerminatedExitCode);
  CloseThreadHandle();
}

bool CZKThreadModel::IsStopRequested() {
  if (!m_evStop.IsSet()) return false;
  m_evStop.Reset();
  return true;
}

bool CZKThreadModel::IsThreadRunning() {
  if (!m_nRunning.load()) CloseThreadHandle();
  return m_nRunning.load() != 0;
}

void CZKThreadModel::CloseThreadHandle() {
  if (m_hThread) platform::CloseThread(m_hThread);
  m_hThread = nullptr;
  m_nRunning.store(0);
}
