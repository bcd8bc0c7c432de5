// The module's lock: a recursive critical section and its scope guard.
//
// The owner thread may enter a CriticalSection again (the engine's request
// operations nest). Any thread may use either class; neither may be copied.
#pragma once

#include "platform/sync.h"

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  virtual ~CriticalSection() = default;

  void Enter() { m_mutex.Lock(); }
  void Leave() { m_mutex.Unlock(); }

 private:
  platform::RecursiveMutex m_mutex;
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
