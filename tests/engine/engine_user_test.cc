// Another user signs in: the work queued for the previous user stays that
// user's (in their dirinfo.json, for their next start) and never goes out
// in the new user's name; the new user starts from their own index.
#include "engine_harness.h"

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

}  // namespace
}  // namespace enginetest
