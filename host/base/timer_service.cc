// The process-wide timer service behind SetInterval and EraseTimerCallback.
//
// One thread waits for the earliest due timer and runs its callback with the
// lock released. m_keyRunning names the callback in progress so that an
// erase from another thread can wait for it to return. The service object is
// never destroyed (calls may still arrive from other libraries' static
// destructors) and lives in static storage; a guard object stops and joins
// the thread at process exit (or library unload), after which SetInterval
// fails and EraseTimerCallback has nothing to do.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_annotations.h"
#include "zelto/base.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using TimerKey = std::pair<TimerCallback, uint32_t>;

struct TimerEntry {
  uint32_t nIntervalMs = 0;
  void* pUser = nullptr;
  Clock::time_point tDue;
  // Changes on every SetInterval, so the thread can tell that a timer was
  // set again while its callback ran and must not be rescheduled over.
  uint64_t nGeneration = 0;
};

class TimerService {
 public:
  static TimerService& Instance();

  bool Set(uint32_t nIntervalMs, TimerCallback pfn, void* pUser, uint32_t nTimerId);
  void Erase(TimerCallback pfn, uint32_t nTimerId);
  void Shutdown();

 private:
  void Run();

  platform::Mutex m_mtx;
  std::condition_variable m_cvWake;     // table changed or stop requested
  std::condition_variable m_cvReturned; // a callback has returned
  // Guarded by m_mtx:
  std::map<TimerKey, TimerEntry> m_mapTimers GUARDED_BY(m_mtx);
  bool m_bRunning GUARDED_BY(m_mtx) = false;
  TimerKey m_keyRunning GUARDED_BY(m_mtx){};
  bool m_bStopping GUARDED_BY(m_mtx) = false;
  uint64_t m_nGeneration GUARDED_BY(m_mtx) = 0;
  std::thread m_thread;
  std::thread::id m_idThread;
};

// Windows runs a library's unload under the loader lock, which a thread
// needs in order to end: the guard's join would wait for ever. There the
// library stays loaded once its thread runs, and at process exit, when the
// guard runs, the system has ended the thread already.
void PinLibrary() {
#ifdef _WIN32
  HMODULE hModule = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&PinLibrary), &hModule);
#endif
}

struct ShutdownGuard {
  ~ShutdownGuard() { TimerService::Instance().Shutdown(); }
};

TimerService& TimerService::Instance() {
  // Built in static storage rather than on the heap: it is still never
  // destroyed, but when this library is unloaded (the module was its only
  // user) the memory goes with it instead of leaking at every unload.
  alignas(TimerService) static unsigned char s_aStorage[sizeof(TimerService)];
  static TimerService* s_pService = ::new (s_aStorage) TimerService();
  static ShutdownGuard s_guard;
  return *s_pService;
}

bool TimerService::Set(uint32_t nIntervalMs, TimerCallback pfn, void* pUser,
                       uint32_t nTimerId) {
  if (!pfn || nIntervalMs == 0) return false;
  platform::MutexLock lock(m_mtx);
  if (m_bStopping) return false;
  if (!m_thread.joinable()) {
    try {
      PinLibrary();
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    m_idThread = m_thread.get_id();
  }
  TimerEntry& entry = m_mapTimers[TimerKey(pfn, nTimerId)];
  entry.nIntervalMs = nIntervalMs;
  entry.pUser = pUser;
  entry.tDue = Clock::now() + std::chrono::milliseconds(nIntervalMs);
  entry.nGeneration = ++m_nGeneration;
  m_cvWake.notify_one();
  return true;
}

void TimerService::Erase(TimerCallback pfn, uint32_t nTimerId) {
  TimerKey key(pfn, nTimerId);
  platform::MutexLock lock(m_mtx);
  m_mapTimers.erase(key);
  if (std::this_thread::get_id() == m_idThread) return;
  m_cvReturned.wait(lock.Native(), [&]() REQUIRES(m_mtx) { return !(m_bRunning && m_keyRunning == key); });
}

void TimerService::Shutdown() {
  platform::MutexLock lock(m_mtx);
  m_bStopping = true;
  m_mapTimers.clear();
  m_cvWake.notify_all();
  std::thread thread = std::move(m_thread);
  lock.Unlock();
  if (!thread.joinable()) return;
  // Exit called from a callback cannot join its own thread.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void TimerService::Run() {
  platform::MutexLock lock(m_mtx);
  while (!m_bStopping) {
    auto itNext = m_mapTimers.end();
    for (auto it = m_mapTimers.begin(); it != m_mapTimers.end(); ++it) {
      if (itNext == m_mapTimers.end() || it->second.tDue < itNext->second.tDue) itNext = it;
    }
    if (itNext == m_mapTimers.end()) {
      m_cvWake.wait(lock.Native());
      continue;
    }
    // A copy: the entry may be erased while the wait has the lock released.
    Clock::time_point tDue = itNext->second.tDue;
    if (Clock::now() < tDue) {
      m_cvWake.wait_until(lock.Native(), tDue);
      continue;
    }
    TimerKey key = itNext->first;
    TimerEntry entry = itNext->second;
    m_bRunning = true;
    m_keyRunning = key;
    lock.Unlock();
    key.first(key.second, entry.pUser);
    lock.Lock();
    m_bRunning = false;
    m_cvReturned.notify_all();

    auto it = m_mapTimers.find(key);
    if (it != m_mapTimers.end() && it->second.nGeneration == entry.nGeneration) {
      // Keep the rhythm, but after a late run start afresh instead of
      // firing a burst of missed ticks.
      Clock::time_point tNow = Clock::now();
      auto interval = std::chrono::milliseconds(entry.nIntervalMs);
      it->second.tDue = entry.tDue + interval;
      if (it->second.tDue <= tNow) it->second.tDue = tNow + interval;
    }
  }
}

}  // namespace

bool SetInterval(uint32_t nIntervalMs, TimerCallback pfn, void* pUser, uint32_t nTimerId) {
  return TimerService::Instance().Set(nIntervalMs, pfn, pUser, nTimerId);
}

void EraseTimerCallback(TimerCallback pfn, uint32_t nTimerId) {
  TimerService::Instance().Erase(pfn, nTimerId);
}
