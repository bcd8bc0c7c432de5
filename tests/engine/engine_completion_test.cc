// Cloud completions: what an upload's answer and a download's outcome do to
// the index, the local cache and the read callback; and the fixed log texts
// of refusals and local answers.
#include <functional>

#include "engine_harness.h"
#include "log_capture.h"

namespace enginetest {
namespace {

roamtest::TestResponse Answer(int nStatus, const std::string& strBody) {
  roamtest::TestResponse oResponse;
  oResponse.nStatus = nStatus;
  oResponse.strBody = strBody;
  return oResponse;
}

using CompletionTest = EngineTest;

TEST_F(CompletionTest, UploadAnswers) {
  const std::string kOtherHost = "10.0.0.9:1";
  struct Case {
    const char* pszName;
    roamtest::TestResponse oAnswer;
    int32_t nUpdateTime;  // -1: the stamp the entry had before
    int32_t nFileSize;
    bool bOtherHost;
    bool bDirty;
  };
  const std::vector<Case> cases = {
      {"full answer", Answer(200, FakeCloudStore::UploadAnswer(7001, 4, kOtherHost)), 7001, 4, true, false},
      {"empty location keeps the entry's", Answer(200, FakeCloudStore::UploadAnswer(7002, 4, "")), 7002, 4, false,
       false},
      {"not JSON", Answer(200, "stored"), -1, 4, false, true},
      {"JSON without fsize", Answer(200, "{\"updatetime\":7003,\"location\":\"h\"}"), -1, 4, false, true},
      {"JSON array", Answer(200, "[1,2,3]"), -1, 4, false, true},
      {"null stamp", Answer(200, "{\"updatetime\":null,\"fsize\":4,\"location\":\"\"}"), -1, 4, false, true},
      // A location the client cannot use is unknown: the upload counts,
      // and the entry keeps its host.
      {"location not a text", Answer(200, "{\"updatetime\":7004,\"fsize\":4,\"location\":7}"), 7004, 4, false,
       false},
      {"location that cannot begin a URL",
       Answer(200, FakeCloudStore::UploadAnswer(7006, 4, "10.0.0.9:1/zt/x?uin=")), 7006, 4, false, false},
      {"stamps read leniently", Answer(200, "{\"updatetime\":\"7005\",\"fsize\":4.9,\"location\":\"\"}"), 7005,
       4, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) m_store.PutFile("/123/f" + std::to_string(i), "cloud");
  StartReady();
  roamtest::LogCapture log;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.pszName);
    std::string strName = "/f" + std::to_string(i);
    std::string strPath = "/123" + strName;
    int32_t nBefore = Entry(strPath)->nUpdateTime;
    m_store.SetAnswer(kUpload, c.oAnswer, strPath);
    ASSERT_TRUE(Write(kApp, strName, "data"));
    ASSERT_TRUE(PumpUntil([&] { return !EngineTestPeer::Upload(strPath); }));
    std::optional<EntryState> entry = Entry(strPath);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->nUpdateTime, c.nUpdateTime < 0 ? nBefore : c.nUpdateTime);
    EXPECT_EQ(entry->nFileSize, c.nFileSize);
    EXPECT_EQ(entry->strHost, c.bOtherHost ? kOtherHost : m_store.Host());
    EXPECT_EQ(entry->bDirty, c.bDirty);
    EXPECT_FALSE(entry->bStale);
  }
  EXPECT_TRUE(log.Contains("write file 成功"));
  EXPECT_TRUE(log.Contains("ParseStoreFileAnswer"));
}

TEST_F(CompletionTest, UploadOfAFileTheIndexLostCreatesItsEntry) {
  StartReady();
  m_store.Hold(kUpload);
  ASSERT_TRUE(Write(kApp, "/sub/a.dat", "data"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, 1));
  {
    // An index without the file, as a tree answer may leave it.
    CriticalSectionLock lock(Engine()->m_csLock);
    PutLocalFile("/dirinfo.json", R"({"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{}}})");
    ASSERT_TRUE(Engine()->m_oVirtualDirMgr.LoadDirInfo());
    ASSERT_FALSE(Entry("/123/sub/a.dat"));
  }
  m_store.ReleaseHeld(kUpload);
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/sub/a.dat"); }));
  std::optional<EntryState> entry = Entry("/123/sub/a.dat");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->bFolder);
  EXPECT_EQ(entry->nUpdateTime, m_store.UpdateTime("/123/sub/a.dat"));
  EXPECT_EQ(entry->nFileSize, 4);
  EXPECT_EQ(entry->strHost, m_store.Host());
  EXPECT_FALSE(entry->bDirty);
  EXPECT_FALSE(entry->bStale);
}

// No worker pass saves the index after a stop: the answer itself does, or
// a host that ends after the stop keeps dirinfo.json without it.
TEST_F(CompletionTest, UploadAnswersAfterAStopReachDirInfo) {
  struct Case {
    const char* pszName;
    bool bFails;
    bool bDirty;
    bool bUnconfirmed;
  };
  const std::vector<Case> cases = {
      {"confirmed", false, false, false},
      {"failed", true, true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].bFails) m_store.SetAnswer(kUpload, Answer(503, ""), "/123/late" + std::to_string(i));
  }
  StartReady();
  m_store.Hold(kUpload);
  for (size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(Write(kApp, "/late" + std::to_string(i), "late"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, cases.size()));
  StoreStopAppDataRoamSystem();
  m_store.ReleaseHeld(kUpload);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.pszName);
    std::string strPath = "/123/late" + std::to_string(i);
    EXPECT_TRUE(PumpUntil([&] {
      std::optional<EntryState> saved = SavedEntry(strPath);
      return saved && saved->bDirty == c.bDirty && saved->bUnconfirmed == c.bUnconfirmed;
    }));
    if (!c.bFails) {
      EXPECT_EQ(SavedEntry(strPath)->nUpdateTime, m_store.UpdateTime(strPath));
    }
  }
}

roamtest::TestResponse Chunked(roamtest::TestResponse oResponse, bool bEndless) {
  oResponse.bChunked = !bEndless;
  oResponse.bEndless = bEndless;
  return oResponse;
}

TEST_F(CompletionTest, DownloadOutcomes) {
  // Read before the first request: a download may be 1024 bytes at most.
  setenv("ZeltoMaxFileBytes", "1024", 1);
  const std::string kTooLong(1025, 'z');
  struct Case {
    const char* pszName;
    std::optional<roamtest::TestResponse> answer;  // none: the store's own
    bool bLocalCopy;
    bool bFailed;
    std::optional<std::string> data;
    bool bStaleAfter;
  };
  const std::vector<Case> cases = {
      {"failed, with a local copy", Answer(404, "gone"), true, false, "local", true},
      {"failed, without a local copy", Answer(404, "gone"), false, true, std::nullopt, true},
      {"succeeded, without a local copy", std::nullopt, false, false, "cloud", false},
      {"succeeded, over a local copy", std::nullopt, true, false, "cloud", false},
      // Longer than the largest file: failed, and the local copy stays.
      {"too long, with a local copy", Answer(200, kTooLong), true, false, "local", true},
      {"too long, without a local copy", Answer(200, kTooLong), false, true, std::nullopt, true},
      {"too long and chunked", Chunked(Answer(200, kTooLong), false), true, false, "local", true},
      {"endless", Chunked(Answer(200, "cloud"), true), false, true, std::nullopt, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string strPath = "/123/d" + std::to_string(i);
    m_store.PutFile(strPath, "cloud");
    if (cases[i].bLocalCopy) PutLocalFile(strPath, "local");
    if (cases[i].answer) m_store.SetAnswer(kDownload, *cases[i].answer, strPath);
  }
  StartReady();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.pszName);
    std::string strName = "/d" + std::to_string(i);
    ReadOutcome outcome = Read(kApp, strName.c_str());
    EXPECT_EQ(outcome.bFailed, c.bFailed);
    EXPECT_EQ(outcome.data, c.data);
    EXPECT_EQ(Entry("/123" + strName)->bStale, c.bStaleAfter);
    EXPECT_EQ(LocalFile("/123" + strName), c.data);
    EXPECT_FALSE(EngineTestPeer::HasReadTask("/123" + strName));
  }
}

// A tree answer longer than the largest one, or without end, fails:
// status 3, and the index on disk and the cache stay as they were.
TEST_F(CompletionTest, TooLongTreeAnswerFailsAndChangesNothing) {
  setenv("ZeltoMaxTreeBytes", "65536", 1);  // read before the first request
  // As the index writer spells it, so that a rewrite of the same index
  // compares equal.
  const std::string kIndex =
      R"({"\/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{"123":{"buildtime":0,"updatetime":0,)"
      R"("filelist":{"a.dat":{"buildtime":1,"updatetime":1001,"fsize":5,"dirty":true}},"foldertree":{}}}}})";
  PutLocalFile("/dirinfo.json", kIndex);
  PutLocalFile("/123/a.dat", "local");
  m_store.PutFile("/123/a.dat", "cloud");
  // A well-formed tree in which the file changed in the cloud, padded past
  // the bound.
  roamtest::TestResponse oPadded;
  oPadded.strBody = R"({"location":[],"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{"123":{)"
                    R"("buildtime":0,"updatetime":0,"filelist":{"a.dat":{"buildtime":1,"updatetime":5555,)"
                    R"("fsize":5}},"foldertree":{}}}}})" +
                    std::string(70000, ' ');
  roamtest::TestResponse oEndless;
  oEndless.bEndless = true;
  const roamtest::TestResponse answers[] = {oPadded, oEndless};
  for (size_t i = 0; i < std::size(answers); ++i) {
    SCOPED_TRACE(i);
    m_store.SetAnswer(kTree, answers[i]);
    ASSERT_TRUE(StoreStartAppDataRoamSystem());
    ASSERT_TRUE(m_pKeys->AnswerKey(kKey));
    ASSERT_TRUE(WaitForStatusCount(i + 1));
    ASSERT_EQ(Statuses().back(), ROAM_STATUS_LOCAL);
    ReadOutcome outcome = Read(kApp, "/a.dat");
    EXPECT_FALSE(outcome.bFailed);
    EXPECT_EQ(outcome.data, "local");
    StoreStopAppDataRoamSystem();
    EXPECT_EQ(LocalFile("/dirinfo.json"), kIndex);
    EXPECT_EQ(LocalFile("/123/a.dat"), "local");
  }
}

TEST_F(CompletionTest, RequestsThatCannotBeIssued) {
  m_store.PutFile("/123/r1", "cloud");
  m_store.PutFile("/123/r2", "cloud");
  m_store.PutFile("/123/d", "cloud");
  StartReady();
  ReadOutcome* pFirst = NewOutcome();
  ReadOutcome* pSecond = NewOutcome();
  {
    // Queued before the worker's next pass, which then runs without a
    // signed-in user: no request URL can be built.
    CriticalSectionLock lock(Engine()->m_csLock);
    ASSERT_TRUE(StoreDeleteFile(kApp, "/d"));
    ASSERT_TRUE(Write(kApp, "/w", "data"));
    StartRead(kApp, "/r1", pFirst);
    StartRead(kApp, "/r2", pSecond);
    ASSERT_TRUE(EngineTestPeer::HasReadTask("/123/r1"));
    ASSERT_TRUE(EngineTestPeer::HasReadTask("/123/r2"));
    SetUin(0);
  }
  // Each read is answered from the local copy (none without a user).
  ASSERT_TRUE(PumpUntil([&] { return pFirst->bCalled && pSecond->bCalled; }));
  EXPECT_TRUE(pFirst->bFailed);
  EXPECT_EQ(pFirst->strPath, "/123/r1");
  EXPECT_TRUE(pSecond->bFailed);
  EXPECT_EQ(pSecond->strPath, "/123/r2");
  EXPECT_FALSE(EngineTestPeer::HasReadTask("/123/r1"));
  EXPECT_FALSE(EngineTestPeer::HasReadTask("/123/r2"));
  // The delete is dropped; the upload counts the attempt and waits.
  EXPECT_FALSE(EngineTestPeer::HasDeleteTask("/123/d"));
  std::optional<UploadState> task = EngineTestPeer::Upload("/123/w");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->nTryCount, 1);
  EXPECT_EQ(task->nRequestId, 0u);
  SetUin(kUin);
  RunWorkerPass();
  EXPECT_EQ(m_store.Count(kDelete), 0u);
  EXPECT_EQ(m_store.Count(kUpload), 0u);
  for (const StoreRequest& oRequest : m_store.Requests(kDownload)) EXPECT_NE(oRequest.strDir, "/123/");
  EXPECT_EQ(EngineTestPeer::Upload("/123/w")->nTryCount, 1);
  EXPECT_EQ(m_store.File("/123/d"), "cloud");
  // The second attempt, a minute later, goes through.
  Clock().Advance(60);
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/w"); }));
  EXPECT_EQ(m_store.File("/123/w"), "data");
  EXPECT_EQ(m_store.Count(kUpload), 1u);
}

TEST_F(CompletionTest, CompletionOfNoTaskChangesNothing) {
  StartReady();
  m_store.Hold(kUpload);
  ASSERT_TRUE(Write(kApp, "/a.dat", "data"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, 1));
  std::optional<UploadState> before = EngineTestPeer::Upload("/123/a.dat");
  ASSERT_TRUE(before);
  ASSERT_NE(before->nRequestId, 0u);
  std::string strAnswer = FakeCloudStore::UploadAnswer(9999, 4, "h:1");
  for (bool bFailed : {false, true}) {
    Engine()->OnRfsApiResult(before->nRequestId + 1000, bFailed, reinterpret_cast<const uint8_t*>(strAnswer.data()),
                             static_cast<uint32_t>(strAnswer.size()));
  }
  std::optional<UploadState> after = EngineTestPeer::Upload("/123/a.dat");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->nRequestId, before->nRequestId);
  EXPECT_EQ(after->nTryCount, 1);
  std::optional<EntryState> entry = Entry("/123/a.dat");
  EXPECT_NE(entry->nUpdateTime, 9999);
  EXPECT_TRUE(entry->bDirty);
  m_store.ReleaseHeld(kUpload);
}

// The refusals and local answers log their fixed texts, byte for byte (the
// texts are spelled out here, not taken from the module's table, so that a
// change to the table fails).
TEST_F(CompletionTest, RefusalsAndLocalAnswersLogTheirFixedTexts) {
  StartReady();
  const uint8_t abyData[] = {1, 2, 3};
  struct Case {
    const char* pszName;
    std::function<void()> fnAct;
    const char* pszText;
  };
  const Case aCases[] = {
      {"write of app 0", [&] { EXPECT_FALSE(StoreWriteFile(0, "/a.dat", abyData, 3)); },
       "if (!appid || !pstrPath || !pData || !ulDataLen || !IsThreadRunning() || !IsOnline())"},
      {"delete of app 0", [] { EXPECT_FALSE(StoreDeleteFile(0, "/a.dat")); },
       "if (!appid || !pstrPath || !IsThreadRunning() || !IsOnline())"},
      {"delete of a file the cloud lacks", [] { EXPECT_FALSE(StoreDeleteFile(kApp, "/never-written.dat")); },
       "if (!pTarget || pTarget->GetHost().empty())"},
      {"read without a callback", [] { StoreReadFile(kApp, "/a.dat", nullptr, nullptr); },
       "StoreReadFile==if (!appid || !pstrPath || !pCallback || !IsThreadRunning())"},
      {"read of a file kept nowhere", [&] { EXPECT_TRUE(Read(kApp, "/never-written.dat").bFailed); },
       "if (bReadLocally)==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))"},
      {"write while offline",
       [&] {
         SetOnline(false);
         EXPECT_TRUE(Write(kApp, "/offline.dat", "kept here"));
         SetOnline(true);
       },
       "if (strHost.empty())"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszName);
    roamtest::LogCapture log;
    c.fnAct();
    EXPECT_TRUE(log.HasMessage(c.pszText));
  }
}

// What a user would want to see is logged in the category "user", one line
// per event, apart from the rest of the log.
TEST_F(CompletionTest, UserEventsNameWhatHappened) {
  m_store.PutFile("/123/down.dat", "cloud");
  StartReady();
  roamtest::LogCapture log("user");
  ASSERT_TRUE(Write(kApp, "/up.dat", "data"));
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/up.dat"); }));
  ASSERT_EQ(Read(kApp, "/down.dat").data, "cloud");
  m_store.SetAnswer(kUpload, Answer(413, R"({"error":"too big"})"), "/123/big.dat");
  ASSERT_TRUE(Write(kApp, "/big.dat", "data"));
  ASSERT_TRUE(PumpUntil([] { return !EngineTestPeer::Upload("/123/big.dat"); }));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"uploaded /123/up.dat", "downloaded /123/down.dat",
                                                   "refused /123/big.dat (too big (HTTP 413))"}));
}

}  // namespace
}  // namespace enginetest
