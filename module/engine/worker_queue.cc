/*
 * Tasks queue in posting order behind an open flag, and one call drains them as a batch.
 */
#include "engine/worker_queue.h"

void WorkerQueue::Open() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bOpen = true;
}

bool WorkerQueue::Post(Task fnTask) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bOpen) return false;
  m_deqTasks.push_back(std::move(fnTask));
  return true;
}

void WorkerQueue::RunAll() {
  std::deque<Task> deqRun;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the swap needs the lock; it leaves the member empty for new posts.
    deqRun.swap(m_deqTasks);
  }
  for (Task& fnTask : deqRun) fnTask();
}

void WorkerQueue::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bOpen = false;
}
