// Application paths and cloud names that could leave the user's appdata
// folder: no read, write, delete or re-upload by the tree merge goes
// through with them, and nothing is written or read outside the folder.
#include "common/text_util.h"
#include "engine_harness.h"

namespace enginetest {
namespace {

// Then paths that name no file: one that is not UTF-8 (it has no UTF-16
// form), and "/", which would name the app's folder (the empty path is
// among the ill-formed ones below).
const char* const kUnsafePaths[] = {"/../x", "/a/../../x", "/a\\b", "/./a", "/\xFF.dat", "/"};

using PathConfinementTest = EngineTest;

TEST_F(PathConfinementTest, UnsafeApplicationPathsAreRefused) {
  StartReady();
  for (const char* pszPath : kUnsafePaths) {
    SCOPED_TRACE(pszPath);
    std::string strPath = "/123" + std::string(pszPath);
    EXPECT_EQ(Engine()->GetLocalFilePath(Utf8ToWide(strPath)), u"");
    EXPECT_FALSE(Write(kApp, pszPath, "data"));
    EXPECT_FALSE(Entry(strPath));
    ReadOutcome outcome = Read(kApp, pszPath);
    EXPECT_TRUE(outcome.bFailed);
    EXPECT_EQ(outcome.strPath, strPath);
    EXPECT_FALSE(StoreDeleteFile(kApp, pszPath));
  }
  RunWorkerPass();
  EXPECT_EQ(m_store.Count(kUpload), 0u);
  EXPECT_EQ(m_store.Count(kDelete), 0u);
  EXPECT_EQ(CacheFilesUnderHome(), std::vector<std::string>{});
}

// Application paths that would name another app's file or another key for
// the same file: without the leading "/" (the path continues the app id)
// and with an empty component. Refused like bad arguments: a read reports
// the application's path unchanged.
TEST_F(PathConfinementTest, IllFormedApplicationPathsAreRefused) {
  m_store.PutFile("/123/x.dat", "victim");
  m_store.PutFile("/123/a/b.dat", "victim-b");
  StartReady();
  ASSERT_EQ(Read(kApp, "/x.dat").data, "victim");
  ASSERT_EQ(Read(kApp, "/a/b.dat").data, "victim-b");
  struct Case {
    uint32_t ulAppId;
    const char* pszPath;
  };
  const Case cases[] = {{12, "3/x.dat"}, {1, "23/x.dat"}, {kApp, "x.dat"},      {kApp, ""},
                        {kApp, "//x.dat"}, {kApp, "/a//b.dat"}, {kApp, "/a/b.dat//"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ulAppId) + " " + c.pszPath);
    EXPECT_FALSE(Write(c.ulAppId, c.pszPath, "intruder"));
    ReadOutcome outcome = Read(c.ulAppId, c.pszPath);
    EXPECT_TRUE(outcome.bFailed);
    EXPECT_EQ(outcome.data, std::nullopt);
    EXPECT_EQ(outcome.strPath, c.pszPath);
    EXPECT_FALSE(StoreDeleteFile(c.ulAppId, c.pszPath));
  }
  RunWorkerPass();
  EXPECT_EQ(m_store.Count(kUpload), 0u);
  EXPECT_EQ(m_store.Count(kDelete), 0u);
  EXPECT_EQ(LocalFile("/123/x.dat"), "victim");
  EXPECT_EQ(LocalFile("/123/a/b.dat"), "victim-b");
  EXPECT_FALSE(Entry("/123/x.dat")->bDirty);
  EXPECT_FALSE(Entry("/123/a/b.dat")->bDirty);
}

// Names a damaged or hostile store could send in its tree: folders ".."
// and ".", and a file name with a backslash.
const char* const kUnsafeCloudPaths[] = {"/../x", "/a/../../y", "/c\\d", "/./e"};

TEST_F(PathConfinementTest, CloudNamesThatLeaveTheFolderAreNeverWrittenLocally) {
  for (const char* pszPath : kUnsafeCloudPaths) m_store.PutFile("/123" + std::string(pszPath), "escaped");
  StartReady();
  for (const char* pszPath : kUnsafeCloudPaths) {
    SCOPED_TRACE(pszPath);
    ASSERT_TRUE(Entry("/123" + std::string(pszPath)));
    ReadOutcome outcome = Read(kApp, pszPath);
    EXPECT_TRUE(outcome.bFailed);
  }
  EXPECT_EQ(CacheFilesUnderHome(), std::vector<std::string>{});
}

TEST_F(PathConfinementTest, MergeNeverUploadsWhatACloudNameWouldReachOutsideTheFolder) {
  for (const char* pszPath : kUnsafeCloudPaths) m_store.PutFile("/123" + std::string(pszPath), "cloud");
  StartReady();
  {
    // Dirty here with the cloud's stamp: the next merge re-uploads such a
    // file. A dirty file the cloud no longer lists is carried over and
    // re-uploaded as well.
    CriticalSectionLock lock(Engine()->m_csLock);
    for (const char* pszPath : kUnsafeCloudPaths) {
      VirtualDirNode* pNode = Engine()->m_oVirtualDirMgr.FindNode(Utf8ToWide("/123" + std::string(pszPath)));
      ASSERT_NE(pNode, nullptr) << pszPath;
      pNode->SetDirty(true);
      pNode->SetStale(false);
    }
    ASSERT_TRUE(Engine()->m_oVirtualDirMgr.AddFileNode(
        u"/123/../", VirtualDirNode(false, u"gone", 0, 5, 7, m_store.Host(), false, true)));
  }
  StoreStopAppDataRoamSystem();
  // The files those names would name if they were followed (a backslash
  // taken as a separator): an upload would have to read one of them.
  const std::vector<std::string> kReached = {"/x", "/y", "/123/c/d", "/123/e", "/gone"};
  for (const std::string& strPath : kReached) PutLocalFile(strPath, "outside");

  StartReady();
  RunWorkerPass();
  EXPECT_EQ(m_store.Count(kUpload), 0u);
  EXPECT_FALSE(EngineTestPeer::Upload("/123/../gone"));
  for (const char* pszPath : kUnsafeCloudPaths) {
    SCOPED_TRACE(pszPath);
    EXPECT_FALSE(EngineTestPeer::Upload("/123" + std::string(pszPath)));
    EXPECT_EQ(m_store.File("/123" + std::string(pszPath)), "cloud");
  }
  for (const std::string& strPath : kReached) EXPECT_EQ(LocalFile(strPath), "outside") << strPath;
}

}  // namespace
}  // namespace enginetest
