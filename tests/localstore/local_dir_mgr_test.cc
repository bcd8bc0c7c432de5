/*
 * These tests run a LocalDirMgr against real files in a temporary folder and check its path
 * splitting, writes, appends, reads, size and existence queries, and deletes. Expected results are
 * verified with separate helpers that look at the disk directly, so the manager is not used to
 * confirm its own work. Failures that are hard to cause on a real disk come from a FaultFs that a
 * scoped object puts in place for a block. Most cases sit in tables, and an output variable often
 * starts at a marker value so that the test can tell "set" from "left alone". Captured log lines
 * are compared exactly, so changing a log text in the manager breaks these tests.
 */
#include "localstore/local_dir_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "common/text_util.h"
#include "fault_fs.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// There is no terminating zero here, so the length 10 must always be passed along with the array.
const uint8_t kTen[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

class LocalDirMgrTest : public testing::Test {
 protected:
  // Gives the narrow form for the disk helpers and for expected log texts, while Wide gives the
  // same path in the UTF-16 form the manager takes.
  std::string Path(const std::string& strRelative) const { return m_oHome.Path() + "/" + strRelative; }
  std::u16string Wide(const std::string& strRelative) const { return Utf8ToWide(Path(strRelative)); }

  // gtest builds a new fixture for each test, so files written by one test are not seen by another
  // through this folder.
  roamtest::TempHome m_oHome;
  LocalDirMgr m_oMgr;
};

// Both slash kinds count as separators, even mixed in one path. A separator at the very end is
// passed over first, so "a/b/" gives "a/" and not itself. With no earlier separator to cut at, as
// in "plain", "/" or the empty string, the input comes back unchanged.
TEST_F(LocalDirMgrTest, ParentDirKeepsTheSeparatorAndSkipsATrailingOne) {
  struct Case {
    const char16_t* pszPath;
    const char16_t* pszParent;
  } cases[] = {
      {u"C:\\a\\b\\c.dat", u"C:\\a\\b\\"},
      {u"C:\\a\\b\\", u"C:\\a\\"},
      {u"/home/u/appdata/1/a.dat", u"/home/u/appdata/1/"},
      {u"a/b/", u"a/"},
      {u"a\\b/c", u"a\\b/"},
      {u"/a", u"/"},
      {u"plain", u"plain"},
      {u"/", u"/"},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(m_oMgr.GetParentDir(c.pszPath), c.pszParent) << WideToUtf8(c.pszPath);
}

TEST_F(LocalDirMgrTest, WriteRefusesEmptyInputAndLeavesTheFileAlone) {
  WriteTestFile(Path("keep.dat"), "old");
  struct Case {
    std::u16string strPath;
    const uint8_t* pData;
    uint32_t ulLen;
  } cases[] = {
      {u"", kTen, 10},
      {Wide("keep.dat"), nullptr, 10},
      {Wide("keep.dat"), kTen, 0},
      {Wide("new/zero.dat"), kTen, 0},
  };
  // The capture lives inside the loop, so each case must produce exactly one line of its own.
  for (const Case& c : cases) {
    roamtest::LogCapture oLog;
    EXPECT_FALSE(m_oMgr.LocalWriteFile(c.strPath, c.pData, c.ulLen));
    EXPECT_EQ(oLog.Lines(), std::vector<std::string>{"if (strFile.empty() || !pData || !ulDataLen)"});
  }
  EXPECT_EQ(ReadTestFile(Path("keep.dat")), "old");
  // The zero-length case named a file in a folder that does not exist; its absence shows that the
  // arguments are checked before any folder is created.
  EXPECT_FALSE(TestPathExists(Path("new")));
}

TEST_F(LocalDirMgrTest, WriteCreatesFoldersAndReplacesTheWholeContent) {
  std::u16string strFile = Wide("appdata/123/cfg/a.dat");
  ASSERT_TRUE(m_oMgr.LocalWriteFile(strFile, kTen, 10));
  EXPECT_EQ(ReadTestFile(Path("appdata/123/cfg/a.dat")), "0123456789");
  // The second content is shorter on purpose: overwriting in place without truncating would leave
  // "xy23456789".
  const uint8_t kShort[] = {'x', 'y'};
  ASSERT_TRUE(m_oMgr.LocalWriteFile(strFile, kShort, 2));
  EXPECT_EQ(ReadTestFile(Path("appdata/123/cfg/a.dat")), "xy");
  EXPECT_EQ(ListFolder(Path("appdata/123/cfg")), std::vector<std::string>{"a.dat"});
}

// However the write fails, the old content stays and no temporary file is
// left beside it.
TEST_F(LocalDirMgrTest, FailedWriteKeepsThePreviousContent) {
  WriteTestFile(Path("d/a.dat"), "previous");
  struct Case {
    unsigned nOps;  // roamtest::FaultOp bits
    int nError;
  } cases[] = {
      {roamtest::kOpenWrite, platform::fserr::kAccessDenied},
      {roamtest::kWrite, platform::fserr::kNoSpace},
      {roamtest::kRename, platform::fserr::kIo},
  };
  // Opening, writing and renaming are failed in turn, and all three must end in the same single
  // log line, so the log does not tell which step went wrong.
  for (const Case& c : cases) {
    roamtest::FaultFs oFs;
    roamtest::ScopedFaultFs scoped(&oFs);
    oFs.AddRule(roamtest::FailEvery(c.nOps, c.nError, "/d/"));
    roamtest::LogCapture oLog;
    EXPECT_FALSE(m_oMgr.LocalWriteFile(Wide("d/a.dat"), kTen, 10)) << c.nOps;
    // Without this check a case could pass for another reason, with the injected fault never
    // reached.
    EXPECT_GT(oFs.FaultsInjected(), 0u) << c.nOps;
    EXPECT_EQ(oLog.Lines(), std::vector<std::string>{"if (hFile == INVALID_HANDLE_VALUE)"});
    EXPECT_EQ(ReadTestFile(Path("d/a.dat")), "previous");
    EXPECT_EQ(ListFolder(Path("d")), std::vector<std::string>{"a.dat"});
  }
}

TEST_F(LocalDirMgrTest, WriteOverAFolderFails) {
  fs::create_directories(Path("d/sub"));
  EXPECT_FALSE(m_oMgr.LocalWriteFile(Wide("d/sub"), kTen, 10));
  EXPECT_TRUE(fs::is_directory(Path("d/sub")));
}

TEST_F(LocalDirMgrTest, AppendOnlyExtendsExistingFiles) {
  const uint8_t kCd[] = {'c', 'd'};
  struct Case {
    const char* pszName;
    const char* pszBefore;  // null: no file
    const uint8_t* pData;
    uint32_t ulLen;
    bool bResult;
    const char* pszAfter;  // null: no file
  } cases[] = {
      {"f/ab.dat", "ab", kCd, 2, true, "abcd"},
      {"f/empty.dat", "", kCd, 2, true, "cd"},
      {"f/missing.dat", nullptr, kCd, 2, false, nullptr},
      {"f/nodata.dat", "ab", nullptr, 2, false, "ab"},
      {"f/zero.dat", "ab", kCd, 0, false, "ab"},
  };
  // Each case has its own file name, so an append in one row cannot change the starting content of
  // another.
  for (const Case& c : cases) {
    if (c.pszBefore) WriteTestFile(Path(c.pszName), c.pszBefore);
    roamtest::LogCapture oLog;
    EXPECT_EQ(m_oMgr.LocalAppendFile(Wide(c.pszName), c.pData, c.ulLen), c.bResult) << c.pszName;
    // Unlike LocalWriteFile, a refused append is silent, also for null data or a zero length.
    EXPECT_TRUE(oLog.Lines().empty()) << c.pszName;
    EXPECT_EQ(TestPathExists(Path(c.pszName)), c.pszAfter != nullptr) << c.pszName;
    if (c.pszAfter) {
      EXPECT_EQ(ReadTestFile(Path(c.pszName)), c.pszAfter);
    }
  }
  // The folder chain is created even though no file is.
  EXPECT_FALSE(m_oMgr.LocalAppendFile(Wide("g/h/missing.dat"), kCd, 2));
  EXPECT_TRUE(fs::is_directory(Path("g/h")));
  EXPECT_FALSE(TestPathExists(Path("g/h/missing.dat")));
  // By now "g" exists as a folder, created by the call above, and a folder cannot be appended to.
  EXPECT_FALSE(m_oMgr.LocalAppendFile(Wide("g"), kCd, 2));
}

TEST_F(LocalDirMgrTest, ReadReturnsANewBufferOfTheFileSize) {
  WriteTestFile(Path("r/ten.dat"), "0123456789");
  uint8_t* pData = nullptr;
  // Starts at a value other than the file size, so the 10 below must have been set by the call.
  uint32_t ulSize = 77;
  ASSERT_TRUE(m_oMgr.LocalReadFile(Wide("r/ten.dat"), &pData, ulSize));
  // The caller owns the returned buffer and must release it with delete[], which the array form of
  // unique_ptr does.
  std::unique_ptr<uint8_t[]> pOwned(pData);
  EXPECT_EQ(ulSize, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pData), ulSize), "0123456789");
}

// A file system whose open gives a size, as the POSIX one does, off by
// nSizeError bytes when told to, and whose reads hand out at most three
// bytes at a time; it counts the reads.
class SizedOpenFs : public roamtest::FaultFs {
 public:
  explicit SizedOpenFs(int64_t nSizeError) : m_nSizeError(nSizeError) { LimitTransfer(3, static_cast<size_t>(-1)); }

  int OpenForRead(const std::string& strPath, platform::FileHandle* phFile, uint64_t* pulSize) override {
    *pulSize = platform::kUnknownSize;
    platform::FileInfo info;
    // The size is filled in only when both the stat and the open succeed; otherwise the caller
    // sees kUnknownSize. With an error of 5, the ten-byte file is reported as 15 bytes.
    int nErr = Stat(strPath, &info);
    if (nErr == platform::fserr::kOk) nErr = Open(strPath, platform::kOpenRead, phFile);
    if (nErr == platform::fserr::kOk) *pulSize = static_cast<uint64_t>(static_cast<int64_t>(info.ulSize) + m_nSizeError);
    return nErr;
  }
  int Read(platform::FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) override {
    ++m_nReads;
    return FaultFs::Read(hFile, pBuf, nLen, pnRead);
  }

  size_t m_nReads = 0;

 private:
  int64_t m_nSizeError;
  // Being the last member, it is constructed last and destroyed first, so the installation ends
  // while the rest of the object is still intact.
  roamtest::ScopedFaultFs m_scoped{this};
};

// With the size from the open, a read takes exactly that many bytes (short
// reads continued) and makes no read to find the end; a size the file does
// not fill is read again the long way. Larger than the first read's buffer
// too, and without a size from the open.
TEST_F(LocalDirMgrTest, ReadTakesTheSizeFromTheOpen) {
  std::string strLarge(40000, 'x');
  // The pattern repeats every 23 bytes, which divides no power of two, so a block of such a size
  // that is lost, repeated or misplaced changes the content.
  for (size_t i = 0; i < strLarge.size(); ++i) strLarge[i] = static_cast<char>('a' + i % 23);
  WriteTestFile(Path("r/ten.dat"), "0123456789");
  WriteTestFile(Path("r/large.dat"), strLarge);
  struct Case {
    const char* pszName;
    const std::string strContent;
    bool bSizedOpen;
    int64_t nSizeError;
    size_t nReads;  // through the sized open; 0: not counted
  } cases[] = {
      {"r/ten.dat", "0123456789", true, 0, 4},
      // Came up short: four reads and one at the end, then the long way.
      {"r/ten.dat", "0123456789", true, 5, 4 + 1 + 4},
      {"r/ten.dat", "0123456789", false, 0, 0},
      {"r/large.dat", strLarge, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pszName) + (c.bSizedOpen ? " sized" : "") + " error " + std::to_string(c.nSizeError));
    std::unique_ptr<SizedOpenFs> pFs;
    // Created per case, so the read count starts at zero. At three bytes a time, ten bytes take 3
    // + 3 + 3 + 1, which is four reads.
    if (c.bSizedOpen) pFs = std::make_unique<SizedOpenFs>(c.nSizeError);
    roamtest::LogCapture oLog;
    uint8_t* pData = nullptr;
    uint32_t ulSize = 0;
    ASSERT_TRUE(m_oMgr.LocalReadFile(Wide(c.pszName), &pData, ulSize));
    std::unique_ptr<uint8_t[]> pOwned(pData);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pData), ulSize), c.strContent);
    EXPECT_TRUE(oLog.Lines().empty());
    if (pFs) {
      EXPECT_EQ(pFs->m_nReads, c.nReads);
    }
  }
}

TEST_F(LocalDirMgrTest, ReadFailuresLogWhatFailed) {
  WriteTestFile(Path("r/empty.dat"), "");
  WriteTestFile(Path("r/ten.dat"), "0123456789");
  fs::create_directories(Path("r/folder"));
  // One combined check covers a failed size lookup, a size of zero and a null output pointer, so
  // an empty file and a folder are refused with the same text. The size printed at its end tells
  // the cases apart: 10 for the null pointer, 0 for the others.
  const std::string strCombined =
      "if (!LocalGetFileSize(strFile, ulFileSize) || !ulFileSize || !ppData), ulFileSize = ";
  struct Case {
    const char* pszName;
    bool bNullOut;
    unsigned nFaultOps;  // roamtest::FaultOp bits; 0: none
    std::vector<std::string> vecLog;
    uint32_t ulSizeAfter;
    bool bOutTouched;  // *ppData set to null
  } cases[] = {
      {"r/empty.dat", false, 0, {strCombined + "0, strFile = " + Path("r/empty.dat")}, 0, false},
      {"r/folder", false, 0, {strCombined + "0, strFile = " + Path("r/folder")}, 0, false},
      {"r/missing.dat",
       false,
       0,
       {"lasterr = 2", strCombined + "0, strFile = " + Path("r/missing.dat")},
       0,
       false},
      {"r/ten.dat", true, 0, {"!ppData", strCombined + "10, strFile = " + Path("r/ten.dat")}, 10, false},
      {"r/ten.dat", false, roamtest::kOpenRead, {"if (hFile == INVALID_HANDLE_VALUE)"}, 10, true},
      {"r/ten.dat", false, roamtest::kRead, {"if(!ReadFile(hFile, *ppData, ulFileSize, &dwBytesRead, NULL))"}, 0, true},
  };
  for (const Case& c : cases) {
    roamtest::FaultFs oFs;
    roamtest::ScopedFaultFs scoped(&oFs);
    oFs.AddRule(roamtest::FailEvery(c.nFaultOps, platform::fserr::kIo, "/r/"));
    roamtest::LogCapture oLog;
    uint8_t kSentinel = 0;
    // Pointing at a local byte shows whether the call wrote to the output pointer. Failures in the
    // combined check leave it alone, while a failed open or read sets it to null. The size stays
    // 10 after a failed open but is 0 after a failed read.
    uint8_t* pData = &kSentinel;
    uint32_t ulSize = 99;
    EXPECT_FALSE(m_oMgr.LocalReadFile(Wide(c.pszName), c.bNullOut ? nullptr : &pData, ulSize)) << c.pszName;
    EXPECT_EQ(oLog.Lines(), c.vecLog) << c.pszName;
    EXPECT_EQ(ulSize, c.ulSizeAfter) << c.pszName;
    EXPECT_EQ(pData, c.bOutTouched ? nullptr : &kSentinel) << c.pszName;
    // Also proves that a rule with no operation bits injects nothing.
    EXPECT_EQ(oFs.FaultsInjected() > 0, c.nFaultOps != 0) << c.pszName;
  }
}

TEST_F(LocalDirMgrTest, SizeOfFilesAndFolders) {
  WriteTestFile(Path("s/ten.dat"), "0123456789");
  fs::create_directories(Path("s/folder"));
  struct Case {
    const char* pszName;
    bool bResult;
    uint32_t ulSize;
  } cases[] = {
      {"s/ten.dat", true, 10},
      {"s/folder", true, 0},
      {"s/missing.dat", false, 55},
  };
  for (const Case& c : cases) {
    // The 55 survives only for the missing file: a failed lookup leaves the output as it was. A
    // folder succeeds with size 0.
    uint32_t ulSize = 55;
    EXPECT_EQ(m_oMgr.LocalGetFileSize(Wide(c.pszName), ulSize), c.bResult) << c.pszName;
    EXPECT_EQ(ulSize, c.ulSize) << c.pszName;
  }
}

TEST_F(LocalDirMgrTest, ExistsForFilesFoldersAndRefusedLookups) {
  WriteTestFile(Path("e/a.dat"), "a");
  struct Case {
    const char* pszName;
    unsigned nFaultOps;  // roamtest::FaultOp bits; 0: none
    int nError;
    bool bExists;
  } cases[] = {
      {"e/a.dat", 0, 0, true},
      {"e", 0, 0, true},
      {"e/missing.dat", 0, 0, false},
      {"e/a.dat", roamtest::kStat, platform::fserr::kAccessDenied, true},
      {"e/a.dat", roamtest::kStat, platform::fserr::kIo, false},
  };
  // A lookup refused with access denied counts as existing, since something is there to be
  // refused; another error such as kIo counts as not existing.
  for (const Case& c : cases) {
    roamtest::FaultFs oFs;
    roamtest::ScopedFaultFs scoped(&oFs);
    oFs.AddRule(roamtest::FailEvery(c.nFaultOps, c.nError, "/e/"));
    EXPECT_EQ(m_oMgr.LocalFileExists(Wide(c.pszName)), c.bExists) << c.pszName << " " << c.nError;
  }
}

TEST_F(LocalDirMgrTest, DeleteRemovesFilesOnlyAndLogsNothing) {
  WriteTestFile(Path("x/a.dat"), "a");
  roamtest::LogCapture oLog;
  EXPECT_TRUE(m_oMgr.LocalDeleteFile(Wide("x/a.dat")));
  EXPECT_FALSE(TestPathExists(Path("x/a.dat")));
  EXPECT_FALSE(m_oMgr.LocalDeleteFile(Wide("x/a.dat")));
  // The folder is empty at this point, so the refusal is due to it being a folder and not to its
  // contents.
  EXPECT_FALSE(m_oMgr.LocalDeleteFile(Wide("x")));
  EXPECT_TRUE(fs::is_directory(Path("x")));
  EXPECT_TRUE(oLog.Lines().empty());
}

}  // namespace
