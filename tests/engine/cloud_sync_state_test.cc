// The cloud side of a file's round trip: one change of the file on its way
// at a time, what waits behind it, whose answer an id brings, the upload's
// retry spacing and its last attempt.
#include "engine/cloud_sync_state.h"

#include <gtest/gtest.h>

namespace {

// Each test plays the engine's part by hand, with no network and no real clock: times, versions
// and request ids are plain numbers, and the checks look at the step or answer kind that comes
// back. An upload goes through UploadQueued, NextUploadStep, UploadTried and UploadSent, and
// Answered with the same id closes that attempt. Every scenario starts from a fresh
// CloudSyncState, so none depends on another.
constexpr int64_t kNow = 1000000;

TEST(CloudSyncStateTest, AnUploadIsTriedThreeTimesSixtySecondsApartThenGivenUp) {
  CloudSyncState oCloud;
  oCloud.UploadQueued(1);
  uint32_t nId = 10;
  // Attempt n falls at kNow + (n - 1) * kUploadRetrySeconds, the earliest second that is due
  // without a flush; one second sooner must still give kWait.
  for (int32_t nAttempt = 1; nAttempt <= CloudSyncState::kMaxUploadAttempts; ++nAttempt) {
    int64_t tTry = kNow + (nAttempt - 1) * CloudSyncState::kUploadRetrySeconds;
    ASSERT_EQ(oCloud.NextUploadStep(tTry, 1, false), UploadStep::kSend) << nAttempt;
    oCloud.UploadTried(tTry);
    oCloud.UploadSent(++nId);
    EXPECT_EQ(oCloud.NextUploadStep(tTry + 3600, 1, true), UploadStep::kWait) << "one upload out at a time";
    EXPECT_EQ(oCloud.Answered(nId, true), CloudAnswerFor::kOwnUpload);
    EXPECT_TRUE(oCloud.HasQueuedUpload()) << "a failed upload stays queued";
    if (nAttempt == CloudSyncState::kMaxUploadAttempts) break;
    EXPECT_EQ(oCloud.NextUploadStep(tTry + CloudSyncState::kUploadRetrySeconds - 1, 1, false), UploadStep::kWait);
    // Asking is not trying: no UploadTried follows this kSend, so it must use up no attempt, or
    // the loop would run out of them early.
    EXPECT_EQ(oCloud.NextUploadStep(tTry + 1, 1, true), UploadStep::kSend) << "the flush does not wait";
  }
  EXPECT_EQ(oCloud.NextUploadStep(kNow + 3600, 1, true), UploadStep::kGiveUp) << "not even the flush tries again";
  oCloud.UploadDropped();
  EXPECT_TRUE(oCloud.IsIdle());
}

TEST(CloudSyncStateTest, AChangeQueuedWhileAnotherIsOutWaitsForItsAnswer) {
  struct Case {
    const char* pszName;
    bool bFirstIsDelete;
    bool bFirstSent;
    CloudAnswerFor eFirstAnswer;  // kNone: nothing out to answer
  };
  const Case cases[] = {
      {"an upload on its way is superseded", false, true, CloudAnswerFor::kSupersededUpload},
      {"a queued upload not sent yet is replaced", false, false, CloudAnswerFor::kNone},
      {"a delete on its way is waited for", true, true, CloudAnswerFor::kSupersededDelete},
      {"a delete not sent yet is dropped", true, false, CloudAnswerFor::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    CloudSyncState oCloud;
    if (c.bFirstIsDelete) {
      oCloud.DeleteQueued(1);
      if (c.bFirstSent) oCloud.DeleteSent(7);
      // DeleteDropped hands back the id of a delete that is already out, and 0 when none was sent.
      EXPECT_EQ(oCloud.DeleteDropped(), c.bFirstSent ? 7u : 0u);
    } else {
      oCloud.UploadQueued(1);
      if (c.bFirstSent) {
        oCloud.UploadTried(kNow);
        oCloud.UploadSent(7);
      }
    }
    EXPECT_EQ(oCloud.IsUploadOut(), !c.bFirstIsDelete && c.bFirstSent);
    oCloud.UploadQueued(2);
    EXPECT_EQ(oCloud.UploadAttempts(), 0) << "the new upload has its own attempts";
    EXPECT_EQ(oCloud.OwnUploadId(), 0u) << "the request out is not the new upload";
    if (c.bFirstSent) {
      EXPECT_EQ(oCloud.NextUploadStep(kNow, 2, true), UploadStep::kWait);
      // The old request succeeded (false means not failed), yet that must not settle version 2,
      // which stays queued and may go out only now.
      EXPECT_EQ(oCloud.Answered(7, false), c.eFirstAnswer);
    }
    EXPECT_TRUE(oCloud.HasQueuedUpload());
    EXPECT_FALSE(oCloud.HasQueuedDelete());
    EXPECT_EQ(oCloud.QueuedUploadVersion(), 2u);
    EXPECT_EQ(oCloud.NextUploadStep(kNow, 2, false), UploadStep::kSend);
  }
}

TEST(CloudSyncStateTest, AnUploadWaitsWhileANewerWriteIsBeingRecorded) {
  CloudSyncState oCloud;
  oCloud.UploadQueued(3);
  // The queued version 3 is behind the file's version 4, which holds the upload back even in a
  // flush; equal versions let it go.
  EXPECT_EQ(oCloud.NextUploadStep(kNow, 4, true), UploadStep::kWait);
  EXPECT_EQ(oCloud.NextUploadStep(kNow, 3, false), UploadStep::kSend);
}

TEST(CloudSyncStateTest, AnswersReachOnlyTheRequestTheyBelongTo) {
  CloudSyncState oCloud;
  // OwnUploadId uses 0 for no request, so an answer with id 0 must match nothing.
  EXPECT_EQ(oCloud.Answered(0, false), CloudAnswerFor::kNone);
  oCloud.ReadQueued(5);
  oCloud.DownloadSent(21);
  oCloud.UploadQueued(6);
  oCloud.UploadTried(kNow);
  oCloud.UploadSent(22);
  EXPECT_EQ(oCloud.Answered(99, false), CloudAnswerFor::kNone) << "an id of another file";
  // The write answered the read; its download's answer comes late.
  oCloud.ReadEnded();
  EXPECT_EQ(oCloud.Answered(21, false), CloudAnswerFor::kNone);
  EXPECT_EQ(oCloud.Answered(22, false), CloudAnswerFor::kOwnUpload);
  EXPECT_EQ(oCloud.Answered(22, false), CloudAnswerFor::kNone) << "an answer counts once";
  EXPECT_TRUE(oCloud.IsIdle());
  oCloud.ReadQueued(6);
  oCloud.DownloadSent(23);
  EXPECT_EQ(oCloud.ReadVersion(), 6u);
  // A failed download still ends its read and leaves the state idle, unlike a failed upload, which
  // stays queued for another try.
  EXPECT_EQ(oCloud.Answered(23, true), CloudAnswerFor::kDownload);
  EXPECT_TRUE(oCloud.IsIdle());
}

}  // namespace
