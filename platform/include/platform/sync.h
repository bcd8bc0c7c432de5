// Locks and events of the platform layer.
//
// RecursiveMutex stands in for a Windows critical section: the owner thread
// may enter it again. ManualResetEvent stays signalled until Reset. Both are
// safe to use from any thread; neither may be copied. On Windows they are a
// real critical section and a real manual-reset event (platform/win32).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

#ifdef _WIN32

class RecursiveMutex {
 public:
  RecursiveMutex();
  ~RecursiveMutex();
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock();
  bool TryLock();
  void Unlock();

 private:
  // Room for a CRITICAL_SECTION without the system header.
  alignas(void*) unsigned char m_aSection[48];
};

class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool bInitiallySet = false);
  ~ManualResetEvent();
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet();
  // Waits up to nTimeoutMs for the event; true when it is set.
  bool Wait(uint32_t nTimeoutMs);

 private:
  void* m_hEvent;
};

#else

class RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() { m_mutex.lock(); }
  bool TryLock() { return m_mutex.try_lock(); }
  void Unlock() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};

class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool bInitiallySet = false) : m_bSet(bInitiallySet) {}
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set() {
    MutexLock lock(m_mutex);
    m_bSet = true;
    m_cond.notify_all();
  }
  void Reset() {
    MutexLock lock(m_mutex);
    m_bSet = false;
  }
  bool IsSet() {
    MutexLock lock(m_mutex);
    return m_bSet;
  }
  // Waits up to nTimeoutMs for the event; true when it is set.
  bool Wait(uint32_t nTimeoutMs) {
    MutexLock lock(m_mutex);
    return m_cond.wait_for(lock.Native(), std::chrono::milliseconds(nTimeoutMs),
                           [this]() REQUIRES(m_mutex) { return m_bSet; });
  }

 private:
  Mutex m_mutex;
  std::condition_variable m_cond;
  bool m_bSet GUARDED_BY(m_mutex);
};

#endif

}  // namespace platform
