// Application paths and cloud names that could leave the user's appdata
// folder: no read, write or delete goes through with them, and nothing is
// written anywhere.
#include "common/text_util.h"
#include "engine_harness.h"

namespace enginetest {
namespace {

// Then paths that name no file: one that is not UTF-8 (it has no UTF-16
// form), and the empty path and "/", which would name the app's folder.
const char* const kUnsafePaths[] = {"/../x", "/a/../../x", "/a\\b", "/./a", "/\xFF.dat", "", "/"};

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
  EXPECT_EQ(FilesUnderHome(), std::vector<std::string>{});
}

TEST_F(PathConfinementTest, CloudNamesThatLeaveTheFolderAreNeverWrittenLocally) {
  // A tree naming a folder ".." and a file with a backslash, as a damaged
  // or hostile store could send it.
  m_store.PutFile("/123/../x", "escaped");
  m_store.PutFile("/123/a\\b", "escaped");
  StartReady();
  for (const char* pszPath : {"/../x", "/a\\b"}) {
    SCOPED_TRACE(pszPath);
    ASSERT_TRUE(Entry("/123" + std::string(pszPath)));
    ReadOutcome outcome = Read(kApp, pszPath);
    EXPECT_TRUE(outcome.bFailed);
  }
  EXPECT_EQ(FilesUnderHome(), std::vector<std::string>{});
}

}  // namespace
}  // namespace enginetest
