// The cloud side of one roamed file's round trip, held in its
// FileSyncState: the upload or delete queued for the file, the one on its
// way, what waits behind it, the upload's attempts and last try, and the
// download a waiting read asked for.
//
// The engine's task tables (m_mapWriteTask, m_mapDeleteTask,
// m_mapReadTask) keep what a request carries (host, data, whom to answer);
// whether it is queued, sent or waiting is this class's. Guarded, like the
// FileSyncState that holds it, by the engine's m_csLock.
//
// At most one change of the file (upload or delete) is on its way at a
// time: the cloud applies them in the order they arrive, so a later change
// sent before the answer of an earlier one could be overwritten by it. A
// change queued while another is out waits behind it; the one out is then
// "superseded": its answer still counts (an upload's stamp, a delete's
// end) but its task is gone from the table. Downloads are separate: a read
// may wait for one while an upload is out.
//
// Invariants, checked in debug builds: an own request out is of the kind
// queued (an own upload out means an upload is queued, an own delete out a
// delete); an upload and a delete are never queued together (a write drops
// a queued delete, a delete is refused while a task is pending); attempts
// never pass kMaxUploadAttempts; a sent download belongs to a waiting read.
#pragma once

#include <cassert>
#include <cstdint>

enum class CloudRequestKind : uint8_t { kNone, kUpload, kDelete };

// Whose answer a request id brought (CloudSyncState::Answered).
enum class CloudAnswerFor : uint8_t {
  kNone,              // not this file's request
  kOwnUpload,         // the queued upload's: done, or to be tried again
  kSupersededUpload,  // an older upload whose task a newer write replaced
  kOwnDelete,         // the queued delete's
  kSupersededDelete,  // a delete that a write dropped while it was out
  kDownload,          // the waiting read's download
};

// What the worker does with a queued upload in this pass.
enum class UploadStep : uint8_t { kWait, kSend, kGiveUp };

class CloudSyncState {
 public:
  static constexpr int32_t kMaxUploadAttempts = 3;
  static constexpr int64_t kUploadRetrySeconds = 60;

  bool HasQueuedUpload() const { return m_bUploadQueued; }
  uint64_t QueuedUploadVersion() const { return m_ulUploadVersion; }
  int32_t UploadAttempts() const { return m_nAttempts; }
  int64_t LastUploadTry() const { return m_tLastTry; }
  bool HasQueuedDelete() const { return m_bDeleteQueued; }
  uint64_t QueuedDeleteVersion() const { return m_ulDeleteVersion; }
  bool HasRead() const { return m_bReadQueued; }
  uint64_t ReadVersion() const { return m_ulReadVersion; }
  bool IsDownloadSent() const { return m_nDownloadId != 0; }

  CloudRequestKind OutKind() const { return m_eOut; }
  uint32_t OutRequestId() const { return m_nOutId; }
  // The queued task is the request on its way (not one waiting behind it).
  bool IsOwnRequestOut() const { return m_eOut != CloudRequestKind::kNone && m_bOutIsOwn; }
  // An upload of this file's data is on its way: its answer, which a crash
  // may take, would bring the stamp the cloud then has.
  bool IsUploadOut() const { return m_eOut == CloudRequestKind::kUpload; }
  // The id of the own upload on its way (0: none), as the table's task
  // used to carry it.
  uint32_t OwnUploadId() const { return IsOwnRequestOut() && m_eOut == CloudRequestKind::kUpload ? m_nOutId : 0; }
  bool IsIdle() const {
    return !m_bUploadQueued && !m_bDeleteQueued && !m_bReadQueued && m_eOut == CloudRequestKind::kNone;
  }

  // An upload of ulVersion takes the place of any queued one. An own
  // upload already out is superseded: the new one waits for its answer.
  void UploadQueued(uint64_t ulVersion) {
    assert(!m_bDeleteQueued);
    if (m_eOut == CloudRequestKind::kUpload) m_bOutIsOwn = false;
    m_bUploadQueued = true;
    m_ulUploadVersion = ulVersion;
    m_nAttempts = 0;
    m_tLastTry = 0;
    CheckInvariants();
  }
  // A write drops the queued delete (unsent, it would remove the new data
  // from the cloud). Its request id when it was out: the upload waits for
  // it. 0 when none was queued or it was not sent yet.
  uint32_t DeleteDropped() {
    if (!m_bDeleteQueued) return 0;
    m_bDeleteQueued = false;
    uint32_t nOut = 0;
    if (m_eOut == CloudRequestKind::kDelete && m_bOutIsOwn) {
      m_bOutIsOwn = false;
      nOut = m_nOutId;
    }
    CheckInvariants();
    return nOut;
  }
  void DeleteQueued(uint64_t ulVersion) {
    assert(!m_bUploadQueued);
    m_bDeleteQueued = true;
    m_ulDeleteVersion = ulVersion;
    CheckInvariants();
  }
  void ReadQueued(uint64_t ulVersion) {
    m_bReadQueued = true;
    m_ulReadVersion = ulVersion;
    m_nDownloadId = 0;
  }

  // The queued upload's step: it waits while any change of the file is
  // out, while a newer local write is still being recorded (that write
  // replaces it), and for kUploadRetrySeconds after a try, unless bFlush
  // (the pre-logout flush sends at once); after kMaxUploadAttempts tries it
  // is given up.
  UploadStep NextUploadStep(int64_t tNow, uint64_t ulLocalVersion, bool bFlush) const {
    if (!m_bUploadQueued || m_eOut != CloudRequestKind::kNone || m_ulUploadVersion < ulLocalVersion) {
      return UploadStep::kWait;
    }
    if (m_nAttempts >= kMaxUploadAttempts) return UploadStep::kGiveUp;
    if (tNow - m_tLastTry < kUploadRetrySeconds && !bFlush) return UploadStep::kWait;
    return UploadStep::kSend;
  }
  // A try begins (counted whether or not the request can be issued).
  void UploadTried(int64_t tNow) {
    assert(m_bUploadQueued && m_nAttempts < kMaxUploadAttempts);
    ++m_nAttempts;
    m_tLastTry = tNow;
  }
  bool UploadAttemptsLeft() const { return m_nAttempts < kMaxUploadAttempts; }
  void UploadSent(uint32_t nRequestId) { Sent(CloudRequestKind::kUpload, nRequestId); }
  void DeleteSent(uint32_t nRequestId) { Sent(CloudRequestKind::kDelete, nRequestId); }
  void DownloadSent(uint32_t nRequestId) {
    assert(m_bReadQueued && nRequestId);
    m_nDownloadId = nRequestId;
  }
  // The queued upload or delete ends without an answer (given up, or not
  // issued); the read ends (answered by a write, dropped, not issued).
  void UploadDropped() {
    assert(!(IsOwnRequestOut() && m_eOut == CloudRequestKind::kUpload));
    m_bUploadQueued = false;
  }
  void DeleteUnsent() {
    assert(!(IsOwnRequestOut() && m_eOut == CloudRequestKind::kDelete));
    m_bDeleteQueued = false;
  }
  void ReadEnded() {
    m_bReadQueued = false;
    m_nDownloadId = 0;
  }

  // The answer of request nRequestId came. An own upload that failed stays
  // queued for its next try; every other request's part ends here.
  CloudAnswerFor Answered(uint32_t nRequestId, bool bFailed) {
    if (!nRequestId) return CloudAnswerFor::kNone;
    if (m_bReadQueued && m_nDownloadId == nRequestId) {
      ReadEnded();
      return CloudAnswerFor::kDownload;
    }
    if (m_eOut == CloudRequestKind::kNone || m_nOutId != nRequestId) return CloudAnswerFor::kNone;
    CloudRequestKind eKind = m_eOut;
    bool bOwn = m_bOutIsOwn;
    m_eOut = CloudRequestKind::kNone;
    m_nOutId = 0;
    CloudAnswerFor eFor = CloudAnswerFor::kNone;
    if (eKind == CloudRequestKind::kUpload) {
      eFor = bOwn ? CloudAnswerFor::kOwnUpload : CloudAnswerFor::kSupersededUpload;
      if (bOwn && !bFailed) m_bUploadQueued = false;
    } else {
      eFor = bOwn ? CloudAnswerFor::kOwnDelete : CloudAnswerFor::kSupersededDelete;
      if (bOwn) m_bDeleteQueued = false;
    }
    CheckInvariants();
    return eFor;
  }

 private:
  void Sent(CloudRequestKind eKind, uint32_t nRequestId) {
    assert(m_eOut == CloudRequestKind::kNone && nRequestId);
    m_eOut = eKind;
    m_nOutId = nRequestId;
    m_bOutIsOwn = true;
    CheckInvariants();
  }
  void CheckInvariants() const {
    assert(!(m_bUploadQueued && m_bDeleteQueued));
    assert(!(IsOwnRequestOut() && m_eOut == CloudRequestKind::kUpload) || m_bUploadQueued);
    assert(!(IsOwnRequestOut() && m_eOut == CloudRequestKind::kDelete) || m_bDeleteQueued);
    assert(m_nAttempts <= kMaxUploadAttempts);
    assert((m_eOut == CloudRequestKind::kNone) == (m_nOutId == 0));
  }

  CloudRequestKind m_eOut = CloudRequestKind::kNone;
  uint32_t m_nOutId = 0;
  bool m_bOutIsOwn = false;
  bool m_bUploadQueued = false;
  uint64_t m_ulUploadVersion = 0;
  int32_t m_nAttempts = 0;
  int64_t m_tLastTry = 0;
  bool m_bDeleteQueued = false;
  uint64_t m_ulDeleteVersion = 0;
  bool m_bReadQueued = false;
  uint64_t m_ulReadVersion = 0;
  uint32_t m_nDownloadId = 0;
};
