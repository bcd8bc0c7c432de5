#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelto/zklog.h"

namespace {

struct Line {
  int32_t nLevel;
  std::string strCategory;
  std::string strMessage;
};

void CollectLine(int32_t nLevel, const char* pszCategory, const char* pszMessage, void* pUser) {
  static_cast<std::vector<Line>*>(pUser)->push_back({nLevel, pszCategory, pszMessage});
}

class LogTest : public testing::Test {
 protected:
  void SetUp() override { ZKPLog_SetLineSink(&CollectLine, &m_lines); }
  void TearDown() override { ZKPLog_SetLineSink(nullptr, nullptr); }
  std::vector<Line> m_lines;
};

TEST_F(LogTest, FormatsConversionsOfTheModule) {
  RFS_LOG(u"appid=%lu, path=%s", static_cast<uint32_t>(4294967295u), u"/cfg/\u00E9.dat");
  RFS_LOG_TEXT(u"if (strUrl.empty())");
  NET_LOG(u"CS_SendData wCmd = %d, pbufferSend = %d", 2057, -1);
  ROAM_LOG(u"rfs", 3, u"%5d|%-3s|%x|%%|%c", 42, u"ab", 255u, 'z');
  RFS_LOG(u"null=%s", static_cast<const char16_t*>(nullptr));

  ASSERT_EQ(m_lines.size(), 5u);
  EXPECT_EQ(m_lines[0].strMessage, "appid=4294967295, path=/cfg/\xC3\xA9.dat");
  EXPECT_EQ(m_lines[0].strCategory, "rfs");
  EXPECT_EQ(m_lines[0].nLevel, 2);
  EXPECT_EQ(m_lines[1].strMessage, "if (strUrl.empty())");
  EXPECT_EQ(m_lines[2].strCategory, "net");
  EXPECT_EQ(m_lines[2].strMessage, "CS_SendData wCmd = 2057, pbufferSend = -1");
  EXPECT_EQ(m_lines[3].nLevel, 3);
  EXPECT_EQ(m_lines[3].strMessage, "   42|ab |ff|%|z");
  EXPECT_EQ(m_lines[4].strMessage, "null=(null)");
}

TEST_F(LogTest, LeavesUnknownConversionsVisible) {
  RFS_LOG(u"%q and %");
  ASSERT_EQ(m_lines.size(), 1u);
  EXPECT_EQ(m_lines[0].strMessage, "%q and ");
}

}  // namespace
