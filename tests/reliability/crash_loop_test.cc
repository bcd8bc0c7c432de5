// The crash loop: a host process of the real module against a real rfsd
// is killed with SIGKILL at a random moment (while it starts and merges
// the tree, while writes, deletes and reads run, while the worker uploads
// or saves the index), started again, and so on. After every kill no
// cache file is torn and dirinfo.json loads; at the end, with the server
// up, the cloud holds for every file the content of its last write that
// the host acknowledged (or of a later write whose answer the kill took),
// and the cache agrees with the cloud.
//
// The files' storage host is a proxy in front of rfsd that delays each
// request and its answer a little, as a real network does, so that
// uploads are in flight for a while and writes meet them.
//
// Seeded: ROAM_CRASH_SEED replays a run (the seed is printed); the kill
// moments are times, so a replay makes the same choices but may land a
// kill a little earlier or later. The shards run as separate test
// processes side by side. ROAM_LONG=1 runs ten times the crash points,
// ROAM_CRASH_POINTS sets the number per shard.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "figures.h"
#include "hex_text.h"
#include "rig.h"
#include "roaming_model.h"

namespace roamtest {
namespace {

constexpr int kShards = 4;
constexpr int kCiPointsPerShard = 52;
constexpr uint32_t kApps[] = {601, 602};
constexpr const char* kPaths[] = {"/a.dat", "/cfg/b.dat", "/cfg/deep/c.dat", "/d.dat", "/save/e.dat", "/save/f.dat"};

uint64_t EnvNumber(const char* pszName, uint64_t nDefault) {
  const char* psz = ::getenv(pszName);
  return psz && *psz ? std::strtoull(psz, nullptr, 10) : nDefault;
}

uint64_t RunSeed() {
  static const uint64_t s_nSeed = EnvNumber("ROAM_CRASH_SEED", std::random_device{}());
  return s_nSeed;
}

int PointsPerShard() {
  bool bLong = EnvNumber("ROAM_LONG", 0) != 0;
  return static_cast<int>(EnvNumber("ROAM_CRASH_POINTS", bLong ? 10 * kCiPointsPerShard : kCiPointsPerShard));
}

class CrashLoop : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    m_nSeed = RunSeed() + static_cast<uint64_t>(GetParam()) * 7919;
    std::cout << "crash loop seed " << RunSeed() << " (shard " << GetParam() << "); replay with ROAM_CRASH_SEED="
              << RunSeed() << std::endl;
    RecordProperty("seed", std::to_string(RunSeed()));
    m_pModel = std::make_unique<RoamingModel>(m_nSeed);
    for (uint32_t nAppId : kApps) {
      for (const char* pszPath : kPaths) m_pModel->AddFile(nAppId, pszPath);
    }
    // File requests and answers are delayed, as on a real network.
    m_proxy.SetRandomDelay(120, RunSeed());
    ASSERT_TRUE(m_rig.StartServerBehind(m_proxy));
  }

  void TearDown() override {
    RecordFigure("crash_points", m_nCrashPoints);
    RecordFigure("lost", m_pModel ? m_pModel->Lost() : 0);
    RecordFigure("corrupted", m_pModel ? m_pModel->Corrupted() : 0);
  }

  static std::string CommandFor(const SentOp& op, const FileModel& file) {
    std::string strCmd = std::string(1, op.chKind) + " " + std::to_string(file.nAppId) + " " + file.strPath;
    if (op.chKind == 'W') strCmd += " " + ToHex(op.strData);
    return strCmd;
  }

  // One crash point: start the host, maybe send it work, kill it at a
  // random moment, and take in what it acknowledged.
  void CrashOnce(int nPoint) {
    TestHostProcess host;
    ASSERT_TRUE(host.Launch(m_rig, m_rig.Server().HostPort()));
    auto tLaunch = std::chrono::steady_clock::now();
    std::vector<SentOp> vecOps;
    std::vector<uint64_t> vecSendAtMs;
    uint64_t nKillAfterMs;
    bool bDuringStart = m_pModel->Uniform(0, 99) < 15;
    if (bDuringStart) {
      // While the module loads its index, waits for the key, loads and
      // merges the tree and queues the re-uploads.
      nKillAfterMs = m_pModel->Uniform(0, 400);
    } else {
      ASSERT_TRUE(host.WaitReady(30000)) << "crash point " << nPoint << ": the host did not get ready";
      tLaunch = std::chrono::steady_clock::now();
      vecOps = m_pModel->MakeOps(14);
      // In a burst, or spread over two worker passes so that writes meet
      // uploads of the same file in flight.
      bool bSpread = m_pModel->Uniform(0, 1) == 1;
      for (size_t i = 0; i < vecOps.size(); ++i) vecSendAtMs.push_back(bSpread ? m_pModel->Uniform(0, 1000) : 0);
      std::sort(vecSendAtMs.begin(), vecSendAtMs.end());
      // Mostly within the writes themselves, else anywhere up to two
      // worker passes after the last one was sent (uploads, their
      // completions, the index save).
      uint64_t nLastSend = vecSendAtMs.back();
      nKillAfterMs = m_pModel->Uniform(0, 99) < 25 ? m_pModel->Uniform(0, 60) : m_pModel->Uniform(0, nLastSend + 1300);
    }
    auto tKill = tLaunch + std::chrono::milliseconds(nKillAfterMs);
    std::vector<std::string> vecLines;
    size_t nSent = 0;
    for (;;) {
      auto tNow = std::chrono::steady_clock::now();
      while (nSent < vecOps.size() && tLaunch + std::chrono::milliseconds(vecSendAtMs[nSent]) <= tNow &&
             tNow < tKill) {
        host.Send(CommandFor(vecOps[nSent], m_pModel->Files()[vecOps[nSent].nFile]));
        ++nSent;
      }
      auto tNext = tKill;
      if (nSent < vecOps.size()) tNext = std::min(tNext, tLaunch + std::chrono::milliseconds(vecSendAtMs[nSent]));
      auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tNext - tNow);
      if (tNow >= tKill) break;
      std::string strLine;
      if (host.ReadAnswer(&strLine, static_cast<uint32_t>(std::max<int64_t>(nLeft.count(), 1)))) {
        vecLines.push_back(strLine);
      }
    }
    for (std::string& strLine : host.KillAndCollect()) vecLines.push_back(std::move(strLine));
    // Operations never sent did not happen.
    vecOps.resize(nSent);
    ++m_nCrashPoints;

    if (bDuringStart && !vecLines.empty() && vecLines.front().rfind("READY", 0) == 0) vecLines.erase(vecLines.begin());
    for (size_t i = 0; i < vecOps.size(); ++i) {
      Answer eAnswer = Answer::kUnknown;
      std::string strLine = i < vecLines.size() ? vecLines[i] : std::string();
      if (i < vecLines.size()) eAnswer = strLine.size() > 2 && strLine[2] == '1' ? Answer::kTrue : Answer::kFalse;
      std::optional<ReadOutcome> read;
      if (vecOps[i].chKind == 'R' && i < vecLines.size()) read = ReadAnswerOf(strLine);
      m_pModel->Apply(vecOps[i], eAnswer, read ? &*read : nullptr);
    }
    m_pModel->CheckDisk(m_rig, "after crash point " + std::to_string(nPoint));
  }

  // "R delivered failed hexdata", the test host's answer to a read.
  static ReadOutcome ReadAnswerOf(const std::string& strLine) {
    std::istringstream in(strLine);
    std::string strTag, strHex;
    ReadOutcome read;
    in >> strTag >> read.bDelivered >> read.bFailed >> strHex;
    read.strData = FromHex(strHex);
    return read;
  }

  Rig m_rig;
  FaultProxy m_proxy;
  uint64_t m_nSeed = 0;
  std::unique_ptr<RoamingModel> m_pModel;
  uint64_t m_nCrashPoints = 0;
};

TEST_P(CrashLoop, AcknowledgedWritesSurviveKillsAtRandomMoments) {
  int nPoints = PointsPerShard();
  for (int nPoint = 1; nPoint <= nPoints; ++nPoint) {
    SCOPED_TRACE("crash point " + std::to_string(nPoint) + ", seed " + std::to_string(RunSeed()));
    ASSERT_NO_FATAL_FAILURE(CrashOnce(nPoint));
  }
  TestHostProcess host;
  ASSERT_TRUE(host.Start(m_rig, m_rig.Server().HostPort()));
  ASSERT_TRUE(host.WaitIdle(30000));
  for (const FileModel& file : m_pModel->Files()) {
    m_pModel->CheckAgainstCloud(m_rig, file, [&] { return host.Read(file.nAppId, file.strPath); });
  }
  m_pModel->CheckDisk(m_rig, "at the end");
  EXPECT_EQ(m_pModel->Lost(), 0u);
  EXPECT_EQ(m_pModel->Corrupted(), 0u);
  std::cout << m_nCrashPoints << " crash points, " << m_pModel->LeftoverTemps() << " temporary files left behind"
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Shards, CrashLoop, ::testing::Range(0, kShards));

}  // namespace
}  // namespace roamtest
