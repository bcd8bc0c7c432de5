// Versions and content digests of the storage, on each engine: what a
// write, an append and a delete keep, the limits of count, age and bytes,
// and content changed behind the store's back.
#include <gtest/gtest.h>

#include <atomic>

#include "content_digest.h"
#include "engine_store.h"
#include "test_support.h"

namespace rfsd {
namespace {

// The helpers work as user 1 in directory /1/. A test sets m_options first and then calls Open,
// which it may call again to reopen the same store under other limits; m_tNow is the clock the
// stamps and ages come from.
class StoreVersionsTest : public rfsd_test::EngineStoreTest {
 protected:
  StoreResult Write(const std::string& strName, const std::string& strData, bool bAppend = false) {
    return m_pStore->WriteFile(1, "/1/", strName, strData, bAppend, 1000, "h:1", nullptr);
  }
  // Expects success, so a test that looks for kNotFound calls ListVersions directly. The same goes
  // for Version and ReadVersion.
  std::vector<FileVersion> List(const std::string& strName) {
    std::vector<FileVersion> versions;
    EXPECT_EQ(m_pStore->ListVersions(1, "/1/", strName, &versions), StoreResult::kOk) << strName;
    return versions;
  }
  // Reads the current version as well as kept ones by number, and hashes the bytes again, so each
  // use also checks that the returned digest belongs to the returned content.
  std::string Version(const std::string& strName, int64_t nVersion) {
    std::string strContent, strDigest;
    EXPECT_EQ(m_pStore->ReadVersion(1, "/1/", strName, nVersion, &strContent, &strDigest), StoreResult::kOk)
        << strName << " version " << nVersion;
    EXPECT_EQ(strDigest, Sha256(strContent));
    return strContent;
  }
  // nUsedBytes counts current content and nVersionBytes the kept versions; the byte quota applies
  // to their sum.
  QuotaState Quota() {
    QuotaState quota;
    EXPECT_EQ(m_pStore->GetQuota(1, &quota), StoreResult::kOk);
    return quota;
  }
  // The content of the named file (or its versions) changed on the disk.
  void Corrupt(const char* pszTable, const std::string& strName) {
    std::string strSet = GetParam() == rfsd_test::Engine::kSqlite ? "CAST('rotten bytes' AS BLOB)"
                                                                   : "convert_to('rotten bytes', 'UTF8')";
    std::string strError;
    // Changes only the content column, so the stored digest no longer fits. Rows are picked by
    // name alone, whatever their user, directory or version. A failed assertion leaves just this
    // helper, and the calling test goes on with the failure recorded.
    ASSERT_TRUE(m_pEngine->ExecBehind(std::string("UPDATE ") + pszTable + " SET content = " + strSet +
                                          " WHERE name = '" + strName + "'",
                                      &strError))
        << strError;
  }
};

TEST_P(StoreVersionsTest, OverwriteAppendAndDeleteKeepWhatTheyReplace) {
  Open();
  ASSERT_EQ(Write("f", "one"), StoreResult::kOk);
  // Moves the clock by hand so that each write gets a stamp of its own: 1000, 1001 and 1002.
  ++m_tNow;
  ASSERT_EQ(Write("f", "two"), StoreResult::kOk);
  ++m_tNow;
  // An append makes a new version too: "two" is kept whole, and "two+3" becomes the current
  // content.
  ASSERT_EQ(Write("f", "+3", true), StoreResult::kOk);
  std::vector<FileVersion> versions = List("f");
  ASSERT_EQ(versions.size(), 3u);
  const struct {
    int64_t nVersion;
    int64_t nStamp;
    const char* pszContent;
    bool bCurrent;
  } expected[] = {{3, 1002, "two+3", true}, {2, 1001, "two", false}, {1, 1000, "one", false}};
  for (size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i].nVersion, expected[i].nVersion) << i;
    EXPECT_EQ(versions[i].nStamp, expected[i].nStamp) << i;
    EXPECT_EQ(versions[i].bCurrent, expected[i].bCurrent) << i;
    EXPECT_EQ(versions[i].nSize, static_cast<int64_t>(std::string(expected[i].pszContent).size())) << i;
    EXPECT_EQ(versions[i].strSha256, Sha256(expected[i].pszContent)) << i;
    EXPECT_EQ(Version("f", expected[i].nVersion), expected[i].pszContent) << i;
  }
  // "one" and "two" at 3 bytes each; the 5 bytes of the current "two+3" are not counted here.
  EXPECT_EQ(Quota().nVersionBytes, 6u);

  // A deleted file's contents stay listed, and a new file of the name goes
  // on with the numbers.
  ASSERT_EQ(m_pStore->DeleteFile(1, "/1/", "f"), StoreResult::kOk);
  versions = List("f");
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_FALSE(versions[0].bCurrent);
  EXPECT_EQ(Version("f", 3), "two+3");
  EXPECT_EQ(m_pStore->ReadFile(1, "/1/", "f", nullptr), StoreResult::kNotFound);
  EXPECT_EQ(Quota().nUsedBytes, 0u);
  // The delete moved the 5 bytes of "two+3" over to the kept 6, which is why the used count fell
  // to 0.
  EXPECT_EQ(Quota().nVersionBytes, 11u);
  ASSERT_EQ(Write("f", "again"), StoreResult::kOk);
  versions = List("f");
  ASSERT_EQ(versions.size(), 4u);
  // Numbering goes on from the deleted file's last version, 3. Starting again at 1 would let one
  // number stand for two contents.
  EXPECT_EQ(versions[0].nVersion, 4);
  EXPECT_TRUE(versions[0].bCurrent);
  EXPECT_EQ(Version("f", 4), "again");

  std::string strContent;
  EXPECT_EQ(m_pStore->ReadVersion(1, "/1/", "f", 9, &strContent, nullptr), StoreResult::kNotFound);
  // Another user gets the same answer as for a version that does not exist.
  EXPECT_EQ(m_pStore->ReadVersion(2, "/1/", "f", 1, &strContent, nullptr), StoreResult::kNotFound);
  std::vector<FileVersion> none;
  EXPECT_EQ(m_pStore->ListVersions(1, "/1/", "never", &none), StoreResult::kNotFound);
  EXPECT_EQ(m_pStore->ListVersions(2, "/1/", "f", &none), StoreResult::kNotFound);
}

TEST_P(StoreVersionsTest, CountAndAgeLimitsPruneTheOldest) {
  m_options.versions = VersionLimits{3, 100};
  Open();
  // The clock stands still here, so age plays no part: with 6 current and 5, 4 and 3 kept,
  // versions 2 and 1 go by count alone.
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(Write("f", "v" + std::to_string(i)), StoreResult::kOk);
  std::vector<FileVersion> versions = List("f");
  ASSERT_EQ(versions.size(), 4u);  // the current one and three kept
  EXPECT_EQ(versions.back().nVersion, 3);
  EXPECT_EQ(Version("f", 3), "v3");
  // Three kept versions of two bytes each.
  EXPECT_EQ(Quota().nVersionBytes, 6u);
  std::string strContent;
  EXPECT_EQ(m_pStore->ReadVersion(1, "/1/", "f", 2, &strContent, nullptr), StoreResult::kNotFound);

  // Past the age, versions are no longer shown, and the next write of any
  // file drops them.
  m_tNow += 101;
  // The age limit covers kept versions only; the current content is just as old and stays.
  EXPECT_EQ(List("f").size(), 1u);
  ASSERT_EQ(Write("g", "other"), StoreResult::kOk);
  EXPECT_EQ(Quota().nVersionBytes, 0u);
  EXPECT_EQ(m_pStore->ReadVersion(1, "/1/", "f", 5, &strContent, nullptr), StoreResult::kNotFound);
  EXPECT_EQ(Version("f", 6), "v6");

  // With no versions kept, a write replaces and a delete removes outright.
  m_options.versions = VersionLimits{0, 0};
  // Reopens the same store with the new limits; "f" and "g" are still there from before.
  Open();
  ASSERT_EQ(Write("g", "replaced"), StoreResult::kOk);
  ASSERT_EQ(m_pStore->DeleteFile(1, "/1/", "f"), StoreResult::kOk);
  EXPECT_EQ(List("g").size(), 1u);
  std::vector<FileVersion> none;
  // With neither a current file nor a kept version left, the name is unknown, as if it had never
  // been written.
  EXPECT_EQ(m_pStore->ListVersions(1, "/1/", "f", &none), StoreResult::kNotFound);
  EXPECT_EQ(Quota().nVersionBytes, 0u);
}

// Versions count against the byte quota; they make room, oldest first,
// before a write is refused, and a refused write keeps them.
TEST_P(StoreVersionsTest, VersionsCountAgainstTheByteQuotaAndGiveWayFirst) {
  m_options.defaultQuota = QuotaLimits{100, 0};
  Open();
  // Each step starts from what the one before left. At "c", 50 current, 50 kept and 30 new bytes
  // make 130; dropping a's 30 brings that to exactly 100, which is allowed. The first "d" would
  // need 110 for current files alone and is refused with the kept 20 untouched; the second needs
  // exactly 100 and takes them.
  const struct {
    const char* pszCase;
    const char* pszName;
    size_t nBytes;
    StoreResult eResult;
    uint64_t nUsedAfter;
    uint64_t nVersionsAfter;
  } steps[] = {
      {"first", "a", 30, StoreResult::kOk, 30, 0},
      {"rewrite keeps the old 30", "a", 30, StoreResult::kOk, 30, 30},
      {"second file beside it", "b", 20, StoreResult::kOk, 50, 30},
      {"rewrite of b, up to the quota", "b", 20, StoreResult::kOk, 50, 50},
      {"a third file takes the oldest version's room (a's)", "c", 30, StoreResult::kOk, 80, 20},
      {"the current files alone would pass it", "d", 30, StoreResult::kOverByteQuota, 80, 20},
      {"room made from the last version (b's)", "d", 20, StoreResult::kOk, 100, 0},
  };
  for (const auto& c : steps) {
    // A new stamp for every step makes it plain which version is the oldest: a's was replaced two
    // steps before b's.
    m_tNow += 1;
    // The content is the first letter of the name repeated, so a rewrite stores identical bytes,
    // and still the old ones are kept as a version.
    EXPECT_EQ(Write(c.pszName, std::string(c.nBytes, *c.pszName)), c.eResult) << c.pszCase;
    QuotaState quota = Quota();
    EXPECT_EQ(quota.nUsedBytes, c.nUsedAfter) << c.pszCase;
    EXPECT_EQ(quota.nVersionBytes, c.nVersionsAfter) << c.pszCase;
  }
  EXPECT_EQ(List("a").size(), 1u);
  EXPECT_EQ(List("b").size(), 1u);
}

TEST_P(StoreVersionsTest, ContentChangedBehindTheStoresBackIsRefused) {
  Open();
  ASSERT_EQ(Write("f", "good bytes"), StoreResult::kOk);
  ASSERT_EQ(Write("f", "newer good bytes"), StoreResult::kOk);
  ASSERT_EQ(Write("g", "untouched"), StoreResult::kOk);
  std::string strContent, strDigest;
  ASSERT_EQ(m_pStore->ReadFile(1, "/1/", "f", &strContent, &strDigest), StoreResult::kOk);
  EXPECT_EQ(strDigest, Sha256("newer good bytes"));

  // Damages the current content only. It is also version 2, so reading it by number must fail as
  // well, while version 1 lies in the other table and still reads.
  Corrupt("files", "f");
  strContent.clear();
  EXPECT_EQ(m_pStore->ReadFile(1, "/1/", "f", &strContent), StoreResult::kCorrupt);
  // A refused read hands over none of the damaged bytes.
  EXPECT_EQ(strContent, "");
  EXPECT_EQ(m_pStore->ReadVersion(1, "/1/", "f", 2, &strContent, nullptr), StoreResult::kCorrupt);
  EXPECT_EQ(Version("f", 1), "good bytes");
  Corrupt("versions", "f");
  EXPECT_EQ(m_pStore->ReadVersion(1, "/1/", "f", 1, &strContent, nullptr), StoreResult::kCorrupt);
  EXPECT_EQ(strContent, "");
  // The damage is confined to "f"; another file in the same store still reads.
  ASSERT_EQ(m_pStore->ReadFile(1, "/1/", "g", &strContent), StoreResult::kOk);
  EXPECT_EQ(strContent, "untouched");
  // A new write replaces the damaged content with sound bytes.
  ASSERT_EQ(Write("f", "rewritten"), StoreResult::kOk);
  ASSERT_EQ(m_pStore->ReadFile(1, "/1/", "f", &strContent), StoreResult::kOk);
  EXPECT_EQ(strContent, "rewritten");
}

// A store made before versions and digests (its tables as they were then)
// opens with every file, whose digest is computed on the way up.
TEST_P(StoreVersionsTest, AStoreFromBeforeVersionsKeepsItsFilesAndGetsDigests) {
  Open();
  ASSERT_EQ(Write("old", "from the old days"), StoreResult::kOk);
  // The store is closed before its tables are altered beneath it, and the Open further down then
  // meets them as an older store.
  m_pEngine->Close();
  bool bSqlite = GetParam() == rfsd_test::Engine::kSqlite;
  std::string strBack = std::string("ALTER TABLE files DROP COLUMN version; ALTER TABLE files DROP COLUMN sha256; "
                                    "ALTER TABLE usage DROP COLUMN version_bytes; DROP TABLE versions; ") +
                        (bSqlite ? "PRAGMA user_version = 2;" : "UPDATE rfsd_schema SET version = 1;");
  std::string strError;
  ASSERT_TRUE(m_pEngine->ExecBehind(strBack, &strError)) << strError;

  Open();
  std::string strContent, strDigest;
  ASSERT_EQ(m_pStore->ReadFile(1, "/1/", "old", &strContent, &strDigest), StoreResult::kOk);
  EXPECT_EQ(strContent, "from the old days");
  std::vector<FileVersion> versions = List("old");
  // The old file comes up as a single current version. Its number is 1, as the next write shows by
  // keeping it under 1 and taking 2 itself.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].strSha256, Sha256("from the old days"));
  EXPECT_TRUE(versions[0].bCurrent);
  ASSERT_EQ(Write("old", "new"), StoreResult::kOk);
  EXPECT_EQ(Version("old", 1), "from the old days");
  EXPECT_EQ(Version("old", 2), "new");
  // The digest was stored, not only computed: damage is found.
  Corrupt("versions", "old");
  // The write of "new" moved the old content into the versions table, so this damage can only be
  // noticed against the digest the upgrade stored.
  EXPECT_EQ(m_pStore->ReadVersion(1, "/1/", "old", 1, &strContent, nullptr), StoreResult::kCorrupt);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreVersionsTest, rfsd_test::BothEngines(), rfsd_test::EngineName);

}  // namespace
}  // namespace rfsd
