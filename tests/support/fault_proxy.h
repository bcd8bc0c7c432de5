// A loopback HTTP proxy in front of a real server that breaks chosen
// exchanges: resets mid-request or mid-answer, answers held past the
// client's time-out, 500 answers, bodies cut short, a wrong content-length
// and bodies replaced by other bytes; requests or answers held until the
// test releases them. It can also stop listening, so that connections are
// refused, and listen again on the same port, delay every exchange by a
// random time, as a real network would, and pass nothing while a gate is
// shut (the power of the machine is off).
//
// Faults are chosen per command word of the store protocol (the path
// component after "/zt/"); a request without a fault is forwarded as it
// came, with "Connection: close", and its answer is passed back the same
// way, so every exchange uses a connection of its own. Each client
// connection is served on a thread of its own.
//
// Thread-safe: m_mutex guards the fault table, the upstreams, the gate,
// the counters, the hold state, the random source, the listening socket
// and the connection threads; sockets are read and written outside it,
// and the gate is asked outside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace roamtest {

enum class NetFault {
  kNone,
  kResetMidRequest,    // reads the head and half the body, passes that much (half the head
                       // without a body) to the server, then resets both connections
  kResetMidAnswer,     // forwards, sends the head and half the body (half the head without a body), then resets
  kSlowAnswer,         // forwards, then holds the answer for SlowAnswerMs before sending it
  kStatus500,          // answers 500 itself; nothing is forwarded
  kTruncatedBody,      // forwards; announces the whole body, sends half (half the head without one), then closes
  kHeadCutShort,       // forwards; sends the answer's status line alone, then closes
  kLongContentLength,  // forwards; sends the whole body with a content-length 10 too high, then closes
  kChunkedWrongLength, // forwards; sends the body chunked with a content-length 1 too low
  kReplaceBody,        // forwards; answers 200 with another body (correctly framed)
  kHoldRequest,        // holds the request until ReleaseHeld or Clear, then forwards it
  kHoldAnswer,         // forwards, then holds the answer until ReleaseHeld or Clear
  kHoldThen503,        // holds the request until Clear, then answers 503; nothing is forwarded
};

const char* NetFaultName(NetFault eFault);

class FaultProxy {
 public:
  // Listening on a free port of 127.0.0.1 when it returns.
  FaultProxy();
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int Port() const { return m_nPort; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_nPort); }
  // The server that requests go to ("127.0.0.1" at nPort).
  void SetUpstreamPort(int nPort) { m_nUpstreamPort.store(nPort); }
  // The requests for strCommand go to nPort instead.
  void SetCommandUpstream(const std::string& strCommand, int nPort);
  // While fnShut returns true, a request is answered 503 and nothing is
  // forwarded, and an answer that comes back from the server is lost (503
  // in its place). Asked on the connection threads.
  void SetGate(std::function<bool()> fnShut);
  // True once no request is on its way to the server (forwarded, its
  // answer not yet back) within nTimeoutMs.
  bool WaitQuiet(uint32_t nTimeoutMs);
  void SetSlowAnswerMs(int nMs) { m_nSlowAnswerMs.store(nMs); }
  // Every exchange waits up to nMaxDelayMs (drawn from a source seeded
  // with nSeed) before it is forwarded, and again before its answer goes
  // back; 0: no delay.
  void SetRandomDelay(uint32_t nMaxDelayMs, uint64_t nSeed);

  // The next nTimes requests for strCommand (every one when 0) get eFault,
  // until Clear; strBody is the body of kReplaceBody. It replaces the
  // command's earlier rules.
  void Inject(const std::string& strCommand, NetFault eFault, std::string strBody = std::string(),
              size_t nTimes = 0);
  // The same, for the requests after those that the command's earlier
  // rules take.
  void InjectAfter(const std::string& strCommand, NetFault eFault, std::string strBody = std::string(),
                   size_t nTimes = 0);
  // No more faults; every held exchange goes on (kHoldThen503 answers).
  void Clear();
  // The exchanges held by kHoldRequest and kHoldAnswer now go on.
  void ReleaseHeld();
  // True once nCount exchanges have been held (all hold faults, released
  // or not) within nTimeoutMs.
  bool WaitHeld(size_t nCount, uint32_t nTimeoutMs);
  // Stops listening (connections are refused), or listens again on the
  // same port; false when the port could not be taken back.
  bool SetRefusing(bool bRefusing);

  // Requests seen for strCommand, faulted or not, and those whose
  // exchange the proxy has ended (answered, broken or given up).
  size_t Requests(const std::string& strCommand) const;
  size_t Finished(const std::string& strCommand) const;
  // Exchanges broken so far, all commands.
  size_t FaultsInjected() const;

  void Stop();

 private:
  struct Rule {
    NetFault eFault = NetFault::kNone;
    std::string strBody;
    size_t nLeft = 0;  // 0: no limit
  };

  bool Listen(int nPort);
  void AcceptLoop(int nListen);
  void Serve(int nSocket);
  void ServeExchange(int nSocket, std::string* pstrCommand);
  // The rule for the next request of strCommand, counted; under m_mutex.
  Rule TakeRule(const std::string& strCommand);
  int UpstreamPort(const std::string& strCommand);
  bool GateShut();
  // The request forwarded and the whole answer read; false when the
  // server could not be reached or did not answer.
  bool Exchange(const std::string& strCommand, const std::string& strRequest, std::string* pstrHead,
                std::string* pstrRest);
  // Sleeps nMs or until Stop.
  void Hold(int nMs);
  // Sleeps the random delay, if one is set.
  void Delay();
  // Waits until ReleaseHeld (unless bUntilClear), Clear or Stop.
  void WaitReleased(bool bUntilClear);
  // Joins the threads of the connections already served.
  void JoinFinished();

  int m_nPort = 0;
  std::atomic<int> m_nUpstreamPort{0};
  std::atomic<int> m_nSlowAnswerMs{3000};
  std::atomic<bool> m_bStop{false};
  mutable std::mutex m_mutex;
  std::condition_variable m_cvWake;  // stop, release, clear, a new hold
  int m_nListen = -1;
  std::thread m_acceptThread;
  std::vector<std::thread> m_vecConnections;
  std::vector<std::thread::id> m_vecFinishedIds;  // served, not yet joined
  std::map<std::string, std::deque<Rule>> m_mapRules;
  std::map<std::string, size_t> m_mapRequests;
  std::map<std::string, size_t> m_mapFinished;
  size_t m_nFaults = 0;
  size_t m_nHeld = 0;
  uint64_t m_nReleases = 0;  // ReleaseHeld calls so far
  uint64_t m_nClears = 0;    // Clear calls so far
  uint32_t m_nMaxDelayMs = 0;
  std::map<std::string, int> m_mapUpstreams;  // by command
  std::function<bool()> m_fnGateShut;
  int m_nInFlight = 0;  // forwarded, answer not yet back
  std::mt19937_64 m_rng;
};

}  // namespace roamtest
