// Network faults between the real module and a real rfsd: a fault proxy
// in front of the server breaks the uploads, the downloads, the deletes or
// the tree request in one way per case (refused connections, resets,
// answers past the HTTP time-out, 500 answers, answers cut short, a wrong
// content-length, bodies that are not the answer). Through each fault the
// module keeps unconfirmed changes dirty and retries uploads as its rules
// say, leaves the cache as it was after a failed download (the entry stays
// stale), keeps the local file after a failed delete, reports failures as
// failures and keeps answering; once the fault is gone, the next start
// uploads what stayed dirty.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "fault_proxy.h"
#include "figures.h"
#include "rig.h"

namespace roamtest {
namespace {

constexpr uint32_t kApp = 612;
constexpr char kUpload[] = "store_file_overwrite_ex";
constexpr char kDownload[] = "store_file_download";
constexpr char kTree[] = "store_user_get_tree";
// Short time-outs, so that an answer held by the proxy fails the request,
// yet long enough for every other exchange on a loaded machine.
constexpr uint32_t kHttpTimeoutMs = 3000;
constexpr uint32_t kConnectTimeoutMs = 2000;
constexpr int kSlowAnswerMs = static_cast<int>(kHttpTimeoutMs) + 3000;
// Upload attempts per task before it is dropped.
constexpr size_t kUploadAttempts = 3;

struct NetCase {
  const char* pszName;
  NetFault eFault;       // kNone with bRefuse
  bool bRefuse = false;  // the proxy stops listening
  const char* pszBody = "";  // the body of kReplaceBody
};

// The faults of the exchange itself, which every command meets, followed
// by vecMore.
std::vector<NetCase> ExchangeFaultsAnd(const std::vector<NetCase>& vecMore) {
  std::vector<NetCase> vecCases = {
      {"Refused", NetFault::kNone, true},
      {"ResetMidRequest", NetFault::kResetMidRequest},
      {"ResetMidAnswer", NetFault::kResetMidAnswer},
      {"SlowAnswer", NetFault::kSlowAnswer},
      {"Status500", NetFault::kStatus500},
      {"TruncatedBody", NetFault::kTruncatedBody},
      {"HeadCutShort", NetFault::kHeadCutShort},
      {"LongContentLength", NetFault::kLongContentLength},
      {"ChunkedWrongLength", NetFault::kChunkedWrongLength},
  };
  vecCases.insert(vecCases.end(), vecMore.begin(), vecMore.end());
  return vecCases;
}

std::string CaseName(const ::testing::TestParamInfo<NetCase>& info) { return info.param.pszName; }

// gtest prints the case by name.
void PrintTo(const NetCase& oCase, std::ostream* pOut) { *pOut << oCase.pszName; }

std::string CloudPath(const std::string& strPath) { return "/" + std::to_string(kApp) + strPath; }

// The rig, the proxy in front of its server, and the module in this
// process with short HTTP time-outs.
class NetworkFaultRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every storage host in "location" and the tree host are the proxy.
    ASSERT_TRUE(m_rig.StartServerBehind(m_proxy));
    m_proxy.SetSlowAnswerMs(kSlowAnswerMs);
    m_rig.SetStoreHost(m_proxy.HostPort());
    m_rig.SetHttpTimeouts(kHttpTimeoutMs, kConnectTimeoutMs);
    ASSERT_TRUE(m_rig.StartInProcess(m_host));
  }
  void TearDown() override {
    Heal();
    RecordFigure("network_faults", m_proxy.FaultsInjected());
  }

  void Heal() {
    m_proxy.Clear();
    ASSERT_TRUE(m_proxy.SetRefusing(false));
  }

  std::string LocalData(const std::string& strPath) const {
    std::string strData;
    return ReadWholeFile(m_rig.CachePath(kApp, strPath), &strData) ? strData : std::string("<missing>");
  }
  std::string CloudData(const std::string& strPath) {
    std::string strData;
    StoreClient::Result eResult = m_rig.Store().Download(CloudPath(strPath), &strData);
    return eResult == StoreClient::Result::kOk ? strData
                                               : eResult == StoreClient::Result::kMissing ? "<missing>" : "<error>";
  }
  void ExpectRead(const std::string& strPath, bool bFailed, const std::string& strData) {
    ReadOutcome read = m_host.Read(kApp, strPath);
    EXPECT_TRUE(read.bDelivered) << strPath;
    EXPECT_EQ(read.bFailed, bFailed) << strPath;
    EXPECT_EQ(read.strData, strData) << strPath;
  }
  void Restart(bool bAcceptLocal = false) {
    m_host.Stop();
    ASSERT_TRUE(m_host.Start(20000, bAcceptLocal));
  }

  Rig m_rig;
  FaultProxy m_proxy;
  ModuleHost m_host;
};

class NetworkFaults : public NetworkFaultRig, public ::testing::WithParamInterface<NetCase> {
 protected:
  void Arm(const std::string& strCommand) {
    const NetCase& oCase = GetParam();
    if (oCase.bRefuse) {
      ASSERT_TRUE(m_proxy.SetRefusing(true));
    } else {
      m_proxy.Inject(strCommand, oCase.eFault, oCase.pszBody);
    }
  }
  // True when the request of the broken exchange reached the server whole.
  bool Forwarded() const {
    NetFault eFault = GetParam().eFault;
    return !GetParam().bRefuse && eFault != NetFault::kResetMidRequest && eFault != NetFault::kStatus500;
  }
};

// The upload answer is broken: the file stays dirty, the upload is tried
// three times (an answer that is not an upload answer counts as done, its
// stamps unknown), the local copy is the new data. After the fault and a
// restart the cloud holds the new data and nothing is dirty.
using UploadFaults = NetworkFaults;

TEST_P(UploadFaults, KeepTheChangeDirtyUntilTheCloudConfirmsIt) {
  ASSERT_TRUE(m_host.Write(kApp, "/seeded.dat", "version 1"));
  ASSERT_TRUE(m_host.Write(kApp, "/third.dat", "third 1"));
  ASSERT_TRUE(m_host.WaitIdle(20000));
  ASSERT_EQ(CloudData("/seeded.dat"), "version 1");
  size_t nBefore = m_proxy.Requests(kUpload);

  Arm(kUpload);
  EXPECT_TRUE(m_host.Write(kApp, "/seeded.dat", "version 2"));
  EXPECT_TRUE(m_host.Write(kApp, "/new.dat", "a new file"));
  EXPECT_TRUE(m_host.Write(kApp, "/third.dat", "third 2"));
  EXPECT_TRUE(m_host.WaitIdle(60000)) << "the uploads did not end";
  size_t nAttempts = GetParam().bRefuse ? 0
                     : GetParam().eFault == NetFault::kReplaceBody ? 1
                                                                   : kUploadAttempts;
  EXPECT_EQ(m_proxy.Requests(kUpload) - nBefore, 3 * nAttempts);
  ExpectRead("/seeded.dat", false, "version 2");
  ExpectRead("/new.dat", false, "a new file");
  if (Forwarded()) {
    EXPECT_EQ(CloudData("/seeded.dat"), "version 2");
    EXPECT_EQ(CloudData("/new.dat"), "a new file");
  } else {
    EXPECT_EQ(CloudData("/seeded.dat"), "version 1");
    EXPECT_EQ(CloudData("/new.dat"), "<missing>");
  }

  // Right after the fault an upload of the same entry goes through: the
  // broken answer left its storage host as it was.
  Heal();
  EXPECT_TRUE(m_host.Write(kApp, "/third.dat", "third 3"));
  EXPECT_TRUE(m_host.WaitIdle(20000));
  EXPECT_EQ(CloudData("/third.dat"), "third 3");

  // The stop saves the index: what the cloud never confirmed is dirty.
  // Its checkpoint also wrote the cache files, which hold the local write.
  m_host.Stop();
  EXPECT_EQ(LocalData("/seeded.dat"), "version 2");
  EXPECT_EQ(SavedDirtyFlag(m_rig, CloudPath("/seeded.dat")), std::optional<bool>(true));
  EXPECT_EQ(SavedDirtyFlag(m_rig, CloudPath("/new.dat")), std::optional<bool>(true));
  EXPECT_EQ(SavedDirtyFlag(m_rig, CloudPath("/third.dat")), std::optional<bool>(false));

  ASSERT_TRUE(m_host.Start(20000));
  EXPECT_TRUE(m_host.WaitIdle(20000));
  EXPECT_EQ(CloudData("/seeded.dat"), "version 2");
  EXPECT_EQ(CloudData("/new.dat"), "a new file");
  ExpectRead("/seeded.dat", false, "version 2");
  ExpectRead("/new.dat", false, "a new file");
  m_host.Stop();
  EXPECT_EQ(SavedDirtyFlag(m_rig, CloudPath("/seeded.dat")), std::optional<bool>(false));
  EXPECT_EQ(SavedDirtyFlag(m_rig, CloudPath("/new.dat")), std::optional<bool>(false));
}

INSTANTIATE_TEST_SUITE_P(
    Net, UploadFaults,
    ::testing::ValuesIn(ExchangeFaultsAnd({
        NetCase{"NotJson", NetFault::kReplaceBody, false, "<html>busy</html>"},
        NetCase{"JsonCutShort", NetFault::kReplaceBody, false, "{\"updatetime\": 17, \"fsize\""},
        NetCase{"JsonWithoutLocation", NetFault::kReplaceBody, false, "{\"updatetime\":17,\"fsize\":9}"},
        NetCase{"JsonNotAnObject", NetFault::kReplaceBody, false, "[17, 9, \"127.0.0.1:1\"]"},
        NetCase{"JsonOfWrongTypes", NetFault::kReplaceBody, false,
                "{\"updatetime\": \"17\", \"fsize\": null, \"location\": 7}"},
        // A location the client cannot use is no fault: the upload counts
        // and the entry keeps its host (see the engine's upload answers).
        NetCase{"JsonWithNullStamp", NetFault::kReplaceBody, false,
                "{\"updatetime\": null, \"fsize\": 9, \"location\": \"127.0.0.1:1\"}"}})),
    CaseName);

// The download is broken: a file with a local copy is answered from it, a
// file without one fails, the cache keeps what it had and the entry stays
// stale, so that the next read after the fault downloads.
using DownloadFaults = NetworkFaults;

TEST_P(DownloadFaults, LeaveTheCacheAsItWasAndTheEntryStale) {
  ASSERT_TRUE(m_host.Write(kApp, "/old.dat", "version 1"));
  ASSERT_TRUE(m_host.WaitIdle(20000));
  // Another machine changes one file and adds another.
  StoreClient store = m_rig.Store();
  ASSERT_TRUE(store.Upload(CloudPath("/old.dat"), "version 2 from elsewhere"));
  ASSERT_TRUE(store.Upload(CloudPath("/remote.dat"), "only in the cloud"));
  Restart();
  size_t nBefore = m_proxy.Requests(kDownload);

  Arm(kDownload);
  ExpectRead("/old.dat", false, "version 1");
  ExpectRead("/remote.dat", true, "");
  EXPECT_EQ(m_proxy.Requests(kDownload) - nBefore, GetParam().bRefuse ? 0u : 2u);
  EXPECT_EQ(LocalData("/old.dat"), "version 1");
  EXPECT_EQ(LocalData("/remote.dat"), "<missing>");
  // A write is still taken while downloads fail.
  EXPECT_TRUE(m_host.Write(kApp, "/other.dat", "written meanwhile"));

  Heal();
  ExpectRead("/old.dat", false, "version 2 from elsewhere");
  ExpectRead("/remote.dat", false, "only in the cloud");
  EXPECT_EQ(LocalData("/old.dat"), "version 2 from elsewhere");
  EXPECT_EQ(LocalData("/remote.dat"), "only in the cloud");
  EXPECT_TRUE(m_host.WaitIdle(20000));
  EXPECT_EQ(CloudData("/other.dat"), "written meanwhile");
}

INSTANTIATE_TEST_SUITE_P(Net, DownloadFaults, ::testing::ValuesIn(ExchangeFaultsAnd({})), CaseName);

// The delete is broken: it is not retried, and the local file and its
// data stay until a delete that the cloud confirms.
using DeleteFaults = NetworkFaults;

TEST_P(DeleteFaults, KeepTheLocalFileUntilTheCloudConfirms) {
  constexpr char kDelete[] = "store_file_delete";
  ASSERT_TRUE(m_host.Write(kApp, "/d.dat", "to be deleted"));
  ASSERT_TRUE(m_host.WaitIdle(20000));
  // The stop's checkpoint writes the cache file.
  Restart();
  size_t nBefore = m_proxy.Requests(kDelete);

  Arm(kDelete);
  EXPECT_TRUE(m_host.Delete(kApp, "/d.dat"));
  EXPECT_TRUE(m_host.WaitIdle(20000));
  EXPECT_EQ(m_proxy.Requests(kDelete) - nBefore, GetParam().bRefuse ? 0u : 1u);
  EXPECT_EQ(LocalData("/d.dat"), "to be deleted");
  ExpectRead("/d.dat", false, "to be deleted");
  EXPECT_EQ(CloudData("/d.dat"), Forwarded() ? "<missing>" : "to be deleted");

  Heal();
  if (!Forwarded()) {
    EXPECT_TRUE(m_host.Delete(kApp, "/d.dat"));
    EXPECT_TRUE(m_host.WaitIdle(20000));
    EXPECT_EQ(LocalData("/d.dat"), "<missing>");
  }
  EXPECT_EQ(CloudData("/d.dat"), "<missing>");
}

INSTANTIATE_TEST_SUITE_P(Net, DeleteFaults, ::testing::ValuesIn(ExchangeFaultsAnd({})), CaseName);

// The tree request is broken: the start reports the local status, the
// offline change stays dirty and readable, nothing is lost; the start
// after the fault loads the tree and uploads the change.
using TreeFaults = NetworkFaults;

TEST_P(TreeFaults, ReportTheLocalStatusAndUploadAfterTheNextLoad) {
  ASSERT_TRUE(m_host.Write(kApp, "/t.dat", "version 1"));
  ASSERT_TRUE(m_host.WaitIdle(20000));
  m_host.SetOnlineState(0);
  EXPECT_TRUE(m_host.Write(kApp, "/t.dat", "offline change"));
  EXPECT_TRUE(m_host.Write(kApp, "/offline.dat", "offline file"));
  m_host.SetOnlineState(2);
  size_t nBefore = m_proxy.Requests(kTree);

  Arm(kTree);
  Restart(true);
  EXPECT_EQ(m_host.Status(), ROAM_STATUS_LOCAL);
  EXPECT_EQ(m_proxy.Requests(kTree) - nBefore, GetParam().bRefuse ? 0u : 1u);
  ExpectRead("/t.dat", false, "offline change");
  ExpectRead("/offline.dat", false, "offline file");
  EXPECT_EQ(SavedDirtyFlag(m_rig, CloudPath("/t.dat")), std::optional<bool>(true));
  EXPECT_EQ(SavedDirtyFlag(m_rig, CloudPath("/offline.dat")), std::optional<bool>(true));
  EXPECT_EQ(CloudData("/t.dat"), "version 1");

  Heal();
  Restart();
  EXPECT_EQ(m_host.Status(), ROAM_STATUS_READY);
  EXPECT_TRUE(m_host.WaitIdle(20000));
  EXPECT_EQ(CloudData("/t.dat"), "offline change");
  EXPECT_EQ(CloudData("/offline.dat"), "offline file");
  m_host.Stop();
  EXPECT_EQ(SavedDirtyFlag(m_rig, CloudPath("/t.dat")), std::optional<bool>(false));
  EXPECT_EQ(SavedDirtyFlag(m_rig, CloudPath("/offline.dat")), std::optional<bool>(false));
}

// The same in fresh host processes, where the previous state comes from
// dirinfo.json: a change whose upload failed in the first run is still
// dirty after a second run whose tree did not load, and the third run
// uploads it.
TEST_P(TreeFaults, AFreshProcessKeepsTheSavedChangeUntilATreeLoads) {
  // The module in this process is not used here.
  m_host.Unload();
  {
    TestHostProcess first;
    ASSERT_TRUE(first.Start(m_rig, m_rig.Server().HostPort()));
    ASSERT_EQ(first.Write(kApp, "/p.dat", "version 1"), std::optional<bool>(true));
    ASSERT_TRUE(first.WaitIdle(20000));
    m_proxy.Inject(kUpload, NetFault::kStatus500);
    ASSERT_EQ(first.Write(kApp, "/p.dat", "never confirmed"), std::optional<bool>(true));
    ASSERT_TRUE(first.WaitIdle(20000));
    m_proxy.Clear();
    ASSERT_TRUE(first.Stop());
    EXPECT_EQ(first.Finish(20000), 0);
  }
  EXPECT_EQ(SavedDirtyFlag(m_rig, CloudPath("/p.dat")), std::optional<bool>(true));
  {
    Arm(kTree);
    TestHostProcess second;
    int32_t nStatus = -1;
    ASSERT_TRUE(second.Start(m_rig, m_rig.Server().HostPort(), true, &nStatus));
    EXPECT_EQ(nStatus, ROAM_STATUS_LOCAL);
    auto read = second.Read(kApp, "/p.dat");
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->bFailed);
    EXPECT_EQ(read->strData, "never confirmed");
    ASSERT_TRUE(second.Stop());
    EXPECT_EQ(second.Finish(20000), 0);
  }
  EXPECT_EQ(SavedDirtyFlag(m_rig, CloudPath("/p.dat")), std::optional<bool>(true));
  EXPECT_EQ(CloudData("/p.dat"), "version 1");
  Heal();
  TestHostProcess third;
  int32_t nStatus = -1;
  ASSERT_TRUE(third.Start(m_rig, m_rig.Server().HostPort(), false, &nStatus));
  EXPECT_EQ(nStatus, ROAM_STATUS_READY);
  EXPECT_TRUE(third.WaitIdle(20000));
  EXPECT_EQ(CloudData("/p.dat"), "never confirmed");
}

INSTANTIATE_TEST_SUITE_P(
    Net, TreeFaults,
    ::testing::ValuesIn(ExchangeFaultsAnd({
        NetCase{"NotJson", NetFault::kReplaceBody, false, "<html>busy</html>"},
        NetCase{"JsonCutShort", NetFault::kReplaceBody, false, "{\"/\": {\"filelist\": {"},
        NetCase{"JsonWithoutRoot", NetFault::kReplaceBody, false, "{\"location\": [\"127.0.0.1:1\"]}"},
        NetCase{"JsonOfWrongTypes", NetFault::kReplaceBody, false,
                "{\"/\": {\"filelist\": 7, \"foldertree\": \"x\"}, \"location\": 5}"}})),
    CaseName);

// A tree request still in flight when the roaming system is stopped and
// started again: its late answer, whichever way it ends, must not undo the
// tree and the status of the new start.
TEST_F(NetworkFaultRig, ALateTreeAnswerOfAnEarlierStartChangesNothing) {
  struct Case {
    const char* pszName;
    int nHoldMs;  // the first tree answer is held this long
  };
  const Case kCases[] = {
      {"late failure, past the time-out", static_cast<int>(kHttpTimeoutMs) + 1500},
      {"late success, with a tree older than the new one", static_cast<int>(kHttpTimeoutMs) / 2},
  };
  StoreClient store = m_rig.Store();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].pszName);
    const std::string strRemote = "/remote" + std::to_string(i) + ".dat";
    m_proxy.SetSlowAnswerMs(kCases[i].nHoldMs);
    m_proxy.Inject(kTree, NetFault::kSlowAnswer, std::string(), 1);
    size_t nTrees = m_proxy.Requests(kTree);
    m_host.Stop();
    m_host.Start(0);
    ASSERT_TRUE(m_host.PumpUntil([&] { return m_proxy.Requests(kTree) > nTrees; }, 20000));
    // Another machine adds a file after the first tree was read.
    ASSERT_TRUE(store.Upload(CloudPath(strRemote), "added elsewhere"));
    m_host.Stop();
    ASSERT_TRUE(m_host.Start(20000));
    int32_t nStatusCount = m_host.StatusCount();
    // The held answer ends, then its completion has time to land.
    ASSERT_TRUE(m_host.PumpUntil([&] { return m_proxy.Finished(kTree) >= nTrees + 2; }, 20000));
    m_host.Pump(kHttpTimeoutMs);
    EXPECT_EQ(m_host.Status(), ROAM_STATUS_READY);
    EXPECT_EQ(m_host.StatusCount(), nStatusCount);
    ExpectRead(strRemote, false, "added elsewhere");
  }
}

// An upload that reached the cloud but lost its answer leaves there a
// stamp the entry never learnt. A later change that could not go up before
// the stop is still this machine's newest data: the next start uploads it
// instead of taking the cloud's copy for a change made elsewhere.
TEST_F(NetworkFaultRig, AChangeAfterALostUploadAnswerIsUploadedAfterARestart) {
  ASSERT_TRUE(m_host.Write(kApp, "/lost.dat", "version 1"));
  ASSERT_TRUE(m_host.WaitIdle(20000));
  size_t nUploads = m_proxy.Finished(kUpload);
  m_proxy.Inject(kUpload, NetFault::kResetMidAnswer, std::string(), 1);
  ASSERT_TRUE(m_host.Write(kApp, "/lost.dat", "version 2"));
  ASSERT_TRUE(m_host.PumpUntil([&] { return m_proxy.Finished(kUpload) > nUploads; }, 20000));
  ASSERT_TRUE(m_proxy.SetRefusing(true));
  // The failure lands; its retries and the next change find no server.
  ASSERT_TRUE(m_host.WaitIdle(20000));
  ASSERT_EQ(CloudData("/lost.dat"), "version 2");
  ASSERT_TRUE(m_host.Write(kApp, "/lost.dat", "version 3"));
  ASSERT_TRUE(m_host.WaitIdle(20000));
  m_host.Stop();
  Heal();

  ASSERT_TRUE(m_host.Start(20000));
  EXPECT_TRUE(m_host.WaitIdle(20000));
  EXPECT_EQ(CloudData("/lost.dat"), "version 3");
  ExpectRead("/lost.dat", false, "version 3");
}

}  // namespace
}  // namespace roamtest
