// The local journal: an append-only file beside dirinfo.json that makes a
// local change durable at the cost of one sync, shared by every writer that
// arrives while a sync runs (group commit). dirinfo.json is the checkpoint;
// the journal holds the changes made since it was written.
//
// File format (little-endian, fixed width, CRC-32C of common/crc32c.h):
//   header, 32 bytes, once at offset 0:
//     0  "RFSJ"             magic
//     4  u32 version        1
//     8  u64 base_size      size of the dirinfo.json this journal follows
//    16  u32 base_crc       CRC-32C of that file's bytes (0/0: no file)
//    20  u64 first_seq      sequence number of the first record
//    28  u32 header_crc     CRC-32C of bytes 0..27
//   then records, one after another:
//     0  u32 crc            CRC-32C of the rest of the record (len..payload)
//     4  u32 len            payload bytes (at most kMaxPayload)
//     8  u64 seq            first_seq, then each record the previous + 1
//    16  u8  type           the user's record kind
//    17  len bytes payload  opaque to the journal
// A reader takes records in order up to the first one that is short, fails
// its CRC, breaks the sequence or claims more than kMaxPayload bytes: that
// and everything after it is a torn or damaged tail, cut off at Open.
// A journal whose base is not the dirinfo.json just loaded was written
// before that checkpoint (the machine stopped between the new dirinfo.json
// and the journal's reset): its records are in the checkpoint already.
//
// Rotation: a checkpoint that keeps the records after its snapshot writes
// them, in the same format, to "<journal>.new" with a header naming the
// new dirinfo.json and first_seq one after the snapshot's last record,
// syncs it and its folder, installs the new dirinfo.json (rename, folder
// sync), then renames "<journal>.new" over the journal. At Open, when the
// journal's base is not the dirinfo.json just loaded (or there is no
// journal) but "<journal>.new" exists and names it, the machine stopped
// between the two renames: "<journal>.new" becomes the journal and is
// replayed. A "<journal>.new" that names another dirinfo.json, or found
// beside a journal that matches, is left over from a rotation that did not
// install its dirinfo.json (the journal holds all its records) and is
// removed.
//
// Durability: Stage queues a record in memory (no I/O) and hands out its
// sequence number; WaitDurable returns once that record and all before it
// are written and synced. The first waiter that finds no write running
// becomes the leader: it takes every record staged so far, writes them in
// one write and syncs once, outside the mutex, then wakes the others;
// records staged meanwhile go in the next batch, led by one of their
// waiters. Flush writes the staged records without a sync (they become
// durable with the next synced batch). A failed write or sync fails every
// record not yet durable, including those staged later; the journal then
// cuts the file back to its last synced end and refuses new records (Stage
// answers 0) until a Reset, as the file's state after a failed sync is
// unknown and only a checkpoint makes it trustworthy again.
//
// A checkpoint without a pause for writers: Mark, under the owner's lock
// that keeps any change of the snapshot from being staged after it, notes
// the last number handed out and keeps a copy of every record staged from
// then on; Rotate, without that lock, takes the I/O turn (writers go on
// staging; their WaitDurable waits for the turn), syncs what is staged,
// writes the copy to "<journal>.new", has the caller install dirinfo.json
// and puts the copy in place. A record after the mark is answered true once
// it is durable where the journal goes on: in the copy, or, staged after
// the copy was taken, in the new file's next batch.
//
// Threads: every method may be called from any thread. m_mutex guards
// every member; it is never held during file I/O (the I/O runs in whichever
// thread holds the m_bIoRunning turn), and the journal never calls back into
// its user but through Rotate's install function, so a caller may hold its
// own lock across any call (though writers that need that lock to Stage
// then miss the running batch: group commit wants WaitDurable outside it,
// and a checkpoint wants Rotate outside it). Open, Reset, Mark, Rotate
// and Close are the owner's (the engine's start, checkpoint and stop): one
// thread at a time; all but Mark wait for a running write. Rotate's
// install function runs with the I/O turn held: it may call Stage, but
// nothing that waits for the turn (WaitDurable, Flush, Reset, Close,
// Rotate). All file access goes through platform::GetFileSystem().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "localstore/dir_info_identity.h"
#include "platform/fs.h"

struct JournalRecord {
  uint64_t ulSeq = 0;
  uint8_t nType = 0;
  std::string strPayload;
};

// Where a checkpoint's snapshot stands in the journal (Journal::Mark).
struct JournalMark {
  uint64_t ulSeq = 0;  // the last record the snapshot holds
  uint64_t ulId = 0;   // which Mark; 0: none (the journal was not open)
};

class Journal {
 public:
  // The largest payload a record may carry; Stage refuses larger ones, and
  // a reader takes a larger length for a damaged record.
  static constexpr uint32_t kMaxPayload = 1u << 30;
  static constexpr size_t kHeaderBytes = 32;
  static constexpr size_t kRecordHeaderBytes = 17;

  explicit Journal(std::string strPath);
  ~Journal();  // Close()
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens the journal for the dirinfo.json just loaded (its size and CRC,
  // 0/0 when there is none). A missing journal is created durably. When
  // the base matches, *pReplay gets the valid records in order and a bad
  // tail is cut off; when it does not, *pReplay stays empty and a fresh
  // journal replaces the old one. Sequence numbers go on after the last
  // one found. False when the file cannot be read or created (the journal
  // stays closed). When the bad tail cannot be cut off, the records are
  // still returned but the journal is Failed() until a Reset.
  bool Open(uint64_t ulBaseSize, uint32_t ulBaseCrc, std::vector<JournalRecord>* pReplay);

  // Queues a record; its sequence number, or 0 when the journal is not
  // open, has failed, or the payload exceeds kMaxPayload. No I/O.
  uint64_t Stage(uint8_t nType, std::string strPayload);
  // True once record ulSeq and all before it are written and synced (it
  // may write and sync them itself); false when the batch holding it
  // failed, or for a number never handed out.
  bool WaitDurable(uint64_t ulSeq);
  // Writes the staged records without a sync.
  void Flush();

  // After a checkpoint whose dirinfo.json has this size and CRC (every
  // staged record waited for first: nothing may be pending): replaces the
  // journal with an empty one for the new base, its first sequence number
  // after the last one handed out, and clears Failed(). A failed Reset
  // leaves the journal Failed() (the old file no longer belongs to the new
  // dirinfo.json); it may be tried again. Records still pending (a broken
  // precondition, asserted in debug builds) fail, and the journal with them.
  bool Reset(uint64_t ulBaseSize, uint32_t ulBaseCrc);
  // The snapshot of a checkpoint, taken with the owner's lock held so that
  // no change of the snapshot is staged after it: the last sequence number
  // handed out (S); from now on the journal keeps a copy of each record
  // staged, for Rotate. No I/O. A Rotate, a later Mark, DropMark (for a
  // checkpoint given up before its Rotate), a Reset, a Close or a failure
  // of the journal drops the mark and the copy.
  JournalMark Mark();
  void DropMark();

  enum class RotateResult {
    // The new dirinfo.json and the journal of the records after S are in
    // place and durable; the journal goes on in the new file.
    kRotated,
    // Nothing changed on disk: the previous dirinfo.json and the old
    // journal, which holds every record (S and before included), stay; the
    // caller discards its temporary dirinfo.json. Either the journal is
    // Failed() (it was before, or the sync of the staged records failed:
    // the caller settles the writes that failed and checkpoints with Reset,
    // as after any failure), or it goes on as before (a stale mark, the
    // copy could not be written, or fnInstall answered kNotInstalled): a
    // later checkpoint takes a new Mark.
    kNotInstalled,
    // fnInstall put the new dirinfo.json in place, but its folder sync
    // (kNotDurable) or putting the copy in place failed: the journal is
    // Failed() as after a failed Reset (records up to the copy's end stay
    // answered true, later ones fail); the caller checkpoints with Reset.
    // Open finds every record after S whichever dirinfo.json survives.
    kFailedAfterInstall,
  };
  // The file work of a checkpoint, without the owner's lock: takes the I/O
  // turn, syncs every staged record to the old journal, writes the records
  // after oMark's S to "<journal>.new" behind a header for oNewBase (the
  // written, not yet installed dirinfo.json) with first_seq S+1, syncs it
  // and the folder, calls fnInstall (the caller's rename of dirinfo.json
  // and folder sync; whatever the records up to S stand for, such as cache
  // files, must be durable before it), then renames "<journal>.new" over
  // the journal and syncs the folder. Writers may Stage throughout; their
  // records after the copy's end go to the new file once the turn is free.
  RotateResult Rotate(const JournalMark& oMark, const DirInfoIdentity& oNewBase,
                      const std::function<DirInfoInstall()>& fnInstall);

  // Writes the staged records without a sync and closes the file.
  void Close();

  bool Failed() const;
  // The file's size with the staged records.
  uint64_t SizeBytes() const;
  // The last sequence number handed out (or found at Open).
  uint64_t LastSeq() const;
  // The last record written and synced, without waiting.
  uint64_t DurableSeq() const;

 private:
  // What the leader writes in one turn.
  struct Batch {
    std::string strBytes;
    uint64_t ulLastSeq = 0;
    bool bSync = false;
  };

  // What Open found in the file (kInvalidFile: nothing usable).
  struct Loaded {
    platform::FileHandle hFile = platform::kInvalidFile;
    uint64_t ulLastSeq = 0;
    uint64_t ulEnd = kHeaderBytes;
    bool bTailKept = false;  // a bad tail that could not be cut off
    std::vector<JournalRecord> vecRecords;
  };

  // Open's file work, with the turn held and m_mutex released.
  Loaded LoadOrCreate(uint64_t ulBaseSize, uint32_t ulBaseCrc);
  void LoadExisting(platform::FileHandle hFile, uint64_t ulBaseSize, uint32_t ulBaseCrc, Loaded* pLoaded);
  // Waits for the I/O turn and takes it; lock holds m_mutex.
  void TakeIoTurn(std::unique_lock<std::mutex>& lock);
  void GiveIoTurn();
  // Writes (and syncs) a batch with the turn held and m_mutex released,
  // then records the outcome.
  void RunBatch(std::unique_lock<std::mutex>& lock, Batch oBatch);
  // After a failure: everything not durable fails; the file is cut back.
  void FailFrom(std::unique_lock<std::mutex>& lock, uint64_t ulGoodEnd);
  Batch TakePending(bool bSync);
  bool IsFailedSeq(uint64_t ulSeq) const;

  // Rotate's steps, with the turn held and m_mutex released: writes and
  // syncs "<journal>.new" and its folder; closes hOld and puts the copy in
  // place (the reopened handle at its end, or kInvalidFile).
  bool WriteNext(const std::string& strContent);
  platform::FileHandle InstallNext(platform::FileHandle hOld, const std::string& strContent);
  // Open's first step: takes "<journal>.new" when it belongs to the base
  // and the journal does not, removes it otherwise. False when it should be
  // taken and cannot (nothing is touched then).
  bool SettleNext(uint64_t ulBaseSize, uint32_t ulBaseCrc);
  std::string NextPath() const;
  void ClearMark();
  // Everything not durable fails, and the journal with it.
  void FailUndurable();

  // Closes any handle, writes a header-only journal for the base, reopens
  // it; the handle or kInvalidFile. Turn held, m_mutex released.
  platform::FileHandle WriteFresh(platform::FileHandle hOld, uint64_t ulBaseSize, uint32_t ulBaseCrc,
                                  uint64_t ulFirstSeq);

  const std::string m_strPath;

  mutable std::mutex m_mutex;
  std::condition_variable m_cvIoDone;
  platform::FileHandle m_hFile = platform::kInvalidFile;
  bool m_bOpen = false;
  bool m_bFailed = false;
  bool m_bIoRunning = false;  // a thread does file I/O for the journal
  std::string m_strPending;   // encoded records staged, not yet written
  uint64_t m_ulLastSeq = 0;     // last handed out
  uint64_t m_ulWrittenSeq = 0;  // last handed to the file
  uint64_t m_ulDurableSeq = 0;  // last synced (or in the checkpoint)
  uint64_t m_ulWrittenEnd = 0;  // file size after the written records
  uint64_t m_ulDurableEnd = 0;  // file size after the synced records
  // The mark of the checkpoint under way (Mark to Rotate) and the encoded
  // records staged since it.
  bool m_bMarked = false;
  uint64_t m_ulMarkSeq = 0;
  uint64_t m_ulMarkId = 0;
  std::string m_strSinceMark;
  // Sequence ranges [first, last] of failed records: their answer stays
  // false even after a Reset makes later numbers durable.
  std::vector<std::pair<uint64_t, uint64_t>> m_vecFailed;
};
