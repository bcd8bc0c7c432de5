// The host platform object handed to a module's Startup.
//
// It owns the module's four tables, creates the objects the module asks for
// (outgoing requests, event messages, results), runs the host APIs that host
// code registers by name when a module's request is invoked, keeps the list
// of event targets (clients subscribed to the module's events) with a
// message sink per target, and delivers results and events to the module's
// OnResult on its result thread.
//
// Outgoing requests: CreateApi(name) never fails for a name; Invoke(1) runs
// the host API registered under that name on the calling thread and answers
// -1 when there is none, when it refuses, or on a second Invoke. Its answer
// is given at once or later (HostPendingAnswer, from any thread); WaitResult
// waits for it. A request on which the module called SetAsyncResult(1) also
// opens its cookie for kind-2 results: PostAsyncResult(cookie, ...) then
// delivers one (SetKeepResult(0)) or any number of them.
// A "Zelto::EventStub::UnRegisterEvent" request, which the module only fills
// and releases, is recorded (UnregisteredEvents).
//
// Threads:
// - The result thread (one per platform, started by the first post) calls
//   the receiver (the module's OnResult) for every posted result, one at a
//   time in posting order, and releases the result object afterwards.
// - Module threads call the IZeltoPlatform operations and use the requests.
// - Host code calls the rest from any thread.
// Locks: m_csLock guards the host APIs, the cookies open for results, the
// event targets and sinks, the recorded requests, the receiver and the
// result queue; it is never held while a host API, a module function or a
// listener runs. The tables are the module's to change without a lock; the
// platform keeps result delivery apart from their changes with m_gateTables:
// the result thread holds it while OnResult runs, a requesting thread from
// SetAsyncResult(1) until that request's Invoke or Release (the window in
// which the module enters its result stub), and host code that changes a
// table holds it through a TableLock. The gate is re-entrant for the thread
// that holds it, so the module may issue requests from inside OnResult.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_message_sink.h"
#include "platform/thread_annotations.h"
#include "zelto/zelto_platform.h"

// The name under which a module gives up the last handler of an event.
constexpr char kUnregisterEventApi[] = "Zelto::EventStub::UnRegisterEvent";
constexpr int32_t kResultKindSync = 1;
constexpr int32_t kResultKindAsync = 2;
constexpr int32_t kResultKindEvent = 4;

// A re-entrant gate that may be left by another thread than the one that
// entered it (a request may be released on another thread).
class HostTableGate {
 public:
  void Enter();
  void Leave();

 private:
  platform::Mutex m_csLock;
  std::condition_variable m_cvFree;
  std::thread::id m_idOwner GUARDED_BY(m_csLock);
  int32_t m_nDepth GUARDED_BY(m_csLock) = 0;
};

// The answer of one invoked request, given now or later from any thread.
// The first Complete or Fail counts.
class HostPendingAnswer {
 public:
  void Complete(std::vector<uint8_t> vecResult);
  // WaitResult then answers null at once.
  void Fail();
  // True with the result once completed; false on failure or time-out.
  bool Wait(uint32_t nTimeoutMs, std::vector<uint8_t>* pvecResult);

 private:
  platform::Mutex m_csLock;
  std::condition_variable m_cvDone;
  bool m_bDone GUARDED_BY(m_csLock) = false;
  bool m_bFailed GUARDED_BY(m_csLock) = false;
  std::vector<uint8_t> m_vecResult GUARDED_BY(m_csLock);
};

// What a host API sees of an invoked request.
struct HostApiInvocation {
  std::string strName;
  std::vector<uint8_t> vecArgs;  // the call buffer the module wrote
  uint32_t dwCookie = 0;
  bool bAsyncResult = false;     // kind-2 results may follow under dwCookie
  bool bKeepResult = false;      // more than one of them
  std::shared_ptr<HostPendingAnswer> pAnswer;  // for an answer given later
};

struct HostApiOutcome {
  enum class Kind { kResult, kLater, kRefused };
  Kind eKind = Kind::kRefused;
  std::vector<uint8_t> vecResult;

  static HostApiOutcome Result(std::vector<uint8_t> vecResult) { return {Kind::kResult, std::move(vecResult)}; }
  // The host API completes pAnswer itself (now or from another thread).
  static HostApiOutcome Later() { return {Kind::kLater, {}}; }
  // Invoke answers -1.
  static HostApiOutcome Refused() { return {Kind::kRefused, {}}; }
};

using HostApiFunction = std::function<HostApiOutcome(const HostApiInvocation&)>;
using HostResultReceiver = std::function<bool(IZeltoApiResult*)>;

// An invoked request as the platform saw it.
struct HostRequestRecord {
  std::string strName;
  std::vector<uint8_t> vecArgs;
  uint32_t dwCookie = 0;
  bool bAsyncResult = false;
  bool bKeepResult = false;
  bool bKnown = false;  // a host API was registered under the name
};

class HostApiRequest;

class HostPlatform : public IZeltoPlatform {
 public:
  HostPlatform();
  // Stops the result thread (undelivered results are dropped) and deletes
  // what is left in the tables: the module code must still be loaded.
  ~HostPlatform();
  HostPlatform(const HostPlatform&) = delete;
  HostPlatform& operator=(const HostPlatform&) = delete;

  // --- IZeltoPlatform ---
  IZeltoApiRequest* CreateApi(const char* pszApiName) override;
  // Null for a client that is not an event target, a refused target or a
  // null name.
  IZeltoPushMessage* CreateNotify(uint32_t dwTargetClient, int32_t nTaskId, const char* pszEventName) override;
  void OnModuleExit() override;
  void GetEventTargets(const uint32_t** ppTargets, uint32_t* pnCount) override;
  ResultTable* GetResultTable1() override { return &m_mapResults1; }
  EventTable* GetEventTable() override { return &m_mapEvents; }
  ResultTable* GetResultTable2() override { return &m_mapResults2; }
  ApiTable* GetApiTable() override { return &m_mapApis; }

  // --- Host APIs offered to modules ---
  // Replaces an older function of the same name.
  void RegisterHostApi(const std::string& strName, HostApiFunction fnApi);
  void UnregisterHostApi(const std::string& strName);
  std::vector<HostRequestRecord> InvokedRequests() const;
  // Event names of the unregister requests received, in order.
  std::vector<std::string> UnregisteredEvents() const;

  // --- Results and events for the module ---
  // The module's OnResult; null stops delivery. Waits for a delivery in
  // progress, so after it returns the old receiver is not running.
  void SetResultReceiver(HostResultReceiver fnReceiver);
  // Queues a kind-2 result under a cookie that a request opened; false when
  // the cookie is not open (unknown, or its one result was posted already).
  bool PostAsyncResult(uint32_t dwCookie, std::vector<uint8_t> vecBytes);
  // Queues an event (kind 4) of that name.
  void PostEvent(const std::string& strName, std::vector<uint8_t> vecBytes);
  // Queues any result as it is, unknown kinds and cookies included.
  void PostResult(int32_t nKind, uint32_t dwCookie, std::string strName, std::vector<uint8_t> vecBytes);
  // True once every posted result has been delivered (or dropped).
  bool WaitResultsDelivered(uint32_t nTimeoutMs);
  // The result thread's id (default id before the first post).
  std::thread::id ResultThreadId() const;
  // Receiver answers so far: delivered results the module accepted.
  int32_t AcceptedResultCount() const;

  // --- Event targets ---
  // Adds a client (kept in the order of addition) and answers its sink; an
  // existing client keeps its sink.
  std::shared_ptr<MessageSink> AddEventTarget(uint32_t dwClient);
  void RemoveEventTarget(uint32_t dwClient);
  std::shared_ptr<MessageSink> EventTargetSink(uint32_t dwClient) const;
  // CreateNotify answers null for this client while refused.
  void SetNotifyRefused(uint32_t dwClient, bool bRefused);

  int32_t ModuleExitCount() const { return m_nModuleExits.load(); }

  // Deletes the dispatchers, stubs and handlers the module left in the
  // tables and empties them; call it before the module is unloaded.
  void ReleaseModuleEntries();

  // Host code that changes a table while a module may run holds this.
  class TableLock {
   public:
    explicit TableLock(HostPlatform& platform) : m_gate(platform.m_gateTables) { m_gate.Enter(); }
    ~TableLock() { m_gate.Leave(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

   private:
    HostTableGate& m_gate;
  };

 private:
  friend class HostApiRequest;

  struct OpenCookie {
    std::string strName;
    bool bKeep = false;
  };
  struct PendingResult {
    int32_t nKind = 0;
    uint32_t dwCookie = 0;
    std::string strName;
    std::vector<uint8_t> vecBytes;
  };

  // Called by HostApiRequest.
  int32_t InvokeRequest(const HostRequestRecord& record, const std::shared_ptr<HostPendingAnswer>& pAnswer);
  void OnRequestReleasedUninvoked(const std::string& strName, const std::vector<uint8_t>& vecArgs);

  void Enqueue(PendingResult result);
  void ResultThreadMain();
  void PublishTargets() REQUIRES(m_csLock);

  // The tables: the module's to change (see the header comment).
  ApiTable m_mapApis;
  ResultTable m_mapResults1;
  ResultTable m_mapResults2;
  EventTable m_mapEvents;
  HostTableGate m_gateTables;

  std::atomic<uint32_t> m_dwNextCookie{1};
  std::atomic<int32_t> m_nModuleExits{0};

  mutable platform::Mutex m_csLock;
  std::map<std::string, std::shared_ptr<HostApiFunction>> m_mapHostApis GUARDED_BY(m_csLock);
  std::map<uint32_t, OpenCookie> m_mapOpenCookies GUARDED_BY(m_csLock);
  std::vector<HostRequestRecord> m_vecInvoked GUARDED_BY(m_csLock);
  std::vector<std::string> m_vecUnregisteredEvents GUARDED_BY(m_csLock);
  // Event targets: the array handed to the module is an immutable snapshot;
  // replaced snapshots are kept, since a module may still read one.
  std::vector<uint32_t> m_vecTargets GUARDED_BY(m_csLock);
  std::shared_ptr<const std::vector<uint32_t>> m_pTargetSnapshot GUARDED_BY(m_csLock);
  std::vector<std::shared_ptr<const std::vector<uint32_t>>> m_vecOldSnapshots GUARDED_BY(m_csLock);
  std::map<uint32_t, std::shared_ptr<MessageSink>> m_mapTargetSinks GUARDED_BY(m_csLock);
  std::set<uint32_t> m_setRefusedTargets GUARDED_BY(m_csLock);
  // Result delivery.
  HostResultReceiver m_fnReceiver GUARDED_BY(m_csLock);  // Changed only under m_gateTables
  std::deque<PendingResult> m_queResults GUARDED_BY(m_csLock);
  bool m_bDelivering GUARDED_BY(m_csLock) = false;
  bool m_bStopping GUARDED_BY(m_csLock) = false;
  int32_t m_nAccepted GUARDED_BY(m_csLock) = 0;
  std::condition_variable m_cvResults;   // with m_csLock
  std::thread m_thResults;               // started once under m_csLock; joined by the destructor
  std::thread::id m_idResultThread GUARDED_BY(m_csLock);
};
