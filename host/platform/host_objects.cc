/*
 * Implements the reply, push message and result objects that a module borrows from the host. Bytes
 * are written into a buffer through Alloc and GetBuffer, then copied out by Commit or Send, so
 * later writes do not alter what the host already received.
 */
#include "host_objects.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

namespace {
// Starts at 1 because a handle of 0 means that the reply is not committed.
std::atomic<uintptr_t> g_nNextReplyHandle{1};
}

void CopyNameOut(const std::string& strName, char* pszName, uint32_t nSize) {
  if (!pszName || nSize == 0) return;
  // With nSize 4 the name "Event" gives min(5, 3) = 3, so "Eve" is copied and the terminator lands
  // at index 3. An nSize of 0 has returned above, as nSize - 1 would wrap.
  size_t nCopy = std::min<size_t>(strName.size(), nSize - 1);
  std::memcpy(pszName, strName.data(), nCopy);
  pszName[nCopy] = 0;
}

uint8_t* HostReply::GetBuffer() {
  platform::MutexLock lock(m_csLock);
  return m_buffer.GetBuffer();
}

bool HostReply::Alloc(uint32_t nSize) {
  platform::MutexLock lock(m_csLock);
  return m_buffer.Alloc(nSize);
}

uintptr_t HostReply::Commit() {
  platform::MutexLock lock(m_csLock);
  m_vecCommitted = m_buffer.Bytes();
  // A second Commit replaces the committed bytes but keeps the first handle.
  if (!m_nHandle) m_nHandle = g_nNextReplyHandle.fetch_add(1);
  return m_nHandle;
}

void HostReply::SetAllocLimit(uint32_t nLimit) {
  platform::MutexLock lock(m_csLock);
  m_buffer.SetAllocLimit(nLimit);
}

bool HostReply::IsCommitted() const {
  platform::MutexLock lock(m_csLock);
  return m_nHandle != 0;
}

std::vector<uint8_t> HostReply::CommittedBytes() const {
  platform::MutexLock lock(m_csLock);
  return m_vecCommitted;
}

uintptr_t HostReply::Handle() const {
  platform::MutexLock lock(m_csLock);
  return m_nHandle;
}

HostPushMessage::HostPushMessage(std::shared_ptr<MessageSink> pSink, uint32_t dwTarget, int32_t nTaskId,
                                 std::string strName)
    : m_pSink(std::move(pSink)), m_dwTarget(dwTarget), m_nTaskId(nTaskId), m_strName(std::move(strName)) {}

uint8_t* HostPushMessage::GetBuffer() {
  platform::MutexLock lock(m_csLock);
  return m_buffer.GetBuffer();
}

bool HostPushMessage::Alloc(uint32_t nSize) {
  platform::MutexLock lock(m_csLock);
  return m_buffer.Alloc(nSize);
}

bool HostPushMessage::Send() {
  HostMessage message;
  {
    platform::MutexLock lock(m_csLock);
    ++m_nSent;
    // The buffer is copied, not emptied, so another Send without an Alloc repeats the same bytes.
    // Push runs after the lock is released, because its listener may use this message.
    message.vecBytes = m_buffer.Bytes();
  }
  if (!m_pSink) return false;
  message.dwTarget = m_dwTarget;
  message.nTaskId = m_nTaskId;
  message.strName = m_strName;
  message.idSender = std::this_thread::get_id();
  m_pSink->Push(std::move(message));
  return true;
}

int32_t HostPushMessage::SendCount() const {
  platform::MutexLock lock(m_csLock);
  return m_nSent;
}

HostApiResult::HostApiResult(int32_t nKind, uint32_t dwCookie, std::string strName, std::vector<uint8_t> vecBytes)
    : m_nKind(nKind), m_dwCookie(dwCookie), m_strName(std::move(strName)), m_vecBytes(std::move(vecBytes)) {}

void HostApiResult::GetName(char* pszName, uint32_t nSize) { CopyNameOut(m_strName, pszName, nSize); }
