// Starts a directory manager's tree request so that the fuzz targets' tree
// answers are taken: the manager drops every answer but that of the tree
// request it started last. A stand-in for the cloud client starts each
// request under the id the target asks for, for one window of the fuzzing
// thread that takes the status messages the answers post; they are drained
// at every start, so that they do not pile up over a long run.
//
// Single-threaded: the fuzzing thread makes the window and pumps its queue.
#pragma once

#include <cstdint>
#include <string>

#include "localstore/tree_requester.h"
#include "localstore/virtual_dir_mgr.h"
#include "platform/window.h"

namespace fuzz {

class StartedTreeRequest : public ITreeRequester {
 public:
  bool StoreUserGetTree(std::string, ITreeAnswerSink*, uint32_t* pnRequestId) override {
    *pnRequestId = m_nNextId;
    return true;
  }
  uint32_t m_nNextId = 1;
};

inline intptr_t StatusWndProc(platform::HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam) {
  return platform::DefWindowProc(hWnd, nMsg, wParam, lParam);
}

// Makes request nRequestId the manager's latest tree request; traps when it
// does not start, since every answer would then be dropped unread.
inline void StartTreeRequest(VirtualDirMgr& oMgr, uint32_t nRequestId) {
  static StartedTreeRequest s_oRequester;
  static platform::HWND s_hWnd = [] {
    platform::WNDCLASS wc;
    wc.lpszClassName = "roam_fuzz_status";
    wc.lpfnWndProc = &StatusWndProc;
    platform::RegisterClass(wc);
    return platform::CreateWindow(wc.lpszClassName);
  }();
  platform::MSG msg;
  while (platform::PeekMessage(&msg, true)) {
  }
  s_oRequester.m_nNextId = nRequestId;
  oMgr.SetTreeRequester(&s_oRequester);
  if (!oMgr.RequestTree(s_hWnd)) __builtin_trap();
}

}  // namespace fuzz
