// Lock annotations for clang's thread-safety analysis, and the annotated
// mutex that the plain (non-recursive) locks of the platform layer, the
// host and the server use.
//
// Under clang the macros state which mutex guards a member (GUARDED_BY),
// which a function needs held (REQUIRES) or must not hold (EXCLUDES), and
// which it takes or gives back (ACQUIRE, RELEASE); the clang build turns a
// broken rule into an error (-Werror=thread-safety). Under other compilers
// they are empty. A lambda that reads guarded members under a lock its
// caller holds says so: [&]() REQUIRES(m_mutex) { ... }.
//
// Mutex and MutexLock may be used from any thread; neither may be copied.
// A condition variable waits on MutexLock::Native(), which stays locked
// for the analysis.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ROAM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ROAM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ROAM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ROAM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ROAM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ROAM_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ROAM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ROAM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ROAM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ROAM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ROAM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ROAM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ROAM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_mutex.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  friend class MutexLock;
  std::mutex m_mutex;
};

// Holds a Mutex for its scope; Unlock and Lock give it up and take it again
// inside the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() {}

  void Unlock() RELEASE() { m_lock.unlock(); }
  void Lock() ACQUIRE() { m_lock.lock(); }
  // For std::condition_variable's waits, which give the mutex up and take
  // it again before they return.
  std::unique_lock<std::mutex>& Native() { return m_lock; }

 private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace platform
