// A fixed set of threads that run posted tasks in order of posting. The HTTP
// layer runs the application's handlers here, off the event-loop threads.
// The queue is bounded by its callers: each connection has at most one
// request in flight.
//
// Post from any thread; Shutdown (also from the destructor) runs what is
// queued, then joins the threads. m_mtx guards m_tasks and m_bStopping.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"

namespace rfsd {

class WorkerPool {
 public:
  explicit WorkerPool(size_t nThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> fnTask);
  void Shutdown();

 private:
  void Work();

  platform::Mutex m_mtx;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_tasks GUARDED_BY(m_mtx);
  bool m_bStopping GUARDED_BY(m_mtx) = false;
  std::vector<std::thread> m_threads;
};

}  // namespace rfsd
