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
  EXPECT_FALSE(host.Write(kApp, "/cfg/a.dat", "offline change"));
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
    ASSERT_EQ(second.Write(kApp, "/new.dat", "written without a tree"), std::optional<bool>(false));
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

}  // namespace
}  // namespace roamtest
