// rfsd killed with SIGKILL while clients upload and delete: after each
// restart every change it answered with 200 is there (the last answered
// upload of a file, or its absence after an answered delete), no file
// holds a mix of two uploads, and the tree lists exactly the files that
// can be downloaded. Clients change files of their own, one request at a
// time, so each file's history is known in order; a request that the kill
// cut off may or may not have been committed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "figures.h"
#include "rig.h"

namespace roamtest {
namespace {

constexpr int kClients = 4;
constexpr int kFilesPerClient = 4;
constexpr int kCiKills = 12;

bool LongRun() {
  const char* psz = ::getenv("ROAM_LONG");
  return psz && *psz && std::string(psz) != "0";
}

struct CloudFile {
  std::string strPath;
  std::set<std::optional<std::string>> setAllowed{std::nullopt};
  std::set<std::string> setEverSent;
  int nVersion = 0;
};

class RfsdKill : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_rig.StartServer());
    for (int c = 0; c < kClients; ++c) {
      for (int f = 0; f < kFilesPerClient; ++f) {
        CloudFile file;
        file.strPath = "/900/c" + std::to_string(c) + "/f" + std::to_string(f) + ".bin";
        m_vecFiles.push_back(std::move(file));
      }
    }
  }

  // One client: uploads and deletes its own files until told to stop.
  void Client(int nClient, uint64_t nSeed) {
    std::mt19937_64 rng(nSeed);
    StoreClient store = m_rig.Store();
    while (!m_bStop.load()) {
      Gate gate(*this);
      CloudFile& file = m_vecFiles[nClient * kFilesPerClient + rng() % kFilesPerClient];
      if (rng() % 100 < 85) {
        // Large enough that a kill often lands while the body is on the way.
        std::string strData = file.strPath + "#" + std::to_string(++file.nVersion) + "|";
        strData.resize(16 * 1024 + rng() % (240 * 1024), static_cast<char>('a' + file.nVersion % 26));
        file.setEverSent.insert(strData);
        m_nInFlight.fetch_add(1);
        bool bAnswered = store.Upload(file.strPath, strData);
        m_nInFlight.fetch_sub(1);
        if (bAnswered) file.setAllowed.clear();
        file.setAllowed.insert(strData);
        (bAnswered ? m_nAnswered : m_nCut).fetch_add(1);
        if (!bAnswered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        bool bAnswered = store.Delete(file.strPath);
        // A refused delete (the file was not there) changes nothing either.
        if (bAnswered) file.setAllowed.clear();
        file.setAllowed.insert(std::nullopt);
        (bAnswered ? m_nAnswered : m_nCut).fetch_add(1);
        if (!bAnswered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  // With the clients held: each file is in a state its history allows,
  // and the tree agrees with the downloads.
  void Verify(int nKill) {
    HoldClients hold(*this);
    SCOPED_TRACE("after kill " + std::to_string(nKill));
    StoreClient store = m_rig.Store();
    std::map<std::string, int64_t> mapTree;
    ASSERT_TRUE(store.ListFiles(&mapTree));
    for (CloudFile& file : m_vecFiles) {
      std::string strData;
      StoreClient::Result eResult = store.Download(file.strPath, &strData);
      ASSERT_NE(eResult, StoreClient::Result::kError) << file.strPath;
      std::optional<std::string> state;
      if (eResult == StoreClient::Result::kOk) state = strData;
      if (state && !file.setEverSent.count(*state)) {
        ++m_nCorrupted;
        ADD_FAILURE() << file.strPath << " holds content never uploaded (" << state->size() << " bytes)";
      } else if (!file.setAllowed.count(state)) {
        ++m_nLost;
        ADD_FAILURE() << file.strPath << " lost an answered change: it holds "
                      << (state ? state->substr(0, state->find('|')) : std::string("no file"));
      }
      if (mapTree.count(file.strPath) != (state ? 1u : 0u)) {
        ++m_nCorrupted;
        ADD_FAILURE() << file.strPath << ": the tree and the download disagree";
      }
      // From now on only this state and what follows it are allowed.
      file.setAllowed = {state};
    }
  }

  // A client's request runs inside a Gate; HoldClients waits until none
  // runs and keeps new ones from starting.
  class Gate {
   public:
    explicit Gate(RfsdKill& test) : m_test(test) {
      std::unique_lock<std::mutex> lock(m_test.m_mtxGate);
      m_test.m_cvGate.wait(lock, [&] { return !m_test.m_bHeld; });
      ++m_test.m_nRunning;
    }
    ~Gate() {
      std::lock_guard<std::mutex> lock(m_test.m_mtxGate);
      --m_test.m_nRunning;
      m_test.m_cvGate.notify_all();
    }

   private:
    RfsdKill& m_test;
  };
  class HoldClients {
   public:
    explicit HoldClients(RfsdKill& test) : m_test(test) {
      std::unique_lock<std::mutex> lock(m_test.m_mtxGate);
      m_test.m_bHeld = true;
      m_test.m_cvGate.wait(lock, [&] { return m_test.m_nRunning == 0; });
    }
    ~HoldClients() {
      std::lock_guard<std::mutex> lock(m_test.m_mtxGate);
      m_test.m_bHeld = false;
      m_test.m_cvGate.notify_all();
    }

   private:
    RfsdKill& m_test;
  };

  Rig m_rig;
  std::vector<CloudFile> m_vecFiles;
  std::mutex m_mtxGate;
  std::condition_variable m_cvGate;
  bool m_bHeld = false;   // guarded by m_mtxGate
  int m_nRunning = 0;     // guarded by m_mtxGate
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_nAnswered{0};
  std::atomic<uint64_t> m_nCut{0};
  std::atomic<int> m_nInFlight{0};
  uint64_t m_nLost = 0;
  uint64_t m_nCorrupted = 0;
};

TEST_F(RfsdKill, NothingAnsweredIsMissingAfterARestart) {
  uint64_t nSeed = std::random_device{}();
  if (const char* psz = ::getenv("ROAM_CRASH_SEED")) nSeed = std::strtoull(psz, nullptr, 10);
  std::cout << "rfsd kill seed " << nSeed << std::endl;
  std::mt19937_64 rng(nSeed);
  std::vector<std::thread> vecClients;
  for (int c = 0; c < kClients; ++c) vecClients.emplace_back([this, c, nSeed] { Client(c, nSeed + c + 1); });

  int nKills = LongRun() ? 10 * kCiKills : kCiKills;
  uint64_t nKilled = 0, nMidUpload = 0;
  for (int nKill = 1; nKill <= nKills && !HasFatalFailure(); ++nKill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
    if (m_nInFlight.load() > 0) ++nMidUpload;
    m_rig.Server().Kill();
    ++nKilled;
    ASSERT_TRUE(m_rig.Server().Start()) << "rfsd does not start again after kill " << nKill;
    Verify(nKill);
  }
  m_bStop.store(true);
  for (std::thread& thread : vecClients) thread.join();
  Verify(nKills + 1);

  RecordFigure("rfsd_kills", nKilled);
  RecordFigure("lost", m_nLost);
  RecordFigure("corrupted", m_nCorrupted);
  std::cout << nKilled << " kills (" << nMidUpload << " with an upload in progress), " << m_nAnswered.load() << " requests answered, " << m_nCut.load()
            << " cut off or refused" << std::endl;
  EXPECT_GT(m_nAnswered.load(), 0u);
  EXPECT_EQ(m_nLost, 0u);
  EXPECT_EQ(m_nCorrupted, 0u);
}

}  // namespace
}  // namespace roamtest
