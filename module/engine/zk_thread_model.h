// CZKThreadModel: one worker thread with a stop request, as a base class.
//
// StartThread, StopThread, IsThreadRunning and CloseThreadHandle may be
// called from any thread at the same time (the engine starts the worker on
// the key thread while application threads ask whether it runs);
// IsStopRequested is called by the thread itself. m_mutex guards the
// handle, the run record, the stopping flag, the stop-requested flag and
// the thread id. There is at most one thread at a time: a start while a
// thread runs or is being stopped fails. Each started thread has its own
// stop event (in its run record), so a stop meant for one thread is never
// missed by it nor taken by a later one. StopThread must not be called by
// the thread itself.
//
// The thread may sleep in WaitForWake between rounds of work; WakeThread,
// from any thread, ends that sleep early (or the next one, when the thread
// is busy), and so does StopThread. Each run has its own wake event too, so
// that a wake never reaches a later thread as a stale one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/sync.h"
#include "platform/thread.h"

class CZKThreadModel {
 public:
  CZKThreadModel();
  CZKThreadModel(const CZKThreadModel&) = delete;
  CZKThreadModel& operator=(const CZKThreadModel&) = delete;
  virtual ~CZKThreadModel();

  virtual void OnThreadEnter() {}
  virtual void OnThreadExit() {}
  // The thread body; its result is the thread's exit code.
  virtual unsigned Run() = 0;

  // False while a thread runs or is being stopped, or when none could be
  // created; a thread that ended by itself is closed first.
  bool StartThread();
  // Asks the thread to stop and waits up to nTimeoutMs; a thread that does
  // not end in time is abandoned (it cannot be killed safely here). A
  // second caller during a stop waits for the first one's end.
  void StopThread(uint32_t nTimeoutMs);
  // Inside the thread: true from the moment StopThread asked it to stop
  // (the request stays; the thread is expected to return).
  bool IsStopRequested();
  // A thread was started and its procedure has not returned.
  bool IsThreadRunning();
  // Any thread: ends the thread's current or next WaitForWake at once. No
  // effect without a thread.
  void WakeThread();
  // Inside the thread: sleeps until WakeThread or StopThread, or until
  // nTimeoutMs has passed; true when woken. Wakes that came since the last
  // wait end it at once and count as one. False at once on another thread.
  bool WaitForWake(uint32_t nTimeoutMs);
  // Closes the handle of a thread that has ended; one still running (or
  // being stopped) keeps its handle.
  void CloseThreadHandle();

 private:
  // What one started thread shares with its owner; outlives both.
  struct ThreadRun {
    explicit ThreadRun(CZKThreadModel* pOwnerIn) : pOwner(pOwnerIn) {}
    CZKThreadModel* const pOwner;
    platform::ManualResetEvent evStop;
    platform::ManualResetEvent evWake;
    std::atomic<bool> bRunning{true};
  };
  static unsigned ThreadProc(void* pArg);
  // With m_mutex held.
  void CloseEndedThreadLocked();

  std::mutex m_mutex;
  std::condition_variable m_cvStopped;  // a stop in progress ended
  platform::ThreadHandle* m_hThread = nullptr;
  std::shared_ptr<ThreadRun> m_pRun;  // of the thread m_hThread names
  bool m_bStopping = false;
  int32_t m_nIdlePriority = 1;
  platform::ManualResetEvent m_evStarted;
  int32_t m_nStopRequested = 0;
  uint32_t m_nThreadId = 0;
};
