// The control socket's connections, for zelto-host serve: one I/O thread
// accepts (refusing peers of another user), reads requests
// (control_protocol.h) and writes answers, so that the host's thread never
// blocks on a client. Requests are queued for the host's thread, which is
// woken by fnWake; it answers each with Reply, in any order: each client
// gets its answers in the order of its requests. The I/O thread also
// watches a signal descriptor (signalfd) and reports a stop request.
//
// Threads: Start, Stop, the destructor on the owner's thread; TakeRequests,
// Reply, StopRequested and RefusedPeers from any thread. fnWake runs on the
// I/O thread, never under the lock. m_csLock guards m_vecRequests,
// m_vecReplies and m_bStopRequested; m_mapClients belongs to the I/O thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control_protocol.h"
#include "platform/thread_annotations.h"

class ControlServer {
 public:
  struct Request {
    uint64_t nClient = 0;
    uint64_t nSeq = 0;  // the request's number on its connection
    ControlMessage message;
  };

  // Takes fdListen (a listening socket) and fdSignal (a signalfd, or -1)
  // and closes both at Stop.
  ControlServer(int fdListen, int fdSignal, std::function<void()> fnWake);
  ~ControlServer() { Stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  bool Start(std::string* pstrError);
  // Ends the I/O thread; answers not yet written are dropped.
  void Stop();

  std::vector<Request> TakeRequests();
  void Reply(uint64_t nClient, uint64_t nSeq, const ControlMessage& message);
  // A signal came, or a client asked to stop (RequestStop).
  bool StopRequested();
  void RequestStop();
  uint64_t RefusedPeers() const { return m_nRefusedPeers.load(); }

 private:
  struct Client {
    int fd = -1;
    ControlReader reader;
    uint64_t nNextSeq = 0;   // of the next request read
    uint64_t nNextSend = 0;  // of the next answer to write
    std::map<uint64_t, std::string> mapReady;  // answers waiting for their turn
    std::string strOut;
    bool bBroken = false;  // read no more; close once strOut is out
  };
  struct Reply_ {
    uint64_t nClient;
    uint64_t nSeq;
    std::string strBytes;
  };
  void ThreadMain();
  void Accept();
  void ReadFrom(uint64_t nClient, Client& client);
  void WriteTo(Client& client);
  void MoveReplies();
  void Wake();

  const int m_fdListen;
  const int m_fdSignal;
  int m_fdWake = -1;  // eventfd: Reply and Stop wake the I/O thread
  const std::function<void()> m_fnWake;
  std::thread m_thIo;
  std::atomic<bool> m_bQuit{false};
  std::atomic<uint64_t> m_nRefusedPeers{0};

  platform::Mutex m_csLock;
  std::vector<Request> m_vecRequests GUARDED_BY(m_csLock);
  std::vector<Reply_> m_vecReplies GUARDED_BY(m_csLock);
  bool m_bStopRequested GUARDED_BY(m_csLock) = false;

  uint64_t m_nNextClient = 1;
  std::map<uint64_t, Client> m_mapClients;  // the I/O thread's
};
