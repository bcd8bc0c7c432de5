// Power cuts: the real module runs in this process over a file system
// that keeps only what was made durable (power_cut_fs.h), against a real
// rfsd behind a gate that stops passing requests and answers at the cut,
// as the machine's network would. At a cut every file call fails; the
// module is stopped and unloaded, the disk is rewritten to its durable
// state ("reboot"), and a fresh instance starts against it. Then every
// write acknowledged before the cut is in the cloud and in the cache byte
// for byte, no cache file holds bytes no write gave it, and a file the
// cloud has is served as the cloud has it, not stale.
//
// Scenarios (write, delete, download of a stale file, stop) count the cut
// up call by call, N = 1, 2, ... until a run ends before its N-th call; a
// normal run takes every few points (kStride), ROAM_LONG=1 every point.
// The loop cuts at a random call in random work, again and again, like
// the crash loop's kills; ROAM_POWER_CUT_CYCLES sets its cycles per
// shard, ROAM_CRASH_SEED replays one (the seed is printed), and
// ROAM_POWER_CUT_VERBOSE=1 prints each cycle's work, cut and disk state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>

#include "figures.h"
#include "power_cut_fs.h"
#include "rig.h"
#include "roaming_model.h"

namespace roamtest {
namespace {

constexpr uint32_t kApp = 701;
// Cut points a normal run steps over; the long run takes each one.
constexpr size_t kStride = 3;
// More points than any scenario makes calls: the count-up ends by itself.
constexpr size_t kMaxPoints = 3000;
// After idle, how long a scenario run goes on (the index is saved at most
// once every 500 ms).
constexpr uint32_t kSettleMs = 1200;
constexpr int kLoopShards = 4;
constexpr uint64_t kCiCyclesPerShard = 60;
constexpr uint64_t kLongCyclesPerShard = 2000;

uint64_t EnvNumber(const char* pszName, uint64_t nDefault) {
  const char* psz = ::getenv(pszName);
  return psz && *psz ? std::strtoull(psz, nullptr, 10) : nDefault;
}

bool LongRun() { return EnvNumber("ROAM_LONG", 0) != 0; }

uint64_t RunSeed() {
  static const uint64_t s_nSeed = EnvNumber("ROAM_CRASH_SEED", std::random_device{}());
  return s_nSeed;
}

// The rig of a power-cut run: the module's HOME under the power-cut file
// system (installed for the whole test), the gate, the file model, and
// the module instance of the moment.
class PowerCutRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The storage host and key service of the module: from the cut on it
    // passes nothing, and an answer that comes back after the cut is lost.
    m_gate.SetGate([this] { return m_fs.IsCut(); });
    m_rig.SetStoreHost(m_gate.HostPort());
    ASSERT_TRUE(m_rig.StartServerBehind(m_gate));
    ASSERT_TRUE(WriteWholeFile(m_rig.Settings().strHome + "/.keep", ""));
    // The module makes its folders (mkdir -p) and unlinks cache files
    // without syncing the folders they are in: under the strict rules a
    // cut loses every folder made since the last reboot with all below
    // it, and brings unlinked files back. Until that is fixed the runs
    // take both as durable at once (the Strict instances keep the strict
    // rules).
    m_fs.SetNewFoldersDurable(!Strict());
    m_fs.SetUnlinksDurable(!Strict());
    ASSERT_TRUE(m_fs.Arm(m_rig.Settings().strHome));
    platform::SetFileSystemForTesting(&m_fs);
  }

  void TearDown() override {
    m_pHost.reset();
    platform::SetFileSystemForTesting(nullptr);
    RecordFigure("power_cut_points", m_nPoints);
    RecordFigure("lost", m_model.Lost());
    RecordFigure("corrupted", m_model.Corrupted());
  }

  virtual bool Strict() const { return false; }
  ModuleHost& Host() { return *m_pHost; }

  // A fresh module instance, started against the disk as it is.
  bool StartHost() {
    m_pHost = std::make_unique<ModuleHost>();
    SetHostEnvironment(m_rig.Settings());
    return m_pHost->Load(ROAM_MODULE_PATH, m_gate.HostPort(), kUin, kPassword) &&
           m_pHost->Start(20000, false, [this] { return m_fs.IsCut(); });
  }

  // The machine goes off (unless it already is), the instance is stopped
  // and unloaded, and the disk is what survived.
  void CutAndReboot(const std::string& strWhen) {
    m_fs.CutNow();
    if (m_pHost) {
      // A key answer that comes after the stop starts a worker that the
      // unload then did not stop in time (a fault of the module, seen once
      // with a cut during the start): the stop waits for the exchange.
      EXPECT_TRUE(m_pHost->WaitKeyExchanges(30000));
      m_pHost->Stop();
      m_pHost->Unload();
    }
    m_pHost.reset();
    m_vecKeepAlive.clear();
    ASSERT_TRUE(m_gate.WaitQuiet(30000));
    ASSERT_TRUE(m_fs.Reboot());
    ++m_nPoints;
    m_model.CheckDirInfo(m_rig, strWhen);
  }

  // A call's result as the application saw it: one that returned after
  // the cut never returned on the real machine.
  Answer Acknowledged(bool bResult) const {
    if (m_fs.IsCut()) return Answer::kUnknown;
    return bResult ? Answer::kTrue : Answer::kFalse;
  }

  SentOp Op(char chKind, size_t nFile) {
    SentOp op{chKind, nFile, std::string()};
    if (chKind == 'W') op.strData = m_model.NextContent(m_model.Files()[nFile], 3000);
    return op;
  }

  // Runs one operation on the instance and takes in its outcome; the
  // operation and outcome as text ("W /701/a.dat#3 1").
  std::string Do(const SentOp& op) {
    const FileModel& file = m_model.Files()[op.nFile];
    Answer eAnswer = Answer::kUnknown;
    std::string strWhat = std::string(1, op.chKind) + " " + file.CloudPath();
    switch (op.chKind) {
      case 'W':
        eAnswer = Acknowledged(Host().Write(file.nAppId, file.strPath, op.strData));
        m_model.Apply(op, eAnswer, nullptr);
        strWhat = "W " + ContentTag(op.strData);
        break;
      case 'D':
        eAnswer = Acknowledged(Host().Delete(file.nAppId, file.strPath));
        m_model.Apply(op, eAnswer, nullptr);
        break;
      case 'R': {
        ReadOutcome read = ReadOrCut(op.nFile);
        m_model.Apply(op, Answer::kUnknown, read.bDelivered ? &read : nullptr);
        return strWhat + (read.bDelivered ? read.bFailed ? " failed" : " " + ContentTag(read.strData) : " -");
      }
    }
    return strWhat + (eAnswer == Answer::kTrue ? " 1" : eAnswer == Answer::kFalse ? " 0" : " ?");
  }

  // A read, waited for until its answer came or the power went.
  ReadOutcome ReadOrCut(size_t nFile) {
    const FileModel& file = m_model.Files()[nFile];
    m_vecKeepAlive.push_back(std::make_unique<ReadOutcome>());
    ReadOutcome* pRead = m_vecKeepAlive.back().get();
    Host().ReadAsync(file.nAppId, file.strPath, pRead);
    Host().PumpUntil([&] { return pRead->bDelivered || m_fs.IsCut(); }, 30000);
    // An answer after the cut never reached the application.
    return pRead->bDelivered && !m_fs.IsCut() ? *pRead : ReadOutcome();
  }

  // Pumps until the instance is idle (nothing queued or in flight) or the
  // power went; false when neither came.
  bool IdleOrCut(uint32_t nTimeoutMs = 30000) {
    m_vecKeepAlive.push_back(std::make_unique<ReadOutcome>());
    ReadOutcome* pIdle = m_vecKeepAlive.back().get();
    Host().PreLogout([](void* pUserData) { static_cast<ReadOutcome*>(pUserData)->bDelivered = true; }, pIdle);
    return Host().PumpUntil([&] { return pIdle->bDelivered || m_fs.IsCut(); }, nTimeoutMs);
  }

  // After a reboot: a fresh instance loads the tree and uploads what is
  // due; then every file of vecFiles is as the cloud has it.
  void CheckAfterRestart(const std::vector<size_t>& vecFiles, const std::string& strWhen) {
    SCOPED_TRACE(strWhen);
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(IdleOrCut());
    for (size_t nFile : vecFiles) {
      const FileModel& file = m_model.Files()[nFile];
      m_model.CheckAgainstCloud(m_rig, file, [&] { return Host().Read(file.nAppId, file.strPath); });
    }
    Host().Stop();
    Host().Unload();
    m_pHost.reset();
  }

  Rig m_rig;
  PowerCutFs m_fs;
  FaultProxy m_gate;
  RoamingModel m_model{RunSeed()};
  std::unique_ptr<ModuleHost> m_pHost;
  // Answer records the instance may still fill in until it is unloaded.
  std::vector<std::unique_ptr<ReadOutcome>> m_vecKeepAlive;
  uint64_t m_nPoints = 0;
};

// --- The scenarios, each with fresh files per cut point ---

class PowerCutScenario;

struct Point {
  std::string strFolder;        // "/p12"
  std::vector<size_t> vecFiles;  // into the model
};

struct Scenario {
  const char* pszName;
  std::vector<const char*> vecNames;  // the point's files, below its folder
  // Brings the files to where the scenario starts, the power on.
  void (*fnPrepare)(PowerCutScenario&, const Point&);
  // The work the cut may hit.
  void (*fnRun)(PowerCutScenario&, const Point&);
};

void PrintTo(const Scenario& oScenario, std::ostream* pOut) { *pOut << oScenario.pszName; }

class PowerCutScenario : public PowerCutRun, public ::testing::WithParamInterface<Scenario> {
 public:
  // A write the scenario's start depends on.
  void Seed(size_t nFile) {
    SentOp op = Op('W', nFile);
    const FileModel& file = m_model.Files()[nFile];
    ASSERT_TRUE(Host().Write(file.nAppId, file.strPath, op.strData));
    m_model.Apply(op, Answer::kTrue, nullptr);
  }
  void SeedIdle() { ASSERT_TRUE(Host().WaitIdle(30000)); }
  void Run(char chKind, size_t nFile) { Do(Op(chKind, nFile)); }
  // Idle, and then long enough for the worker's spaced index save (two
  // passes) to come within the run too.
  void Idle() {
    if (IdleOrCut()) Host().PumpUntil([&] { return m_fs.IsCut(); }, kSettleMs);
  }
  void StopHost() { Host().Stop(); }

  // Another machine replaces the file in the cloud while this one is
  // stopped; the next start finds its copy stale.
  void ChangeElsewhere(size_t nFile) {
    FileModel& file = m_model.Files()[nFile];
    Host().Stop();
    std::string strData = m_model.NextContent(file, 3000);
    ASSERT_TRUE(m_rig.Store().Upload(file.CloudPath(), strData));
    file.setEverWritten.insert(strData);
    file.setAllowed = {strData};
    ASSERT_TRUE(Host().Start(20000));
  }

  // The read of a stale file gives the cloud's content or fails.
  void ReadFresh(size_t nFile) {
    const FileModel& file = m_model.Files()[nFile];
    ReadOutcome read = ReadOrCut(nFile);
    if (read.bDelivered && !read.bFailed && !file.setAllowed.count(read.strData)) {
      m_model.CountCorrupted();
      ADD_FAILURE() << "a read of " << file.CloudPath() << " served " << ContentTag(read.strData)
                    << " while the cloud holds a newer copy";
    }
  }

 protected:
  // Counts the cut point up until a run ends before its cut.
  void CountUp();
  size_t m_nCallsOfARun = 0;
  // One cut point; true when the cut came before the scenario ended.
  bool RunPoint(size_t nCutAt) {
    Point point;
    point.strFolder = "/p" + std::to_string(nCutAt);
    for (const char* pszName : GetParam().vecNames) {
      point.vecFiles.push_back(m_model.AddFile(kApp, point.strFolder + pszName));
    }
    std::string strWhen = std::string(GetParam().pszName) + ", cut at call " + std::to_string(nCutAt);
    SCOPED_TRACE(strWhen);
    if (!StartHost()) {
      ADD_FAILURE() << "the module did not start";
      CutAndReboot(strWhen);
      return false;
    }
    GetParam().fnPrepare(*this, point);
    m_fs.CutAtCall(nCutAt);
    GetParam().fnRun(*this, point);
    bool bReached = m_fs.IsCut();
    if (!bReached) m_nCallsOfARun = m_fs.CallsSinceCutSet();
    std::vector<std::string> vecTrace = m_fs.Trace();
    std::string strCut = bReached ? m_fs.CutCall() : std::string("after the end");
    uint64_t nDamage = m_model.Lost() + m_model.Corrupted();
    CutAndReboot(strWhen);
    CheckAfterRestart(point.vecFiles, strWhen + " (" + strCut + ")");
    m_model.CheckDisk(m_rig, strWhen, std::to_string(kApp) + point.strFolder);
    if (m_model.Lost() + m_model.Corrupted() > nDamage) {
      std::string strCalls;
      for (const std::string& strCall : vecTrace) strCalls += "  " + strCall + "\n";
      ADD_FAILURE() << strWhen << ": the calls up to the cut:\n" << strCalls;
    }
    return bReached;
  }
};

const Scenario kScenarios[] = {
    {"Write",
     {"/old.dat", "/cfg/new.dat"},
     [](PowerCutScenario& s, const Point& p) {
       s.Seed(p.vecFiles[0]);
       s.SeedIdle();
     },
     [](PowerCutScenario& s, const Point& p) {
       s.Run('W', p.vecFiles[0]);
       s.Run('W', p.vecFiles[1]);
       s.Run('W', p.vecFiles[0]);
       s.Idle();
     }},
    {"Delete",
     {"/gone.dat", "/brief.dat"},
     [](PowerCutScenario& s, const Point& p) {
       s.Seed(p.vecFiles[0]);
       s.SeedIdle();
     },
     [](PowerCutScenario& s, const Point& p) {
       // An uploaded file, and one deleted while its upload is on its way.
       s.Run('D', p.vecFiles[0]);
       s.Run('W', p.vecFiles[1]);
       s.Run('D', p.vecFiles[1]);
       s.Idle();
     }},
    {"Download",
     {"/stale.dat"},
     [](PowerCutScenario& s, const Point& p) {
       s.Seed(p.vecFiles[0]);
       s.SeedIdle();
       s.ChangeElsewhere(p.vecFiles[0]);
     },
     [](PowerCutScenario& s, const Point& p) {
       s.ReadFresh(p.vecFiles[0]);
       s.Idle();
     }},
    {"Stop",
     {"/old.dat", "/new.dat"},
     [](PowerCutScenario& s, const Point& p) {
       s.Seed(p.vecFiles[0]);
       s.SeedIdle();
     },
     [](PowerCutScenario& s, const Point& p) {
       s.Run('W', p.vecFiles[0]);
       s.Run('W', p.vecFiles[1]);
       s.StopHost();
     }},
};

void PowerCutScenario::CountUp() {
  size_t nStride = LongRun() ? 1 : kStride;
  bool bEnded = false;
  for (size_t nCutAt = 1; nCutAt <= kMaxPoints && !bEnded; nCutAt += nStride) {
    bEnded = !RunPoint(nCutAt);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(bEnded) << "the scenario made " << kMaxPoints << " calls or more";
  EXPECT_EQ(m_model.Lost(), 0u);
  EXPECT_EQ(m_model.Corrupted(), 0u);
  std::cout << GetParam().pszName << ": " << m_nPoints << " power cut points (a whole run made " << m_nCallsOfARun
            << " calls), " << m_model.LeftoverTemps() << " temporary files left behind" << std::endl;
}

TEST_P(PowerCutScenario, AcknowledgedWritesSurviveACutAtEveryCall) { CountUp(); }

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCutScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The same with a mkdir and an unlink durable only once their folder is
// synced, as POSIX has it. Disabled while the module does not sync those
// folders (run it with --gtest_also_run_disabled_tests).
class PowerCutScenarioStrict : public PowerCutScenario {
 protected:
  bool Strict() const override { return true; }
};

TEST_P(PowerCutScenarioStrict, AcknowledgedWritesSurviveACutAtEveryCall) { CountUp(); }

INSTANTIATE_TEST_SUITE_P(Strict, PowerCutScenarioStrict, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.pszName); });

// --- The loop: random work, a cut at a random call, again and again ---

constexpr uint32_t kLoopApps[] = {711, 712};
constexpr const char* kLoopPaths[] = {"/a.dat", "/cfg/b.dat", "/cfg/deep/c.dat", "/d.dat", "/save/e.dat", "/save/f.dat"};
// The cut falls at a call up to this far into a cycle (the start takes
// about kStartCalls, a whole cycle 50 to 80).
constexpr uint64_t kStartCalls = 16;
constexpr uint64_t kMaxCutCall = 100;

class PowerCutLoop : public PowerCutRun, public ::testing::WithParamInterface<int> {
 protected:
  // File requests and answers are delayed a little, as on a real
  // network, so that uploads are in flight when writes and cuts come.
  // Odd shards keep the journal small, so that the worker's checkpoints
  // (snapshot, new dirinfo.json, journal rotation) come during the work
  // and cuts fall inside them.
  void SetUp() override {
    if (GetParam() % 2) ::setenv("ZeltoJournalBytes", "512", 1);
    PowerCutRun::SetUp();
    m_delay.SetRandomDelay(40, RunSeed() + static_cast<uint64_t>(GetParam()));
    m_delay.SetUpstreamPort(m_rig.Server().Port());
    for (const char* pszCommand :
         {"store_file_overwrite_ex", "store_file_append_ex", "store_file_download", "store_file_delete"}) {
      m_gate.SetCommandUpstream(pszCommand, m_delay.Port());
    }
  }
  void TearDown() override {
    PowerCutRun::TearDown();
    ::unsetenv("ZeltoJournalBytes");
  }
  void Loop();
  void Cycle(uint64_t nCycle) {
    // Some cuts while the instance loads its index and merges the tree,
    // the others anywhere in the work and the uploads after it.
    uint64_t nCutAt = m_model.Uniform(0, 99) < 15 ? m_model.Uniform(1, kStartCalls) : m_model.Uniform(1, kMaxCutCall);
    std::string strWhen = "cycle " + std::to_string(nCycle) + ", cut at call " + std::to_string(nCutAt);
    SCOPED_TRACE(strWhen);
    m_fs.CutAtCall(nCutAt);
    if (StartHost()) {
      std::vector<SentOp> vecOps = m_model.MakeOps(14);
      // In a burst, or spread out so that writes meet uploads in flight.
      bool bSpread = m_model.Uniform(0, 1) == 1;
      for (const SentOp& op : vecOps) {
        if (m_fs.IsCut()) break;
        if (bSpread) Host().PumpUntil([&] { return m_fs.IsCut(); }, static_cast<uint32_t>(m_model.Uniform(0, 150)));
        if (m_fs.IsCut()) break;
        strWhen += "; " + Do(op);
      }
      IdleOrCut();
    }
    if (!m_fs.IsCut()) {
      ++m_nPastTheEnd;
      m_nCallsOfWholeCycles += m_fs.CallsSinceCutSet();
    }
    strWhen += "; cut: " + (m_fs.IsCut() ? m_fs.CutCall() : std::string("after the work"));
    CutAndReboot(strWhen);
    if (m_bVerbose) std::cout << strWhen << "\n" << DiskState() << std::flush;
  }

  // Each file's cache copy and saved dirty flag, for following a run.
  std::string DiskState() {
    std::string strOut;
    for (const FileModel& file : m_model.Files()) {
      std::string strLocal;
      bool bLocal = ReadWholeFile(m_rig.CachePath(file.nAppId, file.strPath), &strLocal);
      std::optional<bool> dirty = SavedDirtyFlag(m_rig, file.CloudPath());
      strOut += "  " + file.CloudPath() + ": " + (bLocal ? ContentTag(strLocal) : std::string("no file")) +
                (dirty ? *dirty ? ", dirty" : ", clean" : ", no entry") + "\n";
    }
    return strOut;
  }

  const bool m_bVerbose = EnvNumber("ROAM_POWER_CUT_VERBOSE", 0) != 0;
  FaultProxy m_delay;
  // Cycles that ended before their cut, and the calls they made.
  uint64_t m_nPastTheEnd = 0;
  uint64_t m_nCallsOfWholeCycles = 0;
};

void PowerCutLoop::Loop() {
  uint64_t nSeed = RunSeed() + static_cast<uint64_t>(GetParam()) * 7919;
  std::cout << "power cut loop seed " << RunSeed() << " (shard " << GetParam()
            << "); replay with ROAM_CRASH_SEED=" << RunSeed() << std::endl;
  RecordProperty("seed", std::to_string(RunSeed()));
  m_model = RoamingModel(nSeed);
  std::vector<size_t> vecFiles;
  for (uint32_t nAppId : kLoopApps) {
    for (const char* pszPath : kLoopPaths) vecFiles.push_back(m_model.AddFile(nAppId, pszPath));
  }
  uint64_t nCycles = EnvNumber("ROAM_POWER_CUT_CYCLES", LongRun() ? kLongCyclesPerShard : kCiCyclesPerShard);
  for (uint64_t nCycle = 1; nCycle <= nCycles; ++nCycle) {
    ASSERT_NO_FATAL_FAILURE(Cycle(nCycle));
  }
  CheckAfterRestart(vecFiles, "at the end");
  for (uint32_t nAppId : kLoopApps) m_model.CheckDisk(m_rig, "at the end", std::to_string(nAppId));
  EXPECT_EQ(m_model.Lost(), 0u);
  EXPECT_EQ(m_model.Corrupted(), 0u);
  std::cout << m_nPoints << " power cut points (" << m_nPastTheEnd << " after the work was done, "
            << (m_nPastTheEnd ? m_nCallsOfWholeCycles / m_nPastTheEnd : 0) << " calls in such a cycle), "
            << m_model.LeftoverTemps() << " temporary files left behind" << std::endl;
}

TEST_P(PowerCutLoop, AcknowledgedWritesSurviveCutsAtRandomCalls) { Loop(); }

INSTANTIATE_TEST_SUITE_P(Shards, PowerCutLoop, ::testing::Range(0, kLoopShards));

// The loop under the strict rules (see PowerCutScenarioStrict).
class PowerCutLoopStrict : public PowerCutLoop {
 protected:
  bool Strict() const override { return true; }
};

TEST_P(PowerCutLoopStrict, AcknowledgedWritesSurviveCutsAtRandomCalls) { Loop(); }

INSTANTIATE_TEST_SUITE_P(Strict, PowerCutLoopStrict, ::testing::Range(0, kLoopShards));

}  // namespace
}  // namespace roamtest
