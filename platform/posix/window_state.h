// Shared state of the message windows and the per-thread message queues.
//
// WindowState::mutex guards the class table, the window table, the queue
// registry and the bClosed flag and message list of every queue; each queue
// has its own condition variable, used with that mutex. No window procedure
// or drop procedure is ever called while the mutex is held, so procedures
// may post, create and destroy windows freely. A queue's in-flight list is
// touched only by the queue's own thread.
//
// A window is named by an id that is never reused; HWND carries the id, not
// an address, so a stale handle simply fails every lookup. Internal to
// libzeltoplatform.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/thread_annotations.h"
#include "platform/window.h"

namespace platform::detail {

struct QueuedMessage {
  MSG msg;
  // The drop procedure of the window's class; null for thread messages.
  MSGDROPPROC pfnDrop = nullptr;
};

struct MessageQueue {
  explicit MessageQueue(uint32_t nId) : nThreadId(nId) {}

  const uint32_t nThreadId;
  bool bClosed = false;                   // guarded by WindowState::mutex
  std::deque<QueuedMessage> dqMessages;   // guarded by WindowState::mutex
  std::condition_variable cvMessage;      // a message arrived or the queue closed
  // Window messages taken out of the queue and not yet dispatched; they
  // keep their drop procedure for a dispatch that finds the window gone.
  std::deque<QueuedMessage> dqInFlight;   // owner thread only
};

struct ClassRecord {
  WNDPROC pfnWndProc = nullptr;
  MSGDROPPROC pfnDrop = nullptr;
  int cbWndExtra = 0;
};

struct WindowRecord {
  // Copied from the class at creation, so unregistering the class later
  // does not change a live window.
  ClassRecord cls;
  std::shared_ptr<MessageQueue> pQueue;  // the owner thread's queue
};

struct WindowState {
  platform::Mutex mutex;
  std::unordered_map<std::string, ClassRecord> mapClasses GUARDED_BY(mutex);
  std::unordered_map<uintptr_t, WindowRecord> mapWindows GUARDED_BY(mutex);
  std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> mapQueues GUARDED_BY(mutex);
  uintptr_t nNextWindowId GUARDED_BY(mutex) = 1;
};

// The process-wide state; never destroyed, so threads that end during
// process exit can still close their queues.
WindowState& State();

// The calling thread's queue, created on first use. After the thread's
// queue was closed this is a queue that stays closed and empty.
MessageQueue& CurrentQueue();

inline uintptr_t WindowId(HWND hWnd) { return reinterpret_cast<uintptr_t>(hWnd); }
inline HWND WindowFromId(uintptr_t nId) { return reinterpret_cast<HWND>(nId); }

// Appends to a queue; false when the queue is closed. Needs the mutex.
bool PushLocked(MessageQueue& queue, const QueuedMessage& message);

// Runs the drop procedure of each window message.
void RunDropProcs(const std::vector<QueuedMessage>& vecDropped);

// Takes the in-flight record of a message the calling thread retrieved;
// false when there is none (never retrieved here, or already dispatched).
bool TakeInFlight(const MSG& msg, QueuedMessage* pRecord);

}  // namespace platform::detail
