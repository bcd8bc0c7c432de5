// Threads over the C run-time's _beginthreadex.
//
// TerminateThread ends the thread at once, as Windows does: whatever it held
// (locks, memory) stays held, so callers use it only for a thread that did
// not stop in time. The state a started thread needs lives in a block that
// StartThread frees once the thread has taken it.
#include "platform/thread.h"

#include "platform/win32_api.h"
#include <process.h>

#include <cstdio>

#include "platform/debug.h"
#include "thread_internal.h"

namespace platform {
namespace {

struct StartBlock {
  ThreadProc pfnProc = nullptr;
  void* pArg = nullptr;
  HANDLE hQueueReady = nullptr;
};

unsigned __stdcall ThreadMain(void* pStart) {
  auto* pBlock = static_cast<StartBlock*>(pStart);
  ThreadProc pfnProc = pBlock->pfnProc;
  void* pArg = pBlock->pArg;
  detail::CreateOwnQueue();
  ::SetEvent(pBlock->hQueueReady);  // pBlock belongs to StartThread again
  unsigned nExitCode = pfnProc(pArg);
  // The queue ends before the thread counts as finished, so a waiter sees
  // the thread's windows and messages already gone.
  detail::EndThreadQueue();
  return nExitCode;
}

}  // namespace

class ThreadHandle {
 public:
  HANDLE hThread = nullptr;
  DWORD dwThreadId = 0;
};

ThreadHandle* StartThread(ThreadProc pfnProc, void* pArg, uint32_t* pThreadId) {
  if (!pfnProc) return nullptr;
  StartBlock block;
  block.pfnProc = pfnProc;
  block.pArg = pArg;
  block.hQueueReady = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!block.hQueueReady) return nullptr;
  unsigned nThreadId = 0;
  uintptr_t hThread = _beginthreadex(nullptr, 0, &ThreadMain, &block, 0, &nThreadId);
  if (hThread == 0) {
    ::CloseHandle(block.hQueueReady);
    return nullptr;
  }
  ::WaitForSingleObject(block.hQueueReady, INFINITE);
  ::CloseHandle(block.hQueueReady);
  auto* pHandle = new ThreadHandle;
  pHandle->hThread = reinterpret_cast<HANDLE>(hThread);
  pHandle->dwThreadId = nThreadId;
  if (pThreadId) *pThreadId = nThreadId;
  return pHandle;
}

void SetIdlePriority(ThreadHandle* hThread) {
  if (hThread) ::SetThreadPriority(hThread->hThread, THREAD_PRIORITY_IDLE);
}

bool WaitForThread(ThreadHandle* hThread, uint32_t nTimeoutMs) {
  if (!hThread) return false;
  return ::WaitForSingleObject(hThread->hThread, nTimeoutMs) == WAIT_OBJECT_0;
}

bool HasThreadFinished(ThreadHandle* hThread) { return WaitForThread(hThread, 0); }

void TerminateThread(ThreadHandle* hThread, uint32_t nExitCode) {
  if (!hThread || HasThreadFinished(hThread)) return;
  char szLine[128];
  std::snprintf(szLine, sizeof(szLine), "TerminateThread: thread %lu terminated (exit code %u)\n",
                static_cast<unsigned long>(hThread->dwThreadId), nExitCode);
  OutputDebugStringA(szLine);
  ::TerminateThread(hThread->hThread, nExitCode);
  ::WaitForSingleObject(hThread->hThread, INFINITE);
}

void CloseThread(ThreadHandle* hThread) {
  if (!hThread) return;
  ::CloseHandle(hThread->hThread);
  delete hThread;
}

uint32_t GetCurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace platform
