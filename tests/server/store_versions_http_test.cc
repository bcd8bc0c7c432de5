// The version commands of rfsd on the wire (list, fetch, restore), the
// Repr-Digest of downloads, and a stored content that no longer matches
// its digest; on each engine.
#include <json-c/json.h>

#include "server_fixture.h"
#include "server_log.h"

namespace rfsd_test {
namespace {

// SHA-256 of the test contents, as RFC 9530 byte sequences and in hex.
constexpr const char* kDigestOne = "sha-256=:dpLDrTVAu4A8Ags67mbNiIcSMjTqDG5xQ8Ct1z/0Me0=:";
constexpr const char* kDigestTwo = "sha-256=:P8TM/nRYcOLA2Z9x8w/wZWyN7dQcwdfT03aw2+aF4vM=:";
constexpr const char* kDigestEmpty = "sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=:";
// The same two digests in the spelling the version list uses: lowercase hex, where the Repr-Digest
// header has base64 between colons. A changed test content needs both spellings changed together.
constexpr const char* kHexOne = "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed";
constexpr const char* kHexTwo = "3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3";

// One element of the "versions" array. ParseVersions fills it by position, and the first three
// fields share a type, so swapping two of them would still compile and quietly mix up the values.
struct ListedVersion {
  int64_t nVersion;
  int64_t nStamp;
  int64_t nSize;
  std::string strSha256;
  bool bCurrent;
};

// Keeps the order the server sent, which the tests index by. A body that is not JSON, or has no
// "versions" key, gives an empty vector, so callers assert the size before they touch an element.
std::vector<ListedVersion> ParseVersions(const std::string& strBody) {
  std::vector<ListedVersion> versions;
  json_object* pDoc = json_tokener_parse(strBody.c_str());
  json_object* pList = nullptr;
  if (pDoc && json_object_object_get_ex(pDoc, "versions", &pList)) {
    for (size_t i = 0; i < json_object_array_length(pList); ++i) {
      json_object* pItem = json_object_array_get_idx(pList, i);
      // The value handed back is borrowed from pItem: json_object_object_get_ex takes no
      // reference, so it must not be released here and is good only while pDoc lives.
      auto Get = [pItem](const char* pszKey) {
        json_object* pValue = nullptr;
        json_object_object_get_ex(pItem, pszKey, &pValue);
        return pValue;
      };
      versions.push_back(ListedVersion{json_object_get_int64(Get("version")), json_object_get_int64(Get("updatetime")),
                                       json_object_get_int64(Get("fsize")), json_object_get_string(Get("sha256")),
                                       static_cast<bool>(json_object_get_boolean(Get("current")))});
    }
  }
  // Frees the whole tree, pList and the items included. It has to come after the loop, which by
  // then has copied each string into a std::string. A null pDoc from a failed parse is accepted.
  json_object_put(pDoc);
  return versions;
}

class StoreVersionsHttpTest : public ServerTest {
 protected:
  // The key is made for the same uin as the URL, so a call with nUin 6 passes the key check and
  // shows what the store answers about another user's file: 404, not 401. An empty strVersion
  // leaves the parameter out altogether.
  httplib::Result VersionCommand(const char* pszCommand, const char* pszName, const std::string& strVersion,
                                 uint32_t nUin = 5) {
    std::string strUrl = StoreUrl(pszCommand, nUin, "/1/", pszName, kOption);
    // Appended as given, without encoding, so that malformed values such as "1x" or "-1" reach the
    // server's own parsing.
    if (!strVersion.empty()) strUrl += "&version=" + strVersion;
    // The restore changes the store and is the one command here sent as a POST;
    // RefusalsChangeNothing expects a 405 when it comes as a GET.
    if (std::string(pszCommand) == "store_file_version_restore") {
      return m_pClient->Post(strUrl, KeyHeaders(Key(nUin)), "", "application/octet-stream");
    }
    return m_pClient->Get(strUrl, KeyHeaders(Key(nUin)));
  }
  // Looks at user 5 and directory /1/ only. A refused or missing answer is recorded as a failure
  // and returns an empty list, so the size assertion in the caller then ends the test.
  std::vector<ListedVersion> Versions(const char* pszName) {
    auto res = Get("store_file_versions", 5, "/1/", pszName);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? ParseVersions(res->body) : std::vector<ListedVersion>();
  }
};

TEST_P(StoreVersionsHttpTest, ListFetchAndRestore) {
  ASSERT_EQ(Status(Upload(5, "/1/", "f", "one")), 200);
  ASSERT_EQ(Status(Upload(5, "/1/", "f", "two")), 200);
  std::vector<ListedVersion> versions = Versions("f");
  ASSERT_EQ(versions.size(), 2u);
  // The list runs from the newest version to the oldest, with the current content as its first
  // entry.
  EXPECT_EQ(versions[0].nVersion, 2);
  EXPECT_TRUE(versions[0].bCurrent);
  EXPECT_EQ(versions[0].strSha256, kHexTwo);
  EXPECT_EQ(versions[1].nVersion, 1);
  EXPECT_FALSE(versions[1].bCurrent);
  EXPECT_EQ(versions[1].nSize, 3);
  EXPECT_EQ(versions[1].strSha256, kHexOne);
  // The two uploads follow each other without a wait, yet the later stamp must be strictly
  // greater; equal stamps fail.
  EXPECT_LT(versions[1].nStamp, versions[0].nStamp);

  auto old = VersionCommand("store_file_version_download", "f", "1");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200);
  EXPECT_EQ(old->body, "one");
  EXPECT_EQ(old->get_header_value("Repr-Digest"), kDigestOne);

  // A restore is a write: a new stamp, in the tree too, and what it
  // replaced is a version in turn.
  auto restored = VersionCommand("store_file_version_restore", "f", "1");
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->status, 200) << restored->body;
  EXPECT_NE(restored->body.find("\"fsize\":3"), std::string::npos) << restored->body;
  versions = Versions("f");
  // The restore adds to the history and moves nothing: version 3 has the bytes of version 1, while
  // 2 ("two") and 1 ("one") keep their numbers.
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].nVersion, 3);
  EXPECT_EQ(versions[0].strSha256, kHexOne);
  EXPECT_GT(versions[0].nStamp, versions[1].nStamp);
  // The stamp in the restore's answer, the one in the version list and the one in the tree must be
  // the same number, or a client would take its own restore for a later change.
  EXPECT_NE(restored->body.find("\"updatetime\":" + std::to_string(versions[0].nStamp)), std::string::npos);
  EXPECT_NE(TreeText(5).find("\"updatetime\":" + std::to_string(versions[0].nStamp)), std::string::npos);
  auto now = Get("store_file_download", 5, "/1/", "f");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "one");
  EXPECT_EQ(now->get_header_value("Repr-Digest"), kDigestOne);
  EXPECT_EQ(VersionCommand("store_file_version_download", "f", "2")->body, "two");

  // A deleted file's versions are still there to restore.
  ASSERT_EQ(Status(Get("store_file_delete", 5, "/1/", "f")), 200);
  versions = Versions("f");
  // Still three, not four: the delete turns version 3 from the current content into a kept one
  // under its own number, so the first entry stays and only its current flag falls.
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_FALSE(versions[0].bCurrent);
  // Here the restore has no current file to replace and must bring the name back by itself.
  ASSERT_EQ(Status(VersionCommand("store_file_version_restore", "f", "2")), 200);
  EXPECT_EQ(Get("store_file_download", 5, "/1/", "f")->body, "two");
}

TEST_P(StoreVersionsHttpTest, DownloadsCarryTheDigestOfTheirBytes) {
  const struct {
    const char* pszName;
    std::string strContent;
    const char* pszDigest;
  } cases[] = {{"a", "one", kDigestOne}, {"b", "two", kDigestTwo}, {"empty", "", kDigestEmpty}};
  // The empty file is among the cases because a download without any bytes must still carry the
  // header.
  for (const auto& c : cases) {
    ASSERT_EQ(Status(Upload(5, "/1/", c.pszName, c.strContent)), 200) << c.pszName;
    auto res = Get("store_file_download", 5, "/1/", c.pszName);
    ASSERT_TRUE(res) << c.pszName;
    EXPECT_EQ(res->body, c.strContent) << c.pszName;
    EXPECT_EQ(res->get_header_value("Repr-Digest"), c.pszDigest) << c.pszName;
  }
  // Appended bytes: the digest of the whole.
  ASSERT_EQ(Status(Upload(5, "/1/", "c", "o")), 200);
  // The last argument makes this an append, so "o" and "ne" add up to "one" and must give the
  // digest of the first case; hashing only the added "ne" would not.
  ASSERT_EQ(Status(Upload(5, "/1/", "c", "ne", true)), 200);
  EXPECT_EQ(Get("store_file_download", 5, "/1/", "c")->get_header_value("Repr-Digest"), kDigestOne);
}

TEST_P(StoreVersionsHttpTest, RefusalsChangeNothing) {
  ASSERT_EQ(Status(Upload(5, "/1/", "f", "one")), 200);
  ASSERT_EQ(Status(Upload(5, "/1/", "f", "two")), 200);
  // A version text that is not an acceptable number gives 400, and a well-formed one that finds
  // nothing gives 404. The cases for uin 6 go out with that user's own key, so the answer does not
  // reveal that the file exists.
  const struct {
    const char* pszCase;
    const char* pszCommand;
    const char* pszName;
    // Text rather than a number, so that malformed values can be sent. The nineteen digits of the
    // "too long" case are still below the int64 maximum, 9223372036854775807, so the 400 asked for
    // is not a matter of overflow.
    std::string strVersion;
    uint32_t nUin;
    int nStatus;
  } cases[] = {
      {"no version", "store_file_version_download", "f", "", 5, 400},
      {"version zero", "store_file_version_download", "f", "0", 5, 400},
      {"not a number", "store_file_version_restore", "f", "1x", 5, 400},
      {"negative", "store_file_version_restore", "f", "-1", 5, 400},
      {"leading zero", "store_file_version_download", "f", "01", 5, 400},
      {"too long", "store_file_version_download", "f", "1234567890123456789", 5, 400},
      {"no such version", "store_file_version_download", "f", "7", 5, 404},
      {"restore of no such version", "store_file_version_restore", "f", "7", 5, 404},
      {"no such file", "store_file_versions", "nothing", "", 5, 404},
      {"another user's file", "store_file_version_download", "f", "1", 6, 404},
      {"another user's restore", "store_file_version_restore", "f", "1", 6, 404},
  };
  for (const auto& c : cases) {
    auto res = VersionCommand(c.pszCommand, c.pszName, c.strVersion, c.nUin);
    ASSERT_TRUE(res) << c.pszCase;
    EXPECT_EQ(res->status, c.nStatus) << c.pszCase << ": " << res->body;
    EXPECT_FALSE(res->get_header_value("error").empty()) << c.pszCase;
  }
  // The key checks of every store command: a user's key for its own uin only.
  std::string strUrl = StoreUrl("store_file_version_download", 5, "/1/", "f", kOption) + "&version=1";
  EXPECT_EQ(Status(m_pClient->Get(strUrl)), 401);
  EXPECT_EQ(Status(m_pClient->Get(strUrl, KeyHeaders(Key(6)))), 401);
  EXPECT_EQ(Status(m_pClient->Get(StoreUrl("store_file_versions", 5, "/1/", "f", kOption), KeyHeaders(Key(6)))), 401);
  std::string strRestore = StoreUrl("store_file_version_restore", 5, "/1/", "f", kOption) + "&version=1";
  EXPECT_EQ(Status(m_pClient->Post(strRestore, KeyHeaders(Key(6)), "", "application/octet-stream")), 401);
  // The key is the right one this time, which leaves the method as the only ground for refusal.
  EXPECT_EQ(Status(m_pClient->Get(strRestore, KeyHeaders(Key(5)))), 405);
  // Neither a refused restore of version 1 ("one") nor any other case may have touched the file:
  // the content is still the second upload, and no third version has appeared.
  EXPECT_EQ(Get("store_file_download", 5, "/1/", "f")->body, "two");
  EXPECT_EQ(Versions("f").size(), 2u);
}

TEST_P(StoreVersionsHttpTest, ContentThatNoLongerMatchesItsDigestIsA500AndALogLine) {
  ASSERT_EQ(Status(Upload(5, "/1/", "f", "one")), 200);
  ASSERT_EQ(Status(Upload(5, "/1/", "f", "two")), 200);
  // Each engine has its own way to write text as a binary value.
  std::string strSet = GetParam() == Engine::kSqlite ? "CAST('rotten bytes' AS BLOB)"
                                                     : "convert_to('rotten bytes', 'UTF8')";
  std::string strError;
  // With no WHERE clause this hits the current content and the kept version alike. The stored
  // digests stay as they were, and that is what makes the mismatch.
  ASSERT_TRUE(m_pEngine->ExecBehind("UPDATE files SET content = " + strSet + "; UPDATE versions SET content = " + strSet,
                                    &strError))
      << strError;
  // Pushes out lines still pending from the uploads before the capture starts, so they don't end
  // up in it. The second flush does the same for the three requests before the captured text is
  // taken.
  rfsd::FlushLog();
  ::testing::internal::CaptureStderr();
  auto current = Get("store_file_download", 5, "/1/", "f");
  auto version = VersionCommand("store_file_version_download", "f", "1");
  auto restore = VersionCommand("store_file_version_restore", "f", "1");
  rfsd::FlushLog();
  std::string strLog = ::testing::internal::GetCapturedStderr();
  // Goes through pointers because httplib::Result can be moved but not copied, and an initializer
  // list would have to copy it.
  for (const httplib::Result* pRes : {&current, &version, &restore}) {
    ASSERT_TRUE(*pRes);
    EXPECT_EQ((*pRes)->status, 500);
    // The damaged bytes must not leak into the error body, and no digest may vouch for them.
    EXPECT_EQ((*pRes)->body.find("rotten"), std::string::npos) << (*pRes)->body;
    EXPECT_TRUE((*pRes)->get_header_value("Repr-Digest").empty());
  }
  EXPECT_NE(strLog.find("store_file_download uin=5 dir=/1/ name=f -> 500"), std::string::npos) << strLog;
  // The version download and the restore both name version 1, so a line from either one satisfies
  // this check.
  EXPECT_NE(strLog.find("name=f version=1 -> 500"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("(digest mismatch"), std::string::npos) << strLog;
  // The refused restore wrote nothing over the current content.
  EXPECT_EQ(Versions("f").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreVersionsHttpTest, BothEngines(), EngineName);

class StoreVersionsQuotaHttpTest : public StoreVersionsHttpTest {
 protected:
  // Runs before SetUp, so the limit of 100 bytes is set by the time SetUp does its work. The
  // second limit, 0, does not stop the two files written below.
  StoreVersionsQuotaHttpTest() { m_storeOptions.defaultQuota = rfsd::QuotaLimits{100, 0}; }
};

// A 507 names the bytes kept versions hold; a write that fits once they
// are dropped is taken, and drops them.
TEST_P(StoreVersionsQuotaHttpTest, KeptVersionsCountAndGiveWay) {
  ASSERT_EQ(Status(Upload(5, "/1/", "a", std::string(30, 'a'))), 200);
  ASSERT_EQ(Status(Upload(5, "/1/", "a", std::string(30, 'A'))), 200);
  // The current 30 bytes and these 80 make 110, over the limit even with every kept version gone,
  // so dropping versions would not help and they must survive the refusal.
  auto full = Upload(5, "/1/", "b", std::string(80, 'b'));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 507);
  // "used" counts everything held: 30 current and 30 kept make 60, and "versions" is the part of
  // it that is kept.
  for (const char* pszPart : {"\"quota\":\"bytes\"", "\"limit\":100", "\"used\":60", "\"versions\":30"}) {
    EXPECT_NE(full->body.find(pszPart), std::string::npos) << pszPart << " in " << full->body;
  }
  EXPECT_NE(full->get_header_value("error").find("kept versions included"), std::string::npos);
  EXPECT_EQ(Versions("a").size(), 2u);
  // With the kept 30 this would come to 120, without them to 90, so the write is taken and the old
  // version of "a" goes.
  ASSERT_EQ(Status(Upload(5, "/1/", "b", std::string(60, 'b'))), 200);
  EXPECT_EQ(Versions("a").size(), 1u);
  rfsd::QuotaState quota;
  ASSERT_EQ(m_pStore->GetQuota(5, &quota), rfsd::StoreResult::kOk);
  // Unlike "used" in the 507 body, this counter holds current content only: 30 and 60 bytes. Kept
  // versions have their own.
  EXPECT_EQ(quota.nUsedBytes, 90u);
  EXPECT_EQ(quota.nVersionBytes, 0u);
}

// A derived suite needs its own instantiation, and it runs only the tests declared under its name,
// not those of StoreVersionsHttpTest again.
INSTANTIATE_TEST_SUITE_P(Engines, StoreVersionsQuotaHttpTest, BothEngines(), EngineName);

}  // namespace
}  // namespace rfsd_test
