// Another user signs in: the work queued for the previous user stays that
// user's (in their dirinfo.json, for their next start) and never goes out
// in the new user's name; the new user starts from their own index.
#include "engine_harness.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "fault_fs.h"

namespace enginetest {
namespace {

constexpr uint32_t kOtherUin = 54321;
const std::string kOtherKey = "the-key-of-the-other-user";

roamtest::TestResponse Status503() {
  roamtest::TestResponse oResponse;
  oResponse.nStatus = 503;
  return oResponse;
}

std::vector<StoreRequest> UploadsOf(const FakeCloudStore& store, const std::string& strPath) {
  std::vector<StoreRequest> vecUploads;
  for (const StoreRequest& oRequest : store.Requests(kUpload))
    if (oRequest.Path() == strPath) vecUploads.push_back(oRequest);
  return vecUploads;
}

using UserTest = EngineTest;

TEST_F(UserTest, QueuedRetryOfOneUserWaitsForThatUsersNextStart) {
  const std::string strPath = "/123/first-user.dat";
  StartReady();
  // The upload fails and waits for its retry a minute later.
  m_store.SetAnswer(kUpload, Status503(), strPath);
  ASSERT_TRUE(Write(kApp, "/first-user.dat", "first user's data"));
  ASSERT_TRUE(m_store.WaitFor(kUpload, 1));
  ASSERT_TRUE(PumpUntil([&] {
    std::optional<UploadState> upload = EngineTestPeer::Upload(strPath);
    return upload && upload->nRequestId == 0;
  }));
  m_store.ClearAnswer(kUpload, strPath);
  StoreStopAppDataRoamSystem();

  // Another user signs in and starts; the retry falls due.
  SetUin(kOtherUin);
  StartReady(kOtherKey);
  Clock().Advance(120);
  RunWorkerPass();
  EXPECT_EQ(UploadsOf(m_store, strPath).size(), 1u);
  EXPECT_FALSE(EngineTestPeer::Upload(strPath));
  EXPECT_FALSE(Entry(strPath)) << "the other user's index holds the first user's file";
  for (const StoreRequest& oRequest : m_store.Requests(kTree)) {
    if (oRequest.strUin == std::to_string(kOtherUin)) {
      EXPECT_EQ(oRequest.strAuthKey, kOtherKey);
    }
  }
  StoreStopAppDataRoamSystem();

  // The first user's next start uploads it, in that user's name.
  SetUin(kUin);
  StartReady();
  ASSERT_TRUE(PumpUntil([&] { return m_store.File(strPath) == "first user's data"; }));
  std::vector<StoreRequest> vecUploads = UploadsOf(m_store, strPath);
  ASSERT_EQ(vecUploads.size(), 2u);
  EXPECT_EQ(vecUploads[1].strUin, std::to_string(kUin));
  EXPECT_EQ(vecUploads[1].strAuthKey, kKey);
}

size_t StatsOf(const roamtest::FaultFs& oFs, size_t nRule, const std::string& strFolder) {
  std::vector<std::string> vecTrace = oFs.Trace(nRule);
  return static_cast<size_t>(std::count(vecTrace.begin(), vecTrace.end(), "Stat " + strFolder));
}

// A start looks the user's Documents folder up; the reads and writes of that
// session reuse it, and the next start, for another HOME, looks again.
TEST_F(UserTest, AStartResolvesTheUserFolderThatLaterLookUpsReuse) {
  const std::string strDocuments = m_strHome + "/Documents";
  // Never destroyed: a save that took the counting file system just before
  // the test ends may still be running on another thread.
  static roamtest::FaultFs& oFs = *new roamtest::FaultFs;
  roamtest::FaultRule oCount;
  oCount.strPrefix = strDocuments;
  size_t nRule = oFs.AddRule(oCount);
  roamtest::ScopedFaultFs oScopedFs(&oFs);
  StartReady();
  size_t nStatsAtStart = StatsOf(oFs, nRule, strDocuments);
  ASSERT_TRUE(Write(kApp, "/one.dat", "first home"));
  ReadOutcome* pRead = NewOutcome();
  StartRead(kApp, "/one.dat", pRead);
  ASSERT_TRUE(PumpUntil([&] { return pRead->bCalled; }));
  EXPECT_EQ(pRead->data, "first home");
  EXPECT_EQ(StatsOf(oFs, nRule, strDocuments), nStatsAtStart) << "a look-up stat'ed the Documents folder again";
  StoreStopAppDataRoamSystem();

  const std::string strOtherHome = m_strHome + "/other-home";
  ASSERT_TRUE(std::filesystem::create_directory(strOtherHome));
  setenv("HOME", strOtherHome.c_str(), 1);
  StartReady();
  ASSERT_TRUE(Write(kApp, "/two.dat", "second home"));
  // Its cache file is written at the next checkpoint.
  ASSERT_TRUE(EngineTestPeer::Checkpoint(Engine()));
  const std::string strAppData = "/Documents/Varnok Files/Zelto/" + std::to_string(kUin) + "/appdata/123/";
  EXPECT_TRUE(std::filesystem::exists(strOtherHome + strAppData + "two.dat"));
  EXPECT_FALSE(std::filesystem::exists(m_strHome + strAppData + "two.dat"));
  // The upload's answer saves the index through the counting file system:
  // it must be in before that file system goes out of scope.
  WaitForNoRequestInFlight();
  { CriticalSectionLock lock(Engine()->m_csLock); }
  StoreStopAppDataRoamSystem();
  setenv("HOME", m_strHome.c_str(), 1);
}

}  // namespace
}  // namespace enginetest
