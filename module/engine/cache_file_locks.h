// Locks that order the writes and removals of one cache file, so that this
// file I/O runs outside the engine lock.
//
// A path maps to one of kStripes mutexes (several paths share one). Lock
// order: a stripe before the engine lock (m_csLock); nobody takes a stripe
// while holding the engine lock. Whoever writes or removes a cache file
// holds its stripe across the check of what the file must hold (under the
// engine lock) and the I/O, so that an older content can never land after
// a newer one. Reads take no stripe: a file is replaced whole by a rename.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>

class CacheFileLocks {
 public:
  static constexpr size_t kStripes = 64;

  std::mutex& For(const std::string& strPath) { return m_aStripes[std::hash<std::string>{}(strPath) % kStripes]; }

 private:
  std::array<std::mutex, kStripes> m_aStripes;
};
