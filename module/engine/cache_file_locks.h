// Locks that order the writes, reads and removals of one cache file, so
// that this file I/O runs outside the engine lock.
//
// A path maps to one of kStripes mutexes (several paths share one). Lock
// order: a stripe before the engine lock (m_csLock); nobody takes a stripe
// while holding the engine lock. Whoever writes a cache file holds its
// stripe across the check of what the file holds (under the engine lock)
// and the write, so that an older content can never land after a newer
// one. LockAll (the checkpoint) takes every stripe in index order.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>

class CacheFileLocks {
 public:
  static constexpr size_t kStripes = 64;

  std::mutex& For(const std::string& strPath) { return m_aStripes[std::hash<std::string>{}(strPath) % kStripes]; }
  void LockAll() {
    for (std::mutex& oStripe : m_aStripes) oStripe.lock();
  }
  void UnlockAll() {
    for (size_t i = kStripes; i-- > 0;) m_aStripes[i].unlock();
  }

 private:
  std::array<std::mutex, kStripes> m_aStripes;
};

// Holds every stripe for its scope.
class AllCacheFilesLock {
 public:
  explicit AllCacheFilesLock(CacheFileLocks& oLocks) : m_oLocks(oLocks) { m_oLocks.LockAll(); }
  AllCacheFilesLock(const AllCacheFilesLock&) = delete;
  AllCacheFilesLock& operator=(const AllCacheFilesLock&) = delete;
  ~AllCacheFilesLock() { m_oLocks.UnlockAll(); }

 private:
  CacheFileLocks& m_oLocks;
};
