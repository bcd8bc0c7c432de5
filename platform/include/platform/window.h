// Message windows and per-thread message queues, in the shape of Win32.
//
// Every thread gets a message queue on first use. A window belongs to the
// thread that created it; its messages are queued on that thread and run
// its window procedure when that thread dispatches them, so a thread that
// owns a window must pump its queue (GetMessage / PeekMessage +
// DispatchMessage, or PumpMessagesUntil).
//
// Posting never runs anything inline. PostMessage fails for a null or
// destroyed window. A message still queued when its window is destroyed, or
// when its thread ends, is dropped: it is handed to the class's drop
// procedure (if any) so that whatever it owns is freed, and it is never
// delivered. Class registration and all queue functions are thread-safe.
//
// A message taken from the queue belongs to the taking thread until it
// dispatches it; if the window is gone by then, DispatchMessage drops it
// (once). Thread messages carry no drop procedure and are simply discarded.
// A window keeps the procedures its class had when it was created. Time-outs
// are real time, whatever clock a test installed.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

struct HWND__;
using HWND = HWND__*;

using WNDPROC = intptr_t (*)(HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam);
// Frees what an undelivered message owns.
using MSGDROPPROC = void (*)(uint32_t nMsg, uintptr_t wParam, intptr_t lParam);

constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_APP = 0x8000;

struct MSG {
  HWND hwnd = nullptr;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

struct WNDCLASS {
  const char* lpszClassName = nullptr;
  WNDPROC lpfnWndProc = nullptr;
  int cbWndExtra = 0;
  MSGDROPPROC lpfnDropMessage = nullptr;
};

// False when the name is empty or already registered.
bool RegisterClass(const WNDCLASS& wc);
// False when not registered.
bool UnregisterClass(const char* pszClassName);
bool IsClassRegistered(const char* pszClassName);

// Creates a hidden window of a registered class, owned by the calling
// thread; null when the class is unknown.
HWND CreateWindow(const char* pszClassName);
// Destroys the window and drops its queued messages. May be called from any
// thread. False for a null or already destroyed window.
bool DestroyWindow(HWND hWnd);
bool IsWindow(HWND hWnd);

bool PostMessage(HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam);
// Posts a message without window to a thread's queue (hwnd null on arrival).
bool PostThreadMessage(uint32_t nThreadId, uint32_t nMsg, uintptr_t wParam, intptr_t lParam);
// Posts WM_QUIT to the calling thread's queue.
void PostQuitMessage(int nExitCode);

// Takes the oldest message of the calling thread's queue, if any.
bool PeekMessage(MSG* pMsg, bool bRemove);
// Waits for a message; returns false for WM_QUIT, true otherwise.
bool GetMessage(MSG* pMsg);
// Waits up to nTimeoutMs for the queue to hold a message; true if it does.
bool WaitMessage(uint32_t nTimeoutMs);
// Runs the window procedure of the message's window; 0 when the window is
// gone (the message is then dropped as above) or the message has no window.
intptr_t DispatchMessage(const MSG* pMsg);
intptr_t DefWindowProc(HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam);

// Pumps the calling thread's queue until bDone() holds (tested before each
// wait and after each message) or nTimeoutMs passes; true when it held.
// A WM_QUIT ends the pump early (false) and is put back in the queue.
bool PumpMessagesUntil(const std::function<bool()>& bDone, uint32_t nTimeoutMs);

}  // namespace platform
