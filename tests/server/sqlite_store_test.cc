#include <gtest/gtest.h>

#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>

#include "sqlite_store.h"
#include "test_support.h"

namespace rfsd {
namespace {

// A database written by the first schema (before key generations, quotas
// and usage counts) opens with its users, files and usage intact.
TEST(SqliteStoreUpgrade, FirstSchemaDatabaseKeepsEverything) {
  rfsd_test::TempDir dir;
  std::string strPath = dir.Path() + "/rfsd.db";
  sqlite3* pDb = nullptr;
  ASSERT_EQ(sqlite3_open(strPath.c_str(), &pDb), SQLITE_OK);
  const char* pszFirstSchema = R"sql(
    PRAGMA journal_mode=WAL;
    CREATE TABLE users(uin INTEGER PRIMARY KEY, pwhash TEXT NOT NULL, created INTEGER NOT NULL);
    CREATE TABLE stamps(uin INTEGER PRIMARY KEY, last INTEGER NOT NULL);
    CREATE TABLE folders(uin INTEGER NOT NULL, path TEXT NOT NULL, parent TEXT NOT NULL,
      buildtime INTEGER NOT NULL, updatetime INTEGER NOT NULL, PRIMARY KEY(uin, path));
    CREATE INDEX folders_by_parent ON folders(uin, parent);
    CREATE TABLE files(uin INTEGER NOT NULL, dir TEXT NOT NULL, name TEXT NOT NULL, content BLOB NOT NULL,
      fsize INTEGER NOT NULL, buildtime INTEGER NOT NULL, updatetime INTEGER NOT NULL, location TEXT NOT NULL,
      PRIMARY KEY(uin, dir, name));
    INSERT INTO users VALUES(7, 'hash7', 1);
    INSERT INTO stamps VALUES(7, 500);
    INSERT INTO folders VALUES(7, '/', '', 400, 500), (7, '/1/', '/', 400, 500);
    INSERT INTO files VALUES(7, '/1/', 'a', 'abc', 3, 400, 400, 'h:1'), (7, '/1/', 'b', 'hello', 5, 500, 500, 'h:1');
    PRAGMA user_version = 1;
  )sql";
  ASSERT_EQ(sqlite3_exec(pDb, pszFirstSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(pDb);
  sqlite3_close(pDb);

  SqliteStore::Options options;
  options.defaultQuota = QuotaLimits{9, 10};
  std::string strError;
  auto pStore = SqliteStore::Open(strPath, options, &strError);
  ASSERT_NE(pStore, nullptr) << strError;
  std::optional<UserRecord> user;
  ASSERT_EQ(pStore->GetUser(7, &user), StoreResult::kOk);
  EXPECT_EQ(user->strPasswordHash, "hash7");
  EXPECT_EQ(user->nKeyGeneration, 0u);
  QuotaState quota;
  ASSERT_EQ(pStore->GetQuota(7, &quota), StoreResult::kOk);
  EXPECT_EQ(quota.nUsedBytes, 8u);
  EXPECT_EQ(quota.nUsedFiles, 2u);
  EXPECT_EQ(pStore->WriteFile(7, "/1/", "c", "xx", false, 100, "h:1", nullptr), StoreResult::kOverByteQuota);
  EXPECT_EQ(pStore->WriteFile(7, "/1/", "c", "x", false, 100, "h:1", nullptr), StoreResult::kOk);
  std::string strContent;
  EXPECT_EQ(pStore->ReadFile(7, "/1/", "b", &strContent), StoreResult::kOk);
  EXPECT_EQ(strContent, "hello");
  EXPECT_EQ(pStore->SetPasswordHash(7, "hash7b"), StoreResult::kOk);
  uint32_t nGeneration = 0;
  EXPECT_EQ(pStore->GetKeyGeneration(7, &nGeneration), StoreResult::kOk);
  EXPECT_EQ(nGeneration, 1u);
}

// A store of the current schema made before users could be deleted (no
// table of deleted users) gets that table at its next open, and a user
// deleted then stays refused.
TEST(SqliteStoreUpgrade, AStoreWithoutTheDeletedUsersTableGetsItAtOpen) {
  rfsd_test::TempDir dir;
  std::string strPath = dir.Path() + "/rfsd.db";
  std::string strError;
  {
    auto pStore = SqliteStore::Open(strPath, &strError);
    ASSERT_NE(pStore, nullptr) << strError;
    ASSERT_EQ(pStore->AddUser(7, "hash7"), StoreResult::kOk);
  }
  sqlite3* pDb = nullptr;
  ASSERT_EQ(sqlite3_open(strPath.c_str(), &pDb), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(pDb, "DROP TABLE retired_users", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(pDb);
  sqlite3_close(pDb);

  auto pStore = SqliteStore::Open(strPath, &strError);
  ASSERT_NE(pStore, nullptr) << strError;
  ASSERT_EQ(pStore->DeleteUser(7), StoreResult::kOk);
  uint32_t nGeneration = 0;
  ASSERT_EQ(pStore->GetKeyGeneration(7, &nGeneration), StoreResult::kOk);
  EXPECT_EQ(nGeneration, 1u);
}

// On a full disk deletes still work (they take the reserve), and writes are
// refused as "disk full" rather than failing. Needs a small file system of
// its own: a tmpfs mounted in a mount namespace of this thread (root only).
TEST(SqliteStoreFullDisk, DeletesWorkWhenTheDiskIsFull) {
  rfsd_test::TempDir dir;
  std::string strMount = dir.Path() + "/small";
  ::mkdir(strMount.c_str(), 0700);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", strMount.c_str(), "tmpfs", 0, "size=6m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  }
  SqliteStore::Options options;
  options.nReserveBytes = 1u << 20;
  std::string strChunk(64 << 10, 'x');
  {
    // Half the files go into the database itself (closing checkpoints), as
    // on a server that has run for a while.
    std::string strError;
    auto pStore = SqliteStore::Open(strMount + "/rfsd.db", options, &strError);
    ASSERT_NE(pStore, nullptr) << strError;
    for (int i = 0; i < 20; i += 2) {
      ASSERT_EQ(pStore->WriteFile(1, "/1/", "f" + std::to_string(i), strChunk, false, 1u << 20, "h:1", nullptr),
                StoreResult::kOk);
    }
  }
  {
    std::string strError;
    auto pStore = SqliteStore::Open(strMount + "/rfsd.db", options, &strError);
    ASSERT_NE(pStore, nullptr) << strError;
    int nOdd = 1;
    StoreResult eResult = StoreResult::kOk;
    while (nOdd < 200 && (eResult = pStore->WriteFile(1, "/1/", "f" + std::to_string(nOdd), strChunk, false,
                                                      1u << 20, "h:1", nullptr)) == StoreResult::kOk) {
      nOdd += 2;
    }
    ASSERT_EQ(eResult, StoreResult::kDiskFull);
    ASSERT_GT(nOdd, 3);
    for (int i = 0; i < 20; i += 2) {
      EXPECT_EQ(pStore->DeleteFile(1, "/1/", "f" + std::to_string(i)), StoreResult::kOk) << i;
    }
    EXPECT_EQ(pStore->WriteFile(1, "/1/", "new", "x", false, 100, "h:1", nullptr), StoreResult::kDiskFull);
    EXPECT_EQ(pStore->ReadFile(1, "/1/", "f1", nullptr), StoreResult::kOk);
  }
  std::string strError;
  auto pStore = SqliteStore::Open(strMount + "/rfsd.db", &strError);
  ASSERT_NE(pStore, nullptr) << strError;
  EXPECT_EQ(pStore->ReadFile(1, "/1/", "f0", nullptr), StoreResult::kNotFound);
  EXPECT_EQ(pStore->ReadFile(1, "/1/", "f1", nullptr), StoreResult::kOk);
  pStore.reset();
  ::umount2(strMount.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace rfsd
