// The HTTP layer's stop, in process, with a handler of the test's own: in
// whatever state a connection is when Stop comes, Run returns. A request
// already read is answered (with Connection: close) and its connection then
// closes; idle connections and requests half read close at once; an answer
// not done within the stop's drain time is cut off. Every deadline of the
// layer is an hour here, so that only the stop can end a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "raw_http.h"

namespace rfsd_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopWait = std::chrono::milliseconds(kRawStopWaitMs);
// More than loopback's socket buffers hold, so that the write of this answer
// cannot end while its client does not read.
constexpr size_t kUnreadBytes = 64u << 20;

// What the server's threads use, kept alive by them: a server whose stop
// never ends is left running, and must find nothing freed.
struct Shared {
  std::mutex mtx;  // guards the members below
  std::condition_variable cv;
  size_t nHeld = 0;    // "/hold" requests that reached the handler
  bool bOpen = false;  // "/hold" answers once set
  std::vector<std::string> notes;
  std::promise<void> ran;      // set when Run returns
  std::promise<void> stopped;  // set when Stop returns
};

void Handle(Shared& shared, rfsd::HttpRequest&& request, const rfsd::HttpReply& reply) {
  rfsd::HttpResponse response;
  if (request.path == "/hold") {
    std::unique_lock<std::mutex> lock(shared.mtx);
    ++shared.nHeld;
    shared.cv.notify_all();
    shared.cv.wait(lock, [&] { return shared.bOpen; });
    response.body = "held";
  } else if (request.path == "/big") {
    response.body.assign(kUnreadBytes, 'b');
  } else {
    response.body = "ok";
  }
  reply(std::move(response));
}

// An HttpServer serving on a thread of its own; Stop is called on yet
// another, so that a Stop that blocks fails the case instead of hanging it.
class StoppedServer {
 public:
  explicit StoppedServer(std::chrono::milliseconds drainTime) : m_pShared(std::make_shared<Shared>()) {
    rfsd::HttpLimits limits;
    limits.headTimeout = limits.bodyTimeout = limits.idleTimeout = 1h;
    limits.stopDrainTime = drainTime;
    limits.nWorkers = 2;
    auto pShared = m_pShared;
    m_pServer = std::make_unique<rfsd::HttpServer>(
        limits,
        [pShared](rfsd::HttpRequest&& request, rfsd::HttpReply reply) { Handle(*pShared, std::move(request), reply); },
        [](int nStatus, const std::string& strReason) {
          rfsd::HttpResponse response;
          response.status = nStatus;
          response.body = strReason;
          return response;
        },
        [pShared](const rfsd::HttpEvent& event) {
          std::lock_guard<std::mutex> lock(pShared->mtx);
          pShared->notes.push_back(event.reason);
        });
    std::string strError;
    if (!m_pServer->Bind("127.0.0.1", 0, &strError)) {
      ADD_FAILURE() << strError;
      return;
    }
    m_ran = pShared->ran.get_future();
    m_serving = std::thread([pShared, pServer = m_pServer.get()] {
      pServer->Run();
      pShared->ran.set_value();
    });
  }

  ~StoppedServer() {
    Open();
    if (!m_serving.joinable()) return;
    if (Stop() && WaitStopped()) {
      m_serving.join();
      m_stopping.join();
      return;
    }
    ADD_FAILURE() << "the server did not stop; its threads are left running";
    m_serving.detach();
    m_stopping.detach();
    (void)m_pServer.release();
  }

  int Port() const { return m_pServer->GetPort(); }
  // True once Stop has returned (it does not wait for the connections).
  bool Stop() {
    if (!m_stopping.joinable()) {
      m_stopped = m_pShared->stopped.get_future();
      m_stopping = std::thread([pShared = m_pShared, pServer = m_pServer.get()] {
        pServer->Stop();
        pShared->stopped.set_value();
      });
    }
    return m_stopped.wait_for(kStopWait) == std::future_status::ready;
  }
  // True once Run has returned.
  bool WaitStopped() { return m_ran.valid() && m_ran.wait_for(kStopWait) == std::future_status::ready; }
  bool WaitHeld(size_t nCount) {
    std::unique_lock<std::mutex> lock(m_pShared->mtx);
    return m_pShared->cv.wait_for(lock, kStopWait, [&] { return m_pShared->nHeld >= nCount; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_pShared->mtx);
    m_pShared->bOpen = true;
    m_pShared->cv.notify_all();
  }
  bool Noted(const std::string& strReason) {
    std::lock_guard<std::mutex> lock(m_pShared->mtx);
    return std::find(m_pShared->notes.begin(), m_pShared->notes.end(), strReason) != m_pShared->notes.end();
  }

 private:
  std::shared_ptr<Shared> m_pShared;
  std::unique_ptr<rfsd::HttpServer> m_pServer;
  std::future<void> m_ran;
  std::future<void> m_stopped;
  std::thread m_serving;
  std::thread m_stopping;
};

std::string Get(const char* pszPath) { return std::string("GET ") + pszPath + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// A head that asks for 100-continue, the interim answer read: the server
// is then reading the body.
bool StartBody(RawSocket& socket, const std::string& strFraming) {
  if (!socket.Send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + strFraming + "\r\n")) return false;
  auto interim = socket.ReadResponse();
  return interim && interim->status == 100;
}

struct NoAnswerCase {
  const char* pszName;
  // Brings a connection into its state; false when that failed.
  std::function<bool(RawSocket&)> fnSetUp;
};

TEST(HttpStop, ConnectionsThatOweNoAnswerCloseAtOnce) {
  const NoAnswerCase cases[] = {
      {"idle, kept alive after an answer",
       [](RawSocket& socket) {
         if (!socket.Send(Get("/x"))) return false;
         auto answer = socket.ReadResponse();
         return answer && answer->body == "ok";
       }},
      {"connected, nothing sent", [](RawSocket&) { return true; }},
      {"half a head", [](RawSocket& socket) { return socket.Send("GET /x HTTP/1.1\r\nHo"); }},
      {"half a body",
       [](RawSocket& socket) {
         return StartBody(socket, "Content-Length: 1000\r\n") && socket.Send(std::string(500, 'h'));
       }},
      {"half a chunked body",
       [](RawSocket& socket) {
         return StartBody(socket, "Transfer-Encoding: chunked\r\n") && socket.Send("3e8\r\n" + std::string(500, 'c'));
       }},
  };
  for (const NoAnswerCase& test : cases) {
    SCOPED_TRACE(test.pszName);
    StoppedServer server(1h);
    RawSocket socket;
    ASSERT_TRUE(socket.Connect(server.Port()));
    ASSERT_TRUE(test.fnSetUp(socket));
    ASSERT_TRUE(server.Stop());
    EXPECT_TRUE(server.WaitStopped());
    EXPECT_FALSE(socket.ReadResponse());
    EXPECT_TRUE(socket.WaitClosed());
  }
}

// The request was read before the stop: its answer comes, saying that the
// connection closes, and the request pipelined behind it is not served.
TEST(HttpStop, ARequestInTheHandlerIsAnsweredThenTheConnectionCloses) {
  StoppedServer server(1h);
  RawSocket socket;
  ASSERT_TRUE(socket.Connect(server.Port()));
  ASSERT_TRUE(socket.Send(Get("/hold") + Get("/x")));
  ASSERT_TRUE(server.WaitHeld(1));
  ASSERT_TRUE(server.Stop());
  server.Open();
  auto answer = socket.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "held");
  EXPECT_EQ(answer->headers["connection"], "close");
  EXPECT_FALSE(socket.ReadResponse());
  EXPECT_TRUE(socket.WaitClosed());
  socket.Close();
  EXPECT_TRUE(server.WaitStopped());
}

TEST(HttpStop, AnAnswerBeingSentGoesOnAfterTheStop) {
  StoppedServer server(1h);
  RawSocket socket;
  ASSERT_TRUE(socket.Connect(server.Port()));
  ASSERT_TRUE(socket.Send(Get("/big")));
  ASSERT_TRUE(socket.WaitReadable());
  ASSERT_TRUE(server.Stop());
  auto answer = socket.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.size(), kUnreadBytes);
  EXPECT_TRUE(socket.WaitClosed());
  socket.Close();
  EXPECT_TRUE(server.WaitStopped());
}

// The drain time bounds what a stop waits for: a handler that takes longer,
// a client that does not read.
TEST(HttpStop, AnAnswerNotDoneWithinTheDrainTimeIsCutOff) {
  {
    SCOPED_TRACE("a slow handler");
    StoppedServer server(50ms);
    RawSocket socket;
    ASSERT_TRUE(socket.Connect(server.Port()));
    ASSERT_TRUE(socket.Send(Get("/hold")));
    ASSERT_TRUE(server.WaitHeld(1));
    ASSERT_TRUE(server.Stop());
    EXPECT_TRUE(socket.WaitClosed());
    // Run returns once the handler has, its answer dropped.
    server.Open();
    EXPECT_TRUE(server.WaitStopped());
    EXPECT_TRUE(server.Noted("answer not done when the server stopped"));
  }
  {
    SCOPED_TRACE("a client that does not read");
    StoppedServer server(50ms);
    RawSocket socket;
    ASSERT_TRUE(socket.Connect(server.Port()));
    ASSERT_TRUE(socket.Send(Get("/big")));
    ASSERT_TRUE(socket.WaitReadable());
    ASSERT_TRUE(server.Stop());
    EXPECT_TRUE(server.WaitStopped());
    EXPECT_TRUE(socket.WaitClosed());
    EXPECT_TRUE(server.Noted("answer not done when the server stopped"));
  }
}

// Many connections in every state at once, all ending with one stop; run
// again and again, as the stop once hung when a connection ended while the
// stop was telling the others.
TEST(HttpStop, ManyConnectionsInEveryStateEndWithOneStop) {
  for (int nRound = 0; nRound < 20; ++nRound) {
    SCOPED_TRACE(nRound);
    StoppedServer server(1h);
    std::vector<RawSocket> idle(50), heads(10), bodies(10), closing(50);
    for (RawSocket& socket : idle) {
      ASSERT_TRUE(socket.Connect(server.Port()));
      ASSERT_TRUE(socket.Send(Get("/x")));
    }
    for (RawSocket& socket : idle) ASSERT_TRUE(socket.ReadResponse());
    for (RawSocket& socket : heads) {
      ASSERT_TRUE(socket.Connect(server.Port()));
      ASSERT_TRUE(socket.Send("GET /x HTTP/1.1\r\n"));
    }
    for (RawSocket& socket : bodies) {
      ASSERT_TRUE(socket.Connect(server.Port()));
      ASSERT_TRUE(StartBody(socket, "Content-Length: 10\r\n"));
    }
    for (RawSocket& socket : closing) {
      ASSERT_TRUE(socket.Connect(server.Port()));
      ASSERT_TRUE(socket.Send(Get("/x")));
      ASSERT_TRUE(socket.ReadResponse());
    }
    // These end on the client's side while the stop runs.
    for (RawSocket& socket : closing) socket.Close();
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(server.WaitStopped());
    for (auto* pGroup : {&idle, &heads, &bodies}) {
      for (RawSocket& socket : *pGroup) EXPECT_TRUE(socket.WaitClosed());
    }
  }
}

}  // namespace
}  // namespace rfsd_test
