// The tree request, its answer, and the merge of the previous local state.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/critical_section.h"
#include "localstore/store_host.h"
#include "localstore/tree_requester.h"
#include "localstore/virtual_dir_mgr.h"
#include "platform/clock.h"
#include "test_support.h"
#include "zelto/appdataroam.h"

namespace {

constexpr char kWindowClass[] = "LocalStoreTestWnd";

// Handles nothing itself: the tests read the posted messages straight from the queue in
// TakeStatuses, so none has to be dispatched to this procedure.
intptr_t TestWndProc(platform::HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam) {
  return platform::DefWindowProc(hWnd, nMsg, wParam, lParam);
}

// Starts no transfer and never calls the sink. The test plays the answer itself through
// OnTreeAnswer, which lets it choose the request id, the failure flag and the moment the answer
// arrives.
class FakeTreeRequester : public ITreeRequester {
 public:
  bool StoreUserGetTree(std::string strHost, ITreeAnswerSink* pCallback, uint32_t* pnRequestId) override {
    ++m_nCalls;
    m_strHost = strHost;
    m_pCallback = pCallback;
    // The id is written even when the call then reports that it did not start, so the "not
    // started" case fails on the return value alone, with a usable id of 7.
    if (pnRequestId) *pnRequestId = m_nRequestId;
    return m_bStarted;
  }

  bool m_bStarted = true;
  uint32_t m_nRequestId = 7;
  int m_nCalls = 0;
  std::string m_strHost;
  ITreeAnswerSink* m_pCallback = nullptr;
};

// A manager with a test window and a fake requester; the re-uploads it asks
// for are recorded.
class TreeAnswerTest : public testing::Test {
 protected:
  // Leaves each test with one request pending under id 7, the requester's initial value and also
  // the default id of Answer. The requester has to be set before RequestTree, which refuses to run
  // without one.
  void SetUp() override {
    platform::WNDCLASS wc;
    wc.lpszClassName = kWindowClass;
    wc.lpfnWndProc = &TestWndProc;
    platform::RegisterClass(wc);
    m_hWnd = platform::CreateWindow(kWindowClass);
    ASSERT_NE(m_hWnd, nullptr);
    m_oMgr.SetTreeRequester(&m_oRequester);
    m_oMgr.SetStoreWriteFile([this](const std::string& strPath) {
      m_vecUploads.push_back(strPath);
      return true;
    });
    ASSERT_TRUE(m_oMgr.RequestTree(m_hWnd));
  }
  void TearDown() override {
    platform::DestroyWindow(m_hWnd);
    platform::UnregisterClass(kWindowClass);
  }

  void Answer(const std::string& strBody, bool bFailed = false, uint32_t nRequestId = 7) {
    m_oMgr.OnTreeAnswer(nRequestId, bFailed, reinterpret_cast<const uint8_t*>(strBody.data()),
                        static_cast<uint32_t>(strBody.size()));
  }

  // The WM_ROAM_STATUS values posted so far.
  std::vector<uintptr_t> TakeStatuses() {
    std::vector<uintptr_t> vecStatuses;
    platform::MSG msg;
    // Each message is taken off the queue, so a later call sees only what was posted since.
    // Messages of other kinds or windows are dropped on the way.
    while (platform::PeekMessage(&msg, true)) {
      if (msg.hwnd == m_hWnd && msg.message == WM_ROAM_STATUS) {
        EXPECT_EQ(msg.lParam, 0);
        vecStatuses.push_back(msg.wParam);
      }
    }
    return vecStatuses;
  }

  // Build time 0 and size 4 differ from the 1 and 9 that TreeWithFiles writes, so a Describe text
  // shows which side a value came from: f:0/5/4 is the local entry, f:1/5/9 the one of the answer.
  static VirtualDirNode File(const char16_t* pszName, int32_t nUpdate, bool bDirty, const char* pszHost = "") {
    return VirtualDirNode(false, pszName, 0, nUpdate, 4, pszHost, false, bDirty);
  }

  // Declared before the manager, so the temporary home is there before the manager is constructed
  // and goes only after it is destroyed.
  roamtest::TempHome m_oHome;
  FakeTreeRequester m_oRequester;
  VirtualDirMgr m_oMgr;
  platform::HWND m_hWnd = nullptr;
  std::vector<std::string> m_vecUploads;
};

// An answer with one file /1/s/<name> per entry: name, updatetime, dirty.
std::string TreeWithFiles(const std::vector<std::tuple<std::string, int, bool>>& vecFiles,
                          const std::string& strLocations = R"(["store1"])") {
  // Names and locations are pasted in without escaping: a name must not need any in JSON, and
  // strLocations must itself be JSON text. The entry {"n.dat", 3, false} becomes
  // "n.dat":{"buildtime":1,"updatetime":3,"fsize":9,"dirty":false,"location":"loc"}.
  std::string strFiles;
  for (const auto& [strName, nUpdate, bDirty] : vecFiles) {
    if (!strFiles.empty()) strFiles += ",";
    strFiles += "\"" + strName + "\":{\"buildtime\":1,\"updatetime\":" + std::to_string(nUpdate) +
                ",\"fsize\":9,\"dirty\":" + (bDirty ? "true" : "false") + ",\"location\":\"loc\"}";
  }
  return R"({"location":)" + strLocations +
         R"(,"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{"1":{"buildtime":0,"updatetime":0,)"
         R"("filelist":{},"foldertree":{"s":{"buildtime":0,"updatetime":0,"filelist":{)" +
         strFiles + R"(},"foldertree":{}}}}}}})";
}

TEST_F(TreeAnswerTest, RequestTreeNeedsAWindowAndAStartedRequest) {
  EXPECT_EQ(m_oRequester.m_nCalls, 1);
  EXPECT_EQ(m_oRequester.m_strHost, GetDefaultStoreHost());
  EXPECT_EQ(m_oRequester.m_pCallback, static_cast<ITreeAnswerSink*>(&m_oMgr));

  // A handle that was valid once and no longer names a window, which a plain null check would let
  // through.
  platform::HWND hGone = platform::CreateWindow(kWindowClass);
  ASSERT_TRUE(platform::DestroyWindow(hGone));
  struct Case {
    const char* pszName;
    bool bWindow;
    bool bStarted;
    uint32_t nRequestId;
    bool bResult;
    int nCalls;
  } cases[] = {
      {"not a window", false, true, 7, false, 0},
      {"not started", true, false, 7, false, 1},
      {"request id 0", true, true, 0, false, 1},
      {"started", true, true, 8, true, 1},
  };
  for (const Case& c : cases) {
    // Counting starts anew for each case: 0 calls show that a bad window is refused before the
    // requester is asked, 1 call that the refusal came from its result or from the id 0.
    m_oRequester.m_nCalls = 0;
    m_oRequester.m_bStarted = c.bStarted;
    m_oRequester.m_nRequestId = c.nRequestId;
    platform::HWND hWnd = c.bWindow ? m_hWnd : hGone;
    EXPECT_EQ(m_oMgr.RequestTree(hWnd), c.bResult) << c.pszName;
    EXPECT_EQ(m_oRequester.m_nCalls, c.nCalls) << c.pszName;
  }
  EXPECT_FALSE(m_oMgr.RequestTree(nullptr));

  VirtualDirMgr oNoRequester;
  oNoRequester.SetTreeRequester(nullptr);
  EXPECT_FALSE(oNoRequester.RequestTree(m_hWnd));
}

// A failed request and a damaged answer both leave the tree in memory as it
// was, dirty entries included.
TEST_F(TreeAnswerTest, AnswerOutcomes) {
  // The smallest root that decodes. The case "root does not decode" differs from it only by the
  // missing "foldertree", so a folder without that map makes the whole answer unusable.
  const std::string strGoodRoot = R"("/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{}})";
  struct Case {
    const char* pszName;
    std::string strBody;
    bool bFailed;
    uintptr_t nStatus;
  } cases[] = {
      {"transport failure", "", true, ROAM_STATUS_LOCAL},
      {"not JSON", "<html>", false, ROAM_STATUS_LOCAL},
      {"empty body", "", false, ROAM_STATUS_LOCAL},
      {"not an object", "[1]", false, ROAM_STATUS_LOCAL},
      {"no root", R"({"location":["h"]})", false, ROAM_STATUS_LOCAL},
      {"no location", "{" + strGoodRoot + "}", false, ROAM_STATUS_LOCAL},
      {"root does not decode", R"({"location":[],"/":{"buildtime":0,"updatetime":0,"filelist":{}}})", false,
       ROAM_STATUS_LOCAL},
      {"root not an object", R"({"location":[],"/":"x"})", false, ROAM_STATUS_LOCAL},
      {"location not an array", "{\"location\":7," + strGoodRoot + "}", false, ROAM_STATUS_READY},
      {"good", TreeWithFiles({{"n.dat", 3, false}}), false, ROAM_STATUS_READY},
  };
  for (const Case& c : cases) {
    // The cases share one manager, and what a case leaves behind is there for the next. Adding an
    // entry that still exists succeeds and changes nothing, so these two lines only put back what
    // the last answer removed.
    ASSERT_TRUE(m_oMgr.AddFileNode(u"/1/old/", File(u"o.dat", 0, false)));
    ASSERT_TRUE(m_oMgr.AddFileNode(u"/1/old/", File(u"d.dat", 0, true)));
    m_vecUploads.clear();
    // All cases answer under id 7 with no new request in between: an id stays valid for further
    // answers until a later request replaces it.
    Answer(c.strBody, c.bFailed);
    EXPECT_EQ(TakeStatuses(), std::vector<uintptr_t>{c.nStatus}) << c.pszName;
    // A "location" of the wrong type still loads the tree, with the default host, whereas an
    // answer with no "location" at all is rejected.
    bool bLoaded = c.nStatus == ROAM_STATUS_READY;
    // The clean file goes with a new tree; the dirty one stays either way
    // and is uploaded once a tree has loaded.
    EXPECT_EQ(m_oMgr.FindNode(u"/1/old/o.dat") != nullptr, !bLoaded) << c.pszName;
    VirtualDirNode* pDirty = m_oMgr.FindNode(u"/1/old/d.dat");
    ASSERT_NE(pDirty, nullptr) << c.pszName;
    EXPECT_TRUE(pDirty->IsDirty()) << c.pszName;
    EXPECT_EQ(m_vecUploads.size(), bLoaded ? 1u : 0u) << c.pszName;
  }
  // Only the loaded answers brought hosts: the default for "location" 7,
  // then store1.
  EXPECT_EQ(m_oMgr.GetHosts(), (std::vector<std::string>{GetDefaultStoreHost(), "store1"}));
}

// The previous tree is in memory: the state of each file of the answer is
// carried over by updatetime.
TEST_F(TreeAnswerTest, OnlyTheAnswerOfTheLatestRequestCounts) {
  // SetUp's request has id 7; a second request (after a restart) gets 8.
  m_oRequester.m_nRequestId = 8;
  ASSERT_TRUE(m_oMgr.RequestTree(m_hWnd));
  Answer(TreeWithFiles({{"late.dat", 3, false}}), false, 7);
  Answer("", true, 7);
  // An outdated answer is dropped without a status, whether it succeeded or failed. Were the
  // failed one reported, the window would hear of a local fallback while request 8 is still open.
  EXPECT_TRUE(TakeStatuses().empty());
  EXPECT_EQ(m_oMgr.GetRoot(), nullptr);
  Answer(TreeWithFiles({{"n.dat", 4, false}}), false, 8);
  EXPECT_EQ(TakeStatuses(), std::vector<uintptr_t>{ROAM_STATUS_READY});
  EXPECT_NE(m_oMgr.FindNode(u"/1/s/n.dat"), nullptr);
  EXPECT_EQ(m_oMgr.FindNode(u"/1/s/late.dat"), nullptr);
}

// With equal update times the file keeps its previous state, and a dirty one is uploaded. With
// different times it becomes stale and the local change is given up, unless an unconfirmed upload
// was noted: the new time may then stem from this machine's own upload, so the file stays dirty
// and is sent again. Times, size and host come from the answer in every row.
TEST_F(TreeAnswerTest, MergeTable) {
  struct Case {
    const char* pszName;
    bool bInPrevious;
    int nPrevUpdate;
    bool bPrevDirty;
    bool bPrevUnconfirmed;  // an upload of older data was on its way
    int nNewUpdate;
    bool bNewDirty;
    const char* pszEntry;
    bool bUploaded;
  } cases[] = {
      {"same updatetime, clean", true, 5, false, false, 5, false, "f:1/5/9@loc", false},
      {"same updatetime, dirty", true, 5, true, false, 5, false, "f:1/5/9*@loc", true},
      {"other updatetime, dirty", true, 5, true, false, 6, false, "f:1/6/9~@loc", false},
      {"other updatetime, dirty over an unconfirmed upload", true, 5, true, true, 6, false, "f:1/6/9*@loc", true},
      {"same updatetime, dirty over an unconfirmed upload", true, 5, true, true, 5, false, "f:1/5/9*@loc", true},
      {"other updatetime, dirty in the answer", true, 5, false, false, 6, true, "f:1/6/9~@loc", false},
      {"same updatetime, dirty in the answer", true, 5, false, false, 5, true, "f:1/5/9@loc", false},
      {"not in the previous tree", false, 0, false, false, 5, false, "f:1/5/9~@loc", false},
  };
  for (const Case& c : cases) {
    VirtualDirMgr oMgr;
    oMgr.SetTreeRequester(&m_oRequester);
    m_vecUploads.clear();
    oMgr.SetStoreWriteFile([this](const std::string& strPath) {
      m_vecUploads.push_back(strPath);
      return true;
    });
    // The request goes out before the entry is added, yet the entry merges as an ordinary previous
    // one: AddFileNode alone does not mark a change as newer than the request, NoteLocalChange
    // does.
    ASSERT_TRUE(oMgr.RequestTree(m_hWnd));
    // The last case still gets a previous tree, holding only "other". With no tree in memory the
    // manager would turn to dirinfo.json instead, and the case would test a different path.
    ASSERT_TRUE(oMgr.AddFileNode(u"/1/s/", File(c.bInPrevious ? u"f" : u"other", c.nPrevUpdate, c.bPrevDirty)));
    oMgr.FindNode(c.bInPrevious ? u"/1/s/f" : u"/1/s/other")->SetUnconfirmedUpload(c.bPrevUnconfirmed);
    std::string strBody = TreeWithFiles({{"f", c.nNewUpdate, c.bNewDirty}});
    oMgr.OnTreeAnswer(m_oRequester.m_nRequestId, false, reinterpret_cast<const uint8_t*>(strBody.data()),
                      static_cast<uint32_t>(strBody.size()));
    EXPECT_EQ(TakeStatuses(), std::vector<uintptr_t>{ROAM_STATUS_READY}) << c.pszName;
    VirtualDirNode* pEntry = oMgr.FindNode(u"/1/s/f");
    ASSERT_NE(pEntry, nullptr) << c.pszName;
    EXPECT_EQ(Describe(*pEntry), c.pszEntry) << c.pszName;
    EXPECT_EQ(m_vecUploads, c.bUploaded ? std::vector<std::string>{"/1/s/f"} : std::vector<std::string>{})
        << c.pszName;
  }
}

// "dirty" and "unconfirmedupload" are this machine's own state, kept in
// dirinfo.json: taken from a tree answer, they would make a later merge
// upload the local copy over a newer version in the cloud.
TEST_F(TreeAnswerTest, AnswerCannotSetLocalOnlyState) {
  Answer(R"({"location":["store1"],"/":{"buildtime":0,"updatetime":0,"dirty":true,"filelist":{},"foldertree":{)"
         R"("1":{"buildtime":0,"updatetime":0,"dirty":true,"filelist":{"f":{"buildtime":1,"updatetime":5,)"
         R"("fsize":9,"dirty":true,"unconfirmedupload":true,"location":"loc"}},"foldertree":{}}}}})");
  EXPECT_EQ(TakeStatuses(), std::vector<uintptr_t>{ROAM_STATUS_READY});
  // Covers a file and a folder; the root is checked separately below through GetRoot, because
  // FindNode has no path that leads to it.
  for (const char16_t* pszPath : {u"/1/f", u"/1"}) {
    VirtualDirNode* pEntry = m_oMgr.FindNode(pszPath);
    ASSERT_NE(pEntry, nullptr);
    EXPECT_FALSE(pEntry->IsDirty());
    EXPECT_FALSE(pEntry->HasUnconfirmedUpload());
  }
  EXPECT_FALSE(m_oMgr.GetRoot()->IsDirty());
  // The cloud's newer version wins at the next load; nothing is uploaded.
  m_oRequester.m_nRequestId = 8;
  ASSERT_TRUE(m_oMgr.RequestTree(m_hWnd));
  Answer(R"({"location":["store1"],"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{)"
         R"("1":{"buildtime":0,"updatetime":0,"filelist":{"f":{"buildtime":1,"updatetime":6,)"
         R"("fsize":9,"location":"loc"}},"foldertree":{}}}}})",
         false, 8);
  // The file goes from update time 5 to 6 and ends stale. Had the two flags been taken from the
  // first answer, this would be the MergeTable row of a dirty file over an unconfirmed upload,
  // giving f:1/6/9*@loc and an upload.
  EXPECT_EQ(Describe(*m_oMgr.FindNode(u"/1")), "1{f:1/6/9~@loc}");
  EXPECT_TRUE(m_vecUploads.empty());
}

// The inner file has the same update time, 5, as the new file f, but state passes only between
// files of the same path. Although dirty, inner is neither kept nor uploaded, now that a file
// stands where its folder was.
TEST_F(TreeAnswerTest, AFolderInThePreviousTreeLeavesTheFileStale) {
  ASSERT_TRUE(m_oMgr.AddFileNode(u"/1/s/f/", File(u"inner", 5, true)));
  Answer(TreeWithFiles({{"f", 5, false}}));
  EXPECT_EQ(Describe(*m_oMgr.FindNode(u"/1/s")), "s{f:1/5/9~@loc}");
  EXPECT_TRUE(m_vecUploads.empty());
}

// Files that only the previous tree holds: clean ones were deleted
// elsewhere, and their cache files go; dirty ones hold a change of this
// machine and are kept and uploaded.
TEST_F(TreeAnswerTest, FilesOnlyInThePreviousTree) {
  std::vector<std::string> vecDropped;
  m_oMgr.SetDropLocalFile([&](const std::string& strPath) { vecDropped.push_back(strPath); });
  ASSERT_TRUE(m_oMgr.AddFileNode(u"/1/s/", File(u"clean", 5, false, "h0")));
  // The previous update time, 2, is later than the answer's 1, and the file still ends stale: the
  // merge asks whether the times differ, not which one is newer.
  ASSERT_TRUE(m_oMgr.AddFileNode(u"/1/s/", File(u"kept", 2, false, "h0")));
  ASSERT_TRUE(m_oMgr.AddFileNode(u"/1/s/", File(u"never-uploaded", 0, true)));
  ASSERT_TRUE(m_oMgr.AddFileNode(u"/2/deep/er/", File(u"confirmed", 8, true, "h1")));
  ASSERT_TRUE(m_oMgr.AddFileNode(u"/1/s/", File(u"now-a-folder", 3, true, "h1")));
  // The answer has a folder where the previous tree had a dirty file.
  Answer(R"({"location":["store1"],"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{)"
         R"("1":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{)"
         R"("s":{"buildtime":0,"updatetime":0,"filelist":{"kept":{"buildtime":1,"updatetime":1,"fsize":9}},)"
         R"("foldertree":{"now-a-folder":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{}}}}}}}}})");
  EXPECT_EQ(TakeStatuses(), std::vector<uintptr_t>{ROAM_STATUS_READY});
  // Kept entries follow those of the answer, and the missing chain /2/deep/er is built again for
  // "confirmed", which keeps its host h1. "never-uploaded" had no host and gets store1, the only
  // location of the answer. The folder wins over the dirty file "now-a-folder", which is not
  // uploaded and, as the lists below show, not dropped from the cache either.
  EXPECT_EQ(Describe(*m_oMgr.GetRoot()),
            "/{1{s{kept:1/1/9~ now-a-folder{} never-uploaded:0/0/4*@store1}} "
            "2{deep{er{confirmed:0/8/4*@h1}}}}");
  EXPECT_EQ(m_vecUploads, (std::vector<std::string>{"/1/s/never-uploaded", "/2/deep/er/confirmed"}));
  EXPECT_EQ(vecDropped, std::vector<std::string>{"/1/s/clean"});
  // The callback refers to the local vecDropped, while the manager is a member of the fixture and
  // outlives this function; it must not be left holding the reference.
  m_oMgr.SetDropLocalFile(nullptr);
}

// The answer predates what was noted after its request went out: those
// entries keep their own state; what was noted before merges as usual.
TEST_F(TreeAnswerTest, ChangesNotedAfterTheRequestAreKept) {
  std::vector<std::string> vecDropped;
  m_oMgr.SetDropLocalFile([&](const std::string& strPath) { vecDropped.push_back(strPath); });
  ASSERT_TRUE(m_oMgr.AddFileNode(u"/1/s/", File(u"before", 5, false, "h0")));
  // Noted after SetUp's request 7 but before request 8. Only the request being answered draws the
  // line, so this entry counts as old, and since the answer lacks it, its cache file is dropped.
  m_oMgr.NoteLocalChange(m_oMgr.FindNode(u"/1/s/before"));
  m_oRequester.m_nRequestId = 8;
  ASSERT_TRUE(m_oMgr.RequestTree(m_hWnd));
  ASSERT_TRUE(m_oMgr.AddFileNode(u"/1/s/", File(u"new", 6, false, "h1")));
  ASSERT_TRUE(m_oMgr.AddFileNode(u"/1/s/", File(u"changed", 7, false, "h1")));
  m_oMgr.NoteLocalChange(m_oMgr.FindNode(u"/1/s/new"));
  m_oMgr.NoteLocalChange(m_oMgr.FindNode(u"/1/s/changed"));
  Answer(TreeWithFiles({{"changed", 3, false}}), false, 8);
  EXPECT_EQ(TakeStatuses(), std::vector<uintptr_t>{ROAM_STATUS_READY});
  // "changed" takes only the build time 1 from the answer; its update time 7, size 4 and host h1
  // stay, and it is not stale although the answer says 3. "new" survives although the answer does
  // not list it.
  EXPECT_EQ(Describe(*m_oMgr.FindNode(u"/1/s")), "s{changed:1/7/4@h1 new:0/6/4@h1}");
  EXPECT_EQ(vecDropped, std::vector<std::string>{"/1/s/before"});
  EXPECT_TRUE(m_vecUploads.empty());
  m_oMgr.SetDropLocalFile(nullptr);
}

// Without a tree in memory, the previous state comes from dirinfo.json; a
// missing file leaves every file stale.
TEST_F(TreeAnswerTest, PreviousStateFromDirInfo) {
  Answer(TreeWithFiles({{"f", 5, false}, {"g", 6, false}}));
  EXPECT_EQ(Describe(*m_oMgr.FindNode(u"/1/s")), "s{f:1/5/9~@loc g:1/6/9~@loc}");
  // Empties the queue, so that the check further down sees only the status of the second manager.
  TakeStatuses();

  VirtualDirMgr oSaved;
  ASSERT_TRUE(oSaved.AddFileNode(u"/1/s/", File(u"f", 5, true)));
  ASSERT_TRUE(oSaved.AddFileNode(u"/1/s/", File(u"g", 4, false)));
  ASSERT_TRUE(oSaved.AddFileNode(u"/1/s/", File(u"local", 0, true)));
  ASSERT_TRUE(oSaved.SaveDirInfo());

  // Starts with no tree and gets no entries before its answer, so what it knows of f, g and local
  // can only come from the file that oSaved wrote.
  VirtualDirMgr oMgr;
  oMgr.SetTreeRequester(&m_oRequester);
  oMgr.SetStoreWriteFile([this](const std::string& strPath) {
    m_vecUploads.push_back(strPath);
    return true;
  });
  ASSERT_TRUE(oMgr.RequestTree(m_hWnd));
  std::string strBody = TreeWithFiles({{"f", 5, false}, {"g", 6, false}});
  oMgr.OnTreeAnswer(m_oRequester.m_nRequestId, false, reinterpret_cast<const uint8_t*>(strBody.data()),
                    static_cast<uint32_t>(strBody.size()));
  EXPECT_EQ(TakeStatuses(), std::vector<uintptr_t>{ROAM_STATUS_READY});
  // f has time 5 on both sides and stays dirty, g moved from 4 to 6 and is stale, and local,
  // absent from the answer, is kept and given a host. These are the results of a merge from
  // memory.
  EXPECT_EQ(Describe(*oMgr.FindNode(u"/1/s")), "s{f:1/5/9*@loc g:1/6/9~@loc local:0/0/4*@store1}");
  EXPECT_EQ(m_vecUploads, (std::vector<std::string>{"/1/s/f", "/1/s/local"}));
}

TEST_F(TreeAnswerTest, DeepAnswerIsAccepted) {
  std::string strOpen, strClose;
  const int nLevels = kMaxFolderDepth;
  for (int i = 0; i < nLevels; ++i) {
    // Each folder opens two JSON objects, its own and its "foldertree", so the JSON nests more
    // than twice as deep as the folders do, and a parser's depth limit has to allow for that. The
    // matching "}}" is collected in strClose; only the innermost folder holds the file f.
    strOpen += R"("d":{"buildtime":0,"updatetime":0,"filelist":)";
    strOpen += i + 1 == nLevels ? R"({"f":{"buildtime":0,"updatetime":1,"fsize":1}})" : "{}";
    strOpen += R"(,"foldertree":{)";
    strClose += "}}";
  }
  Answer(R"({"location":[],"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{)" + strOpen + strClose +
         "}}}");
  EXPECT_EQ(TakeStatuses(), std::vector<uintptr_t>{ROAM_STATUS_READY});
  std::u16string strPath;
  for (int i = 0; i < nLevels; ++i) strPath += u"/d";
  EXPECT_NE(m_oMgr.FindNode(strPath + u"/f"), nullptr);
}

// The answer is applied under the engine's lock, and the re-upload it asks
// for may take that lock again on the same thread.
TEST_F(TreeAnswerTest, AnswerWaitsForTheEngineLock) {
  CriticalSection csEngine;
  m_oMgr.SetEngineLock(&csEngine);
  {
    CriticalSectionLock oSetUp(csEngine);  // as the engine adds entries
    ASSERT_TRUE(m_oMgr.AddFileNode(u"/1/s/", File(u"f", 5, true)));
  }
  // Atomic because the answer's thread writes them while this one reads.
  std::atomic<bool> bEntered{false};
  std::atomic<bool> bUploaded{false};
  m_oMgr.SetStoreWriteFile([&](const std::string&) {
    // Set before the lock is taken, so the check below would notice an upload that had begun and
    // was merely waiting. bUploaded follows the second lock and shows that it was granted to a
    // thread already holding it.
    bEntered = true;
    CriticalSectionLock oAgain(csEngine);
    bUploaded = true;
    return true;
  });

  // Declared outside the block so that the join comes after the lock is released; joining inside
  // would wait for ever on a thread that itself waits for the lock.
  std::thread thAnswer;
  {
    CriticalSectionLock oHeld(csEngine);
    thAnswer = std::thread([this] { Answer(TreeWithFiles({{"f", 5, false}})); });
    // Gives the other thread time to reach the lock. If it starts late the checks still hold, so a
    // slow machine cannot make the test fail here.
    platform::Sleep(100);
    EXPECT_FALSE(bEntered.load());
    EXPECT_NE(m_oMgr.FindNode(u"/1/s/f"), nullptr);
    EXPECT_TRUE(m_oMgr.FindNode(u"/1/s/f")->IsDirty());
  }
  thAnswer.join();
  EXPECT_TRUE(bUploaded.load());
  EXPECT_EQ(TakeStatuses(), std::vector<uintptr_t>{ROAM_STATUS_READY});
}

}  // namespace
