// rfsd on a PostgreSQL primary with a synchronous standby: clients upload
// through two rfsd instances while the primary is killed with SIGKILL and
// the standby is promoted; the instances find the new primary by
// themselves (a multi-host connection string with
// target_session_attrs=read-write). Every upload answered 200 must then be
// there, byte for byte, read through either instance; uploads that were
// cut off may or may not be. Each path is uploaded once, so an upload whose
// outcome is unknown can never overwrite an answered one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "figures.h"
#include "pg_cluster.h"
#include "rfsd_runner.h"
#include "store_client.h"
#include "temp_dir.h"

namespace roamtest {
namespace {

constexpr uint32_t kUin = 4242;
constexpr const char* kPassword = "failover pw";
// One key secret for both instances: a key of one is good at the other.
constexpr const char* kSecret = "failover-test-secret-0123456789";
constexpr int kClientsPerInstance = 4;
constexpr size_t kAnsweredBefore = 200;  // uploads answered before the kill
constexpr size_t kAnsweredAfter = 200;   // and after the promotion
constexpr auto kDeadline = std::chrono::seconds(60);

struct Answered {
  std::string strPath;
  std::string strData;
};

class PgFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strMissing = PgCluster::Missing();
    if (!strMissing.empty()) GTEST_SKIP() << strMissing;
    std::string strError, strDatabase, strConninfo;
    ASSERT_TRUE(m_cluster.Start(&strError)) << strError;
    ASSERT_TRUE(m_cluster.AddStandby(&strError)) << strError;
    ASSERT_TRUE(m_cluster.CreateDatabase(&strDatabase, &strConninfo, &strError)) << strError;
    for (int i = 0; i < 2; ++i) {
      m_servers.push_back(std::make_unique<RfsdRunner>(RFSD_BINARY, m_dir.Path() + "/rfsd" + std::to_string(i)));
      m_servers.back()->SetDatabaseUrl(strConninfo);
      m_servers.back()->SetEnv("RFSD_SECRET", kSecret);
    }
    ASSERT_TRUE(m_servers[0]->AddUser(kUin, kPassword));
    for (auto& pServer : m_servers) ASSERT_TRUE(pServer->Start(0));
  }
  void TearDown() override {
    m_servers.clear();
  }

  size_t AnsweredCount() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_answered.size();
  }
  // Waits (up to the deadline) until nCount uploads are answered.
  bool WaitForAnswered(size_t nCount) {
    auto tEnd = std::chrono::steady_clock::now() + kDeadline;
    while (AnsweredCount() < nCount) {
      if (std::chrono::steady_clock::now() > tEnd) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Uploads new files one after another until told to stop; keeps those
  // answered 200.
  void Client(int nClient, const std::string& strHost) {
    StoreClient store(strHost, kUin, kPassword);
    std::mt19937 rng(static_cast<unsigned>(nClient) * 7919u + 1u);
    for (int n = 0; !m_bStop; ++n) {
      std::string strData(1024 + rng() % 4096, '\0');
      for (char& c : strData) c = static_cast<char>(rng());
      std::string strPath = "/900/c" + std::to_string(nClient) + "/f" + std::to_string(n) + ".bin";
      if (store.Upload(strPath, strData)) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_answered.push_back(Answered{strPath, std::move(strData)});
      } else {
        ++m_nRefused;
      }
    }
  }

  TempDir m_dir;
  PgCluster m_cluster;
  std::vector<std::unique_ptr<RfsdRunner>> m_servers;
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_nRefused{0};
  std::mutex m_mtx;
  std::vector<Answered> m_answered;
};

bool LongRun() {
  const char* psz = ::getenv("ROAM_LONG");
  return psz && *psz && std::string(psz) != "0";
}

// One failover, or five in a long run (ROAM_LONG=1): after each the old
// primary comes back as the new primary's synchronous standby, and the next
// kill hits the new primary.
TEST_F(PgFailoverTest, EveryAnsweredUploadSurvivesAKilledPrimaryAndAPromotedStandby) {
  const int nFailovers = LongRun() ? 5 : 1;
  std::vector<std::thread> clients;
  for (int i = 0; i < 2 * kClientsPerInstance; ++i) {
    clients.emplace_back([this, i] { Client(i, m_servers[i % 2]->HostPort()); });
  }
  std::string strError, strStep;
  int nDone = 0;
  size_t nAtKill = 0, nAtPromotion = 0;
  for (; nDone < nFailovers; ++nDone) {
    if (nDone > 0 && !m_cluster.RebuildStandby(&strError)) break;
    if (!WaitForAnswered(AnsweredCount() + kAnsweredBefore)) {
      strStep = "uploads were not answered before the kill";
      break;
    }
    if (!m_cluster.KillPrimary(&strError)) break;
    nAtKill = AnsweredCount();
    if (!m_cluster.PromoteStandby(&strError)) break;
    nAtPromotion = AnsweredCount();
    if (!WaitForAnswered(nAtPromotion + kAnsweredAfter)) {
      strStep = "the instances did not reach the promoted standby";
      break;
    }
  }
  m_bStop = true;
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(nDone, nFailovers) << strStep << strError;
  RecordFigure("failovers", static_cast<uint64_t>(nDone));

  // Every answered upload, through both instances in turn.
  size_t nLost = 0, nCorrupted = 0;
  std::vector<StoreClient> readers;
  for (auto& pServer : m_servers) readers.emplace_back(pServer->HostPort(), kUin, kPassword);
  for (size_t i = 0; i < m_answered.size(); ++i) {
    std::string strData;
    StoreClient::Result eResult = readers[i % 2].Download(m_answered[i].strPath, &strData);
    if (eResult != StoreClient::Result::kOk) {
      ++nLost;
      ADD_FAILURE() << m_answered[i].strPath << " was answered 200 and is gone";
    } else if (strData != m_answered[i].strData) {
      ++nCorrupted;
      ADD_FAILURE() << m_answered[i].strPath << " differs from what was answered";
    }
  }
  RecordFigure("acknowledged_writes_checked", m_answered.size());
  RecordFigure("lost", nLost);
  RecordFigure("corrupted", nCorrupted);
  std::printf("%d failover(s); answered %zu (%zu before the last kill, %zu by its promotion), refused or cut off "
              "%llu; %zu lost, %zu corrupted\n",
              nDone, m_answered.size(), nAtKill, nAtPromotion, static_cast<unsigned long long>(m_nRefused.load()), nLost,
              nCorrupted);
}

}  // namespace
}  // namespace roamtest
