// The storage contract of file_store.h, one table of cases run on each
// engine (SQLite, PostgreSQL), and what only the shared database has:
// instances that see each other's changes and one key secret, a database
// that goes away and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "engine_store.h"
#include "pg_cluster.h"
#include "pg_store.h"
#include "test_support.h"

namespace rfsd {
namespace {

class StoreEngineTest : public rfsd_test::EngineStoreTest {
 protected:
  void SetUp() override {
    EngineStoreTest::SetUp();
    if (IsSkipped()) return;
    Reopen();
  }
  void Reopen() { Open(); }
  FileStamp Write(const std::string& strDir, const std::string& strName, const std::string& strData,
                  bool bAppend = false) {
    FileStamp stamp;
    EXPECT_EQ(m_pStore->WriteFile(1, strDir, strName, strData, bAppend, 100, "h:1", &stamp), StoreResult::kOk);
    return stamp;
  }
  std::string Read(const std::string& strDir, const std::string& strName) {
    std::string strContent;
    EXPECT_EQ(m_pStore->ReadFile(1, strDir, strName, &strContent), StoreResult::kOk);
    return strContent;
  }
  UserTree Tree(uint32_t nUin = 1) {
    UserTree tree;
    EXPECT_EQ(m_pStore->GetTree(nUin, &tree), StoreResult::kOk);
    return tree;
  }
};

TEST_P(StoreEngineTest, StampsRiseOnEveryWriteWithinOneSecond) {
  FileStamp first = Write("/1/", "a", "one");
  FileStamp second = Write("/1/", "a", "two!");
  FileStamp other = Write("/1/", "b", "");
  EXPECT_EQ(first.nBuildTime, 1000);
  EXPECT_EQ(first.nUpdateTime, 1000);
  EXPECT_EQ(second.nBuildTime, 1000);
  EXPECT_EQ(second.nUpdateTime, 1001);
  EXPECT_EQ(second.nSize, 4);
  EXPECT_EQ(other.nUpdateTime, 1002);
  m_tNow = 5000;
  EXPECT_EQ(Write("/1/", "a", "x").nUpdateTime, 5000);
  m_tNow = 10;  // the clock going back does not make stamps fall
  EXPECT_EQ(Write("/1/", "a", "y").nUpdateTime, 5001);
  EXPECT_EQ(Read("/1/", "a"), "y");
  EXPECT_EQ(Read("/1/", "b"), "");
}

TEST_P(StoreEngineTest, FoldersKeepTheirBuildTimeAndTakeEachChange) {
  Write("/1/a/", "f", "1");
  m_tNow = 2000;
  Write("/1/b/", "g", "2");
  UserTree tree = Tree();
  ASSERT_EQ(tree.folders.size(), 4u);
  const struct {
    const char* pszPath;
    int64_t nBuild, nUpdate;
  } expected[] = {{"/", 1000, 2000}, {"/1/", 1000, 2000}, {"/1/a/", 1000, 1000}, {"/1/b/", 2000, 2000}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tree.folders[i].strPath, expected[i].pszPath);
    EXPECT_EQ(tree.folders[i].nBuildTime, expected[i].nBuild) << expected[i].pszPath;
    EXPECT_EQ(tree.folders[i].nUpdateTime, expected[i].nUpdate) << expected[i].pszPath;
  }
  ASSERT_EQ(tree.files.size(), 2u);
  EXPECT_EQ(tree.files[0].strLocation, "h:1");
}

TEST_P(StoreEngineTest, AppendExtendsOrMakesAndRespectsTheLimit) {
  Write("/1/", "log", "ab", true);
  FileStamp stamp = Write("/1/", "log", "cd", true);
  EXPECT_EQ(stamp.nSize, 4);
  EXPECT_EQ(Read("/1/", "log"), "abcd");
  EXPECT_EQ(m_pStore->WriteFile(1, "/1/", "log", std::string(97, 'x'), true, 100, "h:1", nullptr),
            StoreResult::kTooLarge);
  EXPECT_EQ(m_pStore->WriteFile(1, "/2/", "new", std::string(101, 'x'), false, 100, "h:1", nullptr),
            StoreResult::kTooLarge);
  EXPECT_EQ(Read("/1/", "log"), "abcd");
  EXPECT_EQ(Tree().folders.size(), 2u);  // no "/2/" left behind
}

TEST_P(StoreEngineTest, DeleteDropsEmptyFoldersOnly) {
  Write("/1/a/b/", "f", "1");
  Write("/1/", "keep", "2");
  m_tNow = 3000;
  EXPECT_EQ(m_pStore->DeleteFile(1, "/1/a/b/", "f"), StoreResult::kOk);
  EXPECT_EQ(m_pStore->DeleteFile(1, "/1/a/b/", "f"), StoreResult::kNotFound);
  EXPECT_EQ(m_pStore->ReadFile(1, "/1/a/b/", "f", nullptr), StoreResult::kNotFound);
  UserTree tree = Tree();
  ASSERT_EQ(tree.folders.size(), 2u);
  EXPECT_EQ(tree.folders[1].strPath, "/1/");
  EXPECT_EQ(tree.folders[1].nUpdateTime, 3000);
  ASSERT_EQ(tree.files.size(), 1u);
  EXPECT_EQ(tree.files[0].strName, "keep");
}

TEST_P(StoreEngineTest, UsersAreSeparateAndEverythingSurvivesReopening) {
  Write("/1/", "a", "mine");
  EXPECT_EQ(m_pStore->ReadFile(2, "/1/", "a", nullptr), StoreResult::kNotFound);
  EXPECT_TRUE(Tree(2).files.empty());
  EXPECT_EQ(m_pStore->AddUser(1, "hash1"), StoreResult::kOk);
  EXPECT_EQ(m_pStore->AddUser(1, "hash2"), StoreResult::kExists);
  EXPECT_EQ(m_pStore->SetPasswordHash(3, "x"), StoreResult::kNotFound);
  Reopen();
  EXPECT_EQ(Read("/1/", "a"), "mine");
  std::optional<UserRecord> user;
  EXPECT_EQ(m_pStore->GetUser(1, &user), StoreResult::kOk);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->strPasswordHash, "hash1");
  EXPECT_EQ(m_pStore->GetUser(2, &user), StoreResult::kNotFound);
  EXPECT_FALSE(user);
  std::vector<uint32_t> uins;
  EXPECT_EQ(m_pStore->ListUsers(&uins), StoreResult::kOk);
  EXPECT_EQ(uins, std::vector<uint32_t>{1});
  // The stamp rule continues after reopening.
  EXPECT_EQ(Write("/1/", "a", "again").nUpdateTime, 1001);
}

// A deleted user leaves nothing: no files, folders, versions, own limits
// or counts; another user keeps everything. The user's keys stay refused,
// also once the number is added again, and that user's stamps go on rising.
TEST_P(StoreEngineTest, DeletingAUserTakesEverythingOfTheirsAndRetiresTheirKeys) {
  ASSERT_EQ(m_pStore->AddUser(1, "hash1"), StoreResult::kOk);
  ASSERT_EQ(m_pStore->AddUser(2, "hash2"), StoreResult::kOk);
  ASSERT_EQ(m_pStore->RevokeKeys(1), StoreResult::kOk);
  Write("/1/a/", "f", "first");
  FileStamp last = Write("/1/a/", "f", "second");  // keeps "first" as a version
  ASSERT_EQ(m_pStore->SetQuota(1, 50, std::nullopt), StoreResult::kOk);
  ASSERT_EQ(m_pStore->WriteFile(2, "/9/", "g", "other's", false, 100, "h:1", nullptr), StoreResult::kOk);

  EXPECT_EQ(m_pStore->DeleteUser(3), StoreResult::kNotFound);
  ASSERT_EQ(m_pStore->DeleteUser(1), StoreResult::kOk);
  EXPECT_EQ(m_pStore->DeleteUser(1), StoreResult::kNotFound);

  std::optional<UserRecord> user;
  EXPECT_EQ(m_pStore->GetUser(1, &user), StoreResult::kNotFound);
  std::vector<uint32_t> uins;
  ASSERT_EQ(m_pStore->ListUsers(&uins), StoreResult::kOk);
  EXPECT_EQ(uins, std::vector<uint32_t>{2});
  UserTree tree = Tree(1);
  EXPECT_TRUE(tree.files.empty());
  EXPECT_TRUE(tree.folders.empty());
  EXPECT_EQ(m_pStore->ListVersions(1, "/1/a/", "f", nullptr), StoreResult::kNotFound);
  QuotaState quota;
  ASSERT_EQ(m_pStore->GetQuota(1, &quota), StoreResult::kOk);
  EXPECT_EQ(quota.nUsedBytes, 0u);
  EXPECT_EQ(quota.nUsedFiles, 0u);
  EXPECT_EQ(quota.nVersionBytes, 0u);
  EXPECT_FALSE(quota.ownMaxBytes);
  std::string strOther;
  EXPECT_EQ(m_pStore->ReadFile(2, "/9/", "g", &strOther), StoreResult::kOk);
  EXPECT_EQ(strOther, "other's");

  // Keys of generation 1 (after the revocation) and before are refused.
  uint32_t nGeneration = 0;
  ASSERT_EQ(m_pStore->GetKeyGeneration(1, &nGeneration), StoreResult::kOk);
  EXPECT_EQ(nGeneration, 2u);
  ASSERT_EQ(m_pStore->AddUser(1, "hash new"), StoreResult::kOk);
  ASSERT_EQ(m_pStore->GetKeyGeneration(1, &nGeneration), StoreResult::kOk);
  EXPECT_EQ(nGeneration, 2u);
  ASSERT_EQ(m_pStore->GetUser(1, &user), StoreResult::kOk);
  EXPECT_EQ(user->nKeyGeneration, 2u);
  EXPECT_GT(Write("/1/", "b", "new").nUpdateTime, last.nUpdateTime);
  ASSERT_EQ(m_pStore->GetKeyGeneration(2, &nGeneration), StoreResult::kOk);
  EXPECT_EQ(nGeneration, 0u);
}

// Two stores on one PostgreSQL database, as two rfsd instances.
class SharedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strMissing = rfsd_test::EngineMissing(rfsd_test::Engine::kPostgres);
    if (!strMissing.empty()) GTEST_SKIP() << strMissing;
    m_options.fnNow = [] { return int64_t{1000}; };  // one second for everything
    m_options.defaultQuota = QuotaLimits{0, 20};
    std::string strError;
    ASSERT_TRUE(m_engine.Open(m_options, &strError)) << strError;
    m_pOther = m_engine.OpenAnother(m_options, &strError);
    ASSERT_NE(m_pOther, nullptr) << strError;
  }

  rfsd_test::TempDir m_dir;
  SqliteStore::Options m_options;
  rfsd_test::EngineStore m_engine{rfsd_test::Engine::kPostgres, m_dir.Path()};
  std::unique_ptr<Storage> m_pOther;
};

TEST_F(SharedDatabaseTest, EachInstanceSeesTheOthersFilesUsersKeyGenerationsAndSecret) {
  Storage& a = *m_engine.Get();
  Storage& b = *m_pOther;
  ASSERT_EQ(a.WriteFile(1, "/1/", "f", "from a", false, 100, "h:1", nullptr), StoreResult::kOk);
  std::string strContent;
  ASSERT_EQ(b.ReadFile(1, "/1/", "f", &strContent), StoreResult::kOk);
  EXPECT_EQ(strContent, "from a");
  ASSERT_EQ(a.AddUser(7, "hash"), StoreResult::kOk);
  EXPECT_EQ(b.AddUser(7, "other"), StoreResult::kExists);
  ASSERT_EQ(b.RevokeKeys(7), StoreResult::kOk);
  uint32_t nGeneration = 0;
  ASSERT_EQ(a.GetKeyGeneration(7, &nGeneration), StoreResult::kOk);
  EXPECT_EQ(nGeneration, 1u);

  std::string strFirst, strSecond;
  bool bMade = false;
  ASSERT_EQ(static_cast<PgStore&>(a).SharedKeySecret("secret of a, long enough", &strFirst, &bMade), StoreResult::kOk);
  EXPECT_TRUE(bMade);
  ASSERT_EQ(static_cast<PgStore&>(b).SharedKeySecret("secret of b, long enough", &strSecond, &bMade), StoreResult::kOk);
  EXPECT_FALSE(bMade);
  EXPECT_EQ(strFirst, "secret of a, long enough");
  EXPECT_EQ(strSecond, strFirst);
}

// Changes of one user through two instances at once are taken one after
// the other: no two writes share a stamp, and the file quota holds exactly.
TEST_F(SharedDatabaseTest, ConcurrentWritesOfOneUserThroughTwoInstancesKeepStampsAndQuotaExact) {
  constexpr int kThreads = 8;
  constexpr int kFilesEach = 5;  // 40 new files tried, the quota is 20
  std::vector<std::vector<StoreResult>> results(kThreads);
  std::vector<std::vector<int64_t>> stamps(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    Storage& store = t % 2 ? *m_pOther : *m_engine.Get();
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFilesEach; ++i) {
        FileStamp stamp;
        std::string strName = "f" + std::to_string(t) + "_" + std::to_string(i);
        results[t].push_back(store.WriteFile(3, "/1/d/", strName, "xy", false, 100, "h:1", &stamp));
        if (results[t].back() == StoreResult::kOk) stamps[t].push_back(stamp.nUpdateTime);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int64_t> seen;
  int nTaken = 0, nRefused = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (StoreResult eResult : results[t]) {
      if (eResult == StoreResult::kOk) ++nTaken;
      if (eResult == StoreResult::kOverFileQuota) ++nRefused;
    }
    for (int64_t nStamp : stamps[t]) EXPECT_TRUE(seen.insert(nStamp).second) << "stamp " << nStamp << " twice";
  }
  EXPECT_EQ(nTaken, 20);
  EXPECT_EQ(nRefused, 20);
  QuotaState quota;
  ASSERT_EQ(m_pOther->GetQuota(3, &quota), StoreResult::kOk);
  EXPECT_EQ(quota.nUsedFiles, 20u);
  EXPECT_EQ(quota.nUsedBytes, 40u);
  UserTree tree;
  ASSERT_EQ(m_engine.Get()->GetTree(3, &tree), StoreResult::kOk);
  EXPECT_EQ(tree.files.size(), 20u);
}

// The password of the connection string never reaches a log or a message.
TEST(ConninfoForLog, DropsThePasswordInBothForms) {
  const struct {
    const char* pszConninfo;
    const char* pszShown;
  } cases[] = {
      {"host=/tmp/a,/tmp/b user=rfsd password=s3cret dbname=files target_session_attrs=read-write",
       "user=rfsd dbname=files host=/tmp/a,/tmp/b target_session_attrs=read-write"},
      {"postgresql://rfsd:s3cret@db1:5433,db2/files?connect_timeout=3",
       "user=rfsd dbname=files host=db1,db2 port=5433, connect_timeout=3"},
  };
  for (const auto& c : cases) {
    std::string strShown = ConninfoForLog(c.pszConninfo);
    EXPECT_EQ(strShown.find("s3cret"), std::string::npos) << strShown;
    for (const char* pszPart : {"user=rfsd", "dbname=files", "host="}) {
      EXPECT_NE(strShown.find(pszPart), std::string::npos) << pszPart << " in " << strShown;
    }
  }
  EXPECT_EQ(ConninfoForLog("password='unterminated"), "(a connection string that libpq cannot read)");
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreEngineTest, rfsd_test::BothEngines(), rfsd_test::EngineName);

}  // namespace
}  // namespace rfsd
