/*
 * Runs posted tasks on threads that each loop in Work, sharing one queue and a stop flag.
 */
#include "worker_pool.h"

namespace rfsd {

WorkerPool::WorkerPool(size_t nThreads) {
  m_threads.reserve(nThreads);
  for (size_t i = 0; i < nThreads; ++i) m_threads.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Post(std::function<void()> fnTask) {
  {
    platform::MutexLock lock(m_mtx);
    m_tasks.push_back(std::move(fnTask));
  }
  m_cv.notify_one();
}

void WorkerPool::Shutdown() {
  {
    platform::MutexLock lock(m_mtx);
    m_bStopping = true;
  }
  m_cv.notify_all();
  for (std::thread& thread : m_threads) {
    // A second call, as from the destructor, finds no joinable thread left.
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::Work() {
  platform::MutexLock lock(m_mtx);
  for (;;) {
    m_cv.wait(lock.Native(), [this]() REQUIRES(m_mtx) { return m_bStopping || !m_tasks.empty(); });
    // Empty after the wait means stopping, so queued tasks still run first.
    if (m_tasks.empty()) return;
    std::function<void()> fnTask = std::move(m_tasks.front());
    m_tasks.pop_front();
    // Held during the task, the lock would block Post and the other threads.
    lock.Unlock();
    fnTask();
    lock.Lock();
  }
}

}  // namespace rfsd
