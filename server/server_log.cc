#include "server_log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread_annotations.h"

namespace rfsd {

namespace {

constexpr size_t kFlushBytes = 64 << 10;

class LogBuffer {
 public:
  LogBuffer() {
    std::atexit([] { Get().Flush(); });
    std::thread([this] { FlushEvery(); }).detach();
  }

  // Never destroyed: the flushing thread and the exit handler use it until
  // the process ends.
  static LogBuffer& Get() {
    static LogBuffer* s_pBuffer = new LogBuffer;
    return *s_pBuffer;
  }

  void Add(std::string_view strLine) {
    platform::MutexLock lock(m_mtx);
    m_strPending.append(strLine);
    if (m_strPending.size() >= kFlushBytes) WriteLocked();
  }

  void Flush() {
    platform::MutexLock lock(m_mtx);
    WriteLocked();
  }

 private:
  void FlushEvery() {
    // Signals go to the threads that wait for them, never to this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    platform::MutexLock lock(m_mtx);
    for (;;) {
      m_cv.wait_for(lock.Native(), kLogFlushInterval);
      WriteLocked();
    }
  }

  // Under m_mtx, so that batches never interleave.
  void WriteLocked() REQUIRES(m_mtx) {
    const char* pData = m_strPending.data();
    size_t nLeft = m_strPending.size();
    while (nLeft > 0) {
      ssize_t nWritten = ::write(STDERR_FILENO, pData, nLeft);
      if (nWritten < 0 && errno == EINTR) continue;
      if (nWritten <= 0) break;  // stderr closed or full disk: the lines are dropped
      pData += nWritten;
      nLeft -= static_cast<size_t>(nWritten);
    }
    m_strPending.clear();
  }

  platform::Mutex m_mtx;  // guards m_strPending and the writes
  std::condition_variable m_cv;
  std::string m_strPending GUARDED_BY(m_mtx);
};

}  // namespace

void LogLine(std::string_view strLine) {
  std::time_t tNow = std::time(nullptr);
  std::tm tmNow{};
  gmtime_r(&tNow, &tmNow);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &tmNow);
  std::string strOut = std::string(stamp) + " rfsd: ";
  strOut.append(strLine);
  strOut.push_back('\n');
  LogBuffer::Get().Add(strOut);
}

void FlushLog() { LogBuffer::Get().Flush(); }

}  // namespace rfsd
