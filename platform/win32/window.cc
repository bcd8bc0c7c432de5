// Message windows and message queues over the real Win32 ones.
//
// Every platform class is a real window class whose window procedure is a
// trampoline to the platform procedure; windows are message-only
// (HWND_MESSAGE), so never shown. The table of live windows (guarded by
// g_mutex, never held while a window or drop procedure runs) keeps each
// window's procedures and owner thread. Win32 lets only the owner destroy
// a window: DestroyWindow from another thread retires the window at once
// (IsWindow false, posts fail, queued messages are never delivered) and
// asks the owner, through a private message, to destroy it and drop its
// queued messages on its next pump or when it ends. Messages the owner
// takes for a retired or destroyed window are dropped, not returned.
#include "platform/window.h"

#include "platform/win32_api.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "thread_internal.h"
#include "win32_text.h"

namespace platform {
namespace {

struct ClassRecord {
  WNDPROC pfnWndProc = nullptr;
  MSGDROPPROC pfnDrop = nullptr;
  int cbWndExtra = 0;
};

struct WindowRecord {
  ClassRecord cls;  // copied at creation
  DWORD dwOwner = 0;
  bool bRetired = false;  // destroyed by another thread, owner not yet told
};

struct Dropped {
  MSGDROPPROC pfnDrop;
  ::MSG msg;
};

std::mutex g_mutex;
std::unordered_map<std::string, ClassRecord>& Classes() {
  static auto* s_p = new std::unordered_map<std::string, ClassRecord>;
  return *s_p;
}
std::unordered_map<::HWND, WindowRecord>& Windows() {
  static auto* s_p = new std::unordered_map<::HWND, WindowRecord>;
  return *s_p;
}
// Threads whose queue has ended but which the system may not have ended
// yet: nothing may be posted to them any more. An id leaves the set when a
// new thread of the same id uses its queue.
std::unordered_set<DWORD>& EndedThreads() {
  static auto* s_p = new std::unordered_set<DWORD>;
  return *s_p;
}

// The calling thread's id is its own again (a reused id of an ended one).
void ForgetEndedSelf() {
  std::lock_guard<std::mutex> lock(g_mutex);
  EndedThreads().erase(::GetCurrentThreadId());
}

// The private message that asks the owner to destroy a retired window.
UINT DestroyRequest() {
  static const UINT s_nMsg = ::RegisterWindowMessageW(L"ZeltoPlatformDestroyWindow");
  return s_nMsg;
}

// HWND_MESSAGE, spelt out: the macro names the platform's HWND here.
const ::HWND kMessageOnlyParent = reinterpret_cast<::HWND>(static_cast<intptr_t>(-3));

::HWND Real(HWND hWnd) { return reinterpret_cast<::HWND>(hWnd); }
HWND Ours(::HWND hWnd) { return reinterpret_cast<HWND>(hWnd); }

HINSTANCE ThisModule() {
  HMODULE hModule = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &hModule);
  return hModule;
}

// Per-thread state: whether the queue has ended, and window messages taken
// but not yet dispatched (with their drop procedure, for a dispatch that
// finds the window gone). A caller that keeps messages without dispatching
// them only loses the oldest records. Thread-locals of a DLL with
// destructors hang the process exit with this run-time, so the list is
// reached through a plain pointer and freed when the queue ends.
constexpr size_t kMaxInFlight = 64;
thread_local bool t_bEnded = false;
thread_local std::deque<Dropped>* t_pInFlight = nullptr;

std::deque<Dropped>& InFlight() {
  if (!t_pInFlight) t_pInFlight = new std::deque<Dropped>;
  return *t_pInFlight;
}

// A thread that created a window ends its queue when it exits: a
// fiber-local slot whose clean-up runs at thread exit.
void NTAPI OnThreadExit(void* pValue) {
  if (pValue) detail::EndThreadQueue();
}

void ArmThreadExit() {
  static const DWORD s_dwSlot = ::FlsAlloc(&OnThreadExit);
  if (s_dwSlot != FLS_OUT_OF_INDEXES) ::FlsSetValue(s_dwSlot, reinterpret_cast<void*>(1));
}

void RunDrops(const std::vector<Dropped>& vecDropped) {
  for (const Dropped& d : vecDropped) {
    if (d.pfnDrop) d.pfnDrop(d.msg.message, d.msg.wParam, d.msg.lParam);
  }
}

// Takes every queued message of the window (the caller owns it).
void DrainWindow(::HWND hWnd, MSGDROPPROC pfnDrop, std::vector<Dropped>* pvecDropped) {
  ::MSG msg;
  while (::PeekMessageW(&msg, hWnd, 0, 0, PM_REMOVE | PM_NOYIELD)) {
    if (msg.message != DestroyRequest()) pvecDropped->push_back(Dropped{pfnDrop, msg});
  }
}

// Destroys a window of the calling thread, live or retired.
void DestroyOwnWindow(::HWND hWnd) {
  MSGDROPPROC pfnDrop = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Windows().find(hWnd);
    if (it == Windows().end()) return;
    pfnDrop = it->second.cls.pfnDrop;
    Windows().erase(it);
  }
  std::vector<Dropped> vecDropped;
  DrainWindow(hWnd, pfnDrop, &vecDropped);
  ::DestroyWindow(hWnd);
  RunDrops(vecDropped);
}

LRESULT CALLBACK Trampoline(::HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
  if (nMsg == DestroyRequest()) {
    DestroyOwnWindow(hWnd);
    return 0;
  }
  WNDPROC pfnProc = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Windows().find(hWnd);
    if (it != Windows().end() && !it->second.bRetired) {
      pfnProc = it->second.cls.pfnWndProc ? it->second.cls.pfnWndProc : &DefWindowProc;
    }
  }
  // Messages of the window's creation arrive before it is in the table.
  if (!pfnProc) return ::DefWindowProcW(hWnd, nMsg, wParam, lParam);
  return pfnProc(Ours(hWnd), nMsg, wParam, lParam);
}

enum class Taken { kDeliver, kSkip };

// Handles a message just taken from the queue: a destroy request is carried
// out, a message for a retired or vanished window is dropped; anything else
// is remembered for its dispatch and delivered.
Taken Screen(const ::MSG& msg) {
  if (msg.message == DestroyRequest() && msg.hwnd) {
    DestroyOwnWindow(msg.hwnd);
    return Taken::kSkip;
  }
  if (!msg.hwnd) return Taken::kDeliver;
  MSGDROPPROC pfnDrop = nullptr;
  bool bDeliver = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Windows().find(msg.hwnd);
    if (it != Windows().end()) {
      pfnDrop = it->second.cls.pfnDrop;
      bDeliver = !it->second.bRetired;
    }
  }
  if (!bDeliver) {
    RunDrops({Dropped{pfnDrop, msg}});
    return Taken::kSkip;
  }
  std::deque<Dropped>& dqInFlight = InFlight();
  if (dqInFlight.size() >= kMaxInFlight) dqInFlight.pop_front();
  dqInFlight.push_back(Dropped{pfnDrop, msg});
  return Taken::kDeliver;
}

MSG ToOurs(const ::MSG& msg) {
  return MSG{Ours(msg.hwnd), msg.message, static_cast<uintptr_t>(msg.wParam), static_cast<intptr_t>(msg.lParam)};
}

bool TakeInFlight(const MSG& msg, Dropped* pRecord) {
  if (!t_pInFlight) return false;
  std::deque<Dropped>& dqInFlight = *t_pInFlight;
  for (auto it = dqInFlight.begin(); it != dqInFlight.end(); ++it) {
    if (Ours(it->msg.hwnd) == msg.hwnd && it->msg.message == msg.message &&
        static_cast<uintptr_t>(it->msg.wParam) == msg.wParam && static_cast<intptr_t>(it->msg.lParam) == msg.lParam) {
      *pRecord = *it;
      dqInFlight.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

void CreateOwnQueue() {
  ForgetEndedSelf();
  ::MSG msg;
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

void EndThreadQueue() {
  if (t_bEnded) return;
  t_bEnded = true;
  DWORD dwSelf = ::GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EndedThreads().insert(dwSelf);
  }
  std::vector<::HWND> vecOwn;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [hWnd, record] : Windows()) {
      if (record.dwOwner == dwSelf) vecOwn.push_back(hWnd);
    }
  }
  for (::HWND hWnd : vecOwn) DestroyOwnWindow(hWnd);
  delete t_pInFlight;
  t_pInFlight = nullptr;
  ::MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD)) {
  }
}

}  // namespace detail

bool RegisterClass(const WNDCLASS& wc) {
  if (!wc.lpszClassName || !*wc.lpszClassName) return false;
  bool bOk = false;
  std::wstring strName = detail::WideFromUtf8(wc.lpszClassName, &bOk);
  if (!bOk) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (Classes().count(wc.lpszClassName)) return false;
  WNDCLASSW real{};
  real.lpfnWndProc = &Trampoline;
  real.hInstance = ThisModule();
  real.lpszClassName = strName.c_str();
  // A class unregistered while its windows lived stays registered with
  // Windows; it is the same trampoline, so it serves again.
  if (!::RegisterClassW(&real) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  Classes().emplace(wc.lpszClassName, ClassRecord{wc.lpfnWndProc, wc.lpfnDropMessage, wc.cbWndExtra});
  return true;
}

bool UnregisterClass(const char* pszClassName) {
  if (!pszClassName) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (Classes().erase(pszClassName) == 0) return false;
  ::UnregisterClassW(detail::WideFromUtf8(pszClassName).c_str(), ThisModule());
  return true;
}

bool IsClassRegistered(const char* pszClassName) {
  if (!pszClassName) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  return Classes().count(pszClassName) > 0;
}

HWND CreateWindow(const char* pszClassName) {
  if (!pszClassName || t_bEnded) return nullptr;
  ClassRecord cls;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Classes().find(pszClassName);
    if (it == Classes().end()) return nullptr;
    cls = it->second;
  }
  ArmThreadExit();
  ForgetEndedSelf();
  ::HWND hWnd = ::CreateWindowExW(0, detail::WideFromUtf8(pszClassName).c_str(), L"", 0, 0, 0, 0, 0, kMessageOnlyParent,
                                  nullptr, ThisModule(), nullptr);
  if (!hWnd) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  Windows()[hWnd] = WindowRecord{cls, ::GetCurrentThreadId(), false};
  return Ours(hWnd);
}

bool DestroyWindow(HWND hWnd) {
  if (!hWnd) return false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Windows().find(Real(hWnd));
    if (it == Windows().end() || it->second.bRetired) return false;
    if (it->second.dwOwner != ::GetCurrentThreadId()) {
      it->second.bRetired = true;
      ::PostMessageW(Real(hWnd), DestroyRequest(), 0, 0);
      return true;
    }
  }
  DestroyOwnWindow(Real(hWnd));
  return true;
}

bool IsWindow(HWND hWnd) {
  if (!hWnd) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Windows().find(Real(hWnd));
  return it != Windows().end() && !it->second.bRetired;
}

bool PostMessage(HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam) {
  if (!hWnd) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Windows().find(Real(hWnd));
  if (it == Windows().end() || it->second.bRetired) return false;
  return ::PostMessageW(Real(hWnd), nMsg, wParam, lParam);
}

bool PostThreadMessage(uint32_t nThreadId, uint32_t nMsg, uintptr_t wParam, intptr_t lParam) {
  if (nThreadId == 0) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (EndedThreads().count(nThreadId)) return false;
  return ::PostThreadMessageW(nThreadId, nMsg, wParam, lParam);
}

void PostQuitMessage(int nExitCode) { ::PostQuitMessage(nExitCode); }

bool PeekMessage(MSG* pMsg, bool bRemove) {
  if (!pMsg || t_bEnded) return false;
  ::MSG msg;
  for (;;) {
    if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) return false;
    // Destroy requests and messages of retired windows are never shown.
    bool bInternal = (msg.message == DestroyRequest() && msg.hwnd);
    if (!bInternal && msg.hwnd) bInternal = !IsWindow(Ours(msg.hwnd));
    if (!bInternal && !bRemove) {
      *pMsg = ToOurs(msg);
      return true;
    }
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    if (Screen(msg) == Taken::kDeliver) {
      *pMsg = ToOurs(msg);
      return true;
    }
  }
}

bool GetMessage(MSG* pMsg) {
  if (!pMsg) return false;
  if (t_bEnded) {
    *pMsg = MSG{nullptr, WM_QUIT, 0, 0};
    return false;
  }
  ::MSG msg;
  for (;;) {
    BOOL bRes = ::GetMessageW(&msg, nullptr, 0, 0);
    if (bRes <= 0) {
      *pMsg = MSG{nullptr, WM_QUIT, bRes == 0 ? static_cast<uintptr_t>(msg.wParam) : 0, 0};
      return false;
    }
    if (Screen(msg) == Taken::kDeliver) {
      *pMsg = ToOurs(msg);
      return true;
    }
  }
}

bool WaitMessage(uint32_t nTimeoutMs) {
  if (t_bEnded) return false;
  DWORD dwRes = ::MsgWaitForMultipleObjectsEx(0, nullptr, nTimeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  if (dwRes != WAIT_OBJECT_0) return false;
  ::MSG msg;
  return ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

intptr_t DispatchMessage(const MSG* pMsg) {
  if (!pMsg || !pMsg->hwnd) return 0;
  Dropped record{};
  bool bRetrievedHere = TakeInFlight(*pMsg, &record);
  if (!IsWindow(pMsg->hwnd)) {
    // The window went away after the message was taken from the queue: the
    // message is dropped instead of delivered, once.
    if (bRetrievedHere) RunDrops({record});
    return 0;
  }
  ::MSG msg{};
  msg.hwnd = Real(pMsg->hwnd);
  msg.message = pMsg->message;
  msg.wParam = pMsg->wParam;
  msg.lParam = pMsg->lParam;
  return ::DispatchMessageW(&msg);
}

intptr_t DefWindowProc(HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam) {
  // System messages get the system's answer; the platform's own get 0.
  if (hWnd && nMsg < WM_USER) return ::DefWindowProcW(Real(hWnd), nMsg, wParam, lParam);
  return 0;
}

bool PumpMessagesUntil(const std::function<bool()>& bDone, uint32_t nTimeoutMs) {
  auto done = [&] { return bDone && bDone(); };
  using Clock = std::chrono::steady_clock;
  const Clock::time_point tpEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  if (t_bEnded) return done();
  for (;;) {
    if (done()) return true;
    MSG msg;
    while (PeekMessage(&msg, true)) {
      if (msg.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      DispatchMessage(&msg);
      if (done()) return true;
    }
    Clock::time_point tpNow = Clock::now();
    if (tpNow >= tpEnd) return false;
    auto nLeftMs = std::chrono::ceil<std::chrono::milliseconds>(tpEnd - tpNow).count();
    WaitMessage(static_cast<uint32_t>(nLeftMs));
  }
}

}  // namespace platform
