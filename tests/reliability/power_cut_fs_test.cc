// The power-cut file system's model: what is left on disk after a cut
// and a reboot, for the ways a program makes data durable or fails to.
#include "power_cut_fs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "fault_fs.h"
#include "temp_dir.h"

namespace roamtest {
namespace {

using platform::FileHandle;
namespace fserr = platform::fserr;

// Opens strPath with nFlags, writes strData, syncs when bSync, closes.
void WriteFile(platform::FileSystem& fs, const std::string& strPath, unsigned nFlags, const std::string& strData,
               bool bSync) {
  // The helper returns void because gtest's ASSERT macros need it. A failed one leaves only this
  // function, so the caller runs on unless it checks for the failure itself.
  FileHandle hFile = platform::kInvalidFile;
  ASSERT_EQ(fs.Open(strPath, nFlags, &hFile), fserr::kOk) << strPath;
  size_t nWritten = 0;
  ASSERT_EQ(fs.Write(hFile, strData.data(), strData.size(), &nWritten), fserr::kOk);
  ASSERT_EQ(nWritten, strData.size());
  if (bSync) {
    // This makes the content durable but not the name. A new file also needs SyncDirectory on its
    // folder to survive a cut.
    ASSERT_EQ(fs.Sync(hFile), fserr::kOk);
  }
  ASSERT_EQ(fs.Close(hFile), fserr::kOk);
}

// For paths that do not exist yet; every use below names a new file.
constexpr unsigned kCreate = platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive;

// Every file below strDir with its content.
std::map<std::string, std::string> FilesBelow(const std::string& strDir) {
  // Keys are paths relative to strDir, such as "d/e/f". Indexing the map makes the entry before
  // the read, so an empty file shows as "" and differs from one that is gone. Folders without
  // files leave no trace here.
  std::map<std::string, std::string> mapFiles;
  for (const std::string& strRelative : ListFilesBelow(strDir)) {
    ReadWholeFile(strDir + "/" + strRelative, &mapFiles[strRelative]);
  }
  return mapFiles;
}

struct CutCase {
  const char* pszName;
  // Runs on the armed file system; the root holds "a" = "old" and the
  // empty folder "sub".
  std::function<void(platform::FileSystem&, const std::string&)> fnSteps;
  // Compared as a whole, so a leftover such as ".a.tmp" fails the case just as a lost file does.
  std::map<std::string, std::string> mapAfter;  // every file after the cut
};

void PrintTo(const CutCase& oCase, std::ostream* pOut) { *pOut << oCase.pszName; }

// A file has two parts that become durable separately: its bytes by Sync on a handle, its name by
// SyncDirectory on the folder that holds it. The cases leave out one or the other and state what
// remains.
const CutCase kCutCases[] = {
    {"NewFileWrittenWithoutSyncIsEmpty",
     [](auto& fs, const auto& r) {
       // The folder sync keeps the name "b", but its four bytes were never synced, so the file
       // comes back empty.
       WriteFile(fs, r + "/b", kCreate, "data", false);
       fs.SyncDirectory(r);
     },
     {{"a", "old"}, {"b", ""}}},
    {"NewFileSyncedWithoutFolderSyncIsGone",
     [](auto& fs, const auto& r) { WriteFile(fs, r + "/b", kCreate, "data", true); },
     {{"a", "old"}}},
    {"NewFileSyncedWithFolderSyncStays",
     [](auto& fs, const auto& r) {
       WriteFile(fs, r + "/b", kCreate, "data", true);
       fs.SyncDirectory(r);
     },
     {{"a", "old"}, {"b", "data"}}},
    {"SyncedTempRenamedOverTargetWithoutFolderSyncLeavesTheOldFile",
     [](auto& fs, const auto& r) {
       // Both the temp file's name and the rename are changes to the root folder, which is never
       // synced. The cut undoes both: "a" is "old" again and ".a.tmp" is gone.
       WriteFile(fs, r + "/.a.tmp", kCreate, "new", true);
       ASSERT_EQ(fs.Rename(r + "/.a.tmp", r + "/a"), fserr::kOk);
     },
     {{"a", "old"}}},
    {"SyncedTempRenamedOverTargetWithFolderSyncIsTheNewFile",
     [](auto& fs, const auto& r) {
       WriteFile(fs, r + "/.a.tmp", kCreate, "new", true);
       ASSERT_EQ(fs.Rename(r + "/.a.tmp", r + "/a"), fserr::kOk);
       fs.SyncDirectory(r);
     },
     {{"a", "new"}}},
    {"UnsyncedTempRenamedWithFolderSyncIsEmpty",
     [](auto& fs, const auto& r) {
       // The rename is durable and the bytes are not, so the old content is lost without the new
       // one taking its place. Syncing the temp file before the rename prevents this.
       WriteFile(fs, r + "/.a.tmp", kCreate, "new", false);
       ASSERT_EQ(fs.Rename(r + "/.a.tmp", r + "/a"), fserr::kOk);
       fs.SyncDirectory(r);
     },
     {{"a", ""}}},
    {"ReplaceFileContentsIsDurable",
     [](auto&, const auto& r) { ASSERT_EQ(platform::ReplaceFileContents(r + "/a", "new", 3), fserr::kOk); },
     {{"a", "new"}}},
    {"UnlinkWithoutFolderSyncIsUndone",
     [](auto& fs, const auto& r) { ASSERT_EQ(fs.Unlink(r + "/a"), fserr::kOk); },
     {{"a", "old"}}},
    {"UnlinkWithFolderSyncStays",
     [](auto& fs, const auto& r) {
       ASSERT_EQ(fs.Unlink(r + "/a"), fserr::kOk);
       fs.SyncDirectory(r);
     },
     {}},
    {"BytesAppendedAfterTheLastSyncAreLost",
     [](auto& fs, const auto& r) {
       // "1" is written before the sync and "2" after it, so "old" grows to "old1" and no further.
       FileHandle hFile = platform::kInvalidFile;
       ASSERT_EQ(fs.Open(r + "/a", platform::kOpenWrite | platform::kOpenAppend, &hFile), fserr::kOk);
       size_t n = 0;
       fs.Write(hFile, "1", 1, &n);
       ASSERT_EQ(fs.Sync(hFile), fserr::kOk);
       fs.Write(hFile, "2", 1, &n);
       fs.Close(hFile);
     },
     {{"a", "old1"}}},
    {"TruncatingOpenWithoutSyncIsEmpty",
     [](auto& fs, const auto& r) {
       // The model counts the truncation as durable at once, so neither "old" nor "new" is left.
       WriteFile(fs, r + "/a", platform::kOpenWrite | platform::kOpenTruncate, "new", false);
     },
     {{"a", ""}}},
    {"SyncedFileInAFolderMadeWithoutParentSyncIsGone",
     [](auto& fs, const auto& r) {
       // Syncing "d" keeps the name "f" inside it, but the name "d" belongs to the root, which is
       // not synced, so the whole folder goes.
       ASSERT_EQ(fs.MakeDirectory(r + "/d"), fserr::kOk);
       WriteFile(fs, r + "/d/f", kCreate, "data", true);
       fs.SyncDirectory(r + "/d");
     },
     {{"a", "old"}}},
    {"SyncedFileInASyncedNewFolderStays",
     [](auto& fs, const auto& r) {
       // Each level needs its own sync: "d/e" holds the name "f", "d" holds "e" and the root holds
       // "d".
       ASSERT_EQ(platform::CreateDirectoryChain(r + "/d/e"), fserr::kOk);
       WriteFile(fs, r + "/d/e/f", kCreate, "data", true);
       fs.SyncDirectory(r + "/d/e");
       fs.SyncDirectory(r + "/d");
       fs.SyncDirectory(r);
     },
     {{"a", "old"}, {"d/e/f", "data"}}},
    {"RenameIntoAnotherFolderSyncedOnlyThereLeavesBothNames",
     [](auto& fs, const auto& r) {
       // A rename across folders changes two of them. Syncing "sub" keeps the new name, while the
       // removal of "a" from the root is undone, so both names show the same data.
       ASSERT_EQ(fs.Rename(r + "/a", r + "/sub/a"), fserr::kOk);
       fs.SyncDirectory(r + "/sub");
     },
     {{"a", "old"}, {"sub/a", "old"}}},
    {"SyncThroughAHandleAfterTheRenameStillCounts",
     [](auto& fs, const auto& r) {
       // The handle follows the file and not its name: a sync after the rename makes the bytes
       // durable under "c", even though the folder was synced earlier.
       FileHandle hFile = platform::kInvalidFile;
       ASSERT_EQ(fs.Open(r + "/b", kCreate, &hFile), fserr::kOk);
       size_t n = 0;
       fs.Write(hFile, "late", 4, &n);
       ASSERT_EQ(fs.Rename(r + "/b", r + "/c"), fserr::kOk);
       fs.SyncDirectory(r);
       ASSERT_EQ(fs.Sync(hFile), fserr::kOk);
       fs.Close(hFile);
     },
     {{"a", "old"}, {"c", "late"}}},
};

class PowerCutModel : public ::testing::TestWithParam<CutCase> {
 protected:
  void SetUp() override {
    m_strRoot = m_dir.Path() + "/root";
    ASSERT_TRUE(WriteWholeFile(m_strRoot + "/a", "old"));
    ASSERT_EQ(platform::CreateDirectoryChain(m_strRoot + "/sub"), fserr::kOk);
    // What exists when the model is armed is the durable starting state, so "a" and "sub" must be
    // made before this and need no sync.
    ASSERT_TRUE(m_fs.Arm(m_strRoot));
    // Needed for the cases that call platform functions, such as ReplaceFileContents, which take
    // no file system argument.
    platform::SetFileSystemForTesting(&m_fs);
  }
  void TearDown() override { platform::SetFileSystemForTesting(nullptr); }

  TempDir m_dir;
  std::string m_strRoot;
  PowerCutFs m_fs;
};

TEST_P(PowerCutModel, LeavesOnlyWhatWasDurable) {
  // An ASSERT inside the steps returns only from the lambda. This wrapper ends the test then,
  // before a cut on a half-finished scenario.
  ASSERT_NO_FATAL_FAILURE(GetParam().fnSteps(m_fs, m_strRoot));
  m_fs.CutNow();
  ASSERT_TRUE(m_fs.Reboot());
  EXPECT_EQ(FilesBelow(m_strRoot), GetParam().mapAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerCutModel, ::testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// Holds only the folder with "a"; each test builds its own PowerCutFs, so that it can set options
// before arming it.
class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    m_strRoot = m_dir.Path() + "/root";
    ASSERT_TRUE(WriteWholeFile(m_strRoot + "/a", "old"));
  }

  TempDir m_dir;
  std::string m_strRoot;
};

TEST_F(PowerCut, TheNthCallAndAllAfterItFailUntilTheReboot) {
  PowerCutFs fs;
  ASSERT_TRUE(fs.Arm(m_strRoot));
  // Stat is call 1, Open call 2, and the Write below is call 3, where the power goes.
  fs.CutAtCall(3);
  platform::FileInfo info;
  EXPECT_EQ(fs.Stat(m_strRoot + "/a", &info), fserr::kOk);
  FileHandle hFile = platform::kInvalidFile;
  EXPECT_EQ(fs.Open(m_strRoot + "/b", kCreate, &hFile), fserr::kOk);
  EXPECT_FALSE(fs.IsCut());
  size_t n = 0;
  EXPECT_EQ(fs.Write(hFile, "x", 1, &n), fserr::kIo);
  EXPECT_TRUE(fs.IsCut());
  EXPECT_EQ(fs.CutCall(), "Write " + m_strRoot + "/b");
  EXPECT_EQ(fs.Stat(m_strRoot + "/a", &info), fserr::kIo);
  EXPECT_EQ(fs.MakeDirectory(m_strRoot + "/d"), fserr::kIo);
  // The cut call did not happen: nothing was written.
  std::string strB;
  ASSERT_TRUE(ReadWholeFile(m_strRoot + "/b", &strB));
  EXPECT_EQ(strB, "");
  EXPECT_EQ(fs.Close(hFile), fserr::kIo);

  ASSERT_TRUE(fs.Reboot());
  EXPECT_FALSE(fs.IsCut());
  // The Open took effect before the cut, but the root was never synced, so the reboot removes the
  // new name.
  EXPECT_FALSE(PathExists(m_strRoot + "/b"));
  EXPECT_EQ(fs.Stat(m_strRoot + "/a", &info), fserr::kOk);
  EXPECT_EQ(fs.Cuts(), 1u);
}

TEST_F(PowerCut, NewFoldersDurableKeepsAFolderMadeWithoutParentSync) {
  PowerCutFs fs;
  fs.SetNewFoldersDurable(true);
  ASSERT_TRUE(fs.Arm(m_strRoot));
  ASSERT_EQ(fs.MakeDirectory(m_strRoot + "/d"), fserr::kOk);
  ASSERT_EQ(fs.MakeDirectory(m_strRoot + "/d/e"), fserr::kOk);
  WriteFile(fs, m_strRoot + "/d/e/f", kCreate, "data", true);
  fs.SyncDirectory(m_strRoot + "/d/e");
  // The option covers folders only: "d" stays, but the name "g" in it was never synced and is
  // lost, although its bytes were.
  WriteFile(fs, m_strRoot + "/d/g", kCreate, "not in a synced folder", true);
  fs.CutNow();
  ASSERT_TRUE(fs.Reboot());
  EXPECT_EQ(FilesBelow(m_strRoot), (std::map<std::string, std::string>{{"a", "old"}, {"d/e/f", "data"}}));
}

TEST_F(PowerCut, UnlinksDurableDropsTheFileWithoutFolderSync) {
  PowerCutFs fs;
  fs.SetUnlinksDurable(true);
  ASSERT_TRUE(fs.Arm(m_strRoot));
  ASSERT_EQ(fs.Unlink(m_strRoot + "/a"), fserr::kOk);
  fs.CutNow();
  ASSERT_TRUE(fs.Reboot());
  EXPECT_EQ(FilesBelow(m_strRoot), (std::map<std::string, std::string>{}));
}

TEST_F(PowerCut, HandlesFromBeforeTheRebootFail) {
  PowerCutFs fs;
  ASSERT_TRUE(fs.Arm(m_strRoot));
  FileHandle hFile = platform::kInvalidFile;
  ASSERT_EQ(fs.Open(m_strRoot + "/a", platform::kOpenRead, &hFile), fserr::kOk);
  fs.CutNow();
  ASSERT_TRUE(fs.Reboot());
  char buf[8];
  size_t n = 0;
  // A reboot does not revive old handles; even Close reports an error, and the file has to be
  // opened again.
  EXPECT_EQ(fs.Read(hFile, buf, sizeof(buf), &n), fserr::kIo);
  EXPECT_EQ(fs.Close(hFile), fserr::kIo);
}

TEST_F(PowerCut, TheRebootedStateIsDurableForTheNextCut) {
  PowerCutFs fs;
  ASSERT_TRUE(fs.Arm(m_strRoot));
  platform::SetFileSystemForTesting(&fs);
  ASSERT_EQ(platform::ReplaceFileContents(m_strRoot + "/a", "one", 3), fserr::kOk);
  fs.CutNow();
  ASSERT_TRUE(fs.Reboot());
  // There is no second Arm: the state after the first reboot is the new starting point, so "one"
  // outlives the second cut and the unsynced "b" does not.
  WriteFile(fs, m_strRoot + "/b", kCreate, "unsynced", false);
  fs.CutNow();
  ASSERT_TRUE(fs.Reboot());
  // The installed pointer is global and fs is local to this test, so it is reset before fs goes
  // out of scope.
  platform::SetFileSystemForTesting(nullptr);
  EXPECT_EQ(FilesBelow(m_strRoot), (std::map<std::string, std::string>{{"a", "one"}}));
}

TEST_F(PowerCut, ComposesWithFaultRules) {
  FaultFs faults;
  PowerCutFs fs(&faults);
  ASSERT_TRUE(fs.Arm(m_strRoot));
  FaultRule rule;
  rule.strPrefix = m_strRoot + "/b";
  // Only the first matching call fails, so the second attempt at "b" succeeds.
  rule.nFailAt = 1;
  rule.nErr = fserr::kNoSpace;
  faults.AddRule(rule);
  FileHandle hFile = platform::kInvalidFile;
  // The error of the wrapped file system comes through unchanged and does not count as a power
  // cut.
  EXPECT_EQ(fs.Open(m_strRoot + "/b", kCreate, &hFile), fserr::kNoSpace);
  EXPECT_FALSE(fs.IsCut());
  WriteFile(fs, m_strRoot + "/b", kCreate, "second try", true);
  fs.SyncDirectory(m_strRoot);
  fs.CutNow();
  ASSERT_TRUE(fs.Reboot());
  EXPECT_EQ(FilesBelow(m_strRoot), (std::map<std::string, std::string>{{"a", "old"}, {"b", "second try"}}));
}

}  // namespace
}  // namespace roamtest
