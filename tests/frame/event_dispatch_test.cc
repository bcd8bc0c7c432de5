// Events (result kind 4) delivered by the host platform to OnResult and
// dispatched to the handlers of their name, with handlers removed and added
// while a dispatch runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/api_dispatch.h"
#include "host_call_buffer.h"
#include "host_platform.h"
#include "zelto/appdataroam.h"

namespace {

constexpr char kEvent[] = "Zelto::Test::Changed";
// Written on the result thread, read after WaitResultsDelivered.
std::vector<std::string> g_vecLog;

// Runs and deletions go to the same g_vecLog, so one list shows how they follow each other.
class ProbeHandler : public EventHandler {
 public:
  using Action = std::function<void(ProbeHandler&, IZeltoApiResult*)>;
  ProbeHandler(std::string strName, Action fnAction = {}) : m_strName(std::move(strName)), m_fnAction(std::move(fnAction)) {}
  ~ProbeHandler() override { g_vecLog.push_back("delete " + m_strName); }

  // The flags are copied before the action runs, so a removal or nested dispatch inside the action
  // can't change this entry. The action is a member of the handler, so the handler must not be
  // deleted before it returns.
  void OnEvent(IZeltoApiResult* pResult) override {
    g_vecLog.push_back("run " + m_strName);
    m_vecFlagsSeen.push_back(m_nFlags);
    if (m_fnAction) m_fnAction(*this, pResult);
  }

  const std::string m_strName;
  std::vector<uint32_t> m_vecFlagsSeen;

 private:
  Action m_fnAction;
};

class EventDispatchTest : public ::testing::Test {
 protected:
  // The log is global and would otherwise carry lines over from the previous test. The receiver is
  // set after Startup because OnResult answers false while the module has no platform.
  void SetUp() override {
    g_vecLog.clear();
    ASSERT_TRUE(Startup(&m_platform));
    m_platform.SetResultReceiver(&OnResult);
  }
  // Detaching the receiver first keeps the platform from calling OnResult once Cleanup has run.
  void TearDown() override {
    m_platform.SetResultReceiver(nullptr);
    Cleanup();
  }

  // The lock is needed because the result thread reads the same table. The returned pointer is
  // only valid until a removal deletes the handler.
  ProbeHandler* Add(const char* pszEvent, const std::string& strName, ProbeHandler::Action fnAction = {}) {
    HostPlatform::TableLock lock(m_platform);
    auto* pHandler = new ProbeHandler(strName, std::move(fnAction));
    (*m_platform.GetEventTable())[pszEvent].push_back(pHandler);
    return pHandler;
  }
  // The wait lets the test thread read the log and the handlers' fields without a lock. A failed
  // ASSERT here leaves only Raise, so the calling test goes on.
  void Raise(const char* pszEvent) {
    m_platform.PostEvent(pszEvent, CallBufferBuilder().Dword(2).Build());
    ASSERT_TRUE(m_platform.WaitResultsDelivered(10000));
  }
  // Looks up with find, since operator[] would add an empty entry and falsify the checks on the
  // table's size. The result is a copy of the list, but the pointers in it are the live handlers.
  std::vector<EventHandler*> Handlers(const char* pszEvent) {
    auto it = m_platform.GetEventTable()->find(pszEvent);
    if (it == m_platform.GetEventTable()->end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  HostPlatform m_platform;
};

using Log = std::vector<std::string>;
constexpr uint32_t kDispatchingAndRunning = EventHandler::kFlagDispatching | EventHandler::kFlagRunning;

TEST_F(EventDispatchTest, RunsEveryHandlerInListOrderAndClearsItsFlags) {
  ProbeHandler* pA = Add(kEvent, "A");
  ProbeHandler* pB = Add(kEvent, "B");
  Raise(kEvent);
  EXPECT_EQ(g_vecLog, (Log{"run A", "run B"}));
  // Both flags are set while a handler runs, and afterwards the flags and the reference count are
  // back at zero.
  for (ProbeHandler* pHandler : {pA, pB}) {
    EXPECT_EQ(pHandler->m_vecFlagsSeen, (std::vector<uint32_t>{kDispatchingAndRunning}));
    EXPECT_EQ(pHandler->m_nFlags, 0u);
    EXPECT_EQ(pHandler->m_nRefCount, 0);
  }
  EXPECT_EQ(Handlers(kEvent), (std::vector<EventHandler*>{pA, pB}));
  // Acceptance is counted per event, not per handler: two handlers ran, but the count is 1.
  EXPECT_EQ(m_platform.AcceptedResultCount(), 1);
}

TEST_F(EventDispatchTest, HandlerRemovedDuringTheDispatchIsSkippedAndDeletedAtItsEnd) {
  ProbeHandler* pB = nullptr;
  // pB is still null here. The capture by reference lets the action see the pointer assigned
  // below, before Raise.
  ProbeHandler* pA = Add(kEvent, "A", [&](ProbeHandler&, IZeltoApiResult*) {
    MarkEventHandlerRemoved(&m_platform, kEvent, pB);
    g_vecLog.push_back("A removed B");
  });
  pB = Add(kEvent, "B");
  Raise(kEvent);
  // "delete B" after "A removed B" proves that the call only marked B while the dispatch was
  // running. B never ran, although it was in the list when the dispatch began.
  EXPECT_EQ(g_vecLog, (Log{"run A", "A removed B", "delete B"}));
  EXPECT_EQ(Handlers(kEvent), (std::vector<EventHandler*>{pA}));
  EXPECT_TRUE(m_platform.UnregisteredEvents().empty());
}

TEST_F(EventDispatchTest, LastHandlerRemovingItselfUnregistersTheEvent) {
  Add(kEvent, "A", [&](ProbeHandler& self, IZeltoApiResult*) {
    MarkEventHandlerRemoved(&m_platform, kEvent, &self);
    // Reads a member after the removal, which is valid only because deletion waits until the
    // dispatch ends.
    g_vecLog.push_back("A still alive " + self.m_strName);
  });
  Raise(kEvent);
  EXPECT_EQ(g_vecLog, (Log{"run A", "A still alive A", "delete A"}));
  // Removing the last handler also drops the table entry, and the platform is told once that the
  // event is unregistered.
  EXPECT_EQ(m_platform.GetEventTable()->count(kEvent), 0u);
  EXPECT_EQ(m_platform.UnregisteredEvents(), (std::vector<std::string>{kEvent}));
}

TEST_F(EventDispatchTest, RemovingAHandlerOutsideADispatchDeletesItAtOnce) {
  ProbeHandler* pA = Add(kEvent, "A");
  ProbeHandler* pB = Add(kEvent, "B");
  // The removals below run on the test thread, outside any dispatch, so the test takes the lock
  // itself.
  HostPlatform::TableLock lock(m_platform);
  MarkEventHandlerRemoved(&m_platform, kEvent, pA);
  EXPECT_EQ(g_vecLog, (Log{"delete A"}));
  EXPECT_TRUE(m_platform.UnregisteredEvents().empty());
  MarkEventHandlerRemoved(&m_platform, kEvent, pB);
  EXPECT_EQ(g_vecLog, (Log{"delete A", "delete B"}));
  EXPECT_EQ(m_platform.GetEventTable()->count(kEvent), 0u);
  EXPECT_EQ(m_platform.UnregisteredEvents(), (std::vector<std::string>{kEvent}));
}

TEST_F(EventDispatchTest, EventWithoutHandlersChangesNothing) {
  ProbeHandler* pA = Add(kEvent, "A");
  Raise("Zelto::Test::Other");
  EXPECT_TRUE(g_vecLog.empty());
  EXPECT_EQ(Handlers(kEvent), (std::vector<EventHandler*>{pA}));
  // The dispatcher must not create an entry for an unknown name: only kEvent's remains. The event
  // is still accepted, with no handler run.
  EXPECT_EQ(m_platform.GetEventTable()->size(), 1u);
  EXPECT_TRUE(m_platform.UnregisteredEvents().empty());
  EXPECT_EQ(m_platform.AcceptedResultCount(), 1);
}

TEST_F(EventDispatchTest, HandlerAddedDuringADispatchRunsFromTheNextEvent) {
  Add(kEvent, "A", [&](ProbeHandler&, IZeltoApiResult*) {
    // The size check adds C only during the first event. Without it the second event, which finds
    // A and C in the list, would add another C.
    if (Handlers(kEvent).size() == 1) (*m_platform.GetEventTable())[kEvent].push_back(new ProbeHandler("C"));
  });
  Raise(kEvent);
  EXPECT_EQ(g_vecLog, (Log{"run A"}));
  Raise(kEvent);
  EXPECT_EQ(g_vecLog, (Log{"run A", "run A", "run C"}));
}

TEST_F(EventDispatchTest, NestedDispatchKeepsTheOuterRunningFlag) {
  uint32_t nFlagsAfterInner = 0;
  int32_t nCountInside = 0;
  Add(kEvent, "A", [&](ProbeHandler& self, IZeltoApiResult* pResult) {
    // The outer run has stored one entry, so a second one marks the inner run. Returning here
    // stops the recursion, and the count of 2 is one reference for each dispatch in progress.
    if (self.m_vecFlagsSeen.size() > 1) {
      nCountInside = self.m_nRefCount;
      return;
    }
    RouteApiResult(&m_platform, pResult);
    // The inner dispatch has ended, but A is still running in the outer one, so both flags must
    // still be set.
    nFlagsAfterInner = self.m_nFlags;
  });
  Raise(kEvent);
  EXPECT_EQ(g_vecLog, (Log{"run A", "run A"}));
  EXPECT_EQ(nCountInside, 2);
  EXPECT_EQ(nFlagsAfterInner, kDispatchingAndRunning);
  EXPECT_EQ(Handlers(kEvent).size(), 1u);
  EXPECT_EQ(static_cast<ProbeHandler*>(Handlers(kEvent)[0])->m_nFlags, 0u);
}

}  // namespace
