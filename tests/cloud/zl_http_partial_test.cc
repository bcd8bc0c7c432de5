// The binding to a ZLHttp.so that lacks one export (zlGetHttpHeader).
#include <gtest/gtest.h>

#include "cloud/rfs_api.h"
#include "cloud_test_support.h"

namespace {

TEST(ZlHttpBinding, MissingExportNeutralisesOnlyItsForwarder) {
  roamtest::TestHttpServer server;
  roamtest::TestResponse oResponse;
  oResponse.strBody = "hello";
  oResponse.vecHeaders = {{"error", "none"}};
  server.Respond("/zt/store_file_download", oResponse);
  roamtest::LogCapture log(kClientLogCategory);
  ReportLog reports;
  uint32_t nRequestId = 0;
  ASSERT_TRUE(Singlton<RfsApi>::Instance()->StoreFileDownload(server.HostPort(), "/d", "n", &reports, &nRequestId));
  ASSERT_TRUE(reports.WaitForCount(1));

  // Status and body come through; without header values the length is taken
  // as 0, which no longer matches the body.
  Report report = reports.Reports()[0];
  EXPECT_EQ(report.nRequestId, nRequestId);
  EXPECT_TRUE(report.bFailed);
  EXPECT_EQ(report.strBody, "hello");
  EXPECT_TRUE(log.HasMessage("dwContentLenght != bodySize"));
  EXPECT_TRUE(log.HasMessage("nErrCode=200, bodysize=5, pHeader="));
}

}  // namespace
