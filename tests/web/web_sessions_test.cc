// The session table of the web page: its limits and its clock, and the
// sign-in form's tokens.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "web/web_sessions.h"

namespace {

using rfsd::WebSessions;

// The lifetime test steps by one millisecond less than this, so each use falls just inside the
// idle limit.
constexpr int64_t kIdleMs = 60 * 1000;

class WebSessionsTest : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library is already set up and -1 on failure, so the check
  // passes again for each later test in the same process.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  int64_t m_nNowMs = 1000;
  // The clock is a lambda over this fixture, so a test moves time by assigning m_nNowMs. That
  // member is declared first and so has its value before the table is built.
  WebSessions m_sessions{kIdleMs, [this] { return m_nNowMs; }};
};

TEST_F(WebSessionsTest, ASessionLivesWhileUsedUpToItsLifetime) {
  std::string strId = m_sessions.Create(5, 3);
  auto session = m_sessions.Find(strId);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->nUin, 5u);
  EXPECT_EQ(session->nKeyGeneration, 3u);
  EXPECT_EQ(session->strCsrfToken.size(), 64u);
  EXPECT_NE(session->strCsrfToken, strId);
  // Used every idle time less a little, until the lifetime is over.
  for (int64_t tUsed = kIdleMs - 1; tUsed < WebSessions::kMaxAgeMs; tUsed += kIdleMs - 1) {
    m_nNowMs = 1000 + tUsed;
    ASSERT_TRUE(m_sessions.Find(strId)) << tUsed;
  }
  // The last use was at most kIdleMs - 1 before this moment, so the idle limit cannot be what ends
  // the session here; only the lifetime can.
  m_nNowMs = 1000 + WebSessions::kMaxAgeMs;
  EXPECT_FALSE(m_sessions.Find(strId)) << "past its lifetime, however often used";
  EXPECT_FALSE(m_sessions.Find("")) << "no id";
}

TEST_F(WebSessionsTest, OneUserCannotPushOthersOut) {
  std::string strOther = m_sessions.Create(2, 0);
  std::vector<std::string> mine;
  for (size_t i = 0; i < 3 * WebSessions::kMaxSessionsPerUser; ++i) {
    // One tick per session gives each its own creation time, so which one is oldest is never a
    // tie.
    ++m_nNowMs;
    mine.push_back(m_sessions.Create(1, 0));
  }
  EXPECT_TRUE(m_sessions.Find(strOther)) << "another user's session stays";
  size_t nLive = 0;
  for (const std::string& strId : mine) nLive += m_sessions.Find(strId) ? 1 : 0;
  EXPECT_EQ(nLive, WebSessions::kMaxSessionsPerUser);
  EXPECT_TRUE(m_sessions.Find(mine.back())) << "the newest stays, the oldest went";
  EXPECT_FALSE(m_sessions.Find(mine.front()));
}

TEST_F(WebSessionsTest, AFullTableDropsTheLeastRecentlyUsed) {
  std::string strFirst = m_sessions.Create(1, 0);
  std::string strSecond = m_sessions.Create(2, 0);
  // Both sessions were created at the same time. The tick makes the lookup below the only thing
  // that sets the first apart from the second.
  ++m_nNowMs;
  ASSERT_TRUE(m_sessions.Find(strFirst));  // used after the second
  // Users 3 to kMaxSessions + 1 add kMaxSessions - 1 sessions to the two above, one more than the
  // table holds, so exactly one has to go. Each has its own user, which keeps the limit per user
  // out of play.
  for (uint32_t nUin = 3; nUin < WebSessions::kMaxSessions + 2; ++nUin) {
    ++m_nNowMs;
    m_sessions.Create(nUin, 0);
  }
  EXPECT_TRUE(m_sessions.Find(strFirst));
  EXPECT_FALSE(m_sessions.Find(strSecond));
}

TEST_F(WebSessionsTest, EndedSessionsAndOtherFormsTokensAreRefused) {
  std::string strId = m_sessions.Create(1, 0);
  m_sessions.End(strId);
  EXPECT_FALSE(m_sessions.Find(strId));
  std::string strNonce = m_sessions.NewSignInNonce();
  std::string strToken = m_sessions.SignInToken(strNonce);
  EXPECT_TRUE(m_sessions.CheckSignInToken(strNonce, strToken));
  // A token is good only with the nonce it was made for.
  EXPECT_FALSE(m_sessions.CheckSignInToken(m_sessions.NewSignInNonce(), strToken));
  // An empty nonce is refused even with the token computed for it.
  EXPECT_FALSE(m_sessions.CheckSignInToken("", m_sessions.SignInToken("")));
  EXPECT_FALSE(m_sessions.CheckSignInToken(strNonce, strToken.substr(1)));
  // Clock and idle limit are the same as the fixture's, so a refusal can only come from something
  // each object holds for itself.
  WebSessions other(kIdleMs, [this] { return m_nNowMs; });
  EXPECT_FALSE(other.CheckSignInToken(strNonce, strToken)) << "a form of another process (before a restart)";
  // Equal but empty texts do not match, so a missing token cannot pass by being compared with
  // another missing one.
  EXPECT_FALSE(WebSessions::SameToken("", ""));
}

}  // namespace
