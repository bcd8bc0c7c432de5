// Threads over pthreads.
//
// The state a thread reports through (finished flag, exit code) lives in a
// block shared by the handle and the thread, so an abandoned thread that
// outlives its handle still has somewhere to write when it ends.
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/debug.h"
#include "platform/thread_annotations.h"
#include "thread_internal.h"

namespace platform {

namespace {

// What the handle and the running thread share; mutex guards bFinished,
// bAbandoned, nExitCode, nKernelTid and bIdlePriority; the rest is set
// once before the thread starts.
struct ThreadState {
  ThreadProc pfnProc = nullptr;
  void* pArg = nullptr;
  uint32_t nThreadId = 0;
  std::shared_ptr<detail::MessageQueue> pQueue;  // handed to the thread at start

  platform::Mutex mutex;
  std::condition_variable cvFinished;
  bool bFinished GUARDED_BY(mutex) = false;
  bool bAbandoned GUARDED_BY(mutex) = false;
  unsigned nExitCode GUARDED_BY(mutex) = 0;
  // The kernel's id of the thread (0 until it runs) and whether it is to
  // run at the lowest priority: whichever of the thread and SetIdlePriority
  // comes second applies it.
  pid_t nKernelTid GUARDED_BY(mutex) = 0;
  bool bIdlePriority GUARDED_BY(mutex) = false;
};

// Nice 19 for one thread (Linux keeps a nice value per thread); a refusal
// is ignored, the thread then runs at its inherited priority.
constexpr int kLowestNice = 19;
void ApplyLowestPriority(pid_t nKernelTid) { setpriority(PRIO_PROCESS, static_cast<id_t>(nKernelTid), kLowestNice); }

std::atomic<uint32_t> g_nNextThreadId{1};
thread_local uint32_t t_nThreadId = 0;

void* ThreadMain(void* pStart) {
  std::shared_ptr<ThreadState> pState(std::move(*static_cast<std::shared_ptr<ThreadState>*>(pStart)));
  delete static_cast<std::shared_ptr<ThreadState>*>(pStart);

  detail::SetCurrentThreadId(pState->nThreadId);
  detail::AdoptThreadQueue(std::move(pState->pQueue));
  {
    platform::MutexLock lock(pState->mutex);
    pState->nKernelTid = gettid();
    if (pState->bIdlePriority) ApplyLowestPriority(pState->nKernelTid);
  }
  unsigned nExitCode = pState->pfnProc(pState->pArg);
  // The queue closes before the thread counts as finished, so a waiter sees
  // the thread's windows and messages already gone.
  detail::EndThreadQueue();

  platform::MutexLock lock(pState->mutex);
  pState->nExitCode = nExitCode;
  pState->bFinished = true;
  pState->cvFinished.notify_all();
  return nullptr;
}

}  // namespace

class ThreadHandle {
 public:
  pthread_t thread{};
  std::shared_ptr<ThreadState> pState;
};

namespace detail {

uint32_t AllocateThreadId() {
  uint32_t nId;
  do {
    nId = g_nNextThreadId.fetch_add(1, std::memory_order_relaxed);
  } while (nId == 0);
  return nId;
}

void SetCurrentThreadId(uint32_t nThreadId) { t_nThreadId = nThreadId; }

}  // namespace detail

ThreadHandle* StartThread(ThreadProc pfnProc, void* pArg, uint32_t* pThreadId) {
  if (!pfnProc) return nullptr;
  auto pState = std::make_shared<ThreadState>();
  pState->pfnProc = pfnProc;
  pState->pArg = pArg;
  pState->nThreadId = detail::AllocateThreadId();
  pState->pQueue = detail::CreateThreadQueue(pState->nThreadId);
  std::shared_ptr<detail::MessageQueue> pQueue = pState->pQueue;

  auto* pHandle = new ThreadHandle;
  pHandle->pState = pState;
  auto* pStart = new std::shared_ptr<ThreadState>(pState);
  if (pthread_create(&pHandle->thread, nullptr, &ThreadMain, pStart) != 0) {
    delete pStart;
    delete pHandle;
    detail::DiscardThreadQueue(pQueue);
    return nullptr;
  }
  if (pThreadId) *pThreadId = pState->nThreadId;
  return pHandle;
}

void SetIdlePriority(ThreadHandle* hThread) {
  if (!hThread) return;
  ThreadState& state = *hThread->pState;
  platform::MutexLock lock(state.mutex);
  state.bIdlePriority = true;
  if (state.nKernelTid && !state.bFinished) ApplyLowestPriority(state.nKernelTid);
}

bool WaitForThread(ThreadHandle* hThread, uint32_t nTimeoutMs) {
  if (!hThread) return false;
  ThreadState& state = *hThread->pState;
  platform::MutexLock lock(state.mutex);
  return state.cvFinished.wait_for(lock.Native(), std::chrono::milliseconds(nTimeoutMs),
                                   [&]() REQUIRES(state.mutex) { return state.bFinished; });
}

bool HasThreadFinished(ThreadHandle* hThread) {
  if (!hThread) return false;
  platform::MutexLock lock(hThread->pState->mutex);
  return hThread->pState->bFinished;
}

void TerminateThread(ThreadHandle* hThread, uint32_t nExitCode) {
  if (!hThread) return;
  ThreadState& state = *hThread->pState;
  {
    platform::MutexLock lock(state.mutex);
    if (state.bFinished || state.bAbandoned) return;
    state.bAbandoned = true;
  }
  char szLine[128];
  std::snprintf(szLine, sizeof(szLine), "TerminateThread: thread %u abandoned, still running (exit code %u)\n",
                state.nThreadId, nExitCode);
  OutputDebugStringA(szLine);
}

void CloseThread(ThreadHandle* hThread) {
  if (!hThread) return;
  bool bFinished;
  {
    platform::MutexLock lock(hThread->pState->mutex);
    bFinished = hThread->pState->bFinished;
  }
  // A finished thread is only returning from ThreadMain, so the join is
  // short; a running one is left to end on its own.
  if (bFinished) {
    pthread_join(hThread->thread, nullptr);
  } else {
    pthread_detach(hThread->thread);
  }
  delete hThread;
}

uint32_t GetCurrentThreadId() {
  if (t_nThreadId == 0) t_nThreadId = detail::AllocateThreadId();
  return t_nThreadId;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace platform
