// Attacks on rfsd's HTTP layer, against the real program on loopback (ctest
// label reliability): thousands of idle and trickling sockets must not stop
// other clients, and request bombs must not raise its memory past a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "raw_http.h"

namespace rfsd_test {
namespace {

constexpr uint32_t kUin = 777;
constexpr size_t kIdleSockets = 1000;
constexpr size_t kTrickleSockets = 1000;

std::string Upload(const std::string& strName, const std::string& strBody) {
  return RawRequest("POST", StoreTarget("store_file_overwrite_ex", kUin, "/", strName.c_str()), StoreKeyLines(kUin),
                    &strBody);
}

std::string Download(const std::string& strName) {
  return RawRequest("GET", StoreTarget("store_file_download", kUin, "/", strName.c_str()), StoreKeyLines(kUin),
                    nullptr);
}

// True once pred holds, polling up to the generous deadline.
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRawWaitMs * 3);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(HttpAttack, OthersAreServedWhileThousandsOfSocketsAreHeld) {
  ASSERT_TRUE(RaiseDescriptorLimit(kIdleSockets + kTrickleSockets + 256)) << "descriptor limit too low";
  ServedRfsd rfsd({"--max-client-connections", "5000", "--head-timeout", "600", "--idle-timeout", "600"});
  ASSERT_TRUE(rfsd.Ok());
  std::vector<RawSocket> idle(kIdleSockets), trickle(kTrickleSockets);
  for (RawSocket& socket : idle) ASSERT_TRUE(socket.Connect(rfsd.Port(), "127.0.0.2"));
  for (RawSocket& socket : trickle) {
    ASSERT_TRUE(socket.Connect(rfsd.Port(), "127.0.0.3"));
    ASSERT_TRUE(socket.Send("GET /zt/store_user_get_tree HTTP/1.1\r\n"));
  }
  // One more header byte on each trickling socket, round after round.
  std::atomic<bool> bStop{false};
  std::thread trickler([&] {
    while (!bStop) {
      for (RawSocket& socket : trickle) socket.Send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  EXPECT_TRUE(Eventually([&] { return rfsd.OpenDescriptors() >= kIdleSockets + kTrickleSockets; }));

  // New connections and kept-alive ones, each request answered.
  for (int nClient = 0; nClient < 20; ++nClient) {
    RawSocket socket;
    ASSERT_TRUE(socket.Connect(rfsd.Port()));
    std::string strName = "f" + std::to_string(nClient);
    ASSERT_TRUE(socket.Send(Upload(strName, "content " + strName)));
    auto uploaded = socket.ReadResponse();
    ASSERT_TRUE(uploaded) << "request " << nClient << " not answered";
    EXPECT_EQ(uploaded->status, 200);
    ASSERT_TRUE(socket.Send(Download(strName)));
    auto downloaded = socket.ReadResponse();
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->body, "content " + strName);
  }
  bStop = true;
  trickler.join();
  // Still held: none was dropped to make room.
  EXPECT_GE(rfsd.OpenDescriptors(), kIdleSockets + kTrickleSockets);
}

struct Bomb {
  const char* pszName;
  std::string strHead;   // sent first
  std::string strChunk;  // then sent again and again
  size_t nFloodBytes;    // up to this many bytes
  int nStatus;
};

// How much the bombs may raise rfsd's peak memory over its peak after one
// plain request: the default body limit (8 MiB) and its buffers, with room.
// The sanitizers' shadow memory grows with what the process touches.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kGrowthBoundKiB = 160 << 10;
#else
constexpr uint64_t kGrowthBoundKiB = 40 << 10;
#endif

// The default body limit and header limit (16 KiB) hold against every bomb
// (the layer before went to 1 GiB and more).
TEST(HttpAttack, RequestBombsStayUnderAMemoryBound) {
  ServedRfsd rfsd;
  ASSERT_TRUE(rfsd.Ok());
  {
    RawSocket socket;
    ASSERT_TRUE(socket.Connect(rfsd.Port()));
    ASSERT_TRUE(socket.Send(Upload("plain", "plain")));
    ASSERT_TRUE(socket.ReadResponse());
  }
  const uint64_t nStartKiB = rfsd.PeakMemoryKiB();
  const std::string strTarget = "POST " + StoreTarget("store_file_overwrite_ex", kUin, "/", "bomb") + " HTTP/1.1\r\n" +
                                StoreKeyLines(kUin)[0] + "\r\n";
  const std::string strMiB(1 << 20, 'b');
  std::string strChunkedMiB = "100000\r\n" + strMiB + "\r\n";
  std::string strHeaderLines;
  while (strHeaderLines.size() < (1 << 20)) strHeaderLines += "X-Filler: " + std::string(100, 'h') + "\r\n";
  const Bomb bombs[] = {
      {"1 MiB gzip body", strTarget + "Content-Encoding: gzip\r\nContent-Length: 1048576\r\n\r\n", strMiB, 1 << 20,
       415},
      {"512 MiB chunked", strTarget + "Transfer-Encoding: chunked\r\n\r\n", strChunkedMiB, size_t{512} << 20, 413},
      {"512 MiB without a length", strTarget + "\r\n", strMiB, size_t{512} << 20, 411},
      {"300 MiB of header lines", strTarget, strHeaderLines, size_t{300} << 20, 431},
      {"declared length -1", strTarget + "Content-Length: -1\r\n\r\n", strMiB, 16 << 20, 400},
      {"declared length 10^15", strTarget + "Content-Length: 1000000000000000\r\n\r\n", strMiB, size_t{64} << 20,
       413},
  };
  for (const Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.pszName);
    RawSocket socket;
    ASSERT_TRUE(socket.Connect(rfsd.Port()));
    ASSERT_TRUE(socket.Send(bomb.strHead));
    size_t nSent = socket.Flood(bomb.strChunk, bomb.nFloodBytes);
    auto response = socket.ReadResponse();
    ASSERT_TRUE(response) << nSent << " bytes sent";
    EXPECT_EQ(response->status, bomb.nStatus);
    EXPECT_TRUE(socket.WaitClosed());
    RecordProperty(std::string(bomb.pszName) + " peak KiB", static_cast<int>(rfsd.PeakMemoryKiB()));
  }
  // Still serving, and under the bound.
  RawSocket socket;
  ASSERT_TRUE(socket.Connect(rfsd.Port()));
  ASSERT_TRUE(socket.Send(Download("bomb")));
  auto response = socket.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  uint64_t nPeakKiB = rfsd.PeakMemoryKiB();
  EXPECT_LT(nPeakKiB - nStartKiB, kGrowthBoundKiB) << "from " << nStartKiB << " KiB to " << nPeakKiB << " KiB";
  std::printf("rfsd peak memory: %llu KiB before the bombs, %llu KiB after (growth bound %llu KiB)\n",
              static_cast<unsigned long long>(nStartKiB), static_cast<unsigned long long>(nPeakKiB),
              static_cast<unsigned long long>(kGrowthBoundKiB));
}

}  // namespace
}  // namespace rfsd_test
