// ThreadChecker: asserts that the functions of one role (the window's,
// the worker's) run on the one thread that has that role.
//
// A checker is bound to a thread explicitly (BindToCurrentThread, where the
// role begins: the window's creation, the worker's start) or else by the
// first call of CalledOnValidThread; Detach, where the role ends, lets the
// next thread take it. Any thread may call any member. Checked through
// ROAM_DCHECK_CALLED_ON_VALID_THREAD, which is an assert: on in debug and
// sanitizer builds, nothing in release builds.
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

class ThreadChecker {
 public:
  ThreadChecker() = default;
  ThreadChecker(const ThreadChecker&) = delete;
  ThreadChecker& operator=(const ThreadChecker&) = delete;

  // True on the bound thread; binds an unbound checker to the caller.
  bool CalledOnValidThread() const {
    std::thread::id idBound;
    std::thread::id idSelf = std::this_thread::get_id();
    if (m_idBound.compare_exchange_strong(idBound, idSelf)) return true;
    return idBound == idSelf;
  }
  void BindToCurrentThread() { m_idBound.store(std::this_thread::get_id()); }
  void Detach() { m_idBound.store(std::thread::id()); }

 private:
  mutable std::atomic<std::thread::id> m_idBound{};
};

#define ROAM_DCHECK_CALLED_ON_VALID_THREAD(checker) \
  assert((checker).CalledOnValidThread() && "called on the wrong thread")
