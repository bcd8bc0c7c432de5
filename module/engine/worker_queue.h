// Work handed to the engine's worker thread by threads that must not do it
// themselves: the HTTP library's event thread hands over each cloud answer
// (applying one takes the engine lock and touches files), and returns.
//
// Any thread may Post; only the worker runs the queue (RunAll), between
// Open at the start of its loop and Close at its end. Post fails while the
// queue is closed (no worker, or a stopping one), and the caller then does
// the work itself, as it did before there was a worker. m_mutex guards
// every member and is never held while a task runs, so a task may post.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

class WorkerQueue {
 public:
  using Task = std::function<void()>;

  // The worker starts taking tasks.
  void Open();
  // False, without queueing, when no worker takes tasks.
  bool Post(Task fnTask);
  // Runs the tasks queued so far, in order; tasks posted meanwhile wait for
  // the next call.
  void RunAll();
  // No task is taken from now on; what is queued still runs in the
  // worker's last RunAll.
  void Close();

 private:
  std::mutex m_mutex;
  std::deque<Task> m_deqTasks;
  bool m_bOpen = false;
};
