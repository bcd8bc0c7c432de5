// What RfsApi hands to the HTTP library, seen through the recording stand-in
// (which forwards to the real library, so requests still reach the server).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cloud/rfs_api.h"
#include "cloud/zl_http.h"
#include "cloud_test_support.h"
#include "common/paths.h"
#include "common/text_util.h"
#include "platform/sync.h"
#include "recording_http.h"
#include "platform/dynlib.h"

namespace {

class RfsApiRecordedTest : public testing::Test {
 protected:
  void SetUp() override {
    RespondToAllCommands(m_server, roamtest::TestResponse{});
    ASSERT_TRUE(SetEngineUin(12345));
    // The module's own path to the library, hence the same loaded copy.
    m_hRecorder = platform::LoadLibrary(WideToUtf8(GetBinPath() + kZlHttpLibraryName));
    ASSERT_NE(m_hRecorder, nullptr);
    m_pfnGetCalls =
        reinterpret_cast<PFN_RecordingHttp_GetCalls>(platform::GetProcAddress(m_hRecorder, "RecordingHttp_GetCalls"));
    ASSERT_NE(m_pfnGetCalls, nullptr);
  }
  void TearDown() override {
    if (m_hRecorder) platform::FreeLibrary(m_hRecorder);
  }

  RecordedCalls Calls() {
    RecordedCalls calls;
    m_pfnGetCalls(&calls);
    return calls;
  }

  roamtest::TestHttpServer m_server;
  ReportLog m_reports;
  void* m_hRecorder = nullptr;
  PFN_RecordingHttp_GetCalls m_pfnGetCalls = nullptr;
};

TEST_F(RfsApiRecordedTest, PassesHeaderBlockAndFixedArguments) {
  RfsApi* pApi = Singlton<RfsApi>::Instance();
  uint32_t nFirst = 0;
  ASSERT_TRUE(pApi->StoreFileDownload(m_server.HostPort(), "/a", "b", &m_reports, &nFirst));
  pApi->SetKey("opt", "KEY");
  const uint8_t data[] = {1, 0, 2};
  uint32_t nSecond = 0;
  ASSERT_TRUE(pApi->StoreFileAppend(m_server.HostPort(), "/a", "b", data, sizeof(data), &m_reports, &nSecond));
  uint32_t nThird = 0;
  ASSERT_TRUE(pApi->StoreUserGetTree(m_server.HostPort(), &m_reports, &nThird));
  ASSERT_TRUE(m_reports.WaitForCount(3));

  RecordedCalls calls = Calls();
  ASSERT_EQ(calls.vecStarts.size(), 3u);
  const RecordedStart& before = calls.vecStarts[0];
  // Before any key: empty values, the same three lines, no final line break.
  EXPECT_FALSE(before.bPost);
  EXPECT_EQ(before.strHeaders, "cookie: \r\nExpect:\r\nZeltoAuthKey: ");
  EXPECT_EQ(before.strUrl, m_server.HostPort() + "/zt/store_file_download?uin=12345&dir_path=/a&name=b&option=");
  EXPECT_TRUE(before.bOtherEmpty);
  // The trailing integer bounds the answer: the largest file (8 MiB) for
  // the file commands, the largest tree answer (64 MiB) for the tree.
  EXPECT_EQ(before.nFlag, 8388608);
  EXPECT_EQ(before.nRequestId, nFirst);

  const RecordedStart& after = calls.vecStarts[1];
  EXPECT_TRUE(after.bPost);
  EXPECT_EQ(after.strHeaders, "cookie: KEY\r\nExpect:\r\nZeltoAuthKey: KEY");
  EXPECT_EQ(after.strUrl, m_server.HostPort() + "/zt/store_file_append_ex?uin=12345&dir_path=/a&name=b&option=opt");
  // The caller's bytes go to the library as they are, not copied.
  EXPECT_EQ(after.pBody, data);
  EXPECT_EQ(after.ulBodyLen, sizeof(data));
  EXPECT_TRUE(after.bOtherEmpty);
  EXPECT_EQ(after.nFlag, 8388608);
  EXPECT_EQ(after.nRequestId, nSecond);
  EXPECT_EQ(calls.vecStarts[2].nFlag, 67108864);
  EXPECT_EQ(calls.vecStarts[2].nRequestId, nThird);
}

TEST_F(RfsApiRecordedTest, UninitCancelsEveryRequestInStartOrder) {
  RfsApi* pApi = Singlton<RfsApi>::Instance();
  roamtest::TestResponse oHeld;
  oHeld.delay = std::chrono::seconds(60);  // until ReleaseDelays
  RespondToAllCommands(m_server, oHeld);
  const uint8_t data[] = {'x'};
  uint32_t ids[3] = {};
  ASSERT_TRUE(pApi->StoreFileOverwrite(m_server.HostPort(), "/d", "1", data, sizeof(data), &m_reports, &ids[0]));
  ASSERT_TRUE(pApi->StoreUserGetTree(m_server.HostPort(), &m_reports, &ids[1]));
  ASSERT_TRUE(pApi->StoreFileDelete(m_server.HostPort(), "/d", "3", &m_reports, &ids[2]));
  ASSERT_TRUE(m_server.WaitForRequests(3, std::chrono::seconds(10)));

  pApi->Uninit();
  EXPECT_TRUE(pApi->IsRequestListEmpty());
  EXPECT_EQ(Calls().vecCancels, std::vector<uint32_t>(std::begin(ids), std::end(ids)));
  m_server.ReleaseDelays();

  // The client goes on working, and only the new request is reported.
  uint32_t nLater = 0;
  ASSERT_TRUE(pApi->StoreFileDownload(m_server.HostPort(), "/d", "later", &m_reports, &nLater));
  ASSERT_TRUE(m_reports.WaitForCount(1));
  std::vector<Report> reports = m_reports.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].nRequestId, nLater);
}

// A completion that is reporting when Uninit runs (its record already out
// of the list) is cancelled too, and Uninit returns only after it: the
// module may be unloaded right after.
TEST_F(RfsApiRecordedTest, UninitWaitsForACompletionThatIsReporting) {
  RfsApi* pApi = Singlton<RfsApi>::Instance();
  platform::ManualResetEvent evEntered, evGo;
  std::atomic<bool> bReported{false};
  m_reports.SetOnReport([&](uint32_t) {
    evEntered.Set();
    evGo.Wait(60000);
    bReported = true;
  });
  uint32_t nId = 0;
  ASSERT_TRUE(pApi->StoreFileDownload(m_server.HostPort(), "/a", "b", &m_reports, &nId));
  ASSERT_TRUE(evEntered.Wait(10000));
  std::atomic<bool> bUninitReturned{false};
  bool bReportedFirst = false;
  std::thread uninit([&] {
    pApi->Uninit();
    bReportedFirst = bReported.load();
    bUninitReturned = true;
  });
  auto bCancelled = [&] {
    std::vector<uint32_t> vecCancels = Calls().vecCancels;
    return std::find(vecCancels.begin(), vecCancels.end(), nId) != vecCancels.end();
  };
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bCancelled() && !bUninitReturned && std::chrono::steady_clock::now() < tDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(bCancelled()) << "the reporting request was not cancelled";
  evGo.Set();
  uninit.join();
  EXPECT_TRUE(bReportedFirst) << "Uninit returned while the completion was still reporting";
  m_reports.SetOnReport(nullptr);
}

TEST_F(RfsApiRecordedTest, CancelOfAnUnknownIdStillReachesTheLibrary) {
  Singlton<RfsApi>::Instance()->CancelRequest(4242);
  EXPECT_EQ(Calls().vecCancels, std::vector<uint32_t>{4242});
}

}  // namespace
