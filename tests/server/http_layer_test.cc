// rfsd's HTTP layer as a client on the wire meets it, against the real
// program on loopback: strict framing, the bounds on heads and bodies,
// pipelining, connection limits per client address, deadlines, the
// exclusive port, the stop, and what the buffered log holds.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "raw_http.h"

namespace rfsd_test {
namespace {

constexpr uint32_t kUin = 4242;
constexpr size_t kTestMaxBody = 64 << 10;

std::string Upload(const char* pszName, const std::string& strBody, std::vector<std::string> extra = {}) {
  std::vector<std::string> lines = StoreKeyLines(kUin);
  lines.insert(lines.end(), extra.begin(), extra.end());
  return RawRequest("POST", StoreTarget("store_file_overwrite_ex", kUin, "/", pszName), lines, &strBody);
}

std::string Download(const char* pszName) {
  return RawRequest("GET", StoreTarget("store_file_download", kUin, "/", pszName), StoreKeyLines(kUin), nullptr);
}

std::string Chunked(const std::string& strBody) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", strBody.size());
  return std::string(size) + strBody + "\r\n0\r\n\r\n";
}

class HttpLayer : public ::testing::Test {
 protected:
  ServedRfsd m_rfsd{{"--max-body", std::to_string(kTestMaxBody), "--max-header-bytes", "4096"}};

  // The answer to bytes sent on a new connection.
  std::optional<RawResponse> Exchange(const std::string& strBytes, RawSocket* pSocket) {
    if (!pSocket->Connect(m_rfsd.Port())) return std::nullopt;
    pSocket->Send(strBytes);
    return pSocket->ReadResponse();
  }
};

struct FramingCase {
  const char* pszName;
  std::string strRequest;
  int nStatus;
};

// Each is refused with its status and the connection then closes, so that
// no byte after an unclear frame is read as a request.
TEST_F(HttpLayer, UnclearFramingIsRefusedAndClosesTheConnection) {
  ASSERT_TRUE(m_rfsd.Ok());
  const std::string strTarget = "POST " + StoreTarget("store_file_overwrite_ex", kUin, "/", "f") + " HTTP/1.1\r\n";
  const std::string strKey = StoreKeyLines(kUin)[0] + "\r\n";
  const FramingCase cases[] = {
      {"two equal lengths", strTarget + strKey + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"a length list", strTarget + strKey + "Content-Length: 5, 5\r\n\r\nhello", 400},
      {"two different lengths", strTarget + strKey + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"length abc", strTarget + strKey + "Content-Length: abc\r\n\r\n", 400},
      {"length -1", strTarget + strKey + "Content-Length: -1\r\n\r\n", 400},
      {"length 10^15, no body", strTarget + strKey + "Content-Length: 1000000000000000\r\n\r\n", 413},
      {"length just over the limit", strTarget + strKey + "Content-Length: " + std::to_string(kTestMaxBody + 1) +
                                         "\r\n\r\n", 413},
      {"length and chunked", strTarget + strKey + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 Chunked("hello"), 400},
      {"gzip, chunked", strTarget + strKey + "Transfer-Encoding: gzip, chunked\r\n\r\n" + Chunked("x"), 400},
      {"unknown coding", strTarget + strKey + "Transfer-Encoding: foo\r\n\r\nhello", 400},
      {"two chunked fields", strTarget + strKey + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 Chunked("x"), 400},
      {"bad chunk size", strTarget + strKey + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400},
      {"chunked over the limit", strTarget + strKey + "Transfer-Encoding: chunked\r\n\r\n" +
                                     Chunked(std::string(kTestMaxBody + 1, 'c')), 413},
      {"gzip body", strTarget + strKey + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x00", 415},
      {"POST without a length", strTarget + strKey + "\r\nhello", 411},
      {"head over the limit", strTarget + strKey + "X-Filler: " + std::string(8192, 'h') + "\r\n\r\n", 431},
      {"unknown Expect", strTarget + strKey + "Expect: tea\r\nContent-Length: 1\r\n\r\nx", 417},
      {"HTTP/2.0", "GET /zt/store_user_get_tree HTTP/2.0\r\n\r\n", 400},
      {"no version", "GET /zt/store_user_get_tree\r\n\r\n", 400},
      {"space in a field name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
  };
  for (const FramingCase& test : cases) {
    SCOPED_TRACE(test.pszName);
    RawSocket socket;
    auto response = Exchange(test.strRequest + Download("f"), &socket);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, test.nStatus);
    EXPECT_FALSE(response->headers["error"].empty());
    EXPECT_EQ(response->headers["connection"], "close");
    EXPECT_TRUE(socket.WaitClosed());
  }
  // None of them stored anything.
  RawSocket socket;
  auto response = Exchange(Download("f"), &socket);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
}

TEST_F(HttpLayer, PipelinedRequestsAreAnsweredInOrder) {
  ASSERT_TRUE(m_rfsd.Ok());
  RawSocket socket;
  ASSERT_TRUE(socket.Connect(m_rfsd.Port()));
  std::string strBytes = Upload("a", "first") + Download("a") + Upload("a", "second") + Download("a") +
                         Download("missing") + Download("a");
  ASSERT_TRUE(socket.Send(strBytes));
  const std::pair<int, const char*> expected[] = {{200, nullptr}, {200, "first"}, {200, nullptr},
                                                  {200, "second"}, {404, nullptr}, {200, "second"}};
  for (const auto& [nStatus, pszBody] : expected) {
    auto response = socket.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, nStatus);
    if (pszBody) {
      EXPECT_EQ(response->body, pszBody);
    }
  }
}

// The body is the file whatever the content type says, chunked or not,
// with or without 100-continue.
TEST_F(HttpLayer, BodiesAreStoredWholeWhateverTheirForm) {
  ASSERT_TRUE(m_rfsd.Ok());
  const std::string strBig(kTestMaxBody, 'f');
  const std::string strForm = Upload("form", strBig, {"Content-Type: application/x-www-form-urlencoded"});
  const std::string strChunked = RawRequest("POST", StoreTarget("store_file_overwrite_ex", kUin, "/", "chunked"),
                                            {StoreKeyLines(kUin)[0], "Transfer-Encoding: chunked"}, nullptr) +
                                 Chunked(strBig.substr(0, 1000)) ;
  for (const auto& [pszName, strRequest, nSize] :
       {std::tuple{"form", strForm, strBig.size()}, std::tuple{"chunked", strChunked, size_t{1000}}}) {
    SCOPED_TRACE(pszName);
    RawSocket socket;
    auto response = Exchange(strRequest + Download(pszName), &socket);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    response = socket.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, strBig.substr(0, nSize));
  }

  // 100-continue: the body follows the interim answer.
  RawSocket socket;
  ASSERT_TRUE(socket.Connect(m_rfsd.Port()));
  std::string strRequest = Upload("continued", "after continue", {"Expect: 100-continue"});
  size_t nHeadEnd = strRequest.find("\r\n\r\n") + 4;
  ASSERT_TRUE(socket.Send(strRequest.substr(0, nHeadEnd)));
  auto interim = socket.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(socket.Send(strRequest.substr(nHeadEnd) + Download("continued")));
  auto response = socket.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  response = socket.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "after continue");
}

TEST(HttpLayerPort, ASecondServerOnThePortFailsToStart) {
  ServedRfsd first;
  ASSERT_TRUE(first.Ok());
  TempDir dir;
  ChildOptions options;
  options.vecArgs = {RFSD_BINARY, "serve", "--port", std::to_string(first.Port()), "--data-dir", dir.Path()};
  options.vecSetEnv = {{"RFSD_SECRET", kRawSecret}};
  options.bStderrToStdout = true;
  std::string strOut, strError;
  EXPECT_EQ(RunChild(options, kRawWaitMs, &strOut, &strError), 1);
  EXPECT_NE(strOut.find("cannot listen on 127.0.0.1:" + std::to_string(first.Port()) + ": Address already in use"),
            std::string::npos)
      << strOut;
  // The first one still answers.
  RawSocket socket;
  ASSERT_TRUE(socket.Connect(first.Port()));
  socket.Send(Download("x"));
  auto response = socket.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
}

TEST(HttpLayerLimits, ConnectionsOverALimitAreTurnedAwayOthersServed) {
  ServedRfsd rfsd({"--max-client-connections", "3", "--max-connections", "5"});
  ASSERT_TRUE(rfsd.Ok());
  std::vector<RawSocket> held(3);
  for (RawSocket& socket : held) ASSERT_TRUE(socket.Connect(rfsd.Port(), "127.0.0.2"));
  // The first three from 127.0.0.2 are served; the fourth is not.
  ASSERT_TRUE(held[0].Send(Download("x")));
  ASSERT_TRUE(held[0].ReadResponse());
  RawSocket extra;
  ASSERT_TRUE(extra.Connect(rfsd.Port(), "127.0.0.2"));
  auto refused = extra.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(extra.WaitClosed());
  // Another address still gets in, up to the limit in all.
  std::vector<RawSocket> others(2);
  for (RawSocket& socket : others) {
    ASSERT_TRUE(socket.Connect(rfsd.Port(), "127.0.0.3"));
    ASSERT_TRUE(socket.Send(Download("x")));
    auto response = socket.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
  }
  RawSocket sixth;
  ASSERT_TRUE(sixth.Connect(rfsd.Port(), "127.0.0.4"));
  refused = sixth.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // A closed connection frees its place.
  held[1].Close();
  // The server learns of the close a moment later: try until served.
  bool bServed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRawWaitMs);
  while (!bServed && std::chrono::steady_clock::now() < deadline) {
    RawSocket again;
    ASSERT_TRUE(again.Connect(rfsd.Port(), "127.0.0.2"));
    again.Send(Download("x"));
    auto response = again.ReadResponse();
    bServed = response && response->status == 404;
    if (!bServed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(bServed);
}

// Bodies on their way count against one budget for all connections, from
// the head on; an answer gives the place back.
TEST(HttpLayerLimits, BodiesInMemoryHaveABudget) {
  ServedRfsd rfsd({"--max-body", "65536", "--max-body-memory", "131072"});
  ASSERT_TRUE(rfsd.Ok());
  const std::string strBody(65536, 'm');
  const std::string strUpload = Upload("m", strBody);
  const size_t nHead = strUpload.size() - strBody.size();
  // The interim answer comes once the body has its place.
  const std::string strContinued = Upload("m", strBody, {"Expect: 100-continue"});
  const size_t nContinuedHead = strContinued.size() - strBody.size();
  RawSocket first, second, third;
  for (RawSocket* pSocket : {&first, &second}) {
    ASSERT_TRUE(pSocket->Connect(rfsd.Port()));
    ASSERT_TRUE(pSocket->Send(strContinued.substr(0, nContinuedHead)));
    auto interim = pSocket->ReadResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(pSocket->Send(strBody.substr(0, 1000)));
  }
  ASSERT_TRUE(third.Connect(rfsd.Port()));
  ASSERT_TRUE(third.Send(strUpload.substr(0, nHead)));
  auto refused = third.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->headers["retry-after"], "1");
  // The first body completes and is answered; then a new one fits.
  ASSERT_TRUE(first.Send(strBody.substr(1000)));
  auto answered = first.ReadResponse();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  ASSERT_TRUE(third.Connect(rfsd.Port()));
  ASSERT_TRUE(third.Send(strUpload));
  answered = third.ReadResponse();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
}

TEST(HttpLayerLimits, SlowHeadsAndIdleConnectionsAreClosed) {
  ServedRfsd rfsd({"--head-timeout", "1", "--idle-timeout", "1"});
  ASSERT_TRUE(rfsd.Ok());
  RawSocket slow, idle, silent;
  ASSERT_TRUE(slow.Connect(rfsd.Port()));
  ASSERT_TRUE(slow.Send("GET /zt/store_user_get_tree HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(silent.Connect(rfsd.Port()));
  ASSERT_TRUE(idle.Connect(rfsd.Port()));
  ASSERT_TRUE(idle.Send(Download("x")));
  auto response = idle.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->headers.count("connection"), 0u);  // kept alive
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(rfsd.Stop(), 0);
  std::string strLog = rfsd.Log();
  EXPECT_NE(strLog.find("closed (request head not complete in time)"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("closed (idle)"), std::string::npos) << strLog;
}

// SIGTERM ends rfsd whatever its connections are doing; with every
// deadline an hour, only the stop can close them. (The stop once hung for
// good when a connection ended while it was telling the others.)
TEST(HttpLayerStop, SigtermEndsTheServerWithConnectionsInEveryState) {
  ServedRfsd rfsd({"--head-timeout", "3600", "--body-timeout", "3600", "--idle-timeout", "3600"});
  ASSERT_TRUE(rfsd.Ok());
  std::vector<RawSocket> idle(20), silent(5), heads(5), bodies(5);
  for (RawSocket& socket : idle) {
    ASSERT_TRUE(socket.Connect(rfsd.Port()));
    ASSERT_TRUE(socket.Send(Download("x")));
    auto response = socket.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
  }
  for (RawSocket& socket : silent) ASSERT_TRUE(socket.Connect(rfsd.Port()));
  for (RawSocket& socket : heads) {
    ASSERT_TRUE(socket.Connect(rfsd.Port()));
    ASSERT_TRUE(socket.Send(Download("x").substr(0, 30)));
  }
  // Past the interim answer the server is reading the body.
  const std::string strUpload = Upload("half", std::string(1000, 'h'), {"Expect: 100-continue"});
  for (RawSocket& socket : bodies) {
    ASSERT_TRUE(socket.Connect(rfsd.Port()));
    ASSERT_TRUE(socket.Send(strUpload.substr(0, strUpload.size() - 500)));
    auto interim = socket.ReadResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
  }
  EXPECT_EQ(rfsd.Stop(), 0);
  for (auto* pGroup : {&idle, &silent, &heads, &bodies}) {
    for (RawSocket& socket : *pGroup) EXPECT_TRUE(socket.WaitClosed());
  }
  EXPECT_NE(rfsd.Log().find("closed (request body cut off by the stop)"), std::string::npos) << rfsd.Log();
}

// The log is written in batches; what was logged is there after a stop,
// and never a key.
TEST_F(HttpLayer, TheLogHasEveryRequestAfterAStopAndNoKey) {
  ASSERT_TRUE(m_rfsd.Ok());
  RawSocket socket;
  const std::string strKeyLine = StoreKeyLines(kUin)[0];
  for (int i = 0; i < 50; ++i) {
    auto response = Exchange(Upload("logged", "x") + "GET /nowhere?key=" + strKeyLine.substr(14) + " HTTP/1.1\r\n\r\n",
                             &socket);
    ASSERT_TRUE(response);
    ASSERT_TRUE(socket.ReadResponse());
  }
  // The stop comes with the last keep-alive connection still open.
  EXPECT_EQ(m_rfsd.Stop(), 0);
  std::string strLog = m_rfsd.Log();
  size_t nLines = 0;
  for (size_t nPos = 0; (nPos = strLog.find("store_file_overwrite_ex uin=4242", nPos)) != std::string::npos; ++nPos) {
    ++nLines;
  }
  EXPECT_EQ(nLines, 50u);
  EXPECT_EQ(strLog.find(strKeyLine.substr(14)), std::string::npos);
  EXPECT_NE(strLog.find("GET /nowhere -> 404"), std::string::npos) << strLog;
}

}  // namespace
}  // namespace rfsd_test
