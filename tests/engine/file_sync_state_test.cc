// The per-file sync state's transitions: what a failure undoes and what
// it keeps, which content a read gets while the cache file lags, and that
// only the newest acknowledged version takes the cloud side.
#include "engine/file_sync_state.h"

#include <gtest/gtest.h>

namespace {

std::shared_ptr<const std::string> Content(const char* psz) { return std::make_shared<const std::string>(psz); }
EntryLocalImage Image(int32_t nSize, bool bDirty) { return EntryLocalImage{nSize, bDirty, false, false}; }

// Sizes equal version numbers here, so the restored size tells which image came back. Failing 2
// returns the image from before it (size 1) and drops 3 as well, since 3 was written on top of 2;
// failing 3 returns size 2 and leaves 2 as the local version.
TEST(FileSyncStateTest, AFailureUndoesItsWriteAndLaterOnesButKeepsDurableOnes) {
  struct Case {
    const char* pszName;
    uint64_t ulFailed;           // the version whose record failed
    int32_t nRestoredSize;       // the entry's size after the undo
    uint64_t ulLocalAfter;
  };
  const Case cases[] = {
      {"the oldest pending write", 2, 1, 1},
      {"the newest of two pending", 3, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    FileSyncState oState;
    oState.Staged(1, 10, Image(0, false), Image(1, true), Content("a"));
    oState.Durable(1);
    oState.Staged(2, 11, Image(1, true), Image(2, true), Content("bb"));
    oState.Staged(3, 12, Image(2, true), Image(3, true), Content("ccc"));
    EntryLocalImage oRestored = oState.Failed(c.ulFailed);
    EXPECT_EQ(oRestored.nFileSize, c.nRestoredSize);
    EXPECT_EQ(oState.LocalVersion(), c.ulLocalAfter);
    EXPECT_EQ(oState.DurableVersion(), 1u);
    EXPECT_FALSE(oState.IsPending(c.ulFailed));
  }
}

TEST(FileSyncStateTest, AReadGetsTheAcknowledgedContentUntilTheCacheFileHoldsIt) {
  FileSyncState oState;
  oState.Staged(5, 1, Image(0, false), Image(2, true), Content("v5"));
  EXPECT_EQ(oState.DurableContentNotInCache(), nullptr) << "not acknowledged yet";
  // A staged version is readable at once as the latest content; the durable getter gives it out
  // only after Durable(5).
  EXPECT_EQ(*oState.LatestContentNotInCache(), "v5");
  oState.Durable(5);
  ASSERT_NE(oState.DurableContentNotInCache(), nullptr);
  EXPECT_EQ(*oState.DurableContentNotInCache(), "v5");
  oState.CacheWritten(5);
  EXPECT_EQ(oState.DurableContentNotInCache(), nullptr);
  EXPECT_EQ(oState.LatestContentNotInCache(), nullptr);
  // An older version written late changes nothing.
  oState.CacheWritten(4);
  EXPECT_EQ(oState.CacheVersion(), 5u);
}

TEST(FileSyncStateTest, OnlyNewerAcknowledgedVersionsTakeTheCloudSide) {
  FileSyncState oState;
  // A successful call also records the version, so a second 7 is refused. 9 passes although 8
  // never came: a version must be higher than the last one taken, not the next in line.
  EXPECT_TRUE(oState.TakeUploadTurn(7));
  EXPECT_FALSE(oState.TakeUploadTurn(7));
  EXPECT_FALSE(oState.TakeUploadTurn(6)) << "an older write that finished late";
  EXPECT_TRUE(oState.TakeUploadTurn(9));
}

// What each event of the round trip makes of the index entry.
TEST(FileSyncStateTest, EventsSetTheEntrysFlagsFromWhatTheStateKnows) {
  auto Entry = [] { return VirtualDirNode(false, u"f", 0, 100, 3, "h1", true, false); };  // stale, clean
  const UploadStamp oStamp{200, 5, "h2"};
  {
    SCOPED_TRACE("an answer for the version last written cleans the entry");
    FileSyncState oState;
    oState.Staged(4, 1, Image(3, false), Image(5, true), Content("12345"));
    VirtualDirNode oEntry = Entry();
    oState.ApplyLocalWrite(oEntry, 5);
    EXPECT_TRUE(oEntry.IsDirty());
    EXPECT_FALSE(oEntry.IsStale());
    EXPECT_FALSE(oEntry.HasUnconfirmedUpload()) << "no older upload on its way";
    // Version 4 is the last one staged, so the answer covers the newest local data and the entry
    // becomes clean, taking time 200 and host h2 from the stamp.
    oState.ApplyUploadAnswer(oEntry, oStamp, 4);
    EXPECT_FALSE(oEntry.IsDirty());
    EXPECT_EQ(oEntry.GetUpdateTime(), 200);
    EXPECT_EQ(oEntry.GetHost(), "h2");
  }
  {
    SCOPED_TRACE("an answer for older data, or a superseded upload's, leaves it dirty");
    FileSyncState oState;
    oState.Staged(4, 1, Image(3, false), Image(5, true), Content("12345"));
    VirtualDirNode oEntry = Entry();
    oState.ApplyLocalWrite(oEntry, 5);
    // Version 3 is older than the staged 4. Clearing the dirty flag here would leave the newer
    // data looking uploaded.
    oState.ApplyUploadAnswer(oEntry, oStamp, 3);
    EXPECT_TRUE(oEntry.IsDirty());
    EXPECT_EQ(oEntry.GetUpdateTime(), 200) << "the stamp the cloud now has is kept";
    VirtualDirNode oReupload = Entry();
    FileSyncState().ApplyLocalWrite(oReupload, 5);  // the merge's re-upload: no version
    FileSyncState::ApplySupersededUploadAnswer(oReupload, oStamp);
    EXPECT_TRUE(oReupload.IsDirty());
  }
  {
    SCOPED_TRACE("a write while an older upload is out, then that upload fails");
    FileSyncState oState;
    oState.CloudSide().UploadQueued(1);
    oState.CloudSide().UploadTried(1);
    oState.CloudSide().UploadSent(9);
    VirtualDirNode oEntry = Entry();
    // Nothing is staged in this block: the unconfirmed mark comes from the upload that the three
    // calls above put on its way. In the first block the same write left the mark unset.
    oState.ApplyLocalWrite(oEntry, 5);
    EXPECT_TRUE(oEntry.HasUnconfirmedUpload());
    VirtualDirNode oClean = Entry();
    // The result is true only when the entry gained the mark: false for a clean entry, true for
    // the dirty one, false again on its second call.
    EXPECT_FALSE(FileSyncState::ApplyUploadFailed(oClean)) << "a clean entry has nothing unconfirmed";
    VirtualDirNode oDirty = Entry();
    oDirty.SetDirty(true);
    EXPECT_TRUE(FileSyncState::ApplyUploadFailed(oDirty));
    EXPECT_TRUE(oDirty.HasUnconfirmedUpload());
    EXPECT_FALSE(FileSyncState::ApplyUploadFailed(oDirty)) << "already marked";
  }
  {
    SCOPED_TRACE("a download asked for before a write does not make the entry current");
    FileSyncState oState;
    VirtualDirNode oEntry = Entry();
    oState.Staged(2, 1, Image(3, false), Image(5, true), Content("12345"));
    // The second argument is the local version at the time the download was asked for. 0 is behind
    // the staged 2, so the entry stays stale; with 2 no write came in between and it becomes
    // current.
    EXPECT_FALSE(oState.ApplyDownloadStored(oEntry, 0));
    EXPECT_TRUE(oEntry.IsStale());
    EXPECT_TRUE(oState.ApplyDownloadStored(oEntry, 2));
    EXPECT_FALSE(oEntry.IsStale());
  }
}

}  // namespace
