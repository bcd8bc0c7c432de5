/*
 * Collects messages in arrival order, wakes waiting threads and then calls the listener on the
 * pushing thread.
 */
#include "host_message_sink.h"

#include <chrono>
#include <utility>

void MessageSink::Push(HostMessage message) {
  std::function<void(const HostMessage&)> fnListener;
  {
    platform::MutexLock lock(m_csLock);
    // Copied under the lock so that it can run outside it; a listener may therefore call Snapshot
    // or Count without blocking itself.
    fnListener = m_fnListener;
    m_vecMessages.push_back(message);
  }
  m_cvArrived.notify_all();
  if (fnListener) fnListener(message);
}

std::vector<HostMessage> MessageSink::Snapshot() const {
  platform::MutexLock lock(m_csLock);
  return m_vecMessages;
}

std::vector<HostMessage> MessageSink::Take() {
  platform::MutexLock lock(m_csLock);
  return std::exchange(m_vecMessages, {});
}

size_t MessageSink::Count() const {
  platform::MutexLock lock(m_csLock);
  return m_vecMessages.size();
}

bool MessageSink::WaitForCount(size_t nCount, uint32_t nTimeoutMs) const {
  platform::MutexLock lock(m_csLock);
  // Counts the messages held now, not those ever received, so Take starts the count again. An
  // nCount of 0 returns true at once.
  return m_cvArrived.wait_for(lock.Native(), std::chrono::milliseconds(nTimeoutMs),
                              [&]() REQUIRES(m_csLock) { return m_vecMessages.size() >= nCount; });
}

void MessageSink::SetListener(std::function<void(const HostMessage&)> fnListener) {
  platform::MutexLock lock(m_csLock);
  m_fnListener = std::move(fnListener);
}
