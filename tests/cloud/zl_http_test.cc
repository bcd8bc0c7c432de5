// The binding to ZLHttp.so while the library is missing from the program
// folder, and once it has been put there.
#include "cloud/zl_http.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/rfs_api.h"
#include "cloud_test_support.h"
#include "common/paths.h"
#include "common/text_util.h"

namespace fs = std::filesystem;

namespace {

// Puts a library into the program folder under its name there: a link on
// Linux; a copy on Windows, whose loader names a library by its path (the
// module and the test load it from this folder alike).
void PlaceLibrary(const fs::path& oFrom, const fs::path& oTo) {
#ifdef _WIN32
  fs::copy_file(oFrom, oTo, fs::copy_options::overwrite_existing);
#else
  fs::create_symlink(oFrom, oTo);
#endif
}

// The whole sequence runs in one process: the binding keeps the library for
// good once it has loaded it.
TEST(ZlHttpBinding, GivesNeutralResultsUntilTheLibraryAppears) {
  // The program folder starts with the engine library only.
  fs::path folder = WideToUtf8(GetBinPath());
  fs::create_directories(folder);
  fs::remove(folder / WideToUtf8(kZlHttpLibraryName));
  fs::remove(folder / WideToUtf8(kEngineLibraryName));
  PlaceLibrary(ROAM_ENGINE_LIB, folder / WideToUtf8(kEngineLibraryName));
  ASSERT_TRUE(SetEngineUin(7));

  auto* hResponse = reinterpret_cast<ZLHTTPRESPONSE>(&folder);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(zlAsyncGet("127.0.0.1:1/x", "", ZLHttpCallback(), ZLHttpCallback(), 1), 0u);
  EXPECT_EQ(zlAsyncPost("127.0.0.1:1/x", "", data, sizeof(data), ZLHttpCallback(), ZLHttpCallback(), 1), 0u);
  zlAsyncCancel(1);
  EXPECT_EQ(zlGetHttpCode(hResponse), 0);
  EXPECT_EQ(zlGetHttpBody(hResponse), nullptr);
  EXPECT_EQ(zlGetHttpBodyLen(hResponse), 0u);
  EXPECT_EQ(zlGetHttpHeader(hResponse, "error"), nullptr);

  roamtest::TestHttpServer server;
  ReportLog reports;
  RfsApi* pApi = Singlton<RfsApi>::Instance();
  {
    roamtest::LogCapture log(kClientLogCategory);
    uint32_t nRequestId = 0xDEAD;
    EXPECT_FALSE(pApi->StoreFileDownload(server.HostPort(), "/d", "n", &reports, &nRequestId));
    EXPECT_TRUE(log.HasMessage("if (!DoGet(strUrl, strHeader, pUserData))"));
    EXPECT_FALSE(pApi->StoreFileOverwrite(server.HostPort(), "/d", "n", data, sizeof(data), &reports, &nRequestId));
    EXPECT_TRUE(log.HasMessage("if (!DoPost(strUrl, strHeader, pData, ulDataLen, pUserData))"));
    EXPECT_EQ(nRequestId, 0xDEADu);
    EXPECT_TRUE(pApi->IsRequestListEmpty());
  }

  PlaceLibrary(ROAM_REAL_ZLHTTP, folder / WideToUtf8(kZlHttpLibraryName));
  roamtest::TestResponse oFound;
  oFound.strBody = "found";
  server.Respond("/zt/store_file_download", oFound);
  uint32_t nRequestId = 0;
  ASSERT_TRUE(pApi->StoreFileDownload(server.HostPort(), "/d", "n", &reports, &nRequestId));
  ASSERT_TRUE(reports.WaitForCount(1));
  std::vector<Report> vecReports = reports.Reports();
  EXPECT_EQ(vecReports[0].nRequestId, nRequestId);
  EXPECT_FALSE(vecReports[0].bFailed);
  EXPECT_EQ(vecReports[0].strBody, "found");
}

}  // namespace
