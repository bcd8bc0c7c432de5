// Message windows and queues: order, cross-thread posting, dropping of
// undeliverable messages, thread end, the pump helper and WM_QUIT.
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/window.h"

namespace {

using namespace platform;

// Upper limit for waits that should end early by themselves; its length costs time only when a
// test fails.
constexpr uint32_t kPatienceMs = 10000;
constexpr const char* kClassName = "PlatformTestWnd";
// Messages the recording procedure acts on besides recording them.
constexpr uint32_t kMsgPostFollowUp = WM_APP + 10;  // posts kMsgDestroySelf
constexpr uint32_t kMsgDestroySelf = WM_APP + 11;   // destroys its window

// One call of the procedure or of the drop callback. nThreadId is the thread that ran the call,
// not the one that posted the message.
struct Seen {
  uint32_t nThreadId;
  uint32_t nMsg;
  uintptr_t wParam;
};

// Deliveries and drops, from any thread.
struct Record {
  // Guards both vectors. It is not recursive: a test that holds it must not call Clear, Delivered
  // or Dropped, nor dispatch to a window, since RecordingProc locks it too.
  std::mutex mutex;
  std::vector<Seen> vecDelivered;
  std::vector<Seen> vecDropped;

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    vecDelivered.clear();
    vecDropped.clear();
  }
  size_t Delivered() {
    std::lock_guard<std::mutex> lock(mutex);
    return vecDelivered.size();
  }
  size_t Dropped() {
    std::lock_guard<std::mutex> lock(mutex);
    return vecDropped.size();
  }
};

// Global because the procedure and the drop callback are plain functions without a context
// argument; SetUp empties it for each test.
Record g_record;

intptr_t RecordingProc(HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam) {
  {
    // The inner scope releases the lock before the calls below, which can lead back into code that
    // takes it.
    std::lock_guard<std::mutex> lock(g_record.mutex);
    g_record.vecDelivered.push_back({GetCurrentThreadId(), nMsg, wParam});
  }
  // Re-entrant use: the platform holds no lock while a procedure runs.
  if (nMsg == kMsgPostFollowUp) PostMessage(hWnd, kMsgDestroySelf, wParam, 0);
  // Destroying a window calls RecordingDrop for messages still queued to it, on this thread and
  // with the same mutex.
  if (nMsg == kMsgDestroySelf) DestroyWindow(hWnd);
  // The added 1 tells a delivery from the 0 that DispatchMessage returns when no procedure ran:
  // wParam 5 gives 6, as DefWindowProc contributes 0 here.
  return static_cast<intptr_t>(wParam) + 1 + DefWindowProc(hWnd, nMsg, wParam, lParam);
}

// Stands in for the procedure when a window's message can no longer be delivered; a real class
// would free here what the message carries.
void RecordingDrop(uint32_t nMsg, uintptr_t wParam, intptr_t) {
  std::lock_guard<std::mutex> lock(g_record.mutex);
  g_record.vecDropped.push_back({GetCurrentThreadId(), nMsg, wParam});
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_record.Clear();
    WNDCLASS wc;
    wc.lpszClassName = kClassName;
    wc.lpfnWndProc = &RecordingProc;
    wc.cbWndExtra = 4;
    wc.lpfnDropMessage = &RecordingDrop;
    // Fails if the name is still taken, so every test relies on the TearDown of the one before.
    ASSERT_TRUE(RegisterClass(wc));
  }
  void TearDown() override {
    // A test may have destroyed some of these already; the second call then just returns false.
    for (HWND hWnd : m_vecWindows) DestroyWindow(hWnd);
    MSG msg;
    // The tests run on one thread and share its queue, so leftovers are taken out here,
    // undispatched, before they reach the next test.
    while (PeekMessage(&msg, true)) {
    }
    UnregisterClass(kClassName);
  }
  HWND NewWindow() {
    // Windows made here are destroyed by TearDown; a failed creation is returned as null and not
    // remembered.
    HWND hWnd = CreateWindow(kClassName);
    if (hWnd) m_vecWindows.push_back(hWnd);
    return hWnd;
  }

  std::vector<HWND> m_vecWindows;
};

TEST_F(WindowTest, ClassRegistry) {
  WNDCLASS wc;
  wc.lpfnWndProc = &RecordingProc;
  EXPECT_FALSE(RegisterClass(wc));  // no name
  wc.lpszClassName = "";
  EXPECT_FALSE(RegisterClass(wc));
  // The fixture has registered this name in SetUp, so a complete and otherwise valid class is
  // refused as a duplicate.
  wc.lpszClassName = kClassName;
  EXPECT_FALSE(RegisterClass(wc));  // taken
  EXPECT_TRUE(IsClassRegistered(kClassName));
  EXPECT_FALSE(IsClassRegistered("PlatformTestOther"));
  EXPECT_FALSE(UnregisterClass("PlatformTestOther"));
  EXPECT_EQ(CreateWindow("PlatformTestOther"), nullptr);
  EXPECT_EQ(CreateWindow(nullptr), nullptr);

  // A window keeps its procedures when its class goes away.
  HWND hWnd = NewWindow();
  ASSERT_NE(hWnd, nullptr);
  EXPECT_TRUE(UnregisterClass(kClassName));
  EXPECT_FALSE(IsClassRegistered(kClassName));
  ASSERT_TRUE(PostMessage(hWnd, WM_APP, 5, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, true));
  // 5 + 1: RecordingProc ran although its class was no longer registered.
  EXPECT_EQ(DispatchMessage(&msg), 6);
}

TEST_F(WindowTest, PostPeekDispatchInOrder) {
  HWND hWnd = NewWindow();
  HWND hOther = NewWindow();
  ASSERT_NE(hWnd, nullptr);
  ASSERT_NE(hOther, nullptr);
  EXPECT_NE(hWnd, hOther);
  EXPECT_TRUE(IsWindow(hWnd));
  ASSERT_TRUE(PostMessage(hWnd, WM_APP + 1, 10, 0));
  ASSERT_TRUE(PostMessage(hOther, WM_APP + 2, 20, 0));
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_APP + 3, 30, 0));
  ASSERT_TRUE(PostMessage(hWnd, WM_APP + 4, 40, 0));
  EXPECT_EQ(g_record.Delivered(), 0u);  // posting runs nothing

  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, false));
  EXPECT_EQ(msg.message, WM_APP + 1u);
  ASSERT_TRUE(PeekMessage(&msg, false));  // still the same: nothing was removed
  EXPECT_EQ(msg.message, WM_APP + 1u);

  std::vector<MSG> vecTaken;
  while (PeekMessage(&msg, true)) {
    vecTaken.push_back(msg);
    // A window message returns its wParam plus 1, such as 11 for 10; the thread message has no
    // window, runs nothing and gives 0.
    EXPECT_EQ(DispatchMessage(&msg), msg.hwnd ? static_cast<intptr_t>(msg.wParam) + 1 : 0);
  }
  ASSERT_EQ(vecTaken.size(), 4u);
  EXPECT_EQ(vecTaken[0].hwnd, hWnd);
  EXPECT_EQ(vecTaken[1].hwnd, hOther);
  EXPECT_EQ(vecTaken[2].hwnd, nullptr);  // thread message: no window
  EXPECT_EQ(vecTaken[3].hwnd, hWnd);
  // Locked only after the loop, because each dispatch above takes the same mutex in RecordingProc.
  std::lock_guard<std::mutex> lock(g_record.mutex);
  ASSERT_EQ(g_record.vecDelivered.size(), 3u);
  EXPECT_EQ(g_record.vecDelivered[0].wParam, 10u);
  EXPECT_EQ(g_record.vecDelivered[1].wParam, 20u);
  EXPECT_EQ(g_record.vecDelivered[2].wParam, 40u);
  EXPECT_TRUE(g_record.vecDropped.empty());
}

TEST_F(WindowTest, CrossThreadPostRunsOnOwnerThread) {
  HWND hWnd = NewWindow();
  ASSERT_NE(hWnd, nullptr);
  constexpr uintptr_t kCount = 100;
  std::thread poster([hWnd] {
    for (uintptr_t i = 0; i < kCount; ++i) PostMessage(hWnd, WM_APP, i, 0);
  });
  // A failure here must not leave the test: poster has to be joined first, since destroying a
  // joinable std::thread ends the process.
  EXPECT_TRUE(PumpMessagesUntil([] { return g_record.Delivered() == kCount; }, kPatienceMs));
  poster.join();
  std::lock_guard<std::mutex> lock(g_record.mutex);
  for (uintptr_t i = 0; i < g_record.vecDelivered.size(); ++i) {
    // The values were posted as 0 to 99, so index and wParam agree only if nothing was lost,
    // doubled or reordered.
    EXPECT_EQ(g_record.vecDelivered[i].wParam, i);
    EXPECT_EQ(g_record.vecDelivered[i].nThreadId, GetCurrentThreadId());
  }
}

// Written by the reading thread and examined by the test only after WaitForThread, so it needs no
// lock.
struct QueueReader {
  std::vector<uintptr_t> vecParams;
  uintptr_t nQuitCode = 0;
};

unsigned ReadUntilQuitProc(void* pArg) {
  auto* pReader = static_cast<QueueReader*>(pArg);
  MSG msg;
  while (GetMessage(&msg)) pReader->vecParams.push_back(msg.wParam);
  // GetMessage returns false for WM_QUIT but still fills in msg, whose wParam is the exit code.
  pReader->nQuitCode = msg.wParam;
  return 0;
}

// A thread started by the layer can be posted to as soon as its id is known.
TEST_F(WindowTest, ThreadMessagesUntilQuit) {
  QueueReader reader;
  uint32_t nId = 0;
  ThreadHandle* hThread = StartThread(&ReadUntilQuitProc, &reader, &nId);
  ASSERT_NE(hThread, nullptr);
  // Nothing waits for the thread to reach GetMessage, so its queue must accept messages as soon as
  // StartThread has returned.
  for (uintptr_t i = 1; i <= 3; ++i) EXPECT_TRUE(PostThreadMessage(nId, WM_APP, i, 0));
  // Queued behind the three messages, so the loop reads 1, 2 and 3 before it ends.
  EXPECT_TRUE(PostThreadMessage(nId, WM_QUIT, 9, 0));
  ASSERT_TRUE(WaitForThread(hThread, kPatienceMs));
  CloseThread(hThread);
  EXPECT_EQ(reader.vecParams, (std::vector<uintptr_t>{1, 2, 3}));
  EXPECT_EQ(reader.nQuitCode, 9u);
  EXPECT_FALSE(PostThreadMessage(nId, WM_APP, 4, 0));  // its queue ended with it
  EXPECT_FALSE(PostThreadMessage(0, WM_APP, 4, 0));
}

TEST_F(WindowTest, DestroyedWindowDropsQueuedMessages) {
  HWND hWnd = NewWindow();
  HWND hKept = NewWindow();
  ASSERT_TRUE(PostMessage(hWnd, WM_APP, 1, 0));
  ASSERT_TRUE(PostMessage(hKept, WM_APP, 2, 0));
  ASSERT_TRUE(PostMessage(hWnd, WM_APP, 3, 0));
  EXPECT_TRUE(DestroyWindow(hWnd));
  // Nothing has been pumped yet: DestroyWindow itself drops messages 1 and 3.
  EXPECT_EQ(g_record.Dropped(), 2u);

  EXPECT_FALSE(IsWindow(hWnd));
  EXPECT_FALSE(DestroyWindow(hWnd));
  EXPECT_FALSE(PostMessage(hWnd, WM_APP, 4, 0));
  EXPECT_FALSE(PostMessage(nullptr, WM_APP, 4, 0));
  EXPECT_FALSE(DestroyWindow(nullptr));
  EXPECT_FALSE(IsWindow(nullptr));

  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, true));  // only the other window's message is left
  EXPECT_EQ(msg.hwnd, hKept);
  EXPECT_EQ(DispatchMessage(&msg), 3);
  EXPECT_FALSE(PeekMessage(&msg, true));
  // A message made up for the dead window is neither delivered nor dropped.
  MSG made{hWnd, WM_APP, 5, 0};
  // It was never in a queue, so there is nothing to drop; the counts below stay at two drops and
  // one delivery.
  EXPECT_EQ(DispatchMessage(&made), 0);
  std::lock_guard<std::mutex> lock(g_record.mutex);
  ASSERT_EQ(g_record.vecDropped.size(), 2u);
  EXPECT_EQ(g_record.vecDropped[0].wParam, 1u);
  EXPECT_EQ(g_record.vecDropped[1].wParam, 3u);
  ASSERT_EQ(g_record.vecDelivered.size(), 1u);
  EXPECT_EQ(g_record.vecDelivered[0].wParam, 2u);
}

// Taken from the queue, then the window is destroyed (here from another
// thread), then dispatched: dropped exactly once, never delivered.
TEST_F(WindowTest, WindowDestroyedBetweenPeekAndDispatch) {
  HWND hWnd = NewWindow();
  ASSERT_TRUE(PostMessage(hWnd, WM_APP, 7, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, true));
  bool bDestroyed = false;
  // Joined at once, so the window is gone before the dispatch below.
  std::thread([&] { bDestroyed = DestroyWindow(hWnd); }).join();
  EXPECT_TRUE(bDestroyed);
  // The message had already left the queue, so DestroyWindow did not find it; the drop falls to
  // DispatchMessage.
  EXPECT_EQ(g_record.Dropped(), 0u);
  EXPECT_EQ(DispatchMessage(&msg), 0);
  // A repeated dispatch of the same message must not drop it again, or a callback that frees its
  // data would free it twice.
  EXPECT_EQ(DispatchMessage(&msg), 0);
  EXPECT_EQ(g_record.Dropped(), 1u);
  EXPECT_EQ(g_record.Delivered(), 0u);
}

struct WindowOwner {
  HWND hWnd = nullptr;
  uint32_t nThreadId = 0;
};

// Never pumps, so two window messages and one thread message are still queued when the calling
// thread ends.
void OwnWindowAndLeaveMessages(WindowOwner* pOwner) {
  pOwner->hWnd = CreateWindow(kClassName);
  pOwner->nThreadId = GetCurrentThreadId();
  PostMessage(pOwner->hWnd, WM_APP, 1, 0);
  PostMessage(pOwner->hWnd, WM_APP, 2, 0);
  PostThreadMessage(pOwner->nThreadId, WM_APP, 3, 0);
}

unsigned OwnWindowProc(void* pArg) {
  OwnWindowAndLeaveMessages(static_cast<WindowOwner*>(pArg));
  return 0;
}

// The cleanup must not depend on StartThread: a plain std::thread that used a window gets the same
// treatment at its end.
TEST_F(WindowTest, ThreadEndDestroysItsWindowsAndDropsMessages) {
  struct Case {
    const char* pszName;
    bool bStartedByLayer;
  } cases[] = {{"thread of the layer", true}, {"other thread", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    g_record.Clear();
    WindowOwner owner;
    if (c.bStartedByLayer) {
      ThreadHandle* hThread = StartThread(&OwnWindowProc, &owner, nullptr);
      ASSERT_NE(hThread, nullptr);
      ASSERT_TRUE(WaitForThread(hThread, kPatienceMs));
      CloseThread(hThread);
    } else {
      std::thread(&OwnWindowAndLeaveMessages, &owner).join();
    }
    ASSERT_NE(owner.hWnd, nullptr);
    EXPECT_FALSE(IsWindow(owner.hWnd));
    EXPECT_FALSE(PostMessage(owner.hWnd, WM_APP, 4, 0));
    EXPECT_FALSE(PostThreadMessage(owner.nThreadId, WM_APP, 4, 0));
    EXPECT_EQ(g_record.Dropped(), 2u);  // window messages; the thread message had nothing to free
    EXPECT_EQ(g_record.Delivered(), 0u);
  }
}

TEST_F(WindowTest, ProceduresMayPostAndDestroyReentrantly) {
  HWND hWnd = NewWindow();
  ASSERT_TRUE(PostMessage(hWnd, kMsgPostFollowUp, 1, 0));
  // The first message makes the procedure post the second, and the second destroys the window,
  // which ends the pump.
  EXPECT_TRUE(PumpMessagesUntil([hWnd] { return !IsWindow(hWnd); }, kPatienceMs));
  std::lock_guard<std::mutex> lock(g_record.mutex);
  ASSERT_EQ(g_record.vecDelivered.size(), 2u);
  EXPECT_EQ(g_record.vecDelivered[1].nMsg, kMsgDestroySelf);
  // The message being handled has already left the queue, so destroying its own window does not
  // drop it.
  EXPECT_TRUE(g_record.vecDropped.empty());
}

TEST_F(WindowTest, PumpMessagesUntilConditionOrTimeout) {
  HWND hWnd = NewWindow();
  // Already true: returns before touching the queue.
  ASSERT_TRUE(PostMessage(hWnd, WM_APP, 1, 0));
  EXPECT_TRUE(PumpMessagesUntil([] { return true; }, 0));
  EXPECT_EQ(g_record.Delivered(), 0u);
  // Never true: pumps what there is and gives up after the time-out.
  EXPECT_FALSE(PumpMessagesUntil([] { return false; }, 30));
  // The message posted before the first call was still waiting and is delivered now.
  EXPECT_EQ(g_record.Delivered(), 1u);
  // An empty condition counts as never true, so this call ends by time-out.
  EXPECT_FALSE(PumpMessagesUntil(nullptr, 10));
  // Becomes true through a message from another thread while waiting.
  std::thread poster([hWnd] {
    Sleep(20);
    PostMessage(hWnd, WM_APP, 2, 0);
  });
  // The total is 2 because the delivery of the earlier call is still counted.
  EXPECT_TRUE(PumpMessagesUntil([] { return g_record.Delivered() == 2; }, kPatienceMs));
  poster.join();
}

TEST_F(WindowTest, QuitEndsPumpAndStaysQueued) {
  HWND hWnd = NewWindow();
  ASSERT_TRUE(PostMessage(hWnd, WM_APP, 1, 0));
  PostQuitMessage(7);
  ASSERT_TRUE(PostMessage(hWnd, WM_APP, 2, 0));
  // The queue holds 1, the quit and 2. The pump delivers 1 and stops at the quit; had it gone on,
  // the count below would be 2.
  EXPECT_FALSE(PumpMessagesUntil([] { return false; }, kPatienceMs));
  EXPECT_EQ(g_record.Delivered(), 1u);

  MSG msg;
  EXPECT_FALSE(GetMessage(&msg));  // the quit was put back
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  // The quit kept its place ahead of message 2 and is handed out once; after it the queue goes on
  // as usual.
  EXPECT_TRUE(GetMessage(&msg));
  EXPECT_EQ(msg.wParam, 2u);
}

TEST_F(WindowTest, WaitMessageAndBlockingGet) {
  EXPECT_FALSE(WaitMessage(10));
  HWND hWnd = NewWindow();
  std::thread poster([hWnd] {
    Sleep(20);
    PostMessage(hWnd, WM_APP, 3, 0);
  });
  MSG msg;
  EXPECT_TRUE(GetMessage(&msg));  // blocks until the post
  poster.join();
  EXPECT_EQ(msg.hwnd, hWnd);
  EXPECT_EQ(msg.wParam, 3u);
  // GetMessage took the only message, and a wait of 0 just asks whether something is queued.
  EXPECT_FALSE(WaitMessage(0));
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_APP, 4, 0));
  // A message without a window counts too, and waiting does not remove it: PeekMessage still finds
  // it below.
  EXPECT_TRUE(WaitMessage(0));
  MSG thread;
  ASSERT_TRUE(PeekMessage(&thread, true));
  EXPECT_EQ(DispatchMessage(&thread), 0);  // no window to run
}

}  // namespace
