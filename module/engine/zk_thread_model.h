// CZKThreadModel: one worker thread with a stop request, as a base class.
//
// StartThread, StopThread, IsThreadRunning and CloseThreadHandle are called
// by the owner (the engine's start, stop and tear-down, on application
// threads); IsStopRequested by the thread itself. The members are plain
// words written by one thread at a time (the owner, or the thread procedure
// for the running flag). StopThread must not be called by the thread itself.
#pragma once

#include <atomic>
#include <cstdint>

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

  bool StartThread();
  // Asks the thread to stop and waits up to nTimeoutMs; a thread that does
  // not end in time is abandoned (it cannot be killed safely here).
  void StopThread(uint32_t nTimeoutMs);
  // True once (the request is consumed) after StopThread asked to stop.
  bool IsStopRequested();
  bool IsThreadRunning();
  void CloseThreadHandle();

 private:
  static unsigned ThreadProc(void* pArg);

  platform::ThreadHandle* m_hThread = nullptr;
  platform::ManualResetEvent m_evStop;
  std::atomic<int32_t> m_nRunning{0};
  int32_t m_nIdlePriority = 1;
  platform::ManualResetEvent m_evStarted;
  int32_t m_nStopRequested = 0;
  uint32_t m_nThreadId = 0;
};
