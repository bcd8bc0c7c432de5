// HttpEngine: the one event thread of the process that drives every transfer
// over a single curl multi handle, and the table of requests in flight.
//
// Threads: Start, Cancel and ConnectionCount may be called from any thread,
// completions included. Start only queues the request and wakes the event
// thread; completions run on the event thread, one at a time, never while
// m_mutex is held, so a completion may start or cancel requests and a caller
// may start requests while holding a lock that its completions take.
//
// Per host at most the configured number of transfers run at a time; the
// others wait in the engine, not in the multi handle, so that the transfer
// time-outs count from the moment a transfer really starts.
//
// Locking: m_mutex guards the members marked "guarded"; the members marked
// "event thread" are touched only by the event thread; the multi handle and
// the thread are set once at start-up (under m_mutex) and torn down after the
// thread has been joined.
//
// Shutdown: Shutdown runs from an atexit handler that is registered after
// the transfer library's global set-up, so it runs before that library and
// its TLS layer are torn down, and also when this library is unloaded. It
// stops and joins the event thread; requests still in flight then get no
// completion, and their callable handles are left unreleased, because the
// code those handles point into may already be gone.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_transfer.h"
#include "platform/thread_annotations.h"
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
  // New connections opened so far by finished transfers.
  uint64_t ConnectionCount() const { return m_nConnections.load(std::memory_order_relaxed); }
  void Shutdown();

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
  bool StartThreadLocked() REQUIRES(m_mutex);
  void Run();
  void AddTransfers(std::vector<std::unique_ptr<HttpTransfer>>& vecNew);
  void DropTransfers(const std::vector<uint32_t>& vecCancelled);
  void Admit(HttpTransfer& oTransfer);
  void ReleaseSlot(const std::string& strHostKey);
  bool Launch(HttpTransfer& oTransfer);
  void FinishTransfer(CURL* pEasy, CURLcode eResult);
  void Deliver(HttpTransfer& oTransfer);
  void AbandonAll();

  platform::Mutex m_mutex;
  std::condition_variable m_cvCompletionDone;
  bool m_bStarted GUARDED_BY(m_mutex) = false;
  bool m_bStopping GUARDED_BY(m_mutex) = false;
  uint32_t m_nLastId GUARDED_BY(m_mutex) = 0;
  uint32_t m_nRunningId GUARDED_BY(m_mutex) = 0;                               // completion running
  std::unordered_map<uint32_t, Callables> m_mapCallables GUARDED_BY(m_mutex);  // not yet delivered
  std::vector<std::unique_ptr<HttpTransfer>> m_vecNew GUARDED_BY(m_mutex);     // not yet added
  std::vector<uint32_t> m_vecCancelled GUARDED_BY(m_mutex);                    // to drop
  CURLM* m_pMulti = nullptr;                                  // set once
  std::thread m_thread;                                       // set once
  std::thread::id m_idEventThread;                            // set once
  std::unordered_map<uint32_t, std::unique_ptr<HttpTransfer>> m_mapActive;  // event thread
  std::unordered_map<std::string, HostSlots> m_mapHosts;                    // event thread
  std::atomic<uint64_t> m_nConnections{0};
};

}  // namespace zlhttp
