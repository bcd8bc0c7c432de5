// Critical sections and manual-reset events of Windows behind the platform
// layer's lock and event.
#include "platform/sync.h"

#include <cstdlib>

#include "platform/win32_api.h"

namespace platform {
namespace {

CRITICAL_SECTION* Section(unsigned char* pStorage) { return reinterpret_cast<CRITICAL_SECTION*>(pStorage); }

}  // namespace

RecursiveMutex::RecursiveMutex() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(m_aSection), "room for a critical section");
  ::InitializeCriticalSection(Section(m_aSection));
}

RecursiveMutex::~RecursiveMutex() { ::DeleteCriticalSection(Section(m_aSection)); }

void RecursiveMutex::Lock() { ::EnterCriticalSection(Section(m_aSection)); }

bool RecursiveMutex::TryLock() { return ::TryEnterCriticalSection(Section(m_aSection)); }

void RecursiveMutex::Unlock() { ::LeaveCriticalSection(Section(m_aSection)); }

ManualResetEvent::ManualResetEvent(bool bInitiallySet)
    : m_hEvent(::CreateEventW(nullptr, TRUE, bInitiallySet ? TRUE : FALSE, nullptr)) {
  // Without its event the object could neither wait nor signal: as with a
  // failed allocation, the process cannot go on.
  if (!m_hEvent) std::abort();
}

ManualResetEvent::~ManualResetEvent() { ::CloseHandle(m_hEvent); }

void ManualResetEvent::Set() { ::SetEvent(m_hEvent); }

void ManualResetEvent::Reset() { ::ResetEvent(m_hEvent); }

bool ManualResetEvent::IsSet() { return ::WaitForSingleObject(m_hEvent, 0) == WAIT_OBJECT_0; }

bool ManualResetEvent::Wait(uint32_t nTimeoutMs) {
  return ::WaitForSingleObject(m_hEvent, nTimeoutMs) == WAIT_OBJECT_0;
}

}  // namespace platform
