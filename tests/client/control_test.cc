// The control socket of zelto-host serve: the message framing, the
// socket's folder and modes, the peer check, and the I/O thread's order of
// answers, against real Unix sockets in a temporary folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control_protocol.h"
#include "control_server.h"
#include "control_socket.h"
#include "temp_dir.h"

namespace {

// Upper bound in milliseconds for each wait on a socket or a request; the waits end early once
// what they wait for arrives.
constexpr int kWaitMs = 30000;

// Every byte value once, from 0 to 255, including NUL, newline and the bytes above ASCII.
std::string AllBytes() {
  std::string strBytes;
  for (int i = 0; i < 256; ++i) strBytes += static_cast<char>(i);
  return strBytes;
}

TEST(ControlProtocol, EveryByteOfAWordAndAPayloadPassesInAnyPieces) {
  // The words include the characters the framing itself uses, and an empty word. The payload ends
  // in text that looks like a size word and a line end, so the reader has to go by the announced
  // length and not search for a delimiter.
  ControlMessage sent = MakeControlMessage({"put", "1001", "/a b/%:\n" + AllBytes(), ""}, AllBytes() + "\n:5\n");
  std::string strWire = EncodeControlMessage(sent) + EncodeControlMessage(MakeControlMessage({"wait"}));
  // The line itself holds no raw space inside a word, no newline and no byte
  // outside printable ASCII.
  std::string strLine = strWire.substr(0, strWire.find('\n'));
  for (unsigned char c : strLine) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
  // One byte at a time splits every escape and the payload; the whole wire at once puts two
  // messages into a single Feed.
  for (size_t nPiece : {size_t(1), size_t(7), strWire.size()}) {
    ControlReader reader;
    std::vector<ControlMessage> vecGot;
    for (size_t i = 0; i < strWire.size(); i += nPiece) {
      reader.Feed(strWire.data() + i, std::min(nPiece, strWire.size() - i));
      ControlMessage message;
      ControlReader::Result eResult;
      while ((eResult = reader.Next(&message)) == ControlReader::Result::kMessage) vecGot.push_back(message);
      // Once the complete messages are drained the reader may only ask for more; kMalformed on a
      // partial message would fail here.
      ASSERT_EQ(eResult, ControlReader::Result::kNeedMore);
    }
    ASSERT_EQ(vecGot.size(), 2u) << nPiece;
    EXPECT_EQ(vecGot[0].vecWords, sent.vecWords);
    EXPECT_TRUE(vecGot[0].bHasPayload);
    EXPECT_EQ(vecGot[0].strPayload, sent.strPayload);
    EXPECT_EQ(vecGot[1].vecWords, std::vector<std::string>{"wait"});
    EXPECT_FALSE(vecGot[1].bHasPayload);
  }
}

TEST(ControlProtocol, MalformedInputIsRefused) {
  struct Case {
    const char* pszName;
    std::string strWire;
  };
  // The last two cases are refused early: the payload size is judged from the line alone, with no
  // payload sent, and the overlong line has no newline at all, so its length must be enough.
  const Case cases[] = {
      {"bad escape", "get 1 /a%4\n"},
      {"escape of a non-hex digit", "get 1 /a%G0\n"},
      {"a raw colon word that is no size", "put 1 /a :x\n"},
      {"a payload over the bound", "put 1 /a :" + std::to_string(kControlMaxPayloadBytes + 1) + "\n"},
      {"a line over the bound", std::string(kControlMaxLineBytes + 2, 'a')},
  };
  for (const Case& c : cases) {
    ControlReader reader;
    reader.Feed(c.strWire.data(), c.strWire.size());
    ControlMessage message;
    EXPECT_EQ(reader.Next(&message), ControlReader::Result::kMalformed) << c.pszName;
  }
}

// Gives each test a fresh temporary folder and a socket path in a subfolder that does not exist
// yet, so each test decides how that subfolder comes about.
class ControlSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.Path().empty());
    m_strSocket = m_dir.Path() + "/roam/7.sock";
  }
  roamtest::TempDir m_dir;
  std::string m_strSocket;
};

TEST_F(ControlSocketTest, TheFolderIsTheUsersAloneAndTheSocketMode0600) {
  std::string strError;
  ASSERT_TRUE(PrepareControlFolder(m_strSocket, &strError)) << strError;
  struct stat st {};
  ASSERT_EQ(::stat((m_dir.Path() + "/roam").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int fd = ListenControlSocket(m_strSocket, &strError);
  ASSERT_GE(fd, 0) << strError;
  ASSERT_EQ(::stat(m_strSocket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second host finds the first one answering and does not take over.
  EXPECT_LT(ListenControlSocket(m_strSocket, &strError), 0);
  // The text is checked so that the refusal is known to come from the live listener and not from
  // some other failure to listen.
  EXPECT_NE(strError.find("another host"), std::string::npos) << strError;
  ::close(fd);
  // A socket file left behind by a host that is gone is replaced.
  fd = ListenControlSocket(m_strSocket, &strError);
  EXPECT_GE(fd, 0) << strError;
  ::close(fd);
}

TEST_F(ControlSocketTest, AFolderOthersCanEnterOrALinkIsRefused) {
  std::string strError;
  ASSERT_EQ(::mkdir((m_dir.Path() + "/roam").c_str(), 0755), 0);
  // The umask may take bits away from the mode given to mkdir; chmod sets exactly 0755.
  ASSERT_EQ(::chmod((m_dir.Path() + "/roam").c_str(), 0755), 0);
  EXPECT_FALSE(PrepareControlFolder(m_strSocket, &strError));
  EXPECT_NE(strError.find("not this user's own"), std::string::npos) << strError;

  // The link's target has the mode 0700 that is wanted, so only the link itself can be the reason
  // for the refusal.
  ASSERT_EQ(::mkdir((m_dir.Path() + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((m_dir.Path() + "/real").c_str(), (m_dir.Path() + "/linked").c_str()), 0);
  EXPECT_FALSE(PrepareControlFolder(m_dir.Path() + "/linked/7.sock", &strError));
}

TEST(ControlPeer, ThePeersUidIsReadAndOnlyOursIsAllowed) {
  // Both ends belong to this process, so the peer's uid has to be our own effective uid.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  uid_t peerUid = 12345;
  ASSERT_TRUE(ControlPeerUid(fds[0], &peerUid));
  EXPECT_EQ(peerUid, ::geteuid());
  EXPECT_TRUE(IsControlPeerAllowed(peerUid));
  EXPECT_FALSE(IsControlPeerAllowed(peerUid + 1));
  // Root gets no exception: uid 0 is refused too. When the test itself runs as root, 65534 serves
  // as the other user.
  EXPECT_FALSE(IsControlPeerAllowed(0 == peerUid ? 65534 : 0));
  ::close(fds[0]);
  ::close(fds[1]);
  // Not a socket: the uid cannot be told, and the connection is refused.
  int fdPipe[2];
  ASSERT_EQ(::pipe(fdPipe), 0);
  EXPECT_FALSE(ControlPeerUid(fdPipe[0], &peerUid));
  ::close(fdPipe[0]);
  ::close(fdPipe[1]);
}

// A client of the server under test: blocking reads with a deadline.
class TestClient {
 public:
  // The client owns the descriptor and closes it in its destructor. A failed connect leaves it
  // negative, which Connected reports, so tests check that before they send.
  explicit TestClient(const std::string& strSocket) : m_fd(ConnectControlSocket(strSocket)) {}
  ~TestClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Connected() const { return m_fd >= 0; }
  void Send(const ControlMessage& message) { SendRaw(EncodeControlMessage(message)); }
  void SendRaw(const std::string& strBytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error the assertion reports;
    // otherwise SIGPIPE could end the whole test process.
    ASSERT_EQ(::send(m_fd, strBytes.data(), strBytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(strBytes.size()));
  }
  // Returns false on a timeout, a closed connection or a read error. The time limit applies to
  // each poll, not to the message as a whole.
  bool Read(ControlMessage* pMessage) {
    for (;;) {
      // The reader is asked before the socket, since one read may have brought several messages;
      // polling first could wait for bytes that are already here.
      if (m_reader.Next(pMessage) == ControlReader::Result::kMessage) return true;
      pollfd pfd{m_fd, POLLIN, 0};
      if (::poll(&pfd, 1, kWaitMs) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n <= 0) return false;
      m_reader.Feed(buf, static_cast<size_t>(n));
    }
  }

 private:
  int m_fd;
  ControlReader m_reader;
};

class ControlServerTest : public ControlSocketTest {
 protected:
  void StartServer() {
    std::string strError;
    ASSERT_TRUE(PrepareControlFolder(m_strSocket, &strError)) << strError;
    int fd = ListenControlSocket(m_strSocket, &strError);
    ASSERT_GE(fd, 0) << strError;
    // The callback only counts and notifies under m_csWake; the requests themselves are fetched by
    // TakeRequests on the test's thread.
    m_pServer = std::make_unique<ControlServer>(fd, -1, [this] {
      std::lock_guard<std::mutex> lock(m_csWake);
      ++m_nWakes;
      m_cvWake.notify_all();
    });
    ASSERT_TRUE(m_pServer->Start(&strError)) << strError;
  }
  // The requests, once nCount have come.
  std::vector<ControlServer::Request> TakeRequests(size_t nCount) {
    std::vector<ControlServer::Request> vecAll;
    // One deadline covers the whole call, however many wakes it takes.
    auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (vecAll.size() < nCount) {
      std::unique_lock<std::mutex> lock(m_csWake);
      // The count is noted before the requests are taken. If a request arrives between taking and
      // waiting, m_nWakes goes from, say, 2 to 3, differs from nSeen, and the wait ends at once
      // instead of missing that wake.
      size_t nSeen = m_nWakes;
      // The wake callback locks this same mutex, so it is not held during the call into the
      // server.
      lock.unlock();
      for (auto& request : m_pServer->TakeRequests()) vecAll.push_back(std::move(request));
      if (vecAll.size() >= nCount) break;
      lock.lock();
      // On a timeout the requests that did come are returned, so callers check the size before
      // they index.
      if (!m_cvWake.wait_until(lock, tDeadline, [&] { return m_nWakes != nSeen; })) break;
    }
    return vecAll;
  }
  std::unique_ptr<ControlServer> m_pServer;
  std::mutex m_csWake;
  std::condition_variable m_cvWake;
  // Guarded by m_csWake. It counts wakes, not requests, as one take can fetch several requests.
  size_t m_nWakes = 0;
};

TEST_F(ControlServerTest, AnswersGivenOutOfOrderReachTheClientInTheOrderOfItsRequests) {
  StartServer();
  TestClient client(m_strSocket);
  ASSERT_TRUE(client.Connected());
  client.Send(MakeControlMessage({"get", "1", "/first"}));
  client.Send(MakeControlMessage({"put", "1", "/second"}, "data"));
  client.Send(MakeControlMessage({"wait"}));
  std::vector<ControlServer::Request> vecRequests = TakeRequests(3);
  ASSERT_EQ(vecRequests.size(), 3u);
  EXPECT_EQ(vecRequests[1].message.strPayload, "data");
  // The last answered first, the first last.
  for (int i = 2; i >= 0; --i) {
    // nClient and nSeq tie an answer to its request. They are given back as 2, 1, 0, yet the
    // client below must read 0, 1, 2.
    m_pServer->Reply(vecRequests[i].nClient, vecRequests[i].nSeq, MakeControlMessage({"answer", std::to_string(i)}));
  }
  for (int i = 0; i < 3; ++i) {
    ControlMessage answer;
    ASSERT_TRUE(client.Read(&answer));
    EXPECT_EQ(answer.vecWords, (std::vector<std::string>{"answer", std::to_string(i)}));
  }
}

TEST_F(ControlServerTest, AMalformedRequestEndsOnlyItsOwnConnection) {
  StartServer();
  TestClient bad(m_strSocket);
  TestClient good(m_strSocket);
  ASSERT_TRUE(bad.Connected());
  ASSERT_TRUE(good.Connected());
  // %Z9 is a broken escape inside a complete line, so the server can judge it without waiting for
  // more.
  bad.SendRaw("get 1 /x%Z9\n");
  ControlMessage answer;
  ASSERT_TRUE(bad.Read(&answer));
  EXPECT_EQ(answer.vecWords, (std::vector<std::string>{"error", "malformed request"}));
  EXPECT_FALSE(bad.Read(&answer));  // closed

  // This connection was opened before the bad request and is used after the other one has ended,
  // which shows that the server goes on serving it.
  good.Send(MakeControlMessage({"status"}));
  std::vector<ControlServer::Request> vecRequests = TakeRequests(1);
  ASSERT_EQ(vecRequests.size(), 1u);
  m_pServer->Reply(vecRequests[0].nClient, vecRequests[0].nSeq, MakeControlMessage({"ok"}));
  ASSERT_TRUE(good.Read(&answer));
  EXPECT_EQ(answer.vecWords, std::vector<std::string>{"ok"});
}

// What another user's process meets, run as such a process (root only:
// the child drops to "nobody"). The socket's mode keeps it out; with the
// modes opened up by hand the peer check still closes its connection.
int ConnectAsOtherUser(const std::string& strSocket) {
  // The child reports through its exit status: 10 for failing to change user, 20 or 21 for a
  // failed connect, 30 for a timeout, 40 or 41 for what the read gave. The parent returns -1 if
  // the child did not exit normally.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The child leaves with _exit so that it does not run the exit handlers copied from the test
    // process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ConnectControlSocket(strSocket);
    if (fd < 0) ::_exit(errno == EACCES ? 20 : 21);  // refused by the modes
    pollfd pfd{fd, POLLIN, 0};
    // A connection closed by the host also makes poll return, and the read then gives 0.
    if (::poll(&pfd, 1, kWaitMs) <= 0) ::_exit(30);
    char c;
    ::_exit(::read(fd, &c, 1) == 0 ? 40 : 41);  // 40: closed by the host
  }
  int nStatus = 0;
  ::waitpid(pid, &nStatus, 0);
  return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

TEST_F(ControlServerTest, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  StartServer();
  EXPECT_EQ(ConnectAsOtherUser(m_strSocket), 20);
  // The file modes stopped the connect before the server saw a connection, so its counter has not
  // moved.
  EXPECT_EQ(m_pServer->RefusedPeers(), 0u);
  // Connecting needs search permission on every folder of the path and write permission on the
  // socket, so all three modes are opened; the peer check is then the only barrier left.
  ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((m_dir.Path() + "/roam").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(m_strSocket.c_str(), 0666), 0);
  EXPECT_EQ(ConnectAsOtherUser(m_strSocket), 40);
  EXPECT_EQ(m_pServer->RefusedPeers(), 1u);
  // Our own user still gets in.
  TestClient client(m_strSocket);
  ASSERT_TRUE(client.Connected());
  client.Send(MakeControlMessage({"hello", "1"}));
  EXPECT_EQ(TakeRequests(1).size(), 1u);
}

}  // namespace
