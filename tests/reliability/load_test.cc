// Load: sixteen application threads write, read and delete random files of
// four apps in one host for a bounded time while the worker uploads and
// rfsd is restarted twice (once killed, once stopped). Each file's
// operations are ordered by a lock of the test, so that its history is
// known; different files meet in the engine at will. A read gives what the
// file's last write put there (or nothing after a delete). A watchdog ends
// the run with a dump when no operation completes for a while. At the end,
// with the server up and the module idle, the cloud holds the last
// acknowledged write of every file, or no file where an acknowledged delete
// was confirmed, and the cache agrees with the cloud.
//
// The files' storage host is a proxy that delays requests a little, so
// that uploads stay in flight while further writes of their files come.
//
// ROAM_LONG=1 runs the load six times as long.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "figures.h"
#include "rig.h"

namespace roamtest {
namespace {

constexpr int kThreads = 16;
constexpr uint32_t kApps[] = {701, 702, 703, 704};
constexpr int kFilesPerApp = 8;
constexpr int kCiSeconds = 20;
// No operation completing for this long counts as a deadlock.
constexpr int kStallSeconds = 20;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One file's history, changed only with mtx held.
struct LoadFile {
  std::mutex mtx;
  uint32_t nAppId = 0;
  std::string strPath;
  int nVersion = 0;
  // What the cache file holds after the last write (nullopt: none yet).
  std::optional<std::string> lastWritten;
  // A delete was acknowledged after the last write: until it is
  // confirmed, reads may still find the file.
  bool bDeleteQueued = false;
  // The contents the cloud may hold now (nullopt: no file).
  std::set<std::optional<std::string>> setAllowed{std::nullopt};
};

// What one application thread is doing, for the watchdog's dump.
struct ThreadState {
  std::atomic<char> chOp{'-'};
  std::atomic<int> nFile{-1};
  std::atomic<int64_t> tSinceMs{0};
};

struct ReadWait {
  std::mutex mtx;
  std::condition_variable cv;
  bool bDone = false;
  bool bFailed = true;
  std::string strData;

  static void OnRead(const char*, bool bFailed, const uint8_t* pData, uint32_t ulDataLen, void* pUserData) {
    auto* pWait = static_cast<ReadWait*>(pUserData);
    std::lock_guard<std::mutex> lock(pWait->mtx);
    pWait->bFailed = bFailed;
    if (pData) pWait->strData.assign(reinterpret_cast<const char*>(pData), ulDataLen);
    pWait->bDone = true;
    pWait->cv.notify_all();
  }
};

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t nAppId : kApps) {
      for (int f = 0; f < kFilesPerApp; ++f) {
        auto pFile = std::make_unique<LoadFile>();
        pFile->nAppId = nAppId;
        pFile->strPath = (f % 2 ? "/sub/f" : "/f") + std::to_string(f) + ".dat";
        m_vecFiles.push_back(std::move(pFile));
      }
    }
    m_proxy.SetRandomDelay(60, 1);
    ASSERT_TRUE(m_rig.StartServerBehind(m_proxy));
    // The module's log of some 20,000 calls goes to a file of the run.
    ::setenv("ZeltoLogFile", (m_rig.Root() + "/module.log").c_str(), 1);
    ASSERT_TRUE(m_rig.StartInProcess(m_host));
  }

  void TearDown() override {
    RecordFigure("load_operations", m_nOperations.load());
    RecordFigure("lost", m_nLost.load());
    RecordFigure("corrupted", m_nCorrupted.load());
  }

  void Fail(std::atomic<uint64_t>& nCounter, const std::string& strWhat) {
    nCounter.fetch_add(1);
    std::lock_guard<std::mutex> lock(m_mtxFailures);
    ADD_FAILURE() << strWhat;
  }

  void Worker(int nThread, uint64_t nSeed) {
    std::mt19937_64 rng(nSeed);
    ThreadState& state = m_arrStates[nThread];
    while (!m_bStop.load()) {
      int nFile = static_cast<int>(rng() % m_vecFiles.size());
      LoadFile& file = *m_vecFiles[nFile];
      uint64_t nRoll = rng() % 100;
      // A file written often always has an upload pending, and a delete of
      // it is refused; a quarter of the files are mostly deleted and read.
      bool bQuiet = nFile % kFilesPerApp >= kFilesPerApp * 3 / 4;
      char chOp = bQuiet ? (nRoll < 8 ? 'W' : nRoll < 60 ? 'D' : 'R') : (nRoll < 45 ? 'W' : nRoll < 65 ? 'D' : 'R');
      state.nFile.store(nFile);
      state.tSinceMs.store(NowMs());
      state.chOp.store(chOp);
      {
        std::lock_guard<std::mutex> lock(file.mtx);
        if (chOp == 'W') {
          std::string strData = "/" + std::to_string(file.nAppId) + file.strPath + "#" +
                                std::to_string(++file.nVersion) + "|";
          strData.resize(strData.size() + rng() % 3000, static_cast<char>('A' + rng() % 26));
          bool bQueued = m_host.Write(file.nAppId, file.strPath, strData);
          if (bQueued) file.setAllowed.clear();
          else m_nRefusedWrites.fetch_add(1);
          file.setAllowed.insert(strData);
          file.lastWritten = strData;
          file.bDeleteQueued = false;
        } else if (chOp == 'D') {
          if (m_host.Delete(file.nAppId, file.strPath)) {
            m_nDeletesQueued.fetch_add(1);
            // Queued: it goes when the cloud confirms it; a failed delete is
            // dropped, and the file stays.
            file.setAllowed.insert(std::nullopt);
            file.bDeleteQueued = true;
          }
        } else {
          ReadWait wait;
          m_host.ReadWithCallback(file.nAppId, file.strPath, &ReadWait::OnRead, &wait);
          std::unique_lock<std::mutex> waitLock(wait.mtx);
          // The watchdog ends a read that never comes back.
          wait.cv.wait(waitLock, [&] { return wait.bDone; });
          CheckRead(file, wait.bFailed, wait.strData);
        }
      }
      state.chOp.store('-');
      m_nOperations.fetch_add(1);
      m_tLastProgressMs.store(NowMs());
    }
  }

  void CheckRead(const LoadFile& file, bool bFailed, const std::string& strData) {
    bool bOk;
    if (bFailed) {
      bOk = !file.lastWritten || file.bDeleteQueued;
    } else {
      bOk = file.lastWritten && strData == *file.lastWritten;
    }
    // A confirmed delete removes the cache file; a write after it starts
    // a new history, so a failed read is only right while the file may be
    // gone.
    if (!bOk) {
      Fail(m_nCorrupted, "a read of /" + std::to_string(file.nAppId) + file.strPath + " gave " +
                             (bFailed ? std::string("nothing") : strData.substr(0, strData.find('|'))) +
                             ", not the last write " +
                             (file.lastWritten ? file.lastWritten->substr(0, file.lastWritten->find('|')) : "(none)"));
    }
  }

  // Runs on its own thread; ends the process with a dump when the
  // operations stop completing.
  void Watchdog() {
    while (!m_bWatchdogStop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      int64_t nIdleMs = NowMs() - m_tLastProgressMs.load();
      if (nIdleMs < kStallSeconds * 1000) continue;
      std::fprintf(stderr, "DEADLOCK: no operation completed for %lld ms (%llu done); phase: %s\n",
                   static_cast<long long>(nIdleMs), static_cast<unsigned long long>(m_nOperations.load()),
                   m_pszPhase.load());
      for (int t = 0; t < kThreads; ++t) {
        const ThreadState& state = m_arrStates[t];
        char chOp = state.chOp.load();
        int nFile = state.nFile.load();
        if (chOp == '-' || nFile < 0) {
          std::fprintf(stderr, "  thread %d: between operations\n", t);
          continue;
        }
        std::fprintf(stderr, "  thread %d: %c /%u%s for %lld ms\n", t, chOp, m_vecFiles[nFile]->nAppId,
                     m_vecFiles[nFile]->strPath.c_str(), static_cast<long long>(NowMs() - state.tSinceMs.load()));
      }
      std::string strGdb = "timeout 30 gdb -q -batch -p " + std::to_string(::getpid()) +
                           " -ex 'thread apply all bt' 1>&2 2>/dev/null";
      if (std::system(strGdb.c_str()) != 0) std::fprintf(stderr, "  (no stacks: gdb did not attach)\n");
      std::fflush(stderr);
      std::_Exit(3);
    }
  }

  Rig m_rig;
  FaultProxy m_proxy;
  ModuleHost m_host;
  std::vector<std::unique_ptr<LoadFile>> m_vecFiles;
  std::array<ThreadState, kThreads> m_arrStates;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bWatchdogStop{false};
  std::atomic<int64_t> m_tLastProgressMs{NowMs()};
  std::atomic<const char*> m_pszPhase{"load"};
  std::atomic<uint64_t> m_nOperations{0};
  std::atomic<uint64_t> m_nRefusedWrites{0};
  std::atomic<uint64_t> m_nDeletesQueued{0};
  std::atomic<uint64_t> m_nLost{0};
  std::atomic<uint64_t> m_nCorrupted{0};
  std::mutex m_mtxFailures;
};

TEST_F(Load, SixteenThreadsWhileRfsdRestartsKeepTheLastAcknowledgedContent) {
  const char* pszLong = ::getenv("ROAM_LONG");
  int nSeconds = pszLong && *pszLong && std::string(pszLong) != "0" ? 6 * kCiSeconds : kCiSeconds;
  uint64_t nSeed = std::random_device{}();
  if (const char* psz = ::getenv("ROAM_CRASH_SEED")) nSeed = std::strtoull(psz, nullptr, 10);
  std::cout << "load seed " << nSeed << ", " << nSeconds << " s" << std::endl;

  std::thread watchdog([this] { Watchdog(); });
  std::vector<std::thread> vecThreads;
  std::atomic<int> nRunning{kThreads};
  for (int t = 0; t < kThreads; ++t) {
    vecThreads.emplace_back([this, t, nSeed, &nRunning] {
      Worker(t, nSeed + t);
      nRunning.fetch_sub(1);
    });
  }
  // This thread is the module's window thread: it pumps the read results
  // while the load runs, and restarts rfsd at a third and at two thirds.
  int64_t tStart = NowMs();
  int64_t tEnd = tStart + nSeconds * 1000;
  int nRestarts = 0;
  while (NowMs() < tEnd) {
    m_host.Pump(50);
    int64_t nElapsed = NowMs() - tStart;
    if (nRestarts < 2 && nElapsed >= (nRestarts + 1) * nSeconds * 1000 / 3) {
      if (nRestarts == 0) {
        m_rig.Server().Kill();
      } else {
        m_rig.Server().Stop();
      }
      bool bStarted = m_rig.Server().Start();
      EXPECT_TRUE(bStarted) << "rfsd does not start again";
      ++nRestarts;
      if (!bStarted) break;
    }
  }
  m_bStop.store(true);
  m_host.PumpUntil([&] { return nRunning.load() == 0; }, 60000);
  for (std::thread& thread : vecThreads) thread.join();

  m_pszPhase.store("final flush");
  m_tLastProgressMs.store(NowMs());
  bool bIdle = m_host.WaitIdle(60000);
  m_bWatchdogStop.store(true);
  watchdog.join();
  ASSERT_TRUE(bIdle) << "the module did not get idle";
  // A stop and a start: the stop's checkpoint writes every cache file.
  m_host.Stop();
  ASSERT_TRUE(m_host.Start(20000));

  StoreClient store = m_rig.Store();
  uint64_t nDeletesDropped = 0;
  for (const auto& pFile : m_vecFiles) {
    LoadFile& file = *pFile;
    std::string strCloudPath = "/" + std::to_string(file.nAppId) + file.strPath;
    SCOPED_TRACE(strCloudPath);
    std::string strData;
    StoreClient::Result eResult = store.Download(strCloudPath, &strData);
    ASSERT_NE(eResult, StoreClient::Result::kError);
    std::optional<std::string> cloud;
    if (eResult == StoreClient::Result::kOk) cloud = strData;
    if (!file.setAllowed.count(cloud)) {
      Fail(m_nLost, "the cloud holds " + (cloud ? cloud->substr(0, cloud->find('|')) : std::string("no file")) +
                        ", not the last acknowledged write");
    }
    if (cloud && file.bDeleteQueued) ++nDeletesDropped;
    std::string strLocal;
    bool bLocal = ReadWholeFile(m_rig.CachePath(file.nAppId, file.strPath), &strLocal);
    ReadOutcome read = m_host.Read(file.nAppId, file.strPath);
    bool bAgrees = cloud ? bLocal && strLocal == *cloud && !read.bFailed && read.strData == *cloud
                         : !bLocal && read.bFailed;
    if (!bAgrees) {
      Fail(m_nCorrupted, "the cache and the cloud disagree (local file " + std::to_string(bLocal) + ")");
    }
  }
  std::cout << m_nOperations.load() << " operations, " << m_nRefusedWrites.load() << " writes not queued, "
            << m_nDeletesQueued.load() << " deletes queued, " << nDeletesDropped
            << " of the last ones dropped after a failure" << std::endl;
  EXPECT_GT(m_nOperations.load(), 0u);
  EXPECT_EQ(m_nLost.load(), 0u);
  EXPECT_EQ(m_nCorrupted.load(), 0u);
}

}  // namespace
}  // namespace roamtest
