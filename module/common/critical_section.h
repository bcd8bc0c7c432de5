// The module's lock: a recursive critical section and its scope guard.
//
// The owner thread may enter a CriticalSection again (the engine's request
// operations nest). Any thread may use either class; neither may be copied.
// The section knows its owner, so that code which must not run with it
// held (file I/O ordered by locks taken before it) can tell, and code that
// needs it held can assert so. AssertHeld and AssertNotHeld check that in
// builds with assertions (debug and the sanitizer builds) and cost nothing
// in release builds. m_nDepth is touched only by the owner.
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

#include "platform/sync.h"

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  virtual ~CriticalSection() = default;

  void Enter() {
    m_mutex.Lock();
    if (m_nDepth++ == 0) m_idOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Leave() {
    if (--m_nDepth == 0) m_idOwner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.Unlock();
  }
  bool IsHeldByCurrentThread() const {
    return m_idOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // A function that reads or changes what the section guards.
  void AssertHeld() const { assert(IsHeldByCurrentThread() && "the lock is not held by this thread"); }
  // A function that does file I/O or takes a lock ordered before this one.
  void AssertNotHeld() const { assert(!IsHeldByCurrentThread() && "the lock is held by this thread"); }

 private:
  platform::RecursiveMutex m_mutex;
  std::atomic<std::thread::id> m_idOwner{};
  int m_nDepth = 0;
};

class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& cs) : m_pCs(&cs) { m_pCs->Enter(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
  ~CriticalSectionLock() { m_pCs->Leave(); }

 private:
  CriticalSection* m_pCs;
};
