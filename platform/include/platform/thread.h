// Threads of the platform layer.
//
// A ThreadHandle names one started thread until CloseThread. POSIX has no
// safe way to kill a thread, so TerminateThread only abandons it there: the
// thread is detached when its handle is closed and left to notice its stop
// request (the abandonment is written to the debug output). On Windows it
// ends the thread, as the system's TerminateThread does. Handles may be used from
// any thread, but one handle must not be closed twice.
#pragma once

#include <cstdint>

namespace platform {

class ThreadHandle;
using ThreadProc = unsigned (*)(void* pArg);

// Starts pfnProc(pArg) on a new thread with the default stack. Returns null
// when the thread could not be created. *pThreadId (if given) receives the id
// that GetCurrentThreadId reports inside the new thread.
ThreadHandle* StartThread(ThreadProc pfnProc, void* pArg, uint32_t* pThreadId);

// The lowest normal priority for that thread alone (SCHED_OTHER at nice 19;
// THREAD_PRIORITY_IDLE on Windows): it yields to every other thread but
// still runs when all cores are busy, which SCHED_IDLE would not. Best
// effort; a refusal is ignored.
void SetIdlePriority(ThreadHandle* hThread);

// Waits until the thread's procedure has returned or nTimeoutMs has passed;
// true when it has returned.
bool WaitForThread(ThreadHandle* hThread, uint32_t nTimeoutMs);

// True once the thread's procedure has returned.
bool HasThreadFinished(ThreadHandle* hThread);

// Gives up on a running thread; see the header comment. No effect on a
// finished thread.
void TerminateThread(ThreadHandle* hThread, uint32_t nExitCode);

// Frees the handle: joins a finished thread, detaches one still running.
void CloseThread(ThreadHandle* hThread);

// A small number unique among the live threads of the process.
uint32_t GetCurrentThreadId();

// The operating system's id of this process; a child made by fork has a new
// one, which lets process-wide state notice that its threads stayed behind.
uint32_t GetCurrentProcessId();

}  // namespace platform
