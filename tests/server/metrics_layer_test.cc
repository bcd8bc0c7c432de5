// The HTTP layer's refusals in /metrics: a head over its limit, a client
// over its connection limit and a head not done by its deadline each move
// their own reason. An in-process rfsd on SQLite (the layer is the same
// on every engine), spoken to by hand.
#include <chrono>
#include <memory>
#include <thread>

#include "metrics_text.h"
#include "raw_http.h"
#include "rfs_server.h"
#include "sqlite_store.h"
#include "store_key.h"

namespace rfsd_test {
namespace {

class LayerServer {
 public:
  explicit LayerServer(const rfsd::HttpLimits& limits) {
    std::string strError;
    m_pStore = rfsd::SqliteStore::Open(m_dir.Path() + "/rfsd.db", &strError);
    EXPECT_TRUE(m_pStore) << strError;
    rfsd::ServerOptions options;
    options.limits = limits;
    options.metrics.strListenAddr = "127.0.0.1";
    m_pServer = std::make_unique<rfsd::RfsServer>(options, *m_pStore, *m_pStore, m_signer);
    EXPECT_TRUE(m_pServer->Bind(&strError)) << strError;
    m_thread = std::thread([this] { m_pServer->Run(); });
    m_pScraper = std::make_unique<httplib::Client>("127.0.0.1", m_pServer->GetMetricsPort());
  }
  ~LayerServer() {
    m_pScraper.reset();
    m_pServer->Stop();
    m_thread.join();
  }
  int Port() const { return m_pServer->GetPort(); }

  double Refused(const std::string& strReason) {
    auto res = m_pScraper->Get("/metrics");
    EXPECT_TRUE(res && res->status == 200);
    if (!res || res->status != 200) return -1;
    roamtest::MetricsScrape scrape;
    std::string strError;
    EXPECT_TRUE(scrape.Parse(res->body, &strError)) << strError;
    return scrape.Value("rfsd_refused_requests_total", {{"reason", strReason}}).value_or(-1);
  }
  // The count is made on the server's threads: scrapes until it shows, for
  // a generous while.
  bool WaitForRefused(const std::string& strReason, double dCount) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Refused(strReason) != dCount) {
      if (std::chrono::steady_clock::now() > tEnd) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  TempDir m_dir;
  std::unique_ptr<rfsd::SqliteStore> m_pStore;
  rfsd::StoreKeySigner m_signer{kRawSecret, 7200};
  std::unique_ptr<rfsd::RfsServer> m_pServer;
  std::thread m_thread;
  std::unique_ptr<httplib::Client> m_pScraper;
};

TEST(MetricsOfTheLayer, HeadTooLargeAndConnectionsOverTheLimit) {
  rfsd::HttpLimits limits;
  limits.nMaxHeaderBytes = 1024;
  limits.nMaxClientConnections = 2;
  LayerServer server(limits);
  {
    RawSocket socket;
    ASSERT_TRUE(socket.Connect(server.Port()));
    ASSERT_TRUE(
        socket.Send(RawRequest("GET", "/zt/store_user_get_tree?uin=1", {"X-Big: " + std::string(2000, 'a')}, nullptr)));
    auto res = socket.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 431);
  }
  EXPECT_TRUE(server.WaitForRefused("head_too_large", 1));

  // Two held connections are this client's limit: the third is turned away.
  RawSocket first, second, third;
  ASSERT_TRUE(first.Connect(server.Port()));
  ASSERT_TRUE(second.Connect(server.Port()));
  ASSERT_TRUE(third.Connect(server.Port()));
  auto res = third.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_TRUE(server.WaitForRefused("connections", 1));
  EXPECT_EQ(server.Refused("deadline"), 0);
}

TEST(MetricsOfTheLayer, HeadNotDoneInTime) {
  rfsd::HttpLimits limits;
  limits.headTimeout = std::chrono::milliseconds(200);
  LayerServer server(limits);
  RawSocket socket;
  ASSERT_TRUE(socket.Connect(server.Port()));
  ASSERT_TRUE(socket.Send("GET /zt/store_user_get_tree?uin=1 HTTP/1.1\r\n"));
  EXPECT_TRUE(socket.WaitClosed());
  EXPECT_TRUE(server.WaitForRefused("deadline", 1));
  EXPECT_EQ(server.Refused("malformed"), 0);
}

}  // namespace
}  // namespace rfsd_test
