// File-system faults counted up: each scenario runs again and again with
// the N-th file operation failing (once, or from then on), N = 1, 2, ...
// until a run makes fewer than N calls. After every run: no cache file is
// torn or emptied, dirinfo.json loads, a call that reported success left
// its data readable, and a failure left the old data in place.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <array>
#include <memory>

#include "fault_fs.h"
#include "figures.h"
#include "rig.h"

namespace roamtest {
namespace {

constexpr uint32_t kApp = 501;
constexpr std::array<int, 4> kErrors = {platform::fserr::kNoSpace, platform::fserr::kIo,
                                        platform::fserr::kAccessDenied, platform::fserr::kReadOnly};
// More runs than any scenario makes calls: the count-up must end on its own.
constexpr size_t kMaxRuns = 40;

int ErrorFor(size_t nRun) { return kErrors[nRun % kErrors.size()]; }

std::string NumberedPath(const char* pszKind, size_t n) {
  char szName[32];
  std::snprintf(szName, sizeof(szName), "/%s/n%03zu/f.dat", pszKind, n);
  return szName;
}
std::string OldData(size_t n) { return "old content of file " + std::to_string(n); }
std::string NewData(size_t n) { return "the new, longer content of file " + std::to_string(n) + " ##########"; }

// dirinfo.json is missing (nothing saved yet) or a document with "/".
::testing::AssertionResult DirInfoLoads(const Rig& rig) {
  std::string strText;
  if (!ReadWholeFile(rig.DirInfoPath(), &strText)) return ::testing::AssertionSuccess();
  json_object* pDocument = json_tokener_parse(strText.c_str());
  json_object* pRoot = nullptr;
  bool bOk = pDocument && json_object_object_get_ex(pDocument, "/", &pRoot);
  json_object_put(pDocument);
  if (bOk) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "dirinfo.json does not load: " << strText;
}

std::string Joined(const std::vector<std::string>& vecLines) {
  std::string strOut;
  for (const std::string& strLine : vecLines) strOut += "  " + strLine + "\n";
  return strOut;
}

class FaultCountUp : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_rig.StartServer());
    m_scopedFs = std::make_unique<ScopedFaultFs>(&m_fs);
    ASSERT_TRUE(m_rig.StartInProcess(m_host));
  }
  void TearDown() override {
    m_fs.ClearRules();
    RecordFigure("faults_injected", m_fs.FaultsInjected());
  }

  FaultRule RuleFor(size_t nRun, std::string strPrefix, bool bThisThread) const {
    FaultRule rule;
    rule.strPrefix = std::move(strPrefix);
    rule.nFailAt = nRun;
    rule.nErr = ErrorFor(nRun);
    rule.bPersistent = GetParam();
    if (bThisThread) rule.idThread = std::this_thread::get_id();
    return rule;
  }

  // Writes OldData of files 1..nCount at pszKind and waits for the uploads.
  void Seed(const char* pszKind, size_t nCount) {
    for (size_t n = 1; n <= nCount; ++n) ASSERT_TRUE(m_host.Write(kApp, NumberedPath(pszKind, n), OldData(n)));
    ASSERT_TRUE(m_host.WaitIdle(30000));
  }

  std::string LocalData(const std::string& strPath) {
    std::string strData;
    return ReadWholeFile(m_rig.CachePath(kApp, strPath), &strData) ? strData : std::string("<missing>");
  }

  Rig m_rig;
  FaultFs m_fs;
  std::unique_ptr<ScopedFaultFs> m_scopedFs;
  ModuleHost m_host;
};

TEST_P(FaultCountUp, Write) {
  Seed("w", kMaxRuns);
  std::vector<bool> vecReported(kMaxRuns + 1, false);
  bool bCompleted = false;
  for (size_t nRun = 1; nRun <= kMaxRuns && !bCompleted; ++nRun) {
    std::string strPath = NumberedPath("w", nRun);
    size_t nRule = m_fs.AddRule(RuleFor(nRun, m_rig.AppData(), true));
    bool bReported = m_host.Write(kApp, strPath, NewData(nRun));
    m_fs.DisarmAll();
    vecReported[nRun] = bReported;
    bCompleted = m_fs.MatchingCalls(nRule) < nRun;
    SCOPED_TRACE("run " + std::to_string(nRun) + ", reported " + std::to_string(bReported) + ", calls:\n" +
                 Joined(m_fs.Trace(nRule)));
    m_fs.ClearRules();

    std::string strExpected = bReported ? NewData(nRun) : OldData(nRun);
    EXPECT_TRUE(DirInfoLoads(m_rig));
    ReadOutcome read = m_host.Read(kApp, strPath);
    EXPECT_TRUE(read.bDelivered);
    EXPECT_FALSE(read.bFailed);
    EXPECT_EQ(read.strData, strExpected);
  }
  EXPECT_TRUE(bCompleted) << "the write made " << kMaxRuns << " calls or more";

  // What was reported written reaches the cloud; what failed left it as it was.
  ASSERT_TRUE(m_host.WaitIdle(30000));
  StoreClient store = m_rig.Store();
  for (size_t nRun = 1; nRun <= kMaxRuns; ++nRun) {
    std::string strCloud;
    ASSERT_EQ(store.Download("/" + std::to_string(kApp) + NumberedPath("w", nRun), &strCloud),
              StoreClient::Result::kOk);
    EXPECT_EQ(strCloud, vecReported[nRun] ? NewData(nRun) : OldData(nRun)) << "file " << nRun;
  }
  // The cache files are written at a checkpoint: the stop's holds what
  // was reported written, and a failed write left the old content.
  m_host.Stop();
  for (size_t nRun = 1; nRun <= kMaxRuns; ++nRun) {
    EXPECT_EQ(LocalData(NumberedPath("w", nRun)), vecReported[nRun] ? NewData(nRun) : OldData(nRun)) << "file " << nRun;
  }
}

TEST_P(FaultCountUp, LocalRead) {
  Seed("r", 1);
  // The stop's checkpoint writes the cache file, which the reads then use.
  m_host.Stop();
  ASSERT_TRUE(m_host.Start(20000));
  std::string strPath = NumberedPath("r", 1);
  bool bCompleted = false;
  for (size_t nRun = 1; nRun <= kMaxRuns && !bCompleted; ++nRun) {
    size_t nRule = m_fs.AddRule(RuleFor(nRun, m_rig.AppData(), true));
    ReadOutcome read = m_host.Read(kApp, strPath);
    m_fs.DisarmAll();
    bCompleted = m_fs.MatchingCalls(nRule) < nRun;
    SCOPED_TRACE("run " + std::to_string(nRun) + ", calls:\n" + Joined(m_fs.Trace(nRule)));
    m_fs.ClearRules();
    EXPECT_TRUE(read.bDelivered);
    EXPECT_EQ(read.strData, read.bFailed ? std::string() : OldData(1));
    EXPECT_EQ(LocalData(strPath), OldData(1));
  }
  EXPECT_TRUE(bCompleted);
}

TEST_P(FaultCountUp, DownloadCompletion) {
  // Another machine changes every file; after a restart of the roaming
  // system the new tree marks them all stale, so each read downloads.
  Seed("d", kMaxRuns);
  StoreClient store = m_rig.Store();
  for (size_t n = 1; n <= kMaxRuns; ++n) {
    ASSERT_TRUE(store.Upload("/" + std::to_string(kApp) + NumberedPath("d", n), NewData(n)));
  }
  m_host.Stop();
  ASSERT_TRUE(m_host.Start(20000));

  // Run N fails the N-th call in the folder of file N; the downloads run
  // side by side, each counted on its own.
  std::vector<size_t> vecRules(kMaxRuns + 1);
  std::vector<ReadOutcome> vecReads(kMaxRuns + 1);
  for (size_t nRun = 1; nRun <= kMaxRuns; ++nRun) {
    std::string strFolder = m_rig.CachePath(kApp, NumberedPath("d", nRun));
    strFolder.resize(strFolder.rfind('/'));
    vecRules[nRun] = m_fs.AddRule(RuleFor(nRun, strFolder, false));
    m_host.ReadAsync(kApp, NumberedPath("d", nRun), &vecReads[nRun]);
  }
  ASSERT_TRUE(m_host.PumpUntil(
      [&] {
        for (size_t n = 1; n <= kMaxRuns; ++n)
          if (!vecReads[n].bDelivered) return false;
        return true;
      },
      30000));
  m_fs.DisarmAll();

  bool bCompleted = false;
  for (size_t nRun = 1; nRun <= kMaxRuns; ++nRun) {
    std::string strPath = NumberedPath("d", nRun);
    SCOPED_TRACE("run " + std::to_string(nRun) + ", calls:\n" + Joined(m_fs.Trace(vecRules[nRun])));
    bCompleted = bCompleted || m_fs.MatchingCalls(vecRules[nRun]) < nRun;
    const ReadOutcome& read = vecReads[nRun];
    if (!read.bFailed) {
      EXPECT_TRUE(read.strData == OldData(nRun) || read.strData == NewData(nRun)) << read.strData;
    }
    std::string strLocal = LocalData(strPath);
    EXPECT_TRUE(strLocal == OldData(nRun) || strLocal == NewData(nRun)) << strLocal;
    // Whatever the fault did, the cloud's newer copy is what a read gives
    // once the disk works again.
    ReadOutcome again = m_host.Read(kApp, strPath);
    EXPECT_FALSE(again.bFailed);
    EXPECT_EQ(again.strData, NewData(nRun));
  }
  EXPECT_TRUE(bCompleted);
  m_fs.ClearRules();
}

TEST_P(FaultCountUp, Stop) {
  bool bCompleted = false;
  std::vector<std::string> vecWritten;
  for (size_t nRun = 1; nRun <= kMaxRuns && !bCompleted; ++nRun) {
    // An offline change: only the index records it.
    std::string strPath = NumberedPath("s", nRun);
    m_host.SetOnlineState(0);
    EXPECT_TRUE(m_host.Write(kApp, strPath, NewData(nRun)));
    vecWritten.push_back(strPath);
    m_host.SetOnlineState(2);

    size_t nRule = m_fs.AddRule(RuleFor(nRun, m_rig.AppData(), true));
    m_host.Stop();
    m_fs.DisarmAll();
    bCompleted = m_fs.MatchingCalls(nRule) < nRun;
    SCOPED_TRACE("run " + std::to_string(nRun) + ", calls:\n" + Joined(m_fs.Trace(nRule)));
    m_fs.ClearRules();
    EXPECT_TRUE(DirInfoLoads(m_rig));
    ASSERT_TRUE(m_host.Start(20000));
  }
  EXPECT_TRUE(bCompleted);
  // Every offline change is uploaded after the tree loads.
  ASSERT_TRUE(m_host.WaitIdle(30000));
  StoreClient store = m_rig.Store();
  for (size_t n = 0; n < vecWritten.size(); ++n) {
    std::string strCloud;
    EXPECT_EQ(store.Download("/" + std::to_string(kApp) + vecWritten[n], &strCloud), StoreClient::Result::kOk);
    EXPECT_EQ(strCloud, NewData(n + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultCountUp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FromThenOn" : "Once"; });

}  // namespace
}  // namespace roamtest
