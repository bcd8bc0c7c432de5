/*
 * Checks the text, category and level that the logging macros pass on, by reading back what a
 * LogCapture collected. Each test logs first and then takes Records(), which holds the lines in
 * call order.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace {

class LogTest : public testing::Test {
 protected:
  roamtest::LogCapture m_log;
};

TEST_F(LogTest, FormatsConversionsOfTheModule) {
  RFS_LOG(u"appid=%lu, path=%s", static_cast<uint32_t>(4294967295u), u"/cfg/\u00E9.dat");
  RFS_LOG_TEXT(u"if (strUrl.empty())");
  NET_LOG(u"CS_SendData wCmd = %d, pbufferSend = %d", 2057, -1);
  // Width 5 pads 42 on the left, %-3s pads "ab" on the right, and %% takes no argument.
  ROAM_LOG(u"rfs", 3, u"%5d|%-3s|%x|%%|%c", 42, u"ab", 255u, 'z');
  RFS_LOG(u"null=%s", static_cast<const char16_t*>(nullptr));

  std::vector<roamtest::LogRecord> vecLines = m_log.Records();
  ASSERT_EQ(vecLines.size(), 5u);
  EXPECT_EQ(vecLines[0].strMessage, "appid=4294967295, path=/cfg/\xC3\xA9.dat");
  EXPECT_EQ(vecLines[0].strCategory, "rfs");
  EXPECT_EQ(vecLines[0].nLevel, 2);
  EXPECT_EQ(vecLines[1].strMessage, "if (strUrl.empty())");
  EXPECT_EQ(vecLines[2].strCategory, "net");
  EXPECT_EQ(vecLines[2].strMessage, "CS_SendData wCmd = 2057, pbufferSend = -1");
  EXPECT_EQ(vecLines[3].nLevel, 3);
  EXPECT_EQ(vecLines[3].strMessage, "   42|ab |ff|%|z");
  EXPECT_EQ(vecLines[4].strMessage, "null=(null)");
}

TEST_F(LogTest, LeavesUnknownConversionsVisible) {
  // An unknown conversion is copied as it stands, but a lone % at the end of the format is
  // dropped.
  RFS_LOG(u"%q and %");
  std::vector<roamtest::LogRecord> vecLines = m_log.Records();
  ASSERT_EQ(vecLines.size(), 1u);
  EXPECT_EQ(vecLines[0].strMessage, "%q and ");
}

}  // namespace
