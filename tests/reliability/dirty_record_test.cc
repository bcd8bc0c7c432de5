// The record of local changes survives a host that is killed: a write
// that returned true reaches the cloud after a restart, whatever the
// moment of the kill.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "rig.h"
#include "test_http_server.h"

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


// Stands between the module and rfsd as the files' storage host: every
// request is passed on, except those of the held command (uploads unless
// told otherwise) while holding is on. With bForwardFirst the first such
// request is passed on (rfsd applies it) but its answer waits for
// ReleaseFirst, and later ones wait without being passed on and are
// refused once holding stops. Without it the first one waits before it is
// passed on, and later ones pass at once.
class UploadHoldingProxy {
 public:
  explicit UploadHoldingProxy(Rig& rig, const std::string& strHeld = "/zt/store_file_overwrite_ex") : m_rig(rig) {
    for (const char* pszPath : {"/zt/store_file_overwrite_ex", "/zt/store_file_download", "/zt/store_file_delete",
                                "/zt/store_file_append_ex"}) {
      if (pszPath == strHeld) {
        m_server.Handle(pszPath, [this](const RecordedRequest& req) { return OnUpload(req); });
      } else {
        m_server.Handle(pszPath, [this](const RecordedRequest& req) { return ForwardRequest(m_rig.Server().HostPort(), req); });
      }
    }
  }
  ~UploadHoldingProxy() {
    StopHolding();
    m_server.Stop();
  }

  std::string HostPort() const { return m_server.HostPort(); }
  // bForwardFirst: the first held upload reaches rfsd before its answer is
  // held; otherwise it is held before it is passed on.
  void Hold(bool bForwardFirst) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bHolding = true;
    m_bForwardFirst = bForwardFirst;
  }
  bool WaitForHeldUploads(size_t nCount) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_nHeld >= nCount; });
  }
  // The first upload goes on (or, when it was held before rfsd, is passed
  // on now) and gets its answer.
  void ReleaseFirst() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bFirstReleased = true;
    m_cv.notify_all();
  }
  // Everything passes from now on; uploads still held are refused.
  void StopHolding() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bHolding = false;
    m_bFirstReleased = true;
    m_cv.notify_all();
  }

 private:
  TestResponse OnUpload(const RecordedRequest& req) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bHolding) {
      lock.unlock();
      return ForwardRequest(m_rig.Server().HostPort(), req);
    }
    size_t nIndex = m_nHeld++;
    bool bForwardFirst = m_bForwardFirst;
    m_cv.notify_all();
    if (nIndex > 0 && !bForwardFirst) {
      lock.unlock();
      return ForwardRequest(m_rig.Server().HostPort(), req);
    }
    if (nIndex == 0) {
      TestResponse answer;
      if (bForwardFirst) {
        lock.unlock();
        answer = ForwardRequest(m_rig.Server().HostPort(), req);
        lock.lock();
      }
      m_cv.wait(lock, [&] { return m_bFirstReleased; });
      lock.unlock();
      return bForwardFirst ? answer : ForwardRequest(m_rig.Server().HostPort(), req);
    }
    m_cv.wait(lock, [&] { return !m_bHolding; });
    TestResponse refused;
    refused.nStatus = 503;
    return refused;
  }

  Rig& m_rig;
  TestHttpServer m_server;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bHolding = false;        // guarded by m_mutex
  bool m_bForwardFirst = false;   // guarded by m_mutex
  bool m_bFirstReleased = false;  // guarded by m_mutex
  size_t m_nHeld = 0;             // guarded by m_mutex
};

// A write while an upload of older data of the same file is in flight. The
// older upload reaches rfsd; the newer one is still to come when the host
// is killed, before or after the older upload's answer arrived. After the
// restart the newer data must win.
class OverUploadInFlight : public ::testing::TestWithParam<bool> {};

TEST_P(OverUploadInFlight, TheNewerWriteIsUploadedAfterAKill) {
  bool bAnswerArrives = GetParam();
  Rig rig;
  UploadHoldingProxy proxy(rig);
  ASSERT_TRUE(rig.StartServer(proxy.HostPort()));
  {
    TestHostProcess first;
    ASSERT_TRUE(first.Start(rig, rig.Server().HostPort()));
    ASSERT_EQ(first.Write(kApp, "/a.dat", "version 1"), std::optional<bool>(true));
    ASSERT_TRUE(first.WaitIdle(20000));
    proxy.Hold(true);
    ASSERT_EQ(first.Write(kApp, "/a.dat", "version 2"), std::optional<bool>(true));
    ASSERT_TRUE(proxy.WaitForHeldUploads(1));
    ASSERT_EQ(first.Write(kApp, "/a.dat", "version 3"), std::optional<bool>(true));
    // Version 3 is held before rfsd, if it is sent at all, when the host
    // dies.
    if (bAnswerArrives) proxy.ReleaseFirst();
    ASSERT_TRUE(first.Pump(1500));
    first.Kill();
  }
  proxy.StopHolding();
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
  UploadHoldingProxy proxy(rig);
  ASSERT_TRUE(rig.StartServer(proxy.HostPort()));
  TestHostProcess host;
  ASSERT_TRUE(host.Start(rig, rig.Server().HostPort()));
  ASSERT_EQ(host.Write(kApp, "/b.dat", "version 1"), std::optional<bool>(true));
  ASSERT_TRUE(host.WaitIdle(20000));
  proxy.Hold(false);
  ASSERT_EQ(host.Write(kApp, "/b.dat", "version 2"), std::optional<bool>(true));
  ASSERT_TRUE(proxy.WaitForHeldUploads(1));
  ASSERT_EQ(host.Write(kApp, "/b.dat", "version 3"), std::optional<bool>(true));
  // Two worker passes: time enough to send version 3 if it were sent now.
  ASSERT_TRUE(host.Pump(1500));
  // Version 2 reaches rfsd only now.
  proxy.ReleaseFirst();
  EXPECT_TRUE(host.WaitIdle(20000));
  proxy.StopHolding();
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
  UploadHoldingProxy proxy(rig, "/zt/store_file_delete");
  ASSERT_TRUE(rig.StartServer(proxy.HostPort()));
  {
    TestHostProcess first;
    ASSERT_TRUE(first.Start(rig, rig.Server().HostPort()));
    ASSERT_EQ(first.Write(kApp, "/gone.dat", "deleted data"), std::optional<bool>(true));
    ASSERT_TRUE(first.WaitIdle(20000));
    proxy.Hold(true);
    ASSERT_EQ(first.Delete(kApp, "/gone.dat"), std::optional<bool>(true));
    ASSERT_TRUE(proxy.WaitForHeldUploads(1));
    first.Kill();
  }
  proxy.StopHolding();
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
