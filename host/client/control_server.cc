/*
 * One I/O thread sits in poll and does all reading and writing for the clients, while other
 * threads reach it through two queues under m_csLock and an eventfd. Bytes read become numbered
 * requests in m_vecRequests, and fnWake tells the host to collect them with TakeRequests. Answers
 * come back through Reply, wait in the client's mapReady until their number is due, and leave
 * through strOut. A broken client is closed once strOut is empty.
 */
#include "control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control_socket.h"

ControlServer::ControlServer(int fdListen, int fdSignal, std::function<void()> fnWake)
    : m_fdListen(fdListen), m_fdSignal(fdSignal), m_fnWake(std::move(fnWake)) {}

bool ControlServer::Start(std::string* pstrError) {
  m_fdWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_fdWake < 0) {
    *pstrError = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  m_thIo = std::thread([this] { ThreadMain(); });
  return true;
}

void ControlServer::Stop() {
  if (m_thIo.joinable()) {
    m_bQuit.store(true);
    // The I/O thread polls without a time limit, so the flag alone would not end it; setting the
    // flag first makes sure the woken thread sees it.
    Wake();
    m_thIo.join();
  }
  for (auto& [nId, client] : m_mapClients) ::close(client.fd);
  m_mapClients.clear();
  for (int* pfd : {const_cast<int*>(&m_fdListen), const_cast<int*>(&m_fdSignal), &m_fdWake}) {
    if (*pfd >= 0) ::close(*pfd);
    *pfd = -1;
  }
}

void ControlServer::Wake() {
  uint64_t nOne = 1;
  // An eventfd adds up what is written, so several wakes before a read merge into one. A write
  // that fails because the counter is full loses nothing: the descriptor is already readable.
  if (m_fdWake >= 0) (void)!::write(m_fdWake, &nOne, sizeof nOne);
}

std::vector<ControlServer::Request> ControlServer::TakeRequests() {
  platform::MutexLock lock(m_csLock);
  std::vector<Request> vecTaken;
  vecTaken.swap(m_vecRequests);
  return vecTaken;
}

void ControlServer::Reply(uint64_t nClient, uint64_t nSeq, const ControlMessage& message) {
  {
    platform::MutexLock lock(m_csLock);
    m_vecReplies.push_back({nClient, nSeq, EncodeControlMessage(message)});
  }
  Wake();
}

bool ControlServer::StopRequested() {
  platform::MutexLock lock(m_csLock);
  return m_bStopRequested;
}

void ControlServer::RequestStop() {
  {
    platform::MutexLock lock(m_csLock);
    m_bStopRequested = true;
  }
  // Called after the lock is released, so fnWake may itself call TakeRequests or StopRequested
  // without a deadlock.
  if (m_fnWake) m_fnWake();
}

void ControlServer::Accept() {
  int fd = ::accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  uid_t peerUid = 0;
  if (!ControlPeerUid(fd, &peerUid) || !IsControlPeerAllowed(peerUid)) {
    ++m_nRefusedPeers;
    std::fprintf(stderr, "zelto-host: refused a control connection of another user (uid %ld)\n",
                 static_cast<long>(peerUid));
    ::close(fd);
    return;
  }
  // Ids count up and are not reused, unlike descriptor numbers: a late answer for a closed client
  // finds no entry in MoveReplies instead of reaching a newcomer on the same descriptor.
  Client& client = m_mapClients[m_nNextClient++];
  client.fd = fd;
}

void ControlServer::ReadFrom(uint64_t nClient, Client& client) {
  char buf[65536];
  ssize_t n = ::read(client.fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // Zero means the peer has closed its side. The client then goes as soon as strOut is empty,
  // without waiting for answers still being worked on.
  if (n <= 0) {
    client.bBroken = true;
    return;
  }
  client.reader.Feed(buf, static_cast<size_t>(n));
  std::vector<Request> vecNew;
  for (;;) {
    Request request;
    ControlReader::Result eResult = client.reader.Next(&request.message);
    if (eResult == ControlReader::Result::kNeedMore) break;
    if (eResult == ControlReader::Result::kMalformed) {
      client.mapReady.clear();
      // This answer has no request number, so it goes straight to strOut instead of through
      // mapReady. Requests parsed before it in the same read are still queued below.
      client.strOut += EncodeControlMessage(MakeControlMessage({"error", "malformed request"}));
      client.bBroken = true;
      break;
    }
    request.nClient = nClient;
    // MoveReplies releases answers by this same count, so a number that never gets its Reply holds
    // back every later answer of the client.
    request.nSeq = client.nNextSeq++;
    vecNew.push_back(std::move(request));
  }
  if (vecNew.empty()) return;
  {
    platform::MutexLock lock(m_csLock);
    for (Request& request : vecNew) m_vecRequests.push_back(std::move(request));
  }
  if (m_fnWake) m_fnWake();
}

void ControlServer::WriteTo(Client& client) {
  while (!client.strOut.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; otherwise SIGPIPE could end the
    // process.
    ssize_t n = ::send(client.fd, client.strOut.data(), client.strOut.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The socket's buffer is full: the rest stays in strOut, and ThreadMain asks poll for POLLOUT.
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      client.strOut.clear();
      client.bBroken = true;
      return;
    }
    client.strOut.erase(0, static_cast<size_t>(n));
  }
}

void ControlServer::MoveReplies() {
  std::vector<Reply_> vecReplies;
  {
    platform::MutexLock lock(m_csLock);
    vecReplies.swap(m_vecReplies);
  }
  for (Reply_& reply : vecReplies) {
    auto it = m_mapClients.find(reply.nClient);
    if (it == m_mapClients.end()) continue;  // gone: nobody to tell
    Client& client = it->second;
    client.mapReady[reply.nSeq] = std::move(reply.strBytes);
    // With number 3 due and 4 and 5 waiting, the arrival of 3 sends out 3, 4 and 5 in one pass and
    // leaves nNextSend at 6.
    for (auto itReady = client.mapReady.begin();
         itReady != client.mapReady.end() && itReady->first == client.nNextSend;
         itReady = client.mapReady.erase(itReady)) {
      client.strOut += itReady->second;
      ++client.nNextSend;
    }
  }
}

void ControlServer::ThreadMain() {
  std::vector<pollfd> vecPoll;
  std::vector<uint64_t> vecIds;
  while (!m_bQuit.load()) {
    MoveReplies();
    for (auto& [nId, client] : m_mapClients) WriteTo(client);
    for (auto it = m_mapClients.begin(); it != m_mapClients.end();) {
      if (it->second.bBroken && it->second.strOut.empty()) {
        ::close(it->second.fd);
        it = m_mapClients.erase(it);
      } else {
        ++it;
      }
    }
    vecPoll.assign({{m_fdWake, POLLIN, 0}, {m_fdListen, POLLIN, 0}, {m_fdSignal, POLLIN, 0}});
    // Three zeros stand for the fixed descriptors, so vecIds[i] names the client of vecPoll[i].
    // poll skips a negative descriptor, which covers fdSignal being -1.
    vecIds.assign(3, 0);
    for (auto& [nId, client] : m_mapClients) {
      short nEvents = client.bBroken ? 0 : POLLIN;
      if (!client.strOut.empty()) nEvents |= POLLOUT;
      vecPoll.push_back({client.fd, nEvents, 0});
      vecIds.push_back(nId);
    }
    if (::poll(vecPoll.data(), vecPoll.size(), -1) < 0) continue;
    if (vecPoll[0].revents) {
      // The read sets the counter back to zero; without it poll would return at once on every
      // round.
      uint64_t nCount = 0;
      (void)!::read(m_fdWake, &nCount, sizeof nCount);
    }
    if (vecPoll[1].revents & POLLIN) Accept();
    if (m_fdSignal >= 0 && (vecPoll[2].revents & POLLIN)) {
      signalfd_siginfo info {};
      (void)!::read(m_fdSignal, &info, sizeof info);
      RequestStop();
    }
    // Clients accepted in this round have no slot yet and are polled in the next one.
    for (size_t i = 3; i < vecPoll.size(); ++i) {
      auto it = m_mapClients.find(vecIds[i]);
      if (it == m_mapClients.end()) continue;
      if (vecPoll[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(it->first, it->second);
      if (vecPoll[i].revents & POLLOUT) WriteTo(it->second);
    }
  }
}
