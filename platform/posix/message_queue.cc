// Per-thread message queues: creation, retrieval, waiting, thread messages
// and the end of a thread's queue.
#include <chrono>

#include "platform/thread.h"
#include "thread_internal.h"
#include "window_state.h"

namespace platform {
namespace detail {
namespace {

// Retrieved-but-undispatched window messages a thread remembers; a caller
// that keeps messages without dispatching them only loses the oldest
// records, never memory.
constexpr size_t kMaxInFlight = 64;

using Clock = std::chrono::steady_clock;

// The queue every thread sees once its own queue is closed.
MessageQueue& ClosedQueue() {
  static MessageQueue* s_pQueue = [] {
    auto* p = new MessageQueue(0);
    p->bClosed = true;
    return p;
  }();
  return *s_pQueue;
}

// Closes the thread's queue when a thread the layer did not start ends (and
// is a no-op for the others, which closed theirs already).
struct QueueGuard {
  std::shared_ptr<MessageQueue> pQueue;
  ~QueueGuard() { EndThreadQueue(); }
};

// t_pQueue stays readable during thread exit, after t_guard is gone.
thread_local MessageQueue* t_pQueue = nullptr;
thread_local QueueGuard t_guard;

void CloseQueue(const std::shared_ptr<MessageQueue>& pQueue) {
  std::vector<QueuedMessage> vecDropped;
  {
    WindowState& state = State();
    platform::MutexLock lock(state.mutex);
    if (pQueue->bClosed) return;
    pQueue->bClosed = true;
    auto itQueue = state.mapQueues.find(pQueue->nThreadId);
    if (itQueue != state.mapQueues.end() && itQueue->second == pQueue) state.mapQueues.erase(itQueue);
    for (auto it = state.mapWindows.begin(); it != state.mapWindows.end();) {
      it = it->second.pQueue == pQueue ? state.mapWindows.erase(it) : std::next(it);
    }
    vecDropped.assign(pQueue->dqMessages.begin(), pQueue->dqMessages.end());
    pQueue->dqMessages.clear();
    pQueue->cvMessage.notify_all();
  }
  RunDropProcs(vecDropped);
}

void RememberInFlight(MessageQueue& queue, const QueuedMessage& message) {
  if (!message.msg.hwnd) return;
  if (queue.dqInFlight.size() >= kMaxInFlight) queue.dqInFlight.pop_front();
  queue.dqInFlight.push_back(message);
}

// Takes the oldest message; false when there is none.
bool TakeFront(MessageQueue& queue, MSG* pMsg) {
  QueuedMessage message;
  {
    platform::MutexLock lock(State().mutex);
    if (queue.dqMessages.empty()) return false;
    message = queue.dqMessages.front();
    queue.dqMessages.pop_front();
  }
  *pMsg = message.msg;
  RememberInFlight(queue, message);
  return true;
}

// Puts a message back at the head of the calling thread's queue.
void PushFront(MessageQueue& queue, const MSG& msg) {
  platform::MutexLock lock(State().mutex);
  if (!queue.bClosed) queue.dqMessages.push_front(QueuedMessage{msg, nullptr});
}

}  // namespace

WindowState& State() {
  static WindowState* s_pState = new WindowState;
  return *s_pState;
}

MessageQueue& CurrentQueue() {
  if (!t_pQueue) AdoptThreadQueue(CreateThreadQueue(GetCurrentThreadId()));
  return *t_pQueue;
}

bool PushLocked(MessageQueue& queue, const QueuedMessage& message) {
  if (queue.bClosed) return false;
  queue.dqMessages.push_back(message);
  queue.cvMessage.notify_all();
  return true;
}

void RunDropProcs(const std::vector<QueuedMessage>& vecDropped) {
  for (const QueuedMessage& message : vecDropped) {
    if (message.msg.hwnd && message.pfnDrop) {
      message.pfnDrop(message.msg.message, message.msg.wParam, message.msg.lParam);
    }
  }
}

bool TakeInFlight(const MSG& msg, QueuedMessage* pRecord) {
  MessageQueue& queue = CurrentQueue();
  for (auto it = queue.dqInFlight.begin(); it != queue.dqInFlight.end(); ++it) {
    const MSG& kept = it->msg;
    if (kept.hwnd == msg.hwnd && kept.message == msg.message && kept.wParam == msg.wParam &&
        kept.lParam == msg.lParam) {
      *pRecord = *it;
      queue.dqInFlight.erase(it);
      return true;
    }
  }
  return false;
}

std::shared_ptr<MessageQueue> CreateThreadQueue(uint32_t nThreadId) {
  auto pQueue = std::make_shared<MessageQueue>(nThreadId);
  WindowState& state = State();
  platform::MutexLock lock(state.mutex);
  state.mapQueues[nThreadId] = pQueue;
  return pQueue;
}

void AdoptThreadQueue(std::shared_ptr<MessageQueue> pQueue) {
  t_guard.pQueue = std::move(pQueue);
  t_pQueue = t_guard.pQueue.get();
}

void EndThreadQueue() {
  if (!t_guard.pQueue) return;
  std::shared_ptr<MessageQueue> pQueue = std::move(t_guard.pQueue);
  // Switch first: drop procedures that touch this thread's queue find it
  // closed instead of reviving it.
  t_pQueue = &ClosedQueue();
  pQueue->dqInFlight.clear();
  CloseQueue(pQueue);
}

void DiscardThreadQueue(const std::shared_ptr<MessageQueue>& pQueue) { CloseQueue(pQueue); }

}  // namespace detail

using detail::CurrentQueue;
using detail::MessageQueue;
using detail::QueuedMessage;
using detail::State;

bool PostThreadMessage(uint32_t nThreadId, uint32_t nMsg, uintptr_t wParam, intptr_t lParam) {
  detail::WindowState& state = State();
  platform::MutexLock lock(state.mutex);
  auto it = state.mapQueues.find(nThreadId);
  if (it == state.mapQueues.end()) return false;
  return detail::PushLocked(*it->second, QueuedMessage{MSG{nullptr, nMsg, wParam, lParam}, nullptr});
}

void PostQuitMessage(int nExitCode) {
  MessageQueue& queue = CurrentQueue();
  platform::MutexLock lock(State().mutex);
  detail::PushLocked(queue, QueuedMessage{MSG{nullptr, WM_QUIT, static_cast<uintptr_t>(nExitCode), 0}, nullptr});
}

bool PeekMessage(MSG* pMsg, bool bRemove) {
  if (!pMsg) return false;
  MessageQueue& queue = CurrentQueue();
  if (bRemove) return detail::TakeFront(queue, pMsg);
  platform::MutexLock lock(State().mutex);
  if (queue.dqMessages.empty()) return false;
  *pMsg = queue.dqMessages.front().msg;
  return true;
}

bool GetMessage(MSG* pMsg) {
  if (!pMsg) return false;
  MessageQueue& queue = CurrentQueue();
  {
    platform::MutexLock lock(State().mutex);
    queue.cvMessage.wait(lock.Native(), [&] { return !queue.dqMessages.empty() || queue.bClosed; });
  }
  // Only this thread takes from its queue, so the message is still there;
  // a closed queue answers as if it had been told to quit.
  if (!detail::TakeFront(queue, pMsg)) *pMsg = MSG{nullptr, WM_QUIT, 0, 0};
  return pMsg->message != WM_QUIT;
}

bool WaitMessage(uint32_t nTimeoutMs) {
  MessageQueue& queue = CurrentQueue();
  platform::MutexLock lock(State().mutex);
  return queue.cvMessage.wait_for(lock.Native(), std::chrono::milliseconds(nTimeoutMs), [&] {
    return !queue.dqMessages.empty() || queue.bClosed;
  }) && !queue.dqMessages.empty();
}

bool PumpMessagesUntil(const std::function<bool()>& bDone, uint32_t nTimeoutMs) {
  auto done = [&] { return bDone && bDone(); };
  const detail::Clock::time_point tpEnd = detail::Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  MessageQueue& queue = CurrentQueue();
  // A thread whose queue is closed has nothing to wait for.
  if (&queue == &detail::ClosedQueue()) return done();
  for (;;) {
    if (done()) return true;
    MSG msg;
    while (detail::TakeFront(queue, &msg)) {
      if (msg.message == WM_QUIT) {
        detail::PushFront(queue, msg);
        return false;
      }
      DispatchMessage(&msg);
      if (done()) return true;
    }
    detail::Clock::time_point tpNow = detail::Clock::now();
    if (tpNow >= tpEnd) return false;
    auto nLeftMs = std::chrono::ceil<std::chrono::milliseconds>(tpEnd - tpNow).count();
    WaitMessage(static_cast<uint32_t>(nLeftMs));
  }
}

}  // namespace platform
