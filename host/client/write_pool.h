// The writers of zelto-host serve: StoreWriteFile waits for its journal
// record's sync, and writers that come while a sync runs share the next
// one, so puts are written by several threads at once instead of one after
// another on the host's thread. Writes of one path always go to the same
// thread, in the order given, so they reach the module in that order.
//
// Threads: Submit and Stop on the owner's thread; jobs run on the pool's
// threads and report there through their own function. Each worker's lock
// guards its queue and stop flag.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"

class WritePool {
 public:
  explicit WritePool(size_t nThreads);
  ~WritePool() { Stop(); }
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  // Runs fnJob on the thread of strPath's shard.
  void Submit(const std::string& strPath, std::function<void()> fnJob);
  // Runs what is queued, then ends the threads.
  void Stop();

 private:
  struct Worker {
    platform::Mutex csLock;
    std::condition_variable cvWork;
    std::deque<std::function<void()>> queJobs GUARDED_BY(csLock);
    bool bStop GUARDED_BY(csLock) = false;
    std::thread thread;
  };
  static void Run(Worker& worker);

  std::vector<std::unique_ptr<Worker>> m_vecWorkers;
};
