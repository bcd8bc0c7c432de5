// Where the messages that a module sends end up on the host side: the
// asynchronous replies of one incoming call, or the event messages for one
// event target (client).
//
// A module may send from any of its threads; host code reads and waits from
// any thread. m_csLock guards the message list and the listener; the
// listener runs on the sending thread, outside the lock, and must not send
// into the same sink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"

struct HostMessage {
  uint32_t dwTarget = 0;      // client id of an event message, 0 otherwise
  int32_t nTaskId = 0;        // task id given to CreateNotify, 0 otherwise
  std::string strName;        // event name, or the called API's name
  std::vector<uint8_t> vecBytes;
  std::thread::id idSender;   // the thread that called Send
};

class MessageSink {
 public:
  void Push(HostMessage message);

  // The messages received so far, oldest first; Take also forgets them.
  std::vector<HostMessage> Snapshot() const;
  std::vector<HostMessage> Take();
  size_t Count() const;
  // True once at least nCount messages are held (waits up to nTimeoutMs).
  bool WaitForCount(size_t nCount, uint32_t nTimeoutMs) const;

  // Called with every message as it arrives (also kept in the list).
  void SetListener(std::function<void(const HostMessage&)> fnListener);

 private:
  mutable platform::Mutex m_csLock;
  mutable std::condition_variable m_cvArrived;
  std::vector<HostMessage> m_vecMessages GUARDED_BY(m_csLock);
  std::function<void(const HostMessage&)> m_fnListener GUARDED_BY(m_csLock);
};
