// Window classes, windows, posting to windows and dispatch.
#include <vector>

#include "window_state.h"

namespace platform {

using detail::ClassRecord;
using detail::QueuedMessage;
using detail::State;
using detail::WindowRecord;
using detail::WindowState;

// Keeps a table of named classes and a table of windows, and carries messages from any posting
// thread to the procedure of the target window. CreateWindow ties a window to the calling thread's
// queue; PostMessage finds the window by its id and appends to that queue; DispatchMessage looks
// the window up again and calls its procedure. A class must be registered before a window of it
// can be created. Messages whose window is gone end in the class's drop procedure, which runs
// after the shared mutex is released.
bool RegisterClass(const WNDCLASS& wc) {
  if (!wc.lpszClassName || !*wc.lpszClassName) return false;
  WindowState& state = State();
  platform::MutexLock lock(state.mutex);
  // emplace leaves an existing entry alone, so registering a name twice returns false and the
  // first registration stays in force.
  return state.mapClasses.emplace(wc.lpszClassName, ClassRecord{wc.lpfnWndProc, wc.lpfnDropMessage, wc.cbWndExtra})
      .second;
}

bool UnregisterClass(const char* pszClassName) {
  if (!pszClassName) return false;
  WindowState& state = State();
  platform::MutexLock lock(state.mutex);
  return state.mapClasses.erase(pszClassName) > 0;
}

bool IsClassRegistered(const char* pszClassName) {
  if (!pszClassName) return false;
  WindowState& state = State();
  platform::MutexLock lock(state.mutex);
  return state.mapClasses.count(pszClassName) > 0;
}

HWND CreateWindow(const char* pszClassName) {
  if (!pszClassName) return nullptr;
  // Fetched before the lock is taken: a thread's first call creates its queue, and the queue
  // registry is guarded by this same mutex.
  detail::MessageQueue& queue = detail::CurrentQueue();
  WindowState& state = State();
  platform::MutexLock lock(state.mutex);
  auto itClass = state.mapClasses.find(pszClassName);
  // A thread whose queue has closed can own no more windows.
  if (itClass == state.mapClasses.end() || queue.bClosed) return nullptr;
  auto itQueue = state.mapQueues.find(queue.nThreadId);
  // The record needs shared ownership, which only the registry's pointer can give; the comparison
  // refuses an entry under this thread id that is a different queue.
  if (itQueue == state.mapQueues.end() || itQueue->second.get() != &queue) return nullptr;
  uintptr_t nId = state.nNextWindowId++;
  state.mapWindows.emplace(nId, WindowRecord{itClass->second, itQueue->second});
  return detail::WindowFromId(nId);
}

bool DestroyWindow(HWND hWnd) {
  if (!hWnd) return false;
  std::vector<QueuedMessage> vecDropped;
  {
    WindowState& state = State();
    platform::MutexLock lock(state.mutex);
    auto it = state.mapWindows.find(detail::WindowId(hWnd));
    if (it == state.mapWindows.end()) return false;
    // A copy of the pointer, because erasing the record below releases the window's own reference
    // while the queue's messages are still to be searched.
    std::shared_ptr<detail::MessageQueue> pQueue = it->second.pQueue;
    state.mapWindows.erase(it);
    std::deque<QueuedMessage>& dqMessages = pQueue->dqMessages;
    for (auto itMsg = dqMessages.begin(); itMsg != dqMessages.end();) {
      if (itMsg->msg.hwnd == hWnd) {
        vecDropped.push_back(*itMsg);
        // Erasing from a deque invalidates its iterators, so the loop goes on from the one erase
        // returns.
        itMsg = dqMessages.erase(itMsg);
      } else {
        ++itMsg;
      }
    }
  }
  detail::RunDropProcs(vecDropped);
  return true;
}

bool IsWindow(HWND hWnd) {
  if (!hWnd) return false;
  WindowState& state = State();
  platform::MutexLock lock(state.mutex);
  return state.mapWindows.count(detail::WindowId(hWnd)) > 0;
}

bool PostMessage(HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam) {
  if (!hWnd) return false;
  WindowState& state = State();
  platform::MutexLock lock(state.mutex);
  auto it = state.mapWindows.find(detail::WindowId(hWnd));
  if (it == state.mapWindows.end()) return false;
  // The drop procedure travels with the message, so it can still be run once the window's record
  // has been erased.
  return detail::PushLocked(*it->second.pQueue, QueuedMessage{MSG{hWnd, nMsg, wParam, lParam}, it->second.cls.pfnDrop});
}

intptr_t DispatchMessage(const MSG* pMsg) {
  if (!pMsg || !pMsg->hwnd) return 0;
  QueuedMessage record;
  // Done before the lookup, so the in-flight record is used up whether or not the window still
  // exists.
  bool bRetrievedHere = detail::TakeInFlight(*pMsg, &record);
  WNDPROC pfnWndProc = nullptr;
  {
    WindowState& state = State();
    platform::MutexLock lock(state.mutex);
    auto it = state.mapWindows.find(detail::WindowId(pMsg->hwnd));
    if (it != state.mapWindows.end()) {
      // A class without a procedure gets the default one, so a null pointer after this block means
      // just one thing: the window was not found.
      pfnWndProc = it->second.cls.pfnWndProc ? it->second.cls.pfnWndProc : &DefWindowProc;
    }
  }
  if (!pfnWndProc) {
    // The window went away after the message was taken from the queue:
    // the message is dropped instead of delivered, once.
    if (bRetrievedHere) detail::RunDropProcs({record});
    return 0;
  }
  return pfnWndProc(pMsg->hwnd, pMsg->message, pMsg->wParam, pMsg->lParam);
}

intptr_t DefWindowProc(HWND, uint32_t, uintptr_t, intptr_t) { return 0; }

}  // namespace platform
