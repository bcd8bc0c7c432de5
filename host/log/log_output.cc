#include "log_output.h"

#include <cstdint>
#include <cstdlib>

#include "platform/thread.h"

void LogOutput::Append(std::string_view strLine, bool bWriteNow) {
  bool bFirstWaiting = false;
  {
    platform::MutexLock lock(m_mutexLines);
    bFirstWaiting = m_strPending.empty();
    m_strPending.append(strLine);
    if (m_bDirect || m_strPending.size() >= kMaxBufferedBytes) bWriteNow = true;
    if (bFirstWaiting && !bWriteNow) {
      m_tFirstPending = std::chrono::steady_clock::now();
      m_cvPending.notify_one();
    }
  }
  if (bWriteNow) {
    Flush();
  } else if (bFirstWaiting) {
    StartFlusherIfNeeded();
  }
}

void LogOutput::Flush() {
  platform::MutexLock lock(m_mutexWrite);
  WritePendingLocked();
}

void LogOutput::StartFlusherIfNeeded() {
  bool bStopped = false;
  {
    platform::MutexLock lock(m_mutexFlusher);
    if (m_pFlusher) return;
    {
      platform::MutexLock lockLines(m_mutexLines);
      bStopped = m_bStop;
    }
    if (!bStopped) {
      m_nFlusherProcess.store(platform::GetCurrentProcessId());
      m_pFlusher = new std::thread(&LogOutput::FlusherMain, this);
    }
  }
  // A line that raced with Shutdown has no flush thread left to write it.
  if (bStopped) Flush();
}

void LogOutput::FlusherMain() {
  platform::MutexLock lock(m_mutexLines);
  while (!m_bStop) {
    if (m_strPending.empty()) {
      m_cvPending.wait(lock.Native());
      continue;
    }
    auto tDue = m_tFirstPending + kFlushInterval;
    if (std::chrono::steady_clock::now() < tDue) {
      m_cvPending.wait_until(lock.Native(), tDue);
      continue;
    }
    lock.Unlock();
    Flush();
    lock.Lock();
  }
}

void LogOutput::WritePendingLocked() {
  {
    platform::MutexLock lock(m_mutexLines);
    // Swapping keeps both buffers' capacity, so a steady stream of lines
    // allocates nothing.
    m_strWriting.swap(m_strPending);
  }
  WriteTakenLocked();
}

void LogOutput::WriteTakenLocked() {
  if (m_strWriting.empty()) return;
  FILE* pOut = OutputLocked();
  std::fwrite(m_strWriting.data(), 1, m_strWriting.size(), pOut);
  std::fflush(pOut);
  m_strWriting.clear();
  RotateIfFullLocked();
}

namespace {

// A whole number setting, or nDefault when it is unset or not one.
uint64_t NumberSetting(const char* pszName, uint64_t nDefault, uint64_t nMax) {
  const char* pszValue = std::getenv(pszName);
  if (!pszValue || !*pszValue) return nDefault;
  uint64_t nValue = 0;
  for (const char* p = pszValue; *p; ++p) {
    if (*p < '0' || *p > '9' || nValue > nMax / 10) return nDefault;
    nValue = nValue * 10 + static_cast<uint64_t>(*p - '0');
  }
  return nValue > nMax ? nDefault : nValue;
}

}  // namespace

void LogOutput::RotateIfFullLocked() {
  if (m_strPath.empty() || !m_pOut || !m_nMaxBytes) return;
  long nSize = std::ftell(m_pOut);
  if (nSize < 0 || static_cast<uint64_t>(nSize) < m_nMaxBytes) return;
  std::fclose(m_pOut);
  m_pOut = nullptr;
  // A copy: the analysis cannot see that the lambda runs under the lock.
  const std::string strPath = m_strPath;
  auto Name = [&strPath](uint32_t n) { return n ? strPath + "." + std::to_string(n) : strPath; };
  // Oldest first; a rename onto an existing name fails on Windows.
  std::remove(Name(m_nKeep).c_str());
  for (uint32_t n = m_nKeep; n > 0; --n) std::rename(Name(n - 1).c_str(), Name(n).c_str());
  if (!m_nKeep) std::remove(strPath.c_str());
}

FILE* LogOutput::OutputLocked() {
  if (m_pOut) return m_pOut;
  const char* pszPath = std::getenv("ZeltoLogFile");
  if (pszPath && *pszPath) m_pOut = std::fopen(pszPath, "a");
  if (m_pOut) {
    m_strPath = pszPath;
    m_nMaxBytes = NumberSetting("ZeltoLogMaxBytes", 10u << 20, UINT64_MAX / 2);
    m_nKeep = static_cast<uint32_t>(NumberSetting("ZeltoLogKeep", 3, 99));
  }
  // The buffer above is the only one: a batch goes to the file in one write.
  if (m_pOut) std::setvbuf(m_pOut, nullptr, _IONBF, 0);
  if (!m_pOut) m_pOut = stderr;
  return m_pOut;
}

bool LogOutput::IsForkedChild() {
  uint32_t nProcess = m_nFlusherProcess.load();
  return nProcess != 0 && nProcess != platform::GetCurrentProcessId();
}

void LogOutput::Shutdown() {
  if (IsForkedChild()) {
    ShutdownInForkedChild();
    return;
  }
  std::thread* pFlusher = nullptr;
  {
    platform::MutexLock lock(m_mutexFlusher);
    {
      platform::MutexLock lockLines(m_mutexLines);
      m_bStop = true;
      m_bDirect = true;
    }
    pFlusher = m_pFlusher;
    m_pFlusher = nullptr;
  }
  m_cvPending.notify_all();
  if (pFlusher) {
    pFlusher->join();
    delete pFlusher;
  }
  platform::MutexLock lock(m_mutexWrite);
  WritePendingLocked();
  // At unload the library's file must not stay open; a line logged after
  // this (other threads at exit) opens it again.
  if (m_pOut && m_pOut != stderr) std::fclose(m_pOut);
  m_pOut = nullptr;
  std::string().swap(m_strPath);
  // The buffers keep their capacity between writes; at unload nothing may
  // stay on the heap (the object itself lives in the library's storage).
  platform::MutexLock lockLines(m_mutexLines);
  std::string().swap(m_strPending);
  std::string().swap(m_strWriting);
}

void LogOutput::ShutdownInForkedChild() {
  // The lines waiting here are the parent's, which writes them itself. The
  // flush thread stayed in the parent (its object is left alone), and a
  // lock that it held at the fork stays held here: none is waited for.
  if (!m_mutexLines.try_lock()) return;
  m_bStop = true;
  m_bDirect = true;
  m_strPending.clear();
  m_mutexLines.unlock();
}
