// The record of local changes survives a host that is killed: a write
// that returned true reaches the cloud after a restart, whatever the
// moment of the kill.
#include <gtest/gtest.h>

#include "rig.h"

namespace roamtest {
namespace {

constexpr uint32_t kApp = 77;

// Polls the cloud until it holds strData at strPath.
bool CloudHolds(Rig& rig, const std::string& strPath, const std::string& strData) {
  StoreClient store = rig.Store();
  for (int i = 0; i < 200; ++i) {
    std::string strCloud;
    if (store.Download(strPath, &strCloud) == StoreClient::Result::kOk && strCloud == strData) return true;
    usleep(50 * 1000);
  }
  return false;
}

TEST(DirtyRecord, IsOnDiskAsSoonAsTheWriteReturns) {
  Rig rig;
  ASSERT_TRUE(rig.StartServer());
  ModuleHost host;
  ASSERT_TRUE(rig.StartInProcess(host));
  // Offline, the upload cannot even be queued: the record is all there is.
  host.SetOnlineState(0);
  EXPECT_TRUE(host.Write(kApp, "/cfg/a.dat", "offline change"));
  EXPECT_EQ(SavedDirtyFlag(rig, "/77/cfg/a.dat"), std::optional<bool>(true));
  host.SetOnlineState(2);
  EXPECT_TRUE(host.Write(kApp, "/cfg/b.dat", "queued change"));
  EXPECT_EQ(SavedDirtyFlag(rig, "/77/cfg/b.dat"), std::optional<bool>(true));
  // Once the upload is confirmed the worker saves the clean entry.
  EXPECT_TRUE(CloudHolds(rig, "/77/cfg/b.dat", "queued change"));
  EXPECT_TRUE(host.PumpUntil([&] { return SavedDirtyFlag(rig, "/77/cfg/b.dat") == std::optional<bool>(false); }, 10000));
}

TEST(DirtyRecord, AWriteKilledRightAfterItReturnedIsUploadedAfterTheRestart) {
  Rig rig;
  ASSERT_TRUE(rig.StartServer());
  {
    TestHostProcess first;
    ASSERT_TRUE(first.Start(rig, rig.Server().HostPort()));
    ASSERT_EQ(first.Write(kApp, "/a.dat", "version 1"), std::optional<bool>(true));
    ASSERT_TRUE(first.WaitIdle(20000));
    ASSERT_TRUE(CloudHolds(rig, "/77/a.dat", "version 1"));
    ASSERT_EQ(first.Write(kApp, "/a.dat", "version 2"), std::optional<bool>(true));
    first.Kill();
  }
  TestHostProcess second;
  ASSERT_TRUE(second.Start(rig, rig.Server().HostPort()));
  EXPECT_TRUE(second.WaitIdle(20000));
  EXPECT_TRUE(CloudHolds(rig, "/77/a.dat", "version 2"));
  auto read = second.Read(kApp, "/a.dat");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->bFailed);
  EXPECT_EQ(read->strData, "version 2");
}

TEST(DirtyRecord, AWriteBeforeTheTreeLoadKeepsTheDirtyRecordsOfTheLastRun) {
  Rig rig;
  ASSERT_TRUE(rig.StartServer());
  {
    // The last run: a change that the cloud never confirmed.
    TestHostProcess first;
    ASSERT_TRUE(first.Start(rig, rig.Server().HostPort()));
    ASSERT_EQ(first.Write(kApp, "/old.dat", "confirmed"), std::optional<bool>(true));
    ASSERT_TRUE(first.WaitIdle(20000));
    rig.Server().Kill();
    ASSERT_EQ(first.Write(kApp, "/old.dat", "never confirmed"), std::optional<bool>(true));
    ASSERT_TRUE(first.Stop());
    first.Finish(10000);
  }
  ASSERT_TRUE(rig.Server().Start());
  {
    // A run whose tree does not load: its writes come before any tree.
    rig.SetStoreHost("127.0.0.1:1");
    TestHostProcess second;
    ASSERT_TRUE(second.Start(rig, rig.Server().HostPort(), true));
    ASSERT_EQ(second.Write(kApp, "/new.dat", "written without a tree"), std::optional<bool>(true));
    ASSERT_TRUE(second.Stop());
    second.Finish(10000);
  }
  rig.SetStoreHost(std::string());
  TestHostProcess third;
  ASSERT_TRUE(third.Start(rig, rig.Server().HostPort()));
  EXPECT_TRUE(third.WaitIdle(20000));
  EXPECT_TRUE(CloudHolds(rig, "/77/old.dat", "never confirmed"));
  EXPECT_TRUE(CloudHolds(rig, "/77/new.dat", "written without a tree"));
}


constexpr char kUpload[] = "store_file_overwrite_ex";
constexpr uint32_t kHeldWaitMs = 20000;

// The next request of pszCommand reaches rfsd (which applies it), but its
// answer waits for ReleaseHeld; later ones wait without being passed on and
// are refused once the proxy is cleared.
void HoldAfterServer(FaultProxy& proxy, const char* pszCommand) {
  proxy.Inject(pszCommand, NetFault::kHoldAnswer, std::string(), 1);
  proxy.InjectAfter(pszCommand, NetFault::kHoldThen503);
}

// The next request of pszCommand waits for ReleaseHeld before it is passed
// on; later ones pass at once.
void HoldBeforeServer(FaultProxy& proxy, const char* pszCommand) {
  proxy.Inject(pszCommand, NetFault::kHoldRequest, std::string(), 1);
}

// A write while an upload of older data of the same file is in flight. The
// older upload reaches rfsd; the newer one is still to come when the host
// is killed, before or after the older upload's answer arrived. After the
// restart the newer data must win.
class OverUploadInFlight : public ::testing::TestWithParam<bool> {};

TEST_P(OverUploadInFlight, TheNewerWriteIsUploadedAfterAKill) {
  bool bAnswerArrives = GetParam();
  Rig rig;
  FaultProxy proxy;
  ASSERT_TRUE(rig.StartServerBehind(proxy));
  {
    TestHostProcess first;
    ASSERT_TRUE(first.Start(rig, rig.Server().HostPort()));
    ASSERT_EQ(first.Write(kApp, "/a.dat", "version 1"), std::optional<bool>(true));
    ASSERT_TRUE(first.WaitIdle(20000));
    HoldAfterServer(proxy, kUpload);
    ASSERT_EQ(first.Write(kApp, "/a.dat", "version 2"), std::optional<bool>(true));
    ASSERT_TRUE(proxy.WaitHeld(1, kHeldWaitMs));
    ASSERT_EQ(first.Write(kApp, "/a.dat", "version 3"), std::optional<bool>(true));
    // Version 3 is held before rfsd, if it is sent at all, when the host
    // dies.
    if (bAnswerArrives) proxy.ReleaseHeld();
    ASSERT_TRUE(first.Pump(1500));
    first.Kill();
  }
  proxy.Clear();
  TestHostProcess second;
  ASSERT_TRUE(second.Start(rig, rig.Server().HostPort()));
  EXPECT_TRUE(second.WaitIdle(20000));
  EXPECT_TRUE(CloudHolds(rig, "/77/a.dat", "version 3"));
  auto read = second.Read(kApp, "/a.dat");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->strData, "version 3");
}

INSTANTIATE_TEST_SUITE_P(DirtyRecord, OverUploadInFlight, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AnswerArrived" : "AnswerLost"; });

// The older upload of a file is slow to reach rfsd; a newer write of the
// file must not be overtaken by it.
TEST(DirtyRecord, ASlowOlderUploadDoesNotOvertakeANewerWrite) {
  Rig rig;
  FaultProxy proxy;
  ASSERT_TRUE(rig.StartServerBehind(proxy));
  TestHostProcess host;
  ASSERT_TRUE(host.Start(rig, rig.Server().HostPort()));
  ASSERT_EQ(host.Write(kApp, "/b.dat", "version 1"), std::optional<bool>(true));
  ASSERT_TRUE(host.WaitIdle(20000));
  HoldBeforeServer(proxy, kUpload);
  ASSERT_EQ(host.Write(kApp, "/b.dat", "version 2"), std::optional<bool>(true));
  ASSERT_TRUE(proxy.WaitHeld(1, kHeldWaitMs));
  ASSERT_EQ(host.Write(kApp, "/b.dat", "version 3"), std::optional<bool>(true));
  // Two worker passes: time enough to send version 3 if it were sent now.
  ASSERT_TRUE(host.Pump(1500));
  // Version 2 reaches rfsd only now.
  proxy.ReleaseHeld();
  EXPECT_TRUE(host.WaitIdle(20000));
  proxy.Clear();
  EXPECT_TRUE(CloudHolds(rig, "/77/b.dat", "version 3"));
  auto read = host.Read(kApp, "/b.dat");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->strData, "version 3");
}

}  // namespace
}  // namespace roamtest

namespace roamtest {
namespace {

// The cloud confirmed a delete, but the host died before the answer came:
// the file is gone from the cloud, and after the restart reads of it find
// nothing either (the cache file does not outlive the file).
TEST(DirtyRecord, ADeleteConfirmedByTheCloudStaysDoneAfterAKill) {
  Rig rig;
  FaultProxy proxy;
  ASSERT_TRUE(rig.StartServerBehind(proxy));
  {
    TestHostProcess first;
    ASSERT_TRUE(first.Start(rig, rig.Server().HostPort()));
    ASSERT_EQ(first.Write(kApp, "/gone.dat", "deleted data"), std::optional<bool>(true));
    ASSERT_TRUE(first.WaitIdle(20000));
    HoldAfterServer(proxy, "store_file_delete");
    ASSERT_EQ(first.Delete(kApp, "/gone.dat"), std::optional<bool>(true));
    ASSERT_TRUE(proxy.WaitHeld(1, kHeldWaitMs));
    first.Kill();
  }
  proxy.Clear();
  std::string strCloud;
  ASSERT_EQ(rig.Store().Download("/77/gone.dat", &strCloud), StoreClient::Result::kMissing);
  TestHostProcess second;
  ASSERT_TRUE(second.Start(rig, rig.Server().HostPort()));
  auto read = second.Read(kApp, "/gone.dat");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->bFailed) << read->strData;
  EXPECT_FALSE(PathExists(rig.CachePath(kApp, "/gone.dat")));
}

}  // namespace
}  // namespace roamtest
