// zelto-host serve: keeps the roaming system started, signed in and
// roaming for the user's session, and answers the control socket's
// requests (control_protocol.h) until SIGTERM, SIGINT or a "stop" request;
// then it stops the roaming system (the index saved, uploads of that moment
// left dirty for the next start) and ends.
//
// It follows the online state through the host's probe, and starts the
// roaming system again (a new key, a new tree) when it is not ready while
// the server is reachable, at most every ZeltoServeRetryMs: after a refused
// or failed key, or a start made offline. The module itself refreshes its
// key every 25 minutes, well before the store's keys run out.
//
// Threads: Run on the RoamHost's thread, which pumps the module's messages
// and is woken (fnWake: a thread message) by the ControlServer's I/O
// thread when requests come. A get or a wait is answered when its answer
// arrives, so a client that waits for the cloud holds up no other. Puts go
// to the write pool, whose threads answer them and report back (m_csDone
// guards m_vecPutsDone); a client's later requests wait until its puts are
// written, so that a get, rm or wait after a put sees it. Every other
// member belongs to the host's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "control_server.h"
#include "platform/thread_annotations.h"
#include "write_pool.h"

class RoamHost;

class HostService {
 public:
  HostService(RoamHost& host, ControlServer& server, uint32_t nRetryMs, std::function<void()> fnWake);
  // Serves until a stop is asked for; the exit code.
  int Run();

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    uint64_t nClient = 0;
    uint64_t nSeq = 0;
    Clock::time_point tDeadline;
  };
  // In each client's order: a request waits behind the client's puts.
  void Admit(ControlServer::Request request);
  void TakePutsDone();
  void SubmitPut(ControlServer::Request request);
  void Handle(const ControlServer::Request& request);
  void HandleGet(const ControlServer::Request& request, uint32_t ulAppId, const std::string& strPath);
  void HandleWait(const ControlServer::Request& request);
  void AnswerStatus(uint64_t nClient, uint64_t nSeq);
  void OnIdle();
  void ExpirePending();
  void RestartWhenNeeded();
  void Reply(uint64_t nClient, uint64_t nSeq, std::vector<std::string> vecWords);

  struct ClientOrder {
    size_t nPutsInFlight = 0;
    std::deque<ControlServer::Request> queWaiting;
  };

  RoamHost& m_host;
  ControlServer& m_server;
  const uint32_t m_nRetryMs;
  const std::function<void()> m_fnWake;
  std::map<uint64_t, ClientOrder> m_mapOrder;
  platform::Mutex m_csDone;
  std::vector<uint64_t> m_vecPutsDone GUARDED_BY(m_csDone);  // clients whose put was written
  WritePool m_pool;  // last: its threads end first
  Clock::time_point m_tLastStart;
  std::vector<Pending> m_vecStatusWaiters;  // until the start's status is known
  std::vector<Pending> m_vecIdleWaiters;    // covered by the idle request in flight
  std::vector<Pending> m_vecNextIdleWaiters;  // came after it was made
  bool m_bIdleInFlight = false;
  // Gets in flight, by their answered flag: a late answer after its
  // time-out is dropped.
  std::vector<std::pair<Pending, std::shared_ptr<bool>>> m_vecGets;
};
