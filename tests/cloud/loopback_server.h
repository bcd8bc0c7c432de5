// A small raw HTTP/1.1 server on 127.0.0.1 for the cloud client's tests.
//
// Each connection carries one request: the server reads it, records it, asks
// the responder for the exact bytes of the answer (so tests control framing
// and headers), writes them and closes. While held, a read request waits
// before its answer until Release or Stop. Each connection has its own
// thread; the responder runs there. All members are guarded by m_mutex
// except the listening socket and accept thread, which are set once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ReceivedRequest {
  std::string strMethod;
  std::string strTarget;                          // as sent: path and query, still encoded
  std::map<std::string, std::string> mapHeaders;  // names lower-cased; a repeated name keeps the last value
  std::string strBody;
};

// "HTTP/1.1 <status>" with the extra header lines, "Connection: close", a
// "Content-Length" line when bContentLength, then the body.
std::string MakeHttpAnswer(int32_t nStatus, const std::string& strBody, const std::string& strExtraHeaders = "",
                           bool bContentLength = true);

class LoopbackServer {
 public:
  using Responder = std::function<std::string(const ReceivedRequest&)>;

  // Listens on an ephemeral port; answers 200 with an empty body until told
  // otherwise.
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool IsListening() const { return m_nListenFd >= 0; }
  // "127.0.0.1:<port>", the storage host as the client is given it.
  std::string Host() const;

  void SetResponder(Responder responder);
  void Hold();
  void Release();
  // Waits until at least nCount requests have been read; false on time-out.
  bool WaitForRequests(size_t nCount, uint32_t nTimeoutMs);
  // Waits until every read request has been answered (or its client left).
  bool WaitUntilIdle(uint32_t nTimeoutMs);
  std::vector<ReceivedRequest> Requests();

 private:
  void AcceptLoop();
  void Serve(int nFd);
  void Stop();

  int m_nListenFd = -1;
  uint16_t m_nPort = 0;
  std::thread m_acceptThread;

  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_bStopping = false;
  bool m_bHeld = false;
  size_t m_nBusy = 0;  // connections read but not yet answered
  Responder m_responder;
  std::vector<ReceivedRequest> m_vecRequests;
  std::vector<int> m_vecOpenFds;
  std::vector<std::thread> m_vecConnThreads;
};
