// conflicts.json: what is saved loads back; a damaged record is put aside
// and a new one started; entries without their members are skipped; the
// same conflict added twice is kept once.
#include "localstore/conflict_record.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs.h"
#include "test_support.h"

namespace {

// The last member depends on which side was kept: a path to a copy if the cloud version was,
// otherwise the text naming the stamp of the version in the store.
ConflictRecord Record(const std::string& strPath, int32_t nCloudStamp, bool bCloudKept) {
  return ConflictRecord{1001, strPath, 1700000000, nCloudStamp, bCloudKept,
                        bCloudKept ? "/some/copy" : StoreVersionText(nCloudStamp)};
}

TEST(ConflictRecordTest, SavedRecordsLoadBackAndRepeatsAreKeptOnce) {
  roamtest::TempHome home;
  std::string strFile = ConflictRecordFile(kTestUin);
  ASSERT_FALSE(strFile.empty());
  std::vector<ConflictRecord> vecLoaded;
  EXPECT_TRUE(LoadConflictRecords(strFile, &vecLoaded)) << "no record is an empty one";
  EXPECT_TRUE(vecLoaded.empty());

  // The quotes and the backslash in the first path must be escaped in the JSON and come back
  // unchanged.
  std::vector<ConflictRecord> vecSaved = {Record("/a \"quoted\"\\name", 1700000050, true),
                                          Record("/dir/b.dat", 1700000060, false)};
  ASSERT_TRUE(AddConflictRecords(strFile, vecSaved));
  // Repeats the second record, so the file must still hold two, in the order they were added.
  ASSERT_TRUE(AddConflictRecords(strFile, {vecSaved[1]}));
  ASSERT_TRUE(LoadConflictRecords(strFile, &vecLoaded));
  EXPECT_EQ(vecLoaded, vecSaved);
  EXPECT_EQ(vecLoaded[1].strOther, "version in the store, stamp 1700000060");
}

TEST(ConflictRecordTest, DamagedRecordIsPutAsideAndSkippedEntriesAreDropped) {
  roamtest::TempHome home;
  std::string strFile = ConflictRecordFile(kTestUin);
  // The new home has no such folder yet, and std::ofstream does not create one.
  ASSERT_EQ(platform::CreateDirectoryChain(platform::FolderOf(strFile)), platform::fserr::kOk);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load.
  std::ofstream(strFile, std::ios::binary) << "{\"conflicts\":[{\"app\":1";
  std::vector<ConflictRecord> vecLoaded;
  // Damage makes the load fail, unlike a missing file, which counts as an empty record.
  EXPECT_FALSE(LoadConflictRecords(strFile, &vecLoaded));
  ASSERT_TRUE(AddConflictRecords(strFile, {Record("/new.dat", 5, true)}));
  std::string strAside;
  EXPECT_EQ(platform::ReadFileContents(strFile + ".damaged", &strAside), platform::fserr::kOk);
  EXPECT_EQ(strAside, "{\"conflicts\":[{\"app\":1");
  ASSERT_TRUE(LoadConflictRecords(strFile, &vecLoaded));
  ASSERT_EQ(vecLoaded.size(), 1u);

  // Of the three entries, the first lacks most members and the second is a number, so only "/y" is
  // loaded. One bad entry does not fail the whole file.
  std::ofstream(strFile, std::ios::binary | std::ios::trunc)
      << R"({"conflicts":[{"app":1,"path":"/x"},7,{"app":2,"path":"/y","localstamp":1,"cloudstamp":2,)"
         R"("kept":"local","other":"version in the store, stamp 2"}]})";
  ASSERT_TRUE(LoadConflictRecords(strFile, &vecLoaded));
  ASSERT_EQ(vecLoaded.size(), 1u);
  EXPECT_EQ(vecLoaded[0].strPath, "/y");
}

}  // namespace
