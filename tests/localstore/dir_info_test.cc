// dirinfo.json: save and load through the manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/crc32c.h"
#include "common/text_util.h"
#include "fault_fs.h"
#include "localstore/local_dir_mgr.h"
#include "localstore/path_forms.h"
#include "localstore/virtual_dir_mgr.h"
#include "platform/env.h"
#include "test_support.h"

namespace {

class DirInfoTest : public testing::Test {
 protected:
  void TearDown() override { SetEngineUin(kTestUin); }

  std::string DirInfoPath() const { return TestAppData() + "/dirinfo.json"; }
  // As the module names it.
  std::string NativeDirInfoPath() const { return TestAppData() + platform::kPathSeparator + "dirinfo.json"; }

  static VirtualDirNode File(const char16_t* pszName, int32_t nBuild, int32_t nUpdate, int32_t nSize, bool bDirty) {
    return VirtualDirNode(false, pszName, nBuild, nUpdate, nSize, "host.example", false, bDirty);
  }

  roamtest::TempHome m_oHome;
};

TEST_F(DirInfoTest, NothingIsWrittenWithoutATree) {
  VirtualDirMgr oMgr;
  EXPECT_TRUE(oMgr.SaveDirInfo());
  EXPECT_FALSE(TestPathExists(DirInfoPath()));
}

TEST_F(DirInfoTest, AnEmptyRootIsSavedWithItsStampsAndEmptyLists) {
  WriteTestFile(DirInfoPath(), R"({"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{}}})");
  VirtualDirMgr oMgr;
  ASSERT_TRUE(oMgr.LoadDirInfo());
  WriteTestFile(DirInfoPath(), "");
  ASSERT_TRUE(oMgr.SaveDirInfo());
  EXPECT_EQ(ReadTestFile(DirInfoPath()),
            R"({"\/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{}}})");
}

TEST_F(DirInfoTest, RoundTripKeepsNamesStampsAndDirtyFlags) {
  VirtualDirMgr oSaved;
  ASSERT_TRUE(oSaved.AddFileNode(u"/1234/save/", File(u"a.dat", 11, 12, 10, false)));
  ASSERT_TRUE(oSaved.AddFileNode(u"/1234/caf\u00E9/\u65E5\u672C/", File(u"\U0001F600 b.dat", 21, 22, 20, true)));
  ASSERT_TRUE(oSaved.AddFileNode(u"/99/", File(u"c \"quoted\" \\ /x", -1, 2147483647, 0, true)));
  oSaved.FindNode(u"/1234/caf\u00E9/\u65E5\u672C/\U0001F600 b.dat")->SetUnconfirmedUpload(true);
  ASSERT_TRUE(oSaved.SaveDirInfo());

  VirtualDirMgr oLoaded;
  ASSERT_TRUE(oLoaded.LoadDirInfo());
  // Everything read back is stale and has no storage host.
  EXPECT_EQ(Describe(*oLoaded.GetRoot()),
            "/{1234{save{a.dat:11/12/10~} caf\xC3\xA9{\xE6\x97\xA5\xE6\x9C\xAC{\xF0\x9F\x98\x80 b.dat:21/22/20*~}}} "
            "99{c \"quoted\" \\ /x:-1/2147483647/0*~}}");
  // So is the mark of a change made while an older upload was on its way.
  EXPECT_TRUE(oLoaded.FindNode(u"/1234/caf\u00E9/\u65E5\u672C/\U0001F600 b.dat")->HasUnconfirmedUpload());
  EXPECT_FALSE(oLoaded.FindNode(u"/1234/save/a.dat")->HasUnconfirmedUpload());
}

// The deepest tree the index can hold survives a save and a load, dirty flag
// included; a document one level deeper is refused.
TEST_F(DirInfoTest, DeepTreeRoundTrip) {
  std::u16string strFolder;
  for (int i = 0; i < kMaxFolderDepth; ++i) strFolder += u"/d";
  strFolder += u"/";
  VirtualDirMgr oSaved;
  EXPECT_FALSE(oSaved.AddFileNode(u"/d" + strFolder, File(u"too-deep.dat", 0, 0, 1, true)));
  ASSERT_TRUE(oSaved.AddFileNode(strFolder, File(u"deep.dat", 1, 2, 3, true)));
  ASSERT_TRUE(oSaved.SaveDirInfo());

  VirtualDirMgr oLoaded;
  ASSERT_TRUE(oLoaded.LoadDirInfo());
  VirtualDirNode* pDeep = oLoaded.FindNode(strFolder + u"deep.dat");
  ASSERT_NE(pDeep, nullptr);
  EXPECT_TRUE(pDeep->IsDirty());
  EXPECT_EQ(pDeep->GetFileSize(), 3);

  std::string strText = ReadTestFile(DirInfoPath());
  const std::string strLevel = R"("d":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{)";
  size_t nPos = strText.find(strLevel);
  ASSERT_NE(nPos, std::string::npos);
  strText.insert(nPos, strLevel);
  strText.insert(strText.size() - 1, "}}");
  WriteTestFile(DirInfoPath(), strText);
  EXPECT_FALSE(oLoaded.LoadDirInfo());
  EXPECT_NE(oLoaded.FindNode(strFolder + u"deep.dat"), nullptr);
}

TEST_F(DirInfoTest, FailedLoadsKeepOrDropTheTree) {
  struct Case {
    const char* pszName;
    const char* pszContent;  // null: no file
    bool bTreeKept;
  } cases[] = {
      {"missing file", nullptr, true},
      {"not JSON", "{\"/\":", true},
      {"no root member", R"({"location":[]})", true},
      {"root without foldertree", R"({"/":{"buildtime":0,"updatetime":0,"filelist":{}}})", false},
      {"root of the wrong type", R"({"/":"x"})", false},
  };
  for (const Case& c : cases) {
    VirtualDirMgr oMgr;
    ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"keep.dat", 0, 0, 1, false)));
    if (c.pszContent) {
      WriteTestFile(DirInfoPath(), c.pszContent);
    } else {
      std::remove(DirInfoPath().c_str());
    }
    EXPECT_FALSE(oMgr.LoadDirInfo()) << c.pszName;
    EXPECT_EQ(oMgr.GetRoot() != nullptr, c.bTreeKept) << c.pszName;
    if (c.bTreeKept) {
      EXPECT_NE(oMgr.FindNode(u"/1/keep.dat"), nullptr) << c.pszName;
    }
  }
}

TEST_F(DirInfoTest, NoSignedInUserMeansNoFile) {
  VirtualDirMgr oMgr;
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"a.dat", 0, 0, 1, false)));
  ASSERT_TRUE(oMgr.SaveDirInfo());
  std::string strSaved = ReadTestFile(DirInfoPath());

  SetEngineUin(0);
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"b.dat", 0, 0, 1, false)));
  EXPECT_FALSE(oMgr.SaveDirInfo());
  EXPECT_FALSE(oMgr.LoadDirInfo());
  EXPECT_EQ(ReadTestFile(DirInfoPath()), strSaved);
  EXPECT_NE(oMgr.FindNode(u"/1/b.dat"), nullptr);
}

// Without a user folder (no HOME, or only relative names) nothing may land
// below the working directory: the index and cache operations refuse.
TEST_F(DirInfoTest, NoUserFolderMeansNothingIsWritten) {
  const std::string strWork = m_oHome.Path() + "/work";
  ASSERT_TRUE(std::filesystem::create_directories(strWork));
  const std::filesystem::path oldWork = std::filesystem::current_path();
  std::filesystem::current_path(strWork);
  struct Case {
    const char* pszName;
    const char* pszHome;  // null: unset
    const char* pszXdg;
  } cases[] = {
      {"no HOME", nullptr, nullptr},
      {"empty HOME", "", nullptr},
      {"relative HOME", "home", nullptr},
      {"relative XDG_DOCUMENTS_DIR, no HOME", nullptr, "Documents"},
      {"relative XDG_DOCUMENTS_DIR and HOME", "home", "docs"},
  };
  const uint8_t data[] = {'x'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    c.pszHome ? (void)setenv("HOME", c.pszHome, 1) : (void)unsetenv("HOME");
    c.pszXdg ? (void)setenv("XDG_DOCUMENTS_DIR", c.pszXdg, 1) : (void)unsetenv("XDG_DOCUMENTS_DIR");
    roamtest::LogCapture oLog;
    VirtualDirMgr oMgr;
    ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"a.dat", 0, 0, 1, true)));
    EXPECT_FALSE(oMgr.SaveDirInfo());
    EXPECT_FALSE(oMgr.LoadDirInfo());
    LocalDirMgr oLocal;
    EXPECT_EQ(BuildLocalFilePath(kTestUin, u"/1/a.dat"), u"");
    EXPECT_FALSE(oLocal.LocalWriteFile(BuildLocalFilePath(kTestUin, u"/1/a.dat"), data, sizeof(data)));
    EXPECT_FALSE(oLocal.LocalWriteFile(u"Varnok Files/a.dat", data, sizeof(data)));
    EXPECT_TRUE(oLog.HasMessage("GetUserDataPath==if (strDocuments.empty())"));
    EXPECT_TRUE(std::filesystem::is_empty(strWork));
  }
  std::filesystem::current_path(oldWork);
  unsetenv("XDG_DOCUMENTS_DIR");
  setenv("HOME", m_oHome.Path().c_str(), 1);
}

TEST_F(DirInfoTest, AFailedSaveReportsItAndKeepsThePreviousFile) {
  VirtualDirMgr oMgr;
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"a.dat", 0, 0, 1, false)));
  ASSERT_TRUE(oMgr.SaveDirInfo());
  std::string strSaved = ReadTestFile(DirInfoPath());
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"b.dat", 0, 0, 1, false)));
  {
    roamtest::FaultFs oFs;
    roamtest::ScopedFaultFs scoped(&oFs);
    oFs.AddRule(roamtest::FailEvery(roamtest::kWrite, platform::fserr::kNoSpace));
    EXPECT_FALSE(oMgr.SaveDirInfo());
    EXPECT_GT(oFs.FaultsInjected(), 0u);
  }
  EXPECT_EQ(ReadTestFile(DirInfoPath()), strSaved);
  EXPECT_EQ(ListFolder(TestAppData()), std::vector<std::string>{"dirinfo.json"});
}

// A large index is written in several pieces: the whole of it round-trips,
// and a piece that cannot be written fails the save like a first one.
TEST_F(DirInfoTest, ALargeIndexIsWrittenInPieces) {
  VirtualDirMgr oMgr;
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"first.dat", 1, 2, 3, true)));
  ASSERT_TRUE(oMgr.SaveDirInfo());
  std::string strSaved = ReadTestFile(DirInfoPath());
  for (int i = 0; i < 3000; ++i) {
    std::u16string strFolder = u"/1/d" + Utf8ToWide(std::to_string(i / 10)) + u"/";
    std::u16string strName = u"f" + Utf8ToWide(std::to_string(i)) + u".dat";
    ASSERT_TRUE(oMgr.AddFileNode(strFolder, File(strName.c_str(), i, i + 1, i + 2, i % 2 == 0)));
  }
  std::string strText = oMgr.GetRoot()->BuildDirInfoText();
  ASSERT_GT(strText.size(), 3 * 64 * 1024u);
  {
    roamtest::FaultFs oFs;
    roamtest::ScopedFaultFs scoped(&oFs);
    roamtest::FaultRule oRule = roamtest::FailEvery(roamtest::kWrite, platform::fserr::kNoSpace);
    oRule.nFailAt = 2;  // the first piece goes through
    oFs.AddRule(oRule);
    EXPECT_FALSE(oMgr.SaveDirInfo());
    EXPECT_EQ(oFs.FaultsOf(0), 1u);
    EXPECT_GE(oFs.MatchingCalls(0), 2u);
  }
  EXPECT_EQ(ReadTestFile(DirInfoPath()), strSaved);
  EXPECT_EQ(ListFolder(TestAppData()), std::vector<std::string>{"dirinfo.json"});

  // Whole strings of some 200 KB: compared without printing them.
  ASSERT_TRUE(oMgr.SaveDirInfo());
  EXPECT_TRUE(ReadTestFile(DirInfoPath()) == strText);
  VirtualDirMgr oLoaded;
  ASSERT_TRUE(oLoaded.LoadDirInfo());
  EXPECT_TRUE(oLoaded.GetRoot()->BuildDirInfoText() == strText);
  VirtualDirNode* pLast = oLoaded.FindNode(u"/1/d299/f2998.dat");
  ASSERT_NE(pLast, nullptr);
  EXPECT_EQ(pLast->GetFileSize(), 3000);
  EXPECT_TRUE(pLast->IsDirty());
}

// The snapshot is the document SaveDirInfo writes, byte for byte: the
// format a journal names by size and CRC and that older builds read.
TEST_F(DirInfoTest, TheSnapshotIsTheSavedDocument) {
  VirtualDirMgr oMgr;
  ASSERT_TRUE(oMgr.AddFileNode(u"/1234/save/", File(u"a.dat", 11, 12, 10, false)));
  ASSERT_TRUE(oMgr.AddFileNode(u"/1234/caf\u00E9/", File(u"\U0001F600 \"q\" \\ /x", -1, 2147483647, 0, true)));
  ASSERT_TRUE(oMgr.AddFileNode(u"/1234/caf\u00E9/", File(u"u.dat", 5, 6, 7, true)));
  oMgr.FindNode(u"/1234/caf\u00E9/u.dat")->SetUnconfirmedUpload(true);
  oMgr.FindNode(u"/1234/save/a.dat")->SetStale(true);
  DirInfoSnapshot oSnapshot;
  ASSERT_TRUE(oMgr.SnapshotDirInfo(&oSnapshot));
  EXPECT_TRUE(oSnapshot.bHasTree);
  EXPECT_EQ(oSnapshot.strPath, NativeDirInfoPath());
  // Written by the streaming SaveDirInfo before the snapshot existed.
  EXPECT_EQ(oSnapshot.strText,
            R"({"\/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{"1234":{"buildtime":0,)"
            R"("updatetime":0,"filelist":{},"foldertree":{"save":{"buildtime":0,"updatetime":0,"filelist":)"
            R"({"a.dat":{"buildtime":11,"updatetime":0,"fsize":10,"dirty":false}},"foldertree":{}},)"
            R"("café":{"buildtime":0,"updatetime":0,"filelist":{"😀 \"q\" \\ \/x":{"buildtime":-1,)"
            R"("updatetime":2147483647,"fsize":0,"dirty":true},"u.dat":{"buildtime":5,"updatetime":6,)"
            R"("fsize":7,"dirty":true,"unconfirmedupload":true}},"foldertree":{}}}}}}})");
  DirInfoIdentity oId;
  ASSERT_TRUE(oMgr.SaveDirInfo(&oId));
  EXPECT_EQ(ReadTestFile(DirInfoPath()), oSnapshot.strText);
  EXPECT_EQ(oId.ulSize, oSnapshot.strText.size());
  EXPECT_EQ(oId.ulCrc, Crc32c(oSnapshot.strText.data(), oSnapshot.strText.size()));

  // A large tree too, whose text the old save wrote in several pieces.
  for (int i = 0; i < 3000; ++i) {
    std::u16string strName = u"f" + Utf8ToWide(std::to_string(i)) + u".dat";
    ASSERT_TRUE(oMgr.AddFileNode(u"/1/d" + Utf8ToWide(std::to_string(i / 10)) + u"/",
                                 File(strName.c_str(), i, i + 1, i + 2, i % 2 == 0)));
  }
  std::string strStreamed;
  oMgr.GetRoot()->WriteDirInfoText(
      [&](const std::string& strPiece) {
        strStreamed += strPiece;
        return true;
      },
      64 * 1024);
  ASSERT_GT(strStreamed.size(), 3 * 64 * 1024u);
  ASSERT_TRUE(oMgr.SnapshotDirInfo(&oSnapshot));
  EXPECT_TRUE(oSnapshot.strText == strStreamed);
}

// The three steps apart: what is written is the tree as it was at the
// snapshot, whatever changed after it; the file is in place only once
// installed, with the identity the write reported.
TEST_F(DirInfoTest, TheStepsWriteTheSnapshotNotTheTreeOfLater) {
  VirtualDirMgr oMgr;
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"a.dat", 1, 2, 3, false)));
  ASSERT_TRUE(oMgr.SaveDirInfo());
  std::string strPrevious = ReadTestFile(DirInfoPath());
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"b.dat", 4, 5, 6, true)));
  DirInfoSnapshot oSnapshot;
  ASSERT_TRUE(oMgr.SnapshotDirInfo(&oSnapshot));
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"after.dat", 7, 8, 9, true)));

  DirInfoTempFile oTemp;
  ASSERT_TRUE(VirtualDirMgr::WriteDirInfoTemp(oSnapshot, &oTemp));
  EXPECT_EQ(oTemp.strPath, NativeDirInfoPath());
  EXPECT_EQ(ReadTestFile(DirInfoPath()), strPrevious);  // not in place yet
  EXPECT_EQ(ReadTestFile(oTemp.strTempPath), oSnapshot.strText);
  EXPECT_EQ(ListFolder(TestAppData()).size(), 2u);
  ASSERT_EQ(VirtualDirMgr::InstallDirInfo(oTemp), DirInfoInstall::kDurable);
  EXPECT_EQ(ListFolder(TestAppData()), std::vector<std::string>{"dirinfo.json"});

  VirtualDirMgr oLoaded;
  DirInfoIdentity oLoadedId;
  ASSERT_TRUE(oLoaded.LoadDirInfo(&oLoadedId));
  EXPECT_EQ(Describe(*oLoaded.GetRoot()), "/{1{a.dat:1/2/3~ b.dat:4/5/6*~}}");
  EXPECT_EQ(oLoadedId.ulSize, oTemp.oId.ulSize);
  EXPECT_EQ(oLoadedId.ulCrc, oTemp.oId.ulCrc);

  // A temporary file that is not to be installed goes.
  ASSERT_TRUE(VirtualDirMgr::WriteDirInfoTemp(oSnapshot, &oTemp));
  VirtualDirMgr::DiscardDirInfoTemp(oTemp);
  EXPECT_EQ(ListFolder(TestAppData()), std::vector<std::string>{"dirinfo.json"});
}

TEST_F(DirInfoTest, WithoutATreeTheStepsWriteNothing) {
  VirtualDirMgr oMgr;
  DirInfoSnapshot oSnapshot;
  ASSERT_TRUE(oMgr.SnapshotDirInfo(&oSnapshot));
  EXPECT_FALSE(oSnapshot.bHasTree);
  DirInfoTempFile oTemp;
  ASSERT_TRUE(VirtualDirMgr::WriteDirInfoTemp(oSnapshot, &oTemp));
  EXPECT_TRUE(oTemp.strTempPath.empty());
  EXPECT_EQ(oTemp.oId.ulSize, 0u);
  EXPECT_EQ(oTemp.oId.ulCrc, 0u);
  EXPECT_EQ(VirtualDirMgr::InstallDirInfo(oTemp), DirInfoInstall::kDurable);
  EXPECT_FALSE(TestPathExists(DirInfoPath()));
  // No user, with a tree: no place to write to.
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"a.dat", 0, 0, 1, false)));
  SetEngineUin(0);
  EXPECT_FALSE(oMgr.SnapshotDirInfo(&oSnapshot));
}

// Each step's failure says what is on disk: a failed write or rename keeps
// the previous file and leaves no temporary one; a folder that cannot be
// synced after the rename is told apart, since a power cut may undo it.
TEST_F(DirInfoTest, AFailedStepSaysWhichFileIsInPlace) {
  VirtualDirMgr oMgr;
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"a.dat", 0, 0, 1, false)));
  ASSERT_TRUE(oMgr.SaveDirInfo());
  std::string strPrevious = ReadTestFile(DirInfoPath());
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", File(u"b.dat", 0, 0, 1, false)));
  DirInfoSnapshot oSnapshot;
  ASSERT_TRUE(oMgr.SnapshotDirInfo(&oSnapshot));
  const std::string strTempPrefix = TestAppData() + platform::kPathSeparator + ".dirinfo.json";
  struct Case {
    const char* pszName;
    roamtest::FaultRule oRule;
    bool bWritten;
    DirInfoInstall eInstall;
  } cases[] = {
      // Open, Write, Sync of the temporary file; then Rename, SyncDirectory.
      {"write", {strTempPrefix, 2, platform::fserr::kNoSpace, false, {}}, false, DirInfoInstall::kNotInstalled},
      {"sync", {strTempPrefix, 3, platform::fserr::kIo, false, {}}, false, DirInfoInstall::kNotInstalled},
      {"rename", {strTempPrefix, 1, platform::fserr::kAccessDenied, false, {}}, true, DirInfoInstall::kNotInstalled},
      {"folder sync", {TestAppData(), 2, platform::fserr::kIo, false, {}}, true, DirInfoInstall::kNotDurable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    WriteTestFile(DirInfoPath(), strPrevious);
    roamtest::FaultFs oFs;
    roamtest::ScopedFaultFs scoped(&oFs);
    DirInfoTempFile oTemp;
    // A rule counts from the moment it is added: the install's just before
    // the install.
    if (!c.bWritten) oFs.AddRule(c.oRule);
    EXPECT_EQ(VirtualDirMgr::WriteDirInfoTemp(oSnapshot, &oTemp), c.bWritten);
    if (!c.bWritten) {
      EXPECT_TRUE(oTemp.strTempPath.empty());
    } else {
      oFs.AddRule(c.oRule);
      EXPECT_EQ(VirtualDirMgr::InstallDirInfo(oTemp), c.eInstall);
    }
    oFs.ClearRules();
    EXPECT_EQ(ReadTestFile(DirInfoPath()), c.eInstall == DirInfoInstall::kNotDurable ? oSnapshot.strText : strPrevious);
    EXPECT_EQ(ListFolder(TestAppData()), std::vector<std::string>{"dirinfo.json"});
  }
}

}  // namespace
