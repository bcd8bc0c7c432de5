// One roamed file's round trip as the engine knows it. The local side:
// which content version the application last wrote, which of those
// versions are durable (their journal record synced), which one the cache
// file holds, and what the index entry looked like after the last durable
// write, to roll back to. The cloud side (CloudSyncState): what is queued,
// what is on its way and what waits behind it. The index entry keeps what
// outlives the process (stamp, size, host, dirty, stale, unconfirmed).
//
// Every accepted local write takes the next engine-wide version number
// (never reused), so a version names one content for good; an upload,
// download or delete answer compares the version it was made for with the
// current one and never undoes a later write. The engine keeps one state
// per path written, read or deleted since the index was bound to its user, in a table
// guarded by its m_csLock (states are kept, so that a version once seen is
// never read as 0 again).
//
// Transitions: Staged (a write's record is staged; the index already shows
// it), Durable (its record is synced: the write is acknowledged), Failed
// (the journal failed: every write not yet durable is undone), CacheWritten
// (the cache file holds a version), CacheGone (the file was removed).
// Invariants, checked in debug builds:
//   durable <= local; cache <= durable (a cache file never holds content
//   whose record might be lost, so a write answered false changed no file);
//   the pending images are those of the versions in (durable, local], in
//   order; content is kept exactly while cache < durable or a write is
//   pending.
//
// A local write's cache file is written only at the next checkpoint, so
// the acknowledged content is held here until then. That memory is
// bounded by the journal's size setting (ZeltoJournalBytes, 4 MiB by
// default): every held content is also a record of the journal since the
// last checkpoint, and the journal is folded once it passes that size
// (when the queued uploads are out, at twice the size at once), so the
// contents held stay below about twice the setting, plus what writers add
// while a checkpoint runs. Only a failing disk, on which checkpoints fail,
// lets journal and memory grow past it together.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/cloud_sync_state.h"
#include "localstore/virtual_dir_node.h"

// What the cloud answered for an upload: the stamp, size and storage
// location it now holds (an empty location keeps the entry's).
struct UploadStamp {
  int32_t nUpdateTime = 0;
  int32_t nFileSize = 0;
  std::string strLocation;
};

// The fields of an index entry that a local write changes.
struct EntryLocalImage {
  int32_t nFileSize = 0;
  bool bDirty = false;
  bool bStale = true;
  bool bUnconfirmedUpload = false;
};

class FileSyncState {
 public:
  uint64_t LocalVersion() const { return m_ulLocal; }
  uint64_t DurableVersion() const { return m_ulDurable; }
  uint64_t CacheVersion() const { return m_ulCache; }
  bool HasPendingWrite() const { return m_ulLocal != m_ulDurable; }

  // A write of version ulVersion (above every earlier one) was staged as
  // journal record ulSeq; oBefore is the entry before it, oAfter after it.
  void Staged(uint64_t ulVersion, uint64_t ulSeq, const EntryLocalImage& oBefore, const EntryLocalImage& oAfter,
              std::shared_ptr<const std::string> pContent) {
    assert(ulVersion > m_ulLocal);
    if (!HasPendingWrite()) m_oDurableImage = oBefore;
    m_vecPending.push_back({ulVersion, ulSeq, oAfter, std::move(pContent)});
    m_ulLocal = ulVersion;
    CheckInvariants();
  }
  // The record of ulVersion and every earlier one is synced.
  void Durable(uint64_t ulVersion) {
    size_t n = 0;
    while (n < m_vecPending.size() && m_vecPending[n].ulVersion <= ulVersion) ++n;
    if (n == 0) return;
    m_ulDurable = m_vecPending[n - 1].ulVersion;
    m_oDurableImage = m_vecPending[n - 1].oImage;
    m_pDurableContent = m_vecPending[n - 1].pContent;
    m_vecPending.erase(m_vecPending.begin(), m_vecPending.begin() + static_cast<ptrdiff_t>(n));
    if (m_ulCache == m_ulDurable) m_pDurableContent.reset();
    CheckInvariants();
  }
  bool IsPending(uint64_t ulVersion) const {
    for (const Pending& oPending : m_vecPending) {
      if (oPending.ulVersion == ulVersion) return true;
    }
    return false;
  }
  // The journal record of the oldest pending write (0: none).
  uint64_t OldestPendingSeq() const { return m_vecPending.empty() ? 0 : m_vecPending.front().ulSeq; }
  uint64_t OldestPendingVersion() const { return m_vecPending.empty() ? 0 : m_vecPending.front().ulVersion; }
  // The journal failed at ulVersion's record: that write and every later
  // pending one (the journal refuses all records after a failure) are
  // undone. The entry's fields to put back: those after the last write
  // that stays.
  EntryLocalImage Failed(uint64_t ulVersion) {
    while (!m_vecPending.empty() && m_vecPending.back().ulVersion >= ulVersion) m_vecPending.pop_back();
    m_ulLocal = m_vecPending.empty() ? m_ulDurable : m_vecPending.back().ulVersion;
    CheckInvariants();
    return m_vecPending.empty() ? m_oDurableImage : m_vecPending.back().oImage;
  }
  // The cache file now holds ulVersion's content (or, for a download, the
  // cloud's copy while ulVersion was the local version).
  void CacheWritten(uint64_t ulVersion) {
    if (ulVersion <= m_ulCache) return;
    m_ulCache = ulVersion;
    if (m_ulCache >= m_ulDurable) m_pDurableContent.reset();
    CheckInvariants();
  }
  // The cache file was removed (a delete answered, a change forgotten, the
  // merge's drop; called once the file is gone): content still waiting to
  // be written there goes too. True when some did.
  bool CacheGone() {
    bool bHeld = m_pDurableContent != nullptr;
    m_ulCache = m_ulDurable;
    m_pDurableContent.reset();
    CheckInvariants();
    return bHeld;
  }
  // True, once per version and only upwards, for the acknowledged write
  // that may answer reads, supersede a delete and queue its upload.
  bool TakeUploadTurn(uint64_t ulVersion) {
    if (ulVersion <= m_ulUploadTurn) return false;
    m_ulUploadTurn = ulVersion;
    return true;
  }
  // The content of the latest write when the cache file does not hold it
  // yet (a checkpoint carries it into the new journal).
  std::shared_ptr<const std::string> LatestContentNotInCache() const {
    if (m_ulCache >= m_ulLocal) return nullptr;
    return m_vecPending.empty() ? m_pDurableContent : m_vecPending.back().pContent;
  }
  // The acknowledged content not yet in the cache file (null when the
  // file holds it): a read answers with it.
  std::shared_ptr<const std::string> DurableContentNotInCache() const {
    return m_ulCache < m_ulDurable ? m_pDurableContent : nullptr;
  }

  // What the round trip's events make of the index entry, the part of
  // the state that outlives the process. Decided here, from what this
  // state knows of the file; the caller records the entry's change.
  //
  // A local write (or the merge's re-upload of a file dirty here): the
  // local copy is the newest, so no read may replace it with the cloud's
  // older copy while its upload is still to come; with an older upload on
  // its way, whose answer a crash may take, the entry is unconfirmed.
  void ApplyLocalWrite(VirtualDirNode& oEntry, int32_t nSize) const {
    oEntry.SetFileSize(nSize);
    oEntry.SetDirty(true);
    oEntry.SetStale(false);
    // New content may be one the store takes.
    oEntry.SetRefusal(std::string());
    if (m_oCloud.IsUploadOut()) oEntry.SetUnconfirmedUpload(true);
  }
  // The queued upload failed, but may have reached the cloud all the same
  // (its answer lost on the way): marked, so that after a restart the
  // merge keeps a later local change instead of taking the stamp the
  // cloud then has for a change made elsewhere. True if the entry changed.
  static bool ApplyUploadFailed(VirtualDirNode& oEntry) {
    if (!oEntry.IsDirty() || oEntry.HasUnconfirmedUpload()) return false;
    oEntry.SetUnconfirmedUpload(true);
    return true;
  }
  // The queued upload, of version ulUploaded, was answered: the entry
  // takes the cloud's stamp, and is clean only if no local write came
  // since that version.
  void ApplyUploadAnswer(VirtualDirNode& oEntry, const UploadStamp& oStamp, uint64_t ulUploaded) const {
    ApplySupersededUploadAnswer(oEntry, oStamp);
    if (ulUploaded != m_ulLocal) return;
    oEntry.SetFileSize(oStamp.nFileSize);
    oEntry.SetStale(false);
    oEntry.SetDirty(false);
  }
  // An upload that a newer one replaced was answered: the cloud holds the
  // older data under a new stamp. The entry, still dirty with the newer
  // data, takes that stamp (recorded before the newer upload goes), so
  // that after a crash the merge finds the stamps equal and uploads the
  // local copy instead of taking the cloud's older data as a change made
  // elsewhere.
  static void ApplySupersededUploadAnswer(VirtualDirNode& oEntry, const UploadStamp& oStamp) {
    oEntry.SetUpdateTime(oStamp.nUpdateTime);
    oEntry.SetUnconfirmedUpload(false);
    if (!oStamp.strLocation.empty()) oEntry.SetHost(oStamp.strLocation);
  }
  // A download of ulAsked was kept as the cache file: current, unless a
  // local write came since (its content owns the file). True if applied.
  bool ApplyDownloadStored(VirtualDirNode& oEntry, uint64_t ulAsked) const {
    if (ulAsked != m_ulLocal) return false;
    oEntry.SetStale(false);
    return true;
  }

  CloudSyncState& CloudSide() { return m_oCloud; }
  const CloudSyncState& CloudSide() const { return m_oCloud; }

 private:
  struct Pending {
    uint64_t ulVersion;
    uint64_t ulSeq;
    EntryLocalImage oImage;
    std::shared_ptr<const std::string> pContent;
  };
  void CheckInvariants() const {
    assert(m_ulDurable <= m_ulLocal);
    assert(m_ulCache <= m_ulLocal);
    assert(m_vecPending.empty() ? m_ulLocal == m_ulDurable : m_vecPending.back().ulVersion == m_ulLocal);
    assert(m_vecPending.empty() || m_vecPending.front().ulVersion > m_ulDurable);
  }

  uint64_t m_ulLocal = 0;
  uint64_t m_ulDurable = 0;
  uint64_t m_ulCache = 0;
  uint64_t m_ulUploadTurn = 0;
  EntryLocalImage m_oDurableImage;
  std::shared_ptr<const std::string> m_pDurableContent;
  std::vector<Pending> m_vecPending;
  CloudSyncState m_oCloud;
};
