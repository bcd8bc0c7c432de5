// The objects the host hands to a module: reply objects of incoming calls,
// push messages (asynchronous reply channels and event messages) and result
// objects.
//
// Each is shared between host code (std::shared_ptr) and the module, which
// never deletes one but gives it back with Release: Lend() takes one strong
// reference on the module's behalf, Release() returns it, so an object lives
// while either side still holds it (an asynchronous channel outlives the
// call that opened it). A module may use an object from any thread, one
// thread at a time; host code may observe it from any thread. Each object's
// m_csLock guards its bytes and state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_call_buffer.h"
#include "host_message_sink.h"
#include "platform/thread_annotations.h"
#include "zelto/zelto_platform.h"

// One strong reference per loan to the module.
template <class T>
class HostLendable : public std::enable_shared_from_this<T> {
 public:
  T* Lend() {
    platform::MutexLock lock(m_csLoans);
    m_vecLoans.push_back(this->shared_from_this());
    return static_cast<T*>(this);
  }
  // Release calls received from the module so far.
  int32_t ReturnCount() const {
    platform::MutexLock lock(m_csLoans);
    return m_nReturns;
  }

 protected:
  // May destroy the object: call it last.
  void ReturnLoan() {
    std::shared_ptr<T> pLast;
    {
      platform::MutexLock lock(m_csLoans);
      ++m_nReturns;
      if (m_vecLoans.empty()) return;
      pLast = std::move(m_vecLoans.back());
      m_vecLoans.pop_back();
    }
  }

 private:
  mutable platform::Mutex m_csLoans;
  std::vector<std::shared_ptr<T>> m_vecLoans GUARDED_BY(m_csLoans);
  int32_t m_nReturns GUARDED_BY(m_csLoans) = 0;
};

// The synchronous reply of an incoming call. Commit keeps the bytes written
// so far and answers a nonzero handle unique in the process.
class HostReply final : public IZeltoReply, public HostLendable<HostReply> {
 public:
  uint8_t* GetBuffer() override;
  bool Alloc(uint32_t nSize) override;
  uintptr_t Commit() override;
  void Release() override { ReturnLoan(); }

  void SetAllocLimit(uint32_t nLimit);
  bool IsCommitted() const;
  std::vector<uint8_t> CommittedBytes() const;
  uintptr_t Handle() const;  // 0 before Commit

 private:
  mutable platform::Mutex m_csLock;
  HostByteBuffer m_buffer GUARDED_BY(m_csLock);
  std::vector<uint8_t> m_vecCommitted GUARDED_BY(m_csLock);
  uintptr_t m_nHandle GUARDED_BY(m_csLock) = 0;
};

// An asynchronous reply channel or an event message: Send hands the bytes
// written since the last Alloc to the sink.
class HostPushMessage final : public IZeltoPushMessage, public HostLendable<HostPushMessage> {
 public:
  HostPushMessage(std::shared_ptr<MessageSink> pSink, uint32_t dwTarget, int32_t nTaskId, std::string strName);

  uint8_t* GetBuffer() override;
  bool Alloc(uint32_t nSize) override;
  bool Send() override;
  void Release() override { ReturnLoan(); }

  int32_t SendCount() const;
  const std::shared_ptr<MessageSink>& Sink() const { return m_pSink; }

 private:
  const std::shared_ptr<MessageSink> m_pSink;  // set once
  const uint32_t m_dwTarget;                   // set once
  const int32_t m_nTaskId;                     // set once
  const std::string m_strName;                 // set once
  mutable platform::Mutex m_csLock;
  HostByteBuffer m_buffer GUARDED_BY(m_csLock);
  int32_t m_nSent GUARDED_BY(m_csLock) = 0;
};

// A result: the answer that WaitResult gives, or a result or event that the
// host delivers to the module's OnResult. Immutable after construction.
class HostApiResult final : public IZeltoApiResult, public HostLendable<HostApiResult> {
 public:
  HostApiResult(int32_t nKind, uint32_t dwCookie, std::string strName, std::vector<uint8_t> vecBytes);

  uint32_t GetArgSize() override { return static_cast<uint32_t>(m_vecBytes.size()); }
  const uint8_t* GetArgBuffer() override { return m_vecBytes.empty() ? nullptr : m_vecBytes.data(); }
  uint32_t GetCookie() override { return m_dwCookie; }
  void GetName(char* pszName, uint32_t nSize) override;
  int32_t GetKind() override { return m_nKind; }
  void Release() override { ReturnLoan(); }

 private:
  const int32_t m_nKind;
  const uint32_t m_dwCookie;
  const std::string m_strName;
  const std::vector<uint8_t> m_vecBytes;
};

// Copies a name into a module's buffer of nSize bytes, always terminated.
void CopyNameOut(const std::string& strName, char* pszName, uint32_t nSize);
