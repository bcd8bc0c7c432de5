/*
 * Exercises the key endpoint over HTTP on each storage engine. A packed request is posted with
 * Basic credentials, the packed answer is decoded, and an issued key is then presented to the
 * store commands to see what it opens. Refusals use the same packed answer, so each is checked for
 * its HTTP status, its result byte and a payload that holds no key. The one user these tests rely
 * on is added during set-up.
 */
#include "key_service.h"
#include "password.h"
#include "server_fixture.h"

namespace rfsd_test {
namespace {

class KeyServiceTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(m_pStore->AddUser(4321, *rfsd::HashPassword("right password")), rfsd::StoreResult::kOk);
  }
  httplib::Result Ask(const std::string& strAuth, const std::string& strBody,
                      const std::string& strPath = "/cs/send?cmd=2057") {
    httplib::Headers headers;
    // An empty strAuth sends no Authorization header at all, which is how the "no credentials"
    // case differs from a malformed header.
    if (!strAuth.empty()) headers.emplace("Authorization", strAuth);
    return m_pClient->Post(strPath, headers, strBody, "application/octet-stream");
  }
};

TEST_P(KeyServiceTest, IssuedKeyOpensTheUsersStore) {
  auto res = Ask(BasicAuth("4321:right password"), PackedRequest(4321));
  ASSERT_TRUE(HasExactLength(res));
  EXPECT_EQ(res->status, 200);
  rfsd::KeyResponseFields answer;
  ASSERT_TRUE(rfsd::UnpackKeyResponse(res->body, &answer));
  EXPECT_EQ(answer.byHeadA, 13);
  EXPECT_EQ(answer.dwHeadB, 4321u);
  EXPECT_EQ(answer.byResult, 0);
  // Seven bytes precede the payload: head byte, four-byte number, result byte and length byte.
  EXPECT_EQ(res->body.size(), 7 + answer.strPayload.size());  // nothing after the key

  // The key works for the option string's 16 letters and this user only.
  auto up = m_pClient->Post(StoreUrl("store_file_overwrite_ex", 4321, "/1/", "f", kOption),
                            KeyHeaders(answer.strPayload), "data", "application/octet-stream");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  auto other = m_pClient->Get(StoreUrl("store_user_get_tree", 4322, nullptr, nullptr, kOption),
                              KeyHeaders(answer.strPayload));
  EXPECT_EQ(other->status, 401);
}

TEST_P(KeyServiceTest, RefusalsCarryANonZeroResultAndNoKey) {
  // Result bytes pair with statuses: 1 with 400, 2 with 401, 3 with 403 and 4 with 404. The short
  // request keeps 19 bytes, one less than the 20 fixed bytes that come before the nonce.
  const struct {
    const char* pszCase;
    std::string strAuth;
    std::string strBody;
    std::string strPath;
    int nStatus;
    uint8_t byResult;
  } cases[] = {
      {"wrong password", BasicAuth("4321:wrong password"), PackedRequest(4321), "/cs/send?cmd=2057", 401, 2},
      {"unknown user", BasicAuth("9999:right password"), PackedRequest(9999), "/cs/send?cmd=2057", 401, 2},
      {"no credentials", "", PackedRequest(4321), "/cs/send?cmd=2057", 401, 2},
      {"not basic", "Bearer abc", PackedRequest(4321), "/cs/send?cmd=2057", 401, 2},
      {"bad base64", "Basic !!!", PackedRequest(4321), "/cs/send?cmd=2057", 401, 2},
      {"no colon", BasicAuth("4321"), PackedRequest(4321), "/cs/send?cmd=2057", 401, 2},
      {"request for another user", BasicAuth("4321:right password"), PackedRequest(1234), "/cs/send?cmd=2057", 403, 3},
      {"short request", BasicAuth("4321:right password"), PackedRequest(4321).substr(0, 19), "/cs/send?cmd=2057", 400,
       1},
      {"other command", BasicAuth("4321:right password"), PackedRequest(4321), "/cs/send?cmd=2058", 404, 4},
      {"no command", BasicAuth("4321:right password"), PackedRequest(4321), "/cs/send", 404, 4},
  };
  for (const auto& c : cases) {
    PassBackOff();  // each case alone, not behind the back-off of an earlier one
    auto res = Ask(c.strAuth, c.strBody, c.strPath);
    ASSERT_TRUE(HasExactLength(res)) << c.pszCase;
    EXPECT_EQ(res->status, c.nStatus) << c.pszCase;
    rfsd::KeyResponseFields answer;
    ASSERT_TRUE(rfsd::UnpackKeyResponse(res->body, &answer)) << c.pszCase;
    EXPECT_EQ(answer.byResult, c.byResult) << c.pszCase;
    EXPECT_FALSE(answer.strPayload.empty()) << c.pszCase;  // a message, never a key
    EXPECT_EQ(answer.strPayload.find("v1."), std::string::npos) << c.pszCase;
    EXPECT_EQ(answer.strPayload.find("v2."), std::string::npos) << c.pszCase;
  }
  // A GET is refused for its method even though the path and command are right.
  auto get = m_pClient->Get("/cs/send?cmd=2057");
  ASSERT_TRUE(HasExactLength(get));
  EXPECT_EQ(get->status, 405);
}

INSTANTIATE_TEST_SUITE_P(Engines, KeyServiceTest, BothEngines(), EngineName);

}  // namespace
}  // namespace rfsd_test
