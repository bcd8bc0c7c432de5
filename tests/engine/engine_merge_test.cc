// The tree merge in the engine: what dirinfo.json holds while a merge runs,
// and what this machine changed while the tree request was on its way.
#include <json-c/json.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/text_util.h"
#include "engine_harness.h"
#include "fault_fs.h"

namespace enginetest {
namespace {

// Keeps the text of dirinfo.json after every save (the rename that puts it
// in place), whichever thread saves.
class DirInfoSaves : public roamtest::FaultFs {
 public:
  explicit DirInfoSaves(std::string strDirInfo) : m_strDirInfo(std::move(strDirInfo)) {}

  int Rename(const std::string& strFrom, const std::string& strTo) override {
    int nErr = FaultFs::Rename(strFrom, strTo);
    if (nErr == platform::fserr::kOk && strTo == m_strDirInfo) {
      std::ifstream in(strTo, std::ios::binary);
      std::ostringstream out;
      out << in.rdbuf();
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecTexts.push_back(out.str());
    }
    return nErr;
  }

  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecTexts;
  }

 private:
  const std::string m_strDirInfo;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_vecTexts;
};

// The files of app 123 in a saved index: name, then "*" when dirty and "!"
// when an upload is unconfirmed; "undecodable" when it does not decode.
std::map<std::string, std::string> SavedFilesOfApp(const std::string& strText) {
  json_object* pDocument = ParseJsonDocument(strText.data(), strText.size(), kTreeJsonDepth);
  json_object* pRootJson = nullptr;
  VirtualDirNode oRoot;
  bool bOk = pDocument && json_object_object_get_ex(pDocument, "/", &pRootJson) && oRoot.ParseDirInfoJson(pRootJson);
  json_object_put(pDocument);
  if (!bOk) return {{"undecodable", ""}};
  std::map<std::string, std::string> mapFiles;
  const VirtualDirNode* pApp = oRoot.FindChild(u"123");
  if (!pApp) return mapFiles;
  for (const auto& pChild : pApp->GetChildren()) {
    if (pChild->IsFolder()) continue;
    mapFiles[WideToUtf8(pChild->GetEntryName())] =
        std::string(pChild->IsDirty() ? "*" : "") + (pChild->HasUnconfirmedUpload() ? "!" : "");
  }
  return mapFiles;
}

class MergeTest : public EngineTest {
 protected:
  // Stops, then starts again with the tree answer held: its snapshot of
  // the cloud is taken, the answer is not delivered.
  void RestartWithTheTreeAnswerHeld() {
    StoreStopAppDataRoamSystem();
    m_store.Hold(kTree);
    size_t nTrees = m_store.Count(kTree);
    m_nStatusesBefore = Statuses().size();
    ASSERT_TRUE(StoreStartAppDataRoamSystem());
    ASSERT_TRUE(m_pKeys->AnswerKey(kKey));
    ASSERT_TRUE(m_store.WaitFor(kTree, nTrees + 1));
  }
  void ReleaseTheTreeAnswer() {
    m_store.ReleaseHeld(kTree);
    ASSERT_TRUE(WaitForStatusCount(m_nStatusesBefore + 1));
    ASSERT_EQ(Statuses().back(), ROAM_STATUS_READY);
  }

  size_t m_nStatusesBefore = 0;
};

// The merge asks for the upload of every dirty file; none of those asks
// may save the index while files the walk has not reached are still clean
// in it, or while the dirty files that only the previous tree holds are
// not carried over yet: a crash then would lose those changes.
TEST_F(MergeTest, DirInfoIsNeverSavedHalfMerged) {
  m_store.PutFile("/123/a.dat", "cloud-a");
  m_store.PutFile("/123/b.dat", "cloud-b");
  StartReady();
  SetOnline(false);
  EXPECT_TRUE(Write(kApp, "/b.dat", "local-b"));
  EXPECT_TRUE(Write(kApp, "/c.dat", "local-c"));
  EXPECT_TRUE(Write(kApp, "/d.dat", "local-d"));
  SetOnline(true);
  RestartWithTheTreeAnswerHeld();
  // An upload of a.dat on its way when the merge re-uploads it: the merge's
  // own re-upload then marks it unconfirmed, which wants a save. Every
  // upload stays unanswered, so that the files stay dirty.
  m_store.Hold(kUpload);
  ASSERT_TRUE(Write(kApp, "/a.dat", "local-a"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, 1));

  DirInfoSaves oSaves(LocalPath("/dirinfo.json"));
  {
    roamtest::ScopedFaultFs oScopedFs(&oSaves);
    ReleaseTheTreeAnswer();
  }
  std::vector<std::string> vecTexts = oSaves.Texts();
  ASSERT_FALSE(vecTexts.empty()) << "the merged index was not saved";
  for (size_t i = 0; i < vecTexts.size(); ++i) {
    SCOPED_TRACE("save " + std::to_string(i + 1) + " of " + std::to_string(vecTexts.size()));
    std::map<std::string, std::string> mapFiles = SavedFilesOfApp(vecTexts[i]);
    for (const char* pszName : {"b.dat", "c.dat", "d.dat"}) EXPECT_EQ(mapFiles[pszName].substr(0, 1), "*") << pszName;
  }
  EXPECT_EQ(SavedFilesOfApp(vecTexts.back()),
            (std::map<std::string, std::string>{{"a.dat", "*!"}, {"b.dat", "*"}, {"c.dat", "*"}, {"d.dat", "*"}}));
  m_store.ReleaseHeld(kUpload);
}

// The tree answer shows the cloud as it was when the request went out. An
// upload answered after that is newer: the merge neither forgets a new
// file nor takes the older stamp for a change made elsewhere.
TEST_F(MergeTest, UploadAnsweredWhileTheTreeRequestIsOnItsWayIsKept) {
  m_store.PutFile("/123/old.dat", "cloud-old");
  StartReady();
  RestartWithTheTreeAnswerHeld();
  ASSERT_TRUE(Write(kApp, "/new.dat", "new"));
  ASSERT_TRUE(Write(kApp, "/old.dat", "mine"));
  ASSERT_TRUE(PumpUntil(
      [] { return !EngineTestPeer::Upload("/123/new.dat") && !EngineTestPeer::Upload("/123/old.dat"); }));
  ReleaseTheTreeAnswer();

  using PathAndData = std::pair<std::string, std::string>;
  for (const auto& [strPath, strData] : {PathAndData{"/new.dat", "new"}, PathAndData{"/old.dat", "mine"}}) {
    SCOPED_TRACE(strPath);
    std::optional<EntryState> entry = Entry("/123" + strPath);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->nUpdateTime, m_store.UpdateTime("/123" + strPath));
    EXPECT_FALSE(entry->bStale);
    EXPECT_FALSE(entry->bDirty);
    EXPECT_EQ(LocalCopy("/123" + strPath), strData);
    EXPECT_EQ(Read(kApp, strPath.c_str()).data, strData);
  }
  for (const StoreRequest& oRequest : m_store.Requests(kDownload)) EXPECT_NE(oRequest.strDir, "/123/");
}

}  // namespace
}  // namespace enginetest
