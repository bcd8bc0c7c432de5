// Threads over the C run-time's _beginthreadex.
//
// TerminateThread ends the thread at once, as Windows does: whatever it held
// (locks, memory) stays held, so callers use it only for a thread that did
// not stop in time. The state a started thread needs lives in a block that
// StartThread frees once the thread has taken it.
//
// A thread counts as finished when its procedure has returned (an event the
// thread sets), not when the system has ended it: a library's unload runs
// under the loader lock, which an ending thread needs, so a wait there for
// the thread's end would never return.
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
  HANDLE hReturned = nullptr;  // the thread's own handle of the event
};

unsigned __stdcall ThreadMain(void* pStart) {
  auto* pBlock = static_cast<StartBlock*>(pStart);
  ThreadProc pfnProc = pBlock->pfnProc;
  void* pArg = pBlock->pArg;
  HANDLE hReturned = pBlock->hReturned;
  detail::CreateOwnQueue();
  ::SetEvent(pBlock->hQueueReady);  // pBlock belongs to StartThread again
  unsigned nExitCode = pfnProc(pArg);
  // The queue ends before the thread counts as finished, so a waiter sees
  // the thread's windows and messages already gone.
  detail::EndThreadQueue();
  ::SetEvent(hReturned);
  ::CloseHandle(hReturned);
  return nExitCode;
}

// A second handle of the event for the thread, which outlives the handle
// when CloseThread abandons it.
HANDLE DuplicateForThread(HANDLE hEvent) {
  HANDLE hCopy = nullptr;
  HANDLE hProcess = ::GetCurrentProcess();
  if (!::DuplicateHandle(hProcess, hEvent, hProcess, &hCopy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return hCopy;
}

}  // namespace

class ThreadHandle {
 public:
  HANDLE hThread = nullptr;
  HANDLE hReturned = nullptr;  // set once the procedure has returned
  DWORD dwThreadId = 0;
};

ThreadHandle* StartThread(ThreadProc pfnProc, void* pArg, uint32_t* pThreadId) {
  if (!pfnProc) return nullptr;
  StartBlock block;
  block.pfnProc = pfnProc;
  block.pArg = pArg;
  HANDLE hReturned = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!hReturned) return nullptr;
  block.hReturned = DuplicateForThread(hReturned);
  block.hQueueReady = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  uintptr_t hThread = 0;
  unsigned nThreadId = 0;
  if (block.hReturned && block.hQueueReady) {
    hThread = _beginthreadex(nullptr, 0, &ThreadMain, &block, 0, &nThreadId);
  }
  if (hThread == 0) {
    if (block.hQueueReady) ::CloseHandle(block.hQueueReady);
    if (block.hReturned) ::CloseHandle(block.hReturned);
    ::CloseHandle(hReturned);
    return nullptr;
  }
  ::WaitForSingleObject(block.hQueueReady, INFINITE);
  ::CloseHandle(block.hQueueReady);
  auto* pHandle = new ThreadHandle;
  pHandle->hThread = reinterpret_cast<HANDLE>(hThread);
  pHandle->hReturned = hReturned;
  pHandle->dwThreadId = nThreadId;
  if (pThreadId) *pThreadId = nThreadId;
  return pHandle;
}

void SetIdlePriority(ThreadHandle* hThread) {
  if (hThread) ::SetThreadPriority(hThread->hThread, THREAD_PRIORITY_IDLE);
}

bool WaitForThread(ThreadHandle* hThread, uint32_t nTimeoutMs) {
  if (!hThread) return false;
  return ::WaitForSingleObject(hThread->hReturned, nTimeoutMs) == WAIT_OBJECT_0;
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
  // Its procedure will never return now; it is over all the same.
  ::SetEvent(hThread->hReturned);
}

void CloseThread(ThreadHandle* hThread) {
  if (!hThread) return;
  ::CloseHandle(hThread->hThread);
  ::CloseHandle(hThread->hReturned);
  delete hThread;
}

uint32_t GetCurrentThreadId() { return ::GetCurrentThreadId(); }

uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace platform
