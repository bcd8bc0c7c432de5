// The cloud client's own check of Repr-Digest, behind a library that hands
// the header on unchecked (the stand-in in unchecked_bin): a body that does
// not match is a failed answer and the log says "digest mismatch".
#include <gtest/gtest.h>

#include <string>

#include "cloud/rfs_api.h"
#include "cloud_test_support.h"
#include "digest/repr_digest.h"

namespace {

TEST(RfsApiDigestTest, BodyNotMatchingItsDigestIsAFailedAnswer) {
  ASSERT_TRUE(SetEngineUin(12345));
  ReportLog reports;
  roamtest::LogCapture log(kClientLogCategory);
  const std::string strBody("cloud\0copy\x80", 11);
  const std::string strRight = MakeReprDigest(strBody.data(), strBody.size());
  struct Case {
    const char* pszLabel;
    std::string strHeaderLine;
    bool bFailed;
  } cases[] = {
      {"right digest", "X-Unchecked-Repr-Digest: " + strRight + "\r\n", false},
      {"digest of other bytes", "X-Unchecked-Repr-Digest: " + MakeReprDigest("cloud", 5) + "\r\n", true},
      {"malformed sha-256 value", "X-Unchecked-Repr-Digest: sha-256=:AAAA:\r\n", true},
      {"no digest", "", false},
      {"unknown algorithm only", "X-Unchecked-Repr-Digest: sha-512=:AAAA:\r\n", false},
  };
  roamtest::RawHttpServer raw("");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.pszLabel);
    raw.SetResponse(RawAnswer(200, strBody, c.strHeaderLine));
    log.Clear();
    uint32_t nRequestId = 0;
    ASSERT_TRUE(Singlton<RfsApi>::Instance()->StoreFileDownload(raw.HostPort(), "/1001", "f", &reports, &nRequestId));
    ASSERT_TRUE(reports.WaitForCount(i + 1));
    Report report = reports.Reports()[i];
    EXPECT_EQ(report.bFailed, c.bFailed);
    EXPECT_EQ(log.HasMessage("digest mismatch"), c.bFailed);
  }
}

}  // namespace
