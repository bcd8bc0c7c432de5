/*
 * Hashes each path to one worker, whose loop takes jobs from the front of its own queue and runs
 * them outside the lock, so Submit can queue more meanwhile.
 */
#include "write_pool.h"

WritePool::WritePool(size_t nThreads) {
  for (size_t i = 0; i < nThreads; ++i) {
    m_vecWorkers.push_back(std::make_unique<Worker>());
    Worker& worker = *m_vecWorkers.back();
    worker.thread = std::thread([&worker] { Run(worker); });
  }
}

void WritePool::Submit(const std::string& strPath, std::function<void()> fnJob) {
  // The modulo needs a pool built with at least one thread.
  Worker& worker = *m_vecWorkers[std::hash<std::string>()(strPath) % m_vecWorkers.size()];
  {
    platform::MutexLock lock(worker.csLock);
    worker.queJobs.push_back(std::move(fnJob));
  }
  worker.cvWork.notify_one();
}

void WritePool::Stop() {
  for (auto& pWorker : m_vecWorkers) {
    {
      platform::MutexLock lock(pWorker->csLock);
      pWorker->bStop = true;
    }
    pWorker->cvWork.notify_one();
  }
  // All workers are told to stop before the first join, so they drain in parallel. A repeated Stop
  // finds no joinable thread.
  for (auto& pWorker : m_vecWorkers)
    if (pWorker->thread.joinable()) pWorker->thread.join();
}

void WritePool::Run(Worker& worker) {
  for (;;) {
    std::function<void()> fnJob;
    {
      platform::MutexLock lock(worker.csLock);
      worker.cvWork.wait(lock.Native(),
                         [&]() REQUIRES(worker.csLock) { return worker.bStop || !worker.queJobs.empty(); });
      // An empty queue here means bStop is set; jobs still queued run first.
      if (worker.queJobs.empty()) return;
      fnJob = std::move(worker.queJobs.front());
      worker.queJobs.pop_front();
    }
    fnJob();
  }
}
