/*
 * Plays the platform for a module: it runs the module's requests against registered host APIs and
 * delivers results and events to the module's receiver. A request goes from CreateApi through
 * Invoke to InvokeRequest, which opens a cookie if an asynchronous result is wanted and calls the
 * host API without a lock. Posted results are queued and handed over one at a time by a single
 * result thread, started on first use. Where both are taken, the table lock comes before m_csLock.
 */
#include "host_platform.h"

#include <chrono>
#include <utility>

#include "host_call_buffer.h"
#include "host_objects.h"
#include "zelto/api_buffer.h"

// --- HostTableGate ---

void HostTableGate::Enter() {
  platform::MutexLock lock(m_csLock);
  std::thread::id idSelf = std::this_thread::get_id();
  // The owning thread may enter again: depth goes from 1 to 2, and other threads wait until two
  // Leave calls have brought it back to 0.
  m_cvFree.wait(lock.Native(), [&]() REQUIRES(m_csLock) { return m_nDepth == 0 || m_idOwner == idSelf; });
  m_idOwner = idSelf;
  ++m_nDepth;
}

void HostTableGate::Leave() {
  platform::MutexLock lock(m_csLock);
  if (m_nDepth == 0) return;
  if (--m_nDepth == 0) {
    m_idOwner = std::thread::id();
    m_cvFree.notify_all();
  }
}

// --- HostPendingAnswer ---

void HostPendingAnswer::Complete(std::vector<uint8_t> vecResult) {
  platform::MutexLock lock(m_csLock);
  // The first outcome wins. A Fail after Complete, or a second Complete, changes nothing, so a
  // waiter cannot see the answer change.
  if (m_bDone) return;
  m_bDone = true;
  m_vecResult = std::move(vecResult);
  m_cvDone.notify_all();
}

void HostPendingAnswer::Fail() {
  platform::MutexLock lock(m_csLock);
  if (m_bDone) return;
  m_bDone = true;
  m_bFailed = true;
  m_cvDone.notify_all();
}

bool HostPendingAnswer::Wait(uint32_t nTimeoutMs, std::vector<uint8_t>* pvecResult) {
  platform::MutexLock lock(m_csLock);
  // A timeout settles nothing, so a later Wait can still get the answer. Both timeout and failure
  // answer false.
  if (!m_cvDone.wait_for(lock.Native(), std::chrono::milliseconds(nTimeoutMs),
                         [&]() REQUIRES(m_csLock) { return m_bDone; }))
    return false;
  if (m_bFailed) return false;
  // Copied rather than moved, so that waiting again gives the same bytes.
  if (pvecResult) *pvecResult = m_vecResult;
  return true;
}

// --- HostApiRequest ---

// An outgoing request of the module. Owned by the module until Release; used
// by one module thread at a time.
class HostApiRequest final : public IZeltoApiRequest {
 public:
  HostApiRequest(HostPlatform* pPlatform, std::string strName, uint32_t dwCookie)
      : m_pPlatform(pPlatform), m_strName(std::move(strName)), m_dwCookie(dwCookie) {}

  uint8_t* GetBuffer() override { return m_buffer.GetBuffer(); }
  bool Alloc(uint32_t nSize) override { return m_buffer.Alloc(nSize); }
  uint32_t GetCookie() override { return m_dwCookie; }

  int32_t Invoke(int32_t) override {
    // The module has entered its result stub by now.
    LeaveGate();
    // A request runs once. A second Invoke answers -1 and leaves the first one's answer in place
    // for WaitResult.
    if (m_bInvoked) return -1;
    m_bInvoked = true;
    HostRequestRecord record;
    record.strName = m_strName;
    record.vecArgs = m_buffer.Bytes();
    record.dwCookie = m_dwCookie;
    record.bAsyncResult = m_bAsync;
    record.bKeepResult = m_bKeep;
    m_pAnswer = std::make_shared<HostPendingAnswer>();
    int32_t nResult = m_pPlatform->InvokeRequest(record, m_pAnswer);
    // Without an answer object WaitResult gives null at once instead of waiting out its timeout.
    if (nResult == -1) m_pAnswer.reset();
    return nResult;
  }

  IZeltoApiResult* WaitResult(uint32_t nTimeoutMs) override {
    std::vector<uint8_t> vecResult;
    if (!m_pAnswer || !m_pAnswer->Wait(nTimeoutMs, &vecResult)) return nullptr;
    auto pResult = std::make_shared<HostApiResult>(kResultKindSync, m_dwCookie, m_strName, std::move(vecResult));
    // The loan keeps the result alive after pResult goes out of scope, until the module calls
    // Release. Each successful wait lends a new object.
    return pResult->Lend();
  }

  void SetAsyncResult(int32_t nAsync) override {
    m_bAsync = nAsync != 0;
    // Holding the gate from here until Invoke or Release gives the module time to enter its result
    // stub under the cookie before a result can be delivered. The flag makes repeated calls enter
    // once, to match the single Leave in LeaveGate.
    if (m_bAsync && !m_bHoldsGate) {
      m_pPlatform->m_gateTables.Enter();
      m_bHoldsGate = true;
    }
  }

  void SetKeepResult(int32_t nKeep) override { m_bKeep = nKeep != 0; }

  void Release() override {
    LeaveGate();
    // Dropping a filled request without invoking it carries meaning: this is how the host learns
    // that an event was unregistered.
    if (!m_bInvoked) m_pPlatform->OnRequestReleasedUninvoked(m_strName, m_buffer.Bytes());
    delete this;
  }

 private:
  ~HostApiRequest() = default;

  void LeaveGate() {
    if (!m_bHoldsGate) return;
    m_bHoldsGate = false;
    m_pPlatform->m_gateTables.Leave();
  }

  HostPlatform* const m_pPlatform;
  const std::string m_strName;
  const uint32_t m_dwCookie;
  HostByteBuffer m_buffer;
  bool m_bAsync = false;
  bool m_bKeep = false;
  bool m_bHoldsGate = false;
  bool m_bInvoked = false;
  std::shared_ptr<HostPendingAnswer> m_pAnswer;
};

// --- HostPlatform ---

HostPlatform::HostPlatform() : m_pTargetSnapshot(std::make_shared<const std::vector<uint32_t>>()) {}

// The order matters. The stop mark and the emptied queue come first, then the join without
// m_csLock, which the result thread needs in order to finish. The module's entries are deleted
// last, when no delivery can be using them.
HostPlatform::~HostPlatform() {
  {
    platform::MutexLock lock(m_csLock);
    m_bStopping = true;
    m_queResults.clear();
  }
  m_cvResults.notify_all();
  if (m_thResults.joinable()) m_thResults.join();
  ReleaseModuleEntries();
}

IZeltoApiRequest* HostPlatform::CreateApi(const char* pszApiName) {
  if (!pszApiName) return nullptr;
  uint32_t dwCookie = m_dwNextCookie.fetch_add(1);
  // Skips 0 when the counter wraps, since events are posted with cookie 0.
  if (dwCookie == 0) dwCookie = m_dwNextCookie.fetch_add(1);
  return new HostApiRequest(this, pszApiName, dwCookie);
}

IZeltoPushMessage* HostPlatform::CreateNotify(uint32_t dwTargetClient, int32_t nTaskId, const char* pszEventName) {
  if (!pszEventName) return nullptr;
  std::shared_ptr<MessageSink> pSink;
  {
    platform::MutexLock lock(m_csLock);
    auto it = m_mapTargetSinks.find(dwTargetClient);
    // An unknown or refused client gets null. A message created earlier keeps its own reference to
    // the sink and can still be sent after the client is removed.
    if (it == m_mapTargetSinks.end() || m_setRefusedTargets.count(dwTargetClient)) return nullptr;
    pSink = it->second;
  }
  auto pMessage = std::make_shared<HostPushMessage>(std::move(pSink), dwTargetClient, nTaskId, pszEventName);
  return pMessage->Lend();
}

void HostPlatform::OnModuleExit() { ++m_nModuleExits; }

void HostPlatform::GetEventTargets(const uint32_t** ppTargets, uint32_t* pnCount) {
  platform::MutexLock lock(m_csLock);
  if (ppTargets) *ppTargets = m_pTargetSnapshot->empty() ? nullptr : m_pTargetSnapshot->data();
  if (pnCount) *pnCount = static_cast<uint32_t>(m_pTargetSnapshot->size());
}

void HostPlatform::RegisterHostApi(const std::string& strName, HostApiFunction fnApi) {
  platform::MutexLock lock(m_csLock);
  // Held by shared pointer so that InvokeRequest can run its own reference outside the lock.
  // Replacing or unregistering the name does not destroy a function that is still running.
  m_mapHostApis[strName] = std::make_shared<HostApiFunction>(std::move(fnApi));
}

void HostPlatform::UnregisterHostApi(const std::string& strName) {
  platform::MutexLock lock(m_csLock);
  m_mapHostApis.erase(strName);
}

std::vector<HostRequestRecord> HostPlatform::InvokedRequests() const {
  platform::MutexLock lock(m_csLock);
  return m_vecInvoked;
}

std::vector<std::string> HostPlatform::UnregisteredEvents() const {
  platform::MutexLock lock(m_csLock);
  return m_vecUnregisteredEvents;
}

int32_t HostPlatform::InvokeRequest(const HostRequestRecord& record,
                                    const std::shared_ptr<HostPendingAnswer>& pAnswer) {
  std::shared_ptr<HostApiFunction> pApi;
  {
    platform::MutexLock lock(m_csLock);
    auto it = m_mapHostApis.find(record.strName);
    if (it != m_mapHostApis.end()) pApi = it->second;
    // Unknown names are recorded as well, with bKnown false, before the call answers -1.
    m_vecInvoked.push_back(record);
    m_vecInvoked.back().bKnown = pApi != nullptr;
    // Opened before the host API runs, so that it may post at once.
    if (pApi && record.bAsyncResult) m_mapOpenCookies[record.dwCookie] = OpenCookie{record.strName, record.bKeepResult};
  }
  if (!pApi) return -1;

  HostApiInvocation invocation;
  invocation.strName = record.strName;
  invocation.vecArgs = record.vecArgs;
  invocation.dwCookie = record.dwCookie;
  invocation.bAsyncResult = record.bAsyncResult;
  invocation.bKeepResult = record.bKeepResult;
  invocation.pAnswer = pAnswer;
  // Called without m_csLock, because the function may post a result or register another host API,
  // and both take that lock.
  HostApiOutcome outcome = (*pApi)(invocation);
  switch (outcome.eKind) {
    case HostApiOutcome::Kind::kResult:
      // An open cookie stays open here, so a host API can answer at once and still post an
      // asynchronous result later, as CS_SendData does.
      pAnswer->Complete(std::move(outcome.vecResult));
      return 0;
    case HostApiOutcome::Kind::kLater:
      // The host API has kept pAnswer and settles it itself; until then WaitResult waits.
      return 0;
    case HostApiOutcome::Kind::kRefused:
      break;
  }
  platform::MutexLock lock(m_csLock);
  // A refused request closes its cookie, so a later PostAsyncResult for it answers false.
  m_mapOpenCookies.erase(record.dwCookie);
  return -1;
}

void HostPlatform::OnRequestReleasedUninvoked(const std::string& strName, const std::vector<uint8_t>& vecArgs) {
  if (strName != kUnregisterEventApi) return;
  ApiBufferReader reader(vecArgs.empty() ? nullptr : vecArgs.data(), static_cast<uint32_t>(vecArgs.size()));
  std::string strEvent = reader.NextText();
  platform::MutexLock lock(m_csLock);
  m_vecUnregisteredEvents.push_back(std::move(strEvent));
}

void HostPlatform::SetResultReceiver(HostResultReceiver fnReceiver) {
  // Deliveries run under the same table lock, so the receiver is not exchanged while another
  // thread is inside it.
  TableLock gate(*this);
  platform::MutexLock lock(m_csLock);
  m_fnReceiver = std::move(fnReceiver);
}

bool HostPlatform::PostAsyncResult(uint32_t dwCookie, std::vector<uint8_t> vecBytes) {
  PendingResult result;
  {
    platform::MutexLock lock(m_csLock);
    auto it = m_mapOpenCookies.find(dwCookie);
    if (it == m_mapOpenCookies.end()) return false;
    result.strName = it->second.strName;
    // Erased under the lock that found it, so of two racing posts for a single-result cookie one
    // is queued and the other answers false. A kept cookie stays open for more.
    if (!it->second.bKeep) m_mapOpenCookies.erase(it);
  }
  result.nKind = kResultKindAsync;
  result.dwCookie = dwCookie;
  result.vecBytes = std::move(vecBytes);
  Enqueue(std::move(result));
  // True means that the cookie was open, not that the module has received the result.
  return true;
}

void HostPlatform::PostEvent(const std::string& strName, std::vector<uint8_t> vecBytes) {
  Enqueue(PendingResult{kResultKindEvent, 0, strName, std::move(vecBytes)});
}

void HostPlatform::PostResult(int32_t nKind, uint32_t dwCookie, std::string strName, std::vector<uint8_t> vecBytes) {
  Enqueue(PendingResult{nKind, dwCookie, std::move(strName), std::move(vecBytes)});
}

void HostPlatform::Enqueue(PendingResult result) {
  {
    platform::MutexLock lock(m_csLock);
    // A result posted during shutdown is dropped, and no new thread is started for it.
    if (m_bStopping) return;
    m_queResults.push_back(std::move(result));
    // Checked and started under m_csLock, so two first posts cannot start two threads. The new
    // thread waits for this lock before it looks at the queue.
    if (!m_thResults.joinable()) {
      m_thResults = std::thread([this] { ResultThreadMain(); });
      m_idResultThread = m_thResults.get_id();
    }
  }
  m_cvResults.notify_all();
}

void HostPlatform::ResultThreadMain() {
  platform::MutexLock lock(m_csLock);
  for (;;) {
    m_cvResults.wait(lock.Native(), [&]() REQUIRES(m_csLock) { return m_bStopping || !m_queResults.empty(); });
    // Stopping takes precedence over results that are still queued.
    if (m_bStopping) break;
    PendingResult pending = std::move(m_queResults.front());
    m_queResults.pop_front();
    // Set in the same locked section that empties the queue; otherwise WaitResultsDelivered could
    // see an empty queue while this result is still on its way.
    m_bDelivering = true;
    // The receiver may invoke requests or post results, which need m_csLock, so it is released for
    // the whole delivery.
    lock.Unlock();

    bool bAccepted = false;
    {
      TableLock gate(*this);
      HostResultReceiver fnReceiver;
      {
        platform::MutexLock receiverLock(m_csLock);
        fnReceiver = m_fnReceiver;
      }
      if (fnReceiver) {
        auto pResult = std::make_shared<HostApiResult>(pending.nKind, pending.dwCookie, std::move(pending.strName),
                                                       std::move(pending.vecBytes));
        // The pointer is passed without a loan, and pResult keeps the object alive for the length
        // of the call. A receiver that wants it longer has to take its own loan with Lend.
        bAccepted = fnReceiver(pResult.get());
      }
    }

    lock.Lock();
    if (bAccepted) ++m_nAccepted;
    m_bDelivering = false;
    // The result thread and WaitResultsDelivered share this condition variable, hence notify_all.
    m_cvResults.notify_all();
  }
  m_bDelivering = false;
  m_cvResults.notify_all();
}

bool HostPlatform::WaitResultsDelivered(uint32_t nTimeoutMs) {
  platform::MutexLock lock(m_csLock);
  // Waits for an idle moment, not for one particular result. Called from inside the receiver it
  // runs into its timeout, because m_bDelivering stays true until the receiver returns.
  return m_cvResults.wait_for(lock.Native(), std::chrono::milliseconds(nTimeoutMs),
                              [&]() REQUIRES(m_csLock) { return m_queResults.empty() && !m_bDelivering; });
}

std::thread::id HostPlatform::ResultThreadId() const {
  platform::MutexLock lock(m_csLock);
  return m_idResultThread;
}

int32_t HostPlatform::AcceptedResultCount() const {
  platform::MutexLock lock(m_csLock);
  return m_nAccepted;
}

std::shared_ptr<MessageSink> HostPlatform::AddEventTarget(uint32_t dwClient) {
  platform::MutexLock lock(m_csLock);
  auto it = m_mapTargetSinks.find(dwClient);
  // Adding a known client again gives its existing sink and publishes no new list.
  if (it != m_mapTargetSinks.end()) return it->second;
  auto pSink = std::make_shared<MessageSink>();
  m_mapTargetSinks[dwClient] = pSink;
  m_vecTargets.push_back(dwClient);
  PublishTargets();
  return pSink;
}

void HostPlatform::RemoveEventTarget(uint32_t dwClient) {
  platform::MutexLock lock(m_csLock);
  if (!m_mapTargetSinks.erase(dwClient)) return;
  std::erase(m_vecTargets, dwClient);
  // The refusal goes with the client, so one added again later starts out accepted.
  m_setRefusedTargets.erase(dwClient);
  PublishTargets();
}

std::shared_ptr<MessageSink> HostPlatform::EventTargetSink(uint32_t dwClient) const {
  platform::MutexLock lock(m_csLock);
  auto it = m_mapTargetSinks.find(dwClient);
  return it == m_mapTargetSinks.end() ? nullptr : it->second;
}

void HostPlatform::SetNotifyRefused(uint32_t dwClient, bool bRefused) {
  platform::MutexLock lock(m_csLock);
  if (bRefused) {
    // The client need not exist yet; the mark takes effect once it is added.
    m_setRefusedTargets.insert(dwClient);
  } else {
    m_setRefusedTargets.erase(dwClient);
  }
}

void HostPlatform::PublishTargets() {
  // GetEventTargets hands out a raw pointer that the module reads after the lock is released. Old
  // lists are therefore kept instead of freed: after adding clients 5 and 6, a pointer to the list
  // {5} stays valid beside the new {5, 6}. The caller holds m_csLock.
  m_vecOldSnapshots.push_back(std::move(m_pTargetSnapshot));
  m_pTargetSnapshot = std::make_shared<const std::vector<uint32_t>>(m_vecTargets);
}

void HostPlatform::ReleaseModuleEntries() {
  // The tables own their entries, so each one is deleted before its table is cleared and no
  // dangling pointer can be found there afterwards.
  TableLock gate(*this);
  for (auto& entry : m_mapApis) delete entry.second;
  m_mapApis.clear();
  for (ResultTable* pTable : {&m_mapResults1, &m_mapResults2}) {
    for (auto& entry : *pTable) delete entry.second;
    pTable->clear();
  }
  for (auto& entry : m_mapEvents) {
    for (EventHandler* pHandler : entry.second) delete pHandler;
  }
  m_mapEvents.clear();
}
