// HttpEngine (Windows): runs every transfer of the process as a synchronous
// WinHTTP exchange on a small pool of worker threads, and delivers every
// completion on one delivery thread, one at a time, in the order the
// exchanges end.
//
// Threads: Start, Cancel and ConnectionCount may be called from any thread,
// completions included. Start only queues the request; completions run on
// the delivery thread, never while m_mutex is held, so a completion may
// start or cancel requests and a caller may start requests while holding a
// lock that its completions take.
//
// Per host at most the configured number of transfers run at a time (and so
// at most that many connections are open to it: WinHTTP keeps the idle ones
// for reuse); the others wait in the engine, so that their time-outs count
// from the moment they run. A worker serves one transfer at a time; the pool
// grows on demand up to the total cap and its threads then stay.
//
// A cancelled transfer that is already running is not interrupted: its
// completion is dropped, and it holds its host's slot until its exchange
// ends (within the time-outs).
//
// Locking: m_mutex guards every member but the atomic and the ones set once
// at start-up (the session, under m_mutex).
//
// Shutdown: the library pins itself in the process when it starts its
// threads, so it is never unloaded under them. At process exit the system
// ends the threads; requests still in flight get no completion, and their
// callable handles are never released, since the code behind them may be
// gone.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "winhttp_transfer.h"
#include "zelto/zlhttp.h"

namespace zlhttp {

class HttpEngine {
 public:
  // The process-wide engine; never destroyed.
  static HttpEngine& Instance();

  // Queues the transfer and returns its id, or 0 when the engine cannot run
  // (start-up failed, shut down, ids used up).
  uint32_t Start(std::unique_ptr<HttpTransfer> pTransfer, ZLHttpCallback onComplete,
                 ZLHttpCallback onOther);
  // Returns when the request's completion is not running and will not run.
  void Cancel(uint32_t nRequestId);
  // New connections opened so far.
  uint64_t ConnectionCount() const { return WinHttpConnectionCount(); }

 private:
  struct Callables {
    ZLHttpCallback onComplete;
    ZLHttpCallback onOther;
  };
  struct HostSlots {
    uint32_t nRunning = 0;
    std::deque<uint32_t> dqWaiting;  // ids; cancelled ones are skipped
  };

  HttpEngine() = default;
  bool StartLocked();
  void AdmitLocked(std::unique_ptr<HttpTransfer> pTransfer);
  void ReleaseSlotLocked(const std::string& strHostKey);
  void WorkerMain();
  void DeliveryMain();
  void Deliver(std::unique_ptr<HttpTransfer> pTransfer);

  std::mutex m_mutex;
  std::condition_variable m_cvWork;           // m_dqReady changed
  std::condition_variable m_cvFinished;       // m_dqFinished changed
  std::condition_variable m_cvCompletionDone; // m_nRunningId changed
  bool m_bStarted = false;
  HINTERNET m_hSession = nullptr;  // set once
  std::thread::id m_idDelivery;    // set once
  uint32_t m_nLastId = 0;
  uint32_t m_nRunningId = 0;  // completion running
  uint32_t m_nWorkers = 0;
  uint32_t m_nIdleWorkers = 0;
  std::unordered_map<uint32_t, Callables> m_mapCallables;  // not yet delivered
  // Admitted transfers that no worker has taken yet, and finished ones that
  // wait for the delivery thread.
  std::deque<std::unique_ptr<HttpTransfer>> m_dqReady;
  std::deque<std::unique_ptr<HttpTransfer>> m_dqFinished;
  // Transfers that wait for a free slot of their host, by id.
  std::unordered_map<uint32_t, std::unique_ptr<HttpTransfer>> m_mapWaiting;
  std::unordered_map<std::string, HostSlots> m_mapHosts;
};

}  // namespace zlhttp
