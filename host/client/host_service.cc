/*
 * Runs the host's main loop: it takes requests from the ControlServer, carries them out on the
 * RoamHost and hands back the answers. Admit keeps each client's order, sending puts to a pool of
 * writer threads and the rest to Handle. Finished puts return through m_vecPutsDone, the one list
 * here shared with the writers, under m_csDone; m_mapOrder stays with the loop. Requests that
 * cannot be answered at once wait in lists with deadlines, which ExpirePending clears. The loop
 * also starts the roaming system again when it is not ready though the server is reachable.
 */
#include "host_service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/window.h"
#include "roam_host.h"
#include "roam_index.h"

namespace {

constexpr uint32_t kLoopWaitMs = 200;
// Writers that may share one journal sync.
constexpr size_t kWriters = 16;

bool ParseAppId(const std::string& strText, uint32_t* pulAppId) { return ParseUin(strText, pulAppId); }

}  // namespace

HostService::HostService(RoamHost& host, ControlServer& server, uint32_t nRetryMs, std::function<void()> fnWake)
    : m_host(host), m_server(server), m_nRetryMs(nRetryMs), m_fnWake(std::move(fnWake)), m_pool(kWriters) {}

void HostService::Reply(uint64_t nClient, uint64_t nSeq, std::vector<std::string> vecWords) {
  m_server.Reply(nClient, nSeq, MakeControlMessage(std::move(vecWords)));
}

int HostService::Run() {
  m_tLastStart = Clock::now();
  // A failed start does not end the service: requests are still taken, and RestartWhenNeeded may
  // try again later.
  if (!m_host.StartAsync()) std::fprintf(stderr, "zelto-host: the roaming system did not start\n");
  while (!m_server.StopRequested()) {
    // The limit makes the loop look at deadlines and restarts even when nothing wakes it, so a
    // time-out may be answered about 200 ms late.
    platform::WaitMessage(kLoopWaitMs);
    m_host.DispatchQueued();
    TakePutsDone();
    for (ControlServer::Request& request : m_server.TakeRequests()) Admit(std::move(request));
    if (m_host.Status() != ROAM_STATUS_NONE && !m_vecStatusWaiters.empty()) {
      for (const Pending& waiter : m_vecStatusWaiters) AnswerStatus(waiter.nClient, waiter.nSeq);
      m_vecStatusWaiters.clear();
    }
    // Must come before RestartWhenNeeded, which holds off while m_vecGets has entries: answered
    // gets leave that list in ExpirePending, not in their callback.
    ExpirePending();
    RestartWhenNeeded();
  }
  std::fprintf(stderr, "zelto-host: stopping\n");
  // Puts already taken are written (and acknowledged) before the stop.
  m_pool.Stop();
  return 0;
}

void HostService::Admit(ControlServer::Request request) {
  ClientOrder& order = m_mapOrder[request.nClient];
  bool bPut = !request.message.vecWords.empty() && request.message.vecWords[0] == "put";
  // Puts may run side by side, but any other request waits for the client's earlier puts, and
  // whatever follows a waiting request waits too. For "put a, put b, get a, put c" the first two
  // run together, "get a" waits for both, and "put c" queues behind it.
  if (!order.queWaiting.empty() || (order.nPutsInFlight && !bPut)) {
    order.queWaiting.push_back(std::move(request));
    return;
  }
  uint64_t nClient = request.nClient;
  if (bPut) {
    SubmitPut(std::move(request));
  } else {
    Handle(request);
  }
  auto it = m_mapOrder.find(nClient);
  // Client ids are not used again, so idle entries are removed or the map would grow with every
  // connection. The next request makes a new entry.
  if (it != m_mapOrder.end() && !it->second.nPutsInFlight && it->second.queWaiting.empty()) m_mapOrder.erase(it);
}

void HostService::SubmitPut(ControlServer::Request request) {
  const std::vector<std::string>& vecWords = request.message.vecWords;
  uint32_t ulAppId = 0;
  // Handle tests the same three conditions, so a put that fails here gets its error there, and it
  // is not counted as in flight.
  if (vecWords.size() != 3 || !ParseAppId(vecWords[1], &ulAppId) || !request.message.bHasPayload) {
    return Handle(request);  // answers the usage error
  }
  ++m_mapOrder[request.nClient].nPutsInFlight;
  // The task outlives this call, so it shares ownership of the request. vecWords refers to the
  // request that is moved from here; afterwards the words must be read through pRequest.
  auto pRequest = std::make_shared<ControlServer::Request>(std::move(request));
  m_pool.Submit(pRequest->message.vecWords[2], [this, pRequest, ulAppId] {
    const std::string& strData = pRequest->message.strPayload;
    std::vector<uint8_t> vecData(strData.begin(), strData.end());
    bool bWritten = m_host.Write(ulAppId, pRequest->message.vecWords[2], vecData);
    // The answer is queued before the put is reported as done, so a request that waited for this
    // put starts after its result is on the way.
    Reply(pRequest->nClient, pRequest->nSeq, {bWritten ? "written" : "refused"});
    {
      platform::MutexLock lock(m_csDone);
      // The writer thread leaves m_mapOrder alone, as that map has no lock; it reports the client,
      // and TakePutsDone lowers the count on the loop's thread.
      m_vecPutsDone.push_back(pRequest->nClient);
    }
    if (m_fnWake) m_fnWake();
  });
}

void HostService::TakePutsDone() {
  std::vector<uint64_t> vecDone;
  {
    platform::MutexLock lock(m_csDone);
    vecDone.swap(m_vecPutsDone);
  }
  // A client appears once for each finished put, so three finished puts lower its count by three.
  for (uint64_t nClient : vecDone) {
    auto it = m_mapOrder.find(nClient);
    if (it == m_mapOrder.end()) continue;
    --it->second.nPutsInFlight;
    // Requests that waited behind the puts, up to the next request that
    // must wait again.
    while (!it->second.queWaiting.empty()) {
      ClientOrder& order = it->second;
      bool bPut = !order.queWaiting.front().message.vecWords.empty() &&
                  order.queWaiting.front().message.vecWords[0] == "put";
      // With "get a, put c, get c" waiting and no put left in flight, "get a" is handled, "put c"
      // is submitted and raises the count to 1, and "get c" stays for the next finished put.
      if (order.nPutsInFlight && !bPut) break;
      ControlServer::Request request = std::move(order.queWaiting.front());
      order.queWaiting.pop_front();
      if (bPut) {
        SubmitPut(std::move(request));
      } else {
        Handle(request);
      }
    }
    if (!it->second.nPutsInFlight && it->second.queWaiting.empty()) m_mapOrder.erase(it);
  }
}

// Every branch answers once, now or later through a waiting list. A second answer or a missing one
// would upset the client's order, since the server sends answers by request number.
void HostService::Handle(const ControlServer::Request& request) {
  const std::vector<std::string>& vecWords = request.message.vecWords;
  uint64_t nClient = request.nClient, nSeq = request.nSeq;
  if (vecWords.empty()) return Reply(nClient, nSeq, {"error", "empty request"});
  const std::string& strCommand = vecWords[0];
  uint32_t ulAppId = 0;
  bool bAppCommand = strCommand == "put" || strCommand == "get" || strCommand == "rm" || strCommand == "forget";
  if (bAppCommand) {
    // A payload must come with put and with no other of these commands: "get 5 a" with bytes
    // attached gets the usage error, as does "put 5 a" without them.
    bool bShape = vecWords.size() == 3 && ParseAppId(vecWords[1], &ulAppId) &&
                  request.message.bHasPayload == (strCommand == "put");
    if (!bShape) return Reply(nClient, nSeq, {"error", "usage: " + strCommand + " APP PATH"});
  }
  // A well-formed put never comes here: the write pool takes it (SubmitPut).
  if (strCommand == "hello") {
    Reply(nClient, nSeq,
          {"hello", std::to_string(kControlProtocolVersion), std::to_string(m_host.Settings().ulUin),
           std::to_string(::getpid()), m_host.Settings().strStoreHost});
  } else if (strCommand == "get") {
    HandleGet(request, ulAppId, vecWords[2]);
  } else if (strCommand == "rm") {
    Reply(nClient, nSeq, {m_host.Delete(ulAppId, vecWords[2]) ? "queued" : "refused"});
  } else if (strCommand == "forget") {
    Reply(nClient, nSeq, {m_host.Forget(ulAppId, vecWords[2]) ? "forgotten" : "refused"});
  } else if (strCommand == "wait") {
    HandleWait(request);
  } else if (strCommand == "status") {
    if (m_host.Status() != ROAM_STATUS_NONE) return AnswerStatus(nClient, nSeq);
    // The start has not given a status yet. The waiter is answered when there is one, or at the
    // deadline with whatever AnswerStatus finds then.
    m_vecStatusWaiters.push_back(
        {nClient, nSeq, Clock::now() + std::chrono::milliseconds(m_host.Settings().nStartTimeoutMs)});
  } else if (strCommand == "ls") {
    // Stays 0 when no app is named, which the filter below takes as no restriction.
    uint32_t ulOnlyApp = 0;
    if (vecWords.size() > 3 || (vecWords.size() >= 2 && !ParseAppId(vecWords[1], &ulOnlyApp)))
      return Reply(nClient, nSeq, {"error", "usage: ls [APP [PATH]]"});
    std::vector<RoamIndexEntry> vecEntries;
    if (!m_host.ReadIndex(&vecEntries)) return Reply(nClient, nSeq, {"error", "the index cannot be read"});
    std::string strLines;
    for (const RoamIndexEntry& entry : vecEntries) {
      if ((ulOnlyApp && entry.ulAppId != ulOnlyApp) || (vecWords.size() == 3 && entry.strPath != vecWords[2])) continue;
      std::vector<std::string> vecLine = {"entry",
                                          std::to_string(entry.ulAppId),
                                          entry.strPath,
                                          std::to_string(entry.nSize),
                                          std::to_string(entry.nUpdateTime),
                                          entry.bDirty ? "1" : "0"};
      // The seventh word is there just for refused files, so a reader tells the two forms apart by
      // the number of words.
      if (!entry.strRefused.empty()) vecLine.push_back(entry.strRefused);
      // Each entry is encoded as a message of its own, so a path with spaces or newlines still
      // takes one line of the payload.
      strLines += EncodeControlMessage(MakeControlMessage(std::move(vecLine)));
    }
    m_server.Reply(nClient, nSeq, MakeControlMessage({"index"}, std::move(strLines)));
  } else if (strCommand == "key") {
    std::string strOption, strKey;
    if (!m_host.HeldStoreKey(&strOption, &strKey)) return Reply(nClient, nSeq, {"none"});
    Reply(nClient, nSeq, {"key", strOption, strKey});
  } else if (strCommand == "stop") {
    // Answered first, because RequestStop makes Run leave its loop at the next check.
    Reply(nClient, nSeq, {"stopping"});
    m_server.RequestStop();
  } else {
    Reply(nClient, nSeq, {"error", "unknown request " + strCommand});
  }
}

void HostService::HandleGet(const ControlServer::Request& request, uint32_t ulAppId, const std::string& strPath) {
  // Shared by the read's callback and the entry in m_vecGets: whichever sets it first sends the
  // answer, and the other stays silent. It is a plain bool, so both must run on the same thread.
  auto pAnswered = std::make_shared<bool>(false);
  Pending pending{request.nClient, request.nSeq,
                  Clock::now() + std::chrono::milliseconds(m_host.Settings().nSyncTimeoutMs)};
  m_vecGets.emplace_back(pending, pAnswered);
  m_host.ReadAsync({ulAppId, strPath}, [this, pending, pAnswered](const RoamReadResult& result) {
    if (*pAnswered) return;
    *pAnswered = true;
    // An empty file is not a failure; it is answered as data with a payload of no bytes.
    if (result.bFailed) {
      Reply(pending.nClient, pending.nSeq, {"missing"});
    } else {
      m_server.Reply(pending.nClient, pending.nSeq,
                     MakeControlMessage({"data"}, std::string(result.vecData.begin(), result.vecData.end())));
    }
  });
}

void HostService::HandleWait(const ControlServer::Request& request) {
  Pending pending{request.nClient, request.nSeq,
                  Clock::now() + std::chrono::milliseconds(m_host.Settings().nSyncTimeoutMs)};
  // An idle signal asked for before this request's work was queued may
  // come before that work is done: such waiters go with the next one.
  if (m_bIdleInFlight) {
    m_vecNextIdleWaiters.push_back(pending);
    return;
  }
  m_vecIdleWaiters.push_back(pending);
  m_bIdleInFlight = true;
  m_host.RequestIdle([this] { OnIdle(); });
}

void HostService::OnIdle() {
  m_bIdleInFlight = false;
  for (const Pending& waiter : m_vecIdleWaiters) Reply(waiter.nClient, waiter.nSeq, {"idle"});
  m_vecIdleWaiters.clear();
  // The requests that came during the last signal now get one signal for all. If A waits and then
  // B and C ask, the first signal answers A and the second answers B and C.
  if (m_vecNextIdleWaiters.empty()) return;
  m_vecIdleWaiters.swap(m_vecNextIdleWaiters);
  m_bIdleInFlight = true;
  m_host.RequestIdle([this] { OnIdle(); });
}

void HostService::AnswerStatus(uint64_t nClient, uint64_t nSeq) {
  KeyServiceOutcome key = m_host.KeyOutcome();
  Reply(nClient, nSeq,
        {"status", std::to_string(m_host.Status()), m_host.IsReachable() ? "1" : "0", KeyOutcomeWord(key.eKind),
         std::to_string(key.nHttpStatus), key.strDetail});
}

void HostService::ExpirePending() {
  Clock::time_point tNow = Clock::now();
  auto fnExpire = [&](std::vector<Pending>& vecWaiters, const char* pszAnswer) {
    vecWaiters.erase(std::remove_if(vecWaiters.begin(), vecWaiters.end(),
                                    [&](const Pending& waiter) {
                                      if (waiter.tDeadline > tNow) return false;
                                      // The first letter tells the lists apart: "status" waiters
                                      // get a full status line even when late, the others the
                                      // plain word "timeout".
                                      if (*pszAnswer == 's') {
                                        AnswerStatus(waiter.nClient, waiter.nSeq);
                                      } else {
                                        Reply(waiter.nClient, waiter.nSeq, {pszAnswer});
                                      }
                                      return true;
                                    }),
                     vecWaiters.end());
  };
  fnExpire(m_vecStatusWaiters, "status");
  fnExpire(m_vecIdleWaiters, "timeout");
  // Expired waiters leave m_bIdleInFlight set, because the signal is still to come; a new wait
  // therefore joins the next batch until OnIdle runs.
  fnExpire(m_vecNextIdleWaiters, "timeout");
  m_vecGets.erase(std::remove_if(m_vecGets.begin(), m_vecGets.end(),
                                 [&](const auto& get) {
                                   // The callback has already answered this one, so the entry is
                                   // just dropped.
                                   if (*get.second) return true;
                                   if (get.first.tDeadline > tNow) return false;
                                   *get.second = true;
                                   Reply(get.first.nClient, get.first.nSeq, {"timeout"});
                                   return true;
                                 }),
                  m_vecGets.end());
}

void HostService::RestartWhenNeeded() {
  int32_t nStatus = m_host.Status();
  if (nStatus == ROAM_STATUS_READY || !m_host.IsReachable()) return;
  // Work in flight would lose its answers to the stop.
  if (!m_vecGets.empty() || m_bIdleInFlight || !m_vecStatusWaiters.empty()) return;
  // Counts from the last start, whatever became of it, so a start under way gets this long to
  // become ready. With m_nRetryMs at 30000, a start at second 0 is not repeated before second 30.
  if (Clock::now() - m_tLastStart < std::chrono::milliseconds(m_nRetryMs)) return;
  std::fprintf(stderr, "zelto-host: the roaming system is %s with the server reachable; starting it again\n",
               RoamStatusName(nStatus));
  m_host.Stop();
  // Set after Stop, so the time the stop takes does not shorten the interval, and before the
  // start, so a start that fails at once also waits the full interval.
  m_tLastStart = Clock::now();
  if (!m_host.StartAsync()) std::fprintf(stderr, "zelto-host: the roaming system did not start\n");
}
