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

// One file of the loop: what was done to it, in order, and every content it
// was ever given (a cache file must hold one of them).
struct FileModel {
  uint32_t nAppId = 0;
  std::string strPath;
  // The contents the cloud may hold now: nullopt for no file.
  std::set<std::optional<std::string>> setAllowed{std::nullopt};
  std::set<std::string> setEverWritten;
  int nVersion = 0;

  std::string CloudPath() const { return "/" + std::to_string(nAppId) + strPath; }
};

enum class Answer { kTrue, kFalse, kUnknown };

struct SentOp {
  char chKind;  // 'W', 'D' or 'R'
  size_t nFile;
  std::string strData;
};

class CrashLoop : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    m_nSeed = RunSeed() + static_cast<uint64_t>(GetParam()) * 7919;
    m_rng.seed(m_nSeed);
    std::cout << "crash loop seed " << RunSeed() << " (shard " << GetParam() << "); replay with ROAM_CRASH_SEED="
              << RunSeed() << std::endl;
    RecordProperty("seed", std::to_string(RunSeed()));
    for (uint32_t nAppId : kApps) {
      for (const char* pszPath : kPaths) {
        FileModel file;
        file.nAppId = nAppId;
        file.strPath = pszPath;
        m_vecFiles.push_back(std::move(file));
      }
    }
    ASSERT_TRUE(m_rig.StartServer(m_proxy.HostPort()));
  }

  void TearDown() override {
    RecordFigure("crash_points", m_nCrashPoints);
    RecordFigure("lost", m_nLost);
    RecordFigure("corrupted", m_nCorrupted);
  }

  uint64_t Uniform(uint64_t nLow, uint64_t nHigh) {
    return std::uniform_int_distribution<uint64_t>(nLow, nHigh)(m_rng);
  }

  // Content that names its file and version and has a length of its own,
  // so that a torn or mixed-up file never matches another version.
  std::string NextContent(FileModel& file) {
    ++file.nVersion;
    std::string strData = file.CloudPath() + "#" + std::to_string(file.nVersion) + "|";
    size_t nLength = Uniform(1, 6000);
    uint32_t nState = static_cast<uint32_t>(m_rng());
    while (strData.size() < nLength) {
      nState = nState * 1103515245u + 12345u;
      strData += static_cast<char>(nState >> 24);
    }
    return strData;
  }

  std::vector<SentOp> MakeOps() {
    std::vector<SentOp> vecOps;
    size_t nCount = Uniform(1, 14);
    for (size_t i = 0; i < nCount; ++i) {
      SentOp op;
      // Half of the operations go to two busy files, so that writes often
      // meet an upload of the same file in flight.
      op.nFile = Uniform(0, 1) ? Uniform(0, 1) : Uniform(0, m_vecFiles.size() - 1);
      uint64_t nRoll = Uniform(0, 99);
      op.chKind = nRoll < 65 ? 'W' : nRoll < 88 ? 'D' : 'R';
      if (op.chKind == 'W') op.strData = NextContent(m_vecFiles[op.nFile]);
      vecOps.push_back(std::move(op));
    }
    return vecOps;
  }

  static std::string CommandFor(const SentOp& op, const FileModel& file) {
    std::string strCmd = std::string(1, op.chKind) + " " + std::to_string(file.nAppId) + " " + file.strPath;
    if (op.chKind == 'W') strCmd += " " + ToHex(op.strData);
    return strCmd;
  }

  // Applies one operation's outcome to its file's model.
  void Apply(const SentOp& op, Answer eAnswer, const std::string& strLine) {
    FileModel& file = m_vecFiles[op.nFile];
    switch (op.chKind) {
      case 'W':
        file.setEverWritten.insert(op.strData);
        // An acknowledged write is on disk with its dirty record: it must
        // reach the cloud. A refused or unanswered one may still get there
        // (the cache file and the record may already be written).
        if (eAnswer == Answer::kTrue) file.setAllowed.clear();
        file.setAllowed.insert(op.strData);
        break;
      case 'D':
        // A delete is only queued when acknowledged; a kill may take it
        // before the cloud confirms it.
        if (eAnswer != Answer::kFalse) file.setAllowed.insert(std::nullopt);
        break;
      case 'R':
        if (eAnswer != Answer::kUnknown) CheckReadAnswer(file, strLine);
        break;
    }
  }

  void CheckReadAnswer(const FileModel& file, const std::string& strLine) {
    std::istringstream in(strLine);
    std::string strTag, strHex;
    int nDelivered = 0, nFailed = 1;
    in >> strTag >> nDelivered >> nFailed >> strHex;
    if (!nDelivered || nFailed) return;
    std::string strData = FromHex(strHex);
    if (!file.setEverWritten.count(strData)) {
      ++m_nCorrupted;
      ADD_FAILURE() << "a read of " << file.CloudPath() << " gave data never written (" << strData.size()
                    << " bytes)";
    }
  }

  // Every cache file holds one whole version of its file; dirinfo.json
  // loads.
  void CheckDisk(const std::string& strWhen) {
    for (const std::string& strRelative : ListFilesBelow(m_rig.AppData())) {
      std::string strName = strRelative.substr(strRelative.rfind('/') + 1);
      if (strName.rfind('.', 0) == 0) {
        // A replacement's temporary file that a kill left behind.
        m_setLeftoverTemp.insert(strRelative);
        continue;
      }
      // The journal may end in a torn record: recovery stops before it.
      if (strRelative == "dirinfo.journal") continue;
      std::string strData;
      ReadWholeFile(m_rig.AppData() + "/" + strRelative, &strData);
      if (strRelative == "dirinfo.json") {
        json_object* pDocument = json_tokener_parse(strData.c_str());
        json_object* pRoot = nullptr;
        bool bLoads = pDocument && json_object_object_get_ex(pDocument, "/", &pRoot);
        json_object_put(pDocument);
        if (!bLoads) {
          ++m_nCorrupted;
          ADD_FAILURE() << strWhen << ": dirinfo.json does not load: " << strData;
        }
        continue;
      }
      const FileModel* pFile = nullptr;
      for (const FileModel& file : m_vecFiles) {
        if ("/" + strRelative == file.CloudPath()) pFile = &file;
      }
      if (!pFile || !pFile->setEverWritten.count(strData)) {
        ++m_nCorrupted;
        ADD_FAILURE() << strWhen << ": cache file " << strRelative << " is torn or unknown (" << strData.size()
                      << " bytes)";
      }
    }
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
    bool bDuringStart = Uniform(0, 99) < 15;
    if (bDuringStart) {
      // While the module loads its index, waits for the key, loads and
      // merges the tree and queues the re-uploads.
      nKillAfterMs = Uniform(0, 400);
    } else {
      ASSERT_TRUE(host.WaitReady(30000)) << "crash point " << nPoint << ": the host did not get ready";
      tLaunch = std::chrono::steady_clock::now();
      vecOps = MakeOps();
      // In a burst, or spread over two worker passes so that writes meet
      // uploads of the same file in flight.
      bool bSpread = Uniform(0, 1) == 1;
      for (size_t i = 0; i < vecOps.size(); ++i) vecSendAtMs.push_back(bSpread ? Uniform(0, 1000) : 0);
      std::sort(vecSendAtMs.begin(), vecSendAtMs.end());
      // Mostly within the writes themselves, else anywhere up to two
      // worker passes after the last one was sent (uploads, their
      // completions, the index save).
      uint64_t nLastSend = vecSendAtMs.back();
      nKillAfterMs = Uniform(0, 99) < 25 ? Uniform(0, 60) : Uniform(0, nLastSend + 1300);
    }
    auto tKill = tLaunch + std::chrono::milliseconds(nKillAfterMs);
    std::vector<std::string> vecLines;
    size_t nSent = 0;
    for (;;) {
      auto tNow = std::chrono::steady_clock::now();
      while (nSent < vecOps.size() && tLaunch + std::chrono::milliseconds(vecSendAtMs[nSent]) <= tNow &&
             tNow < tKill) {
        host.Send(CommandFor(vecOps[nSent], m_vecFiles[vecOps[nSent].nFile]));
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
      if (vecOps[i].chKind == 'R' && i < vecLines.size()) eAnswer = Answer::kTrue;
      Apply(vecOps[i], eAnswer, strLine);
    }
    CheckDisk("after crash point " + std::to_string(nPoint));
  }

  // "/601/a.dat#12": the file and version a content starts with.
  static std::string Tag(const std::string& strData) { return strData.substr(0, strData.find('|')); }

  void CheckFinalState(TestHostProcess& host) {
    StoreClient store = m_rig.Store();
    for (const FileModel& file : m_vecFiles) {
      SCOPED_TRACE(file.CloudPath());
      std::string strCloud;
      StoreClient::Result eResult = store.Download(file.CloudPath(), &strCloud);
      ASSERT_NE(eResult, StoreClient::Result::kError);
      std::optional<std::string> cloud;
      if (eResult == StoreClient::Result::kOk) cloud = strCloud;
      if (!file.setAllowed.count(cloud)) {
        ++m_nLost;
        std::string strAllowed;
        for (const auto& allowed : file.setAllowed) strAllowed += " " + (allowed ? Tag(*allowed) : "(no file)");
        ADD_FAILURE() << "the cloud holds " << (cloud ? Tag(*cloud) : "no file")
                      << ", not the last acknowledged content; allowed:" << strAllowed;
      }
      auto read = host.Read(file.nAppId, file.strPath);
      ASSERT_TRUE(read.has_value());
      std::string strLocal;
      bool bLocal = ReadWholeFile(m_rig.CachePath(file.nAppId, file.strPath), &strLocal);
      if (cloud) {
        // The host serves what the cloud holds and keeps it in its cache.
        if (read->bFailed || read->strData != *cloud || !bLocal || strLocal != *cloud) {
          ++m_nCorrupted;
          ADD_FAILURE() << "the cache does not hold the cloud's content (read failed " << read->bFailed
                        << ", local file " << bLocal << ")";
        }
      } else if (bLocal || !read->bFailed) {
        // A delete the cloud confirmed, also one whose answer a kill took,
        // leaves no cache file to answer reads.
        ++m_nCorrupted;
        ADD_FAILURE() << "the cloud has no such file, but the cache still holds " << Tag(strLocal);
      }
    }
  }

  Rig m_rig;
  DelayingProxy m_proxy{m_rig, 120, RunSeed()};
  uint64_t m_nSeed = 0;
  std::mt19937_64 m_rng;
  std::vector<FileModel> m_vecFiles;
  std::set<std::string> m_setLeftoverTemp;
  uint64_t m_nCrashPoints = 0;
  uint64_t m_nLost = 0;
  uint64_t m_nCorrupted = 0;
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
  CheckFinalState(host);
  CheckDisk("at the end");
  EXPECT_EQ(m_nLost, 0u);
  EXPECT_EQ(m_nCorrupted, 0u);
  std::cout << m_nCrashPoints << " crash points, " << m_setLeftoverTemp.size() << " temporary files left behind"
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Shards, CrashLoop, ::testing::Range(0, kShards));

}  // namespace
}  // namespace roamtest
