// The roaming engine: the process-wide owner of the roaming system's state.
//
// Created on first use through Singlton<AppDataRoamImpl>::Instance() by the
// direct exports (as IRoamEngine, registered with the frame at library load)
// and the named-API handlers; its window belongs to that first
// thread, which must pump messages (read results, status changes and the
// deferred pre-logout callback run there). The worker thread (CZKThreadModel)
// issues every cloud request; cloud completions arrive on the HTTP library's
// thread (OnRfsApiResult, and the directory manager's for the tree), which
// hands each to the worker (m_oWorkerQueue) and returns; key answers come on the host's result thread (OnGetKey,
// where the key-change callbacks run). Deleted at library unload.
//
// A write is acknowledged once its journal record is synced: staged under
// m_csLock, synced without it (writers meanwhile share the sync), then
// finished (the cloud side). Its cache file is written at the next
// checkpoint (WriteCacheFilesForCheckpoint, then Checkpoint), not on the
// writer's path; until then reads are answered from the content the
// FileSyncState holds, a memory bounded by the journal's size setting
// (ZeltoJournalBytes, 4 MiB; see file_sync_state.h), past which the worker
// checkpoints. The
// per-file FileSyncState versions keep answers and downloads from undoing
// later writes.
//
// The worker runs one pass (RunWorkerPass) whenever it is woken and at the
// latest 500 ms after the last one. Whatever queues work for it wakes it
// (WakeThread): a write, delete or read task, the key's arrival, a start
// that needs the tree, an answer that frees an upload queued behind it, the
// pre-logout flush, a stop. Cloud commands go through ICloudCommands
// (RfsApi unless SetCloud installed another), so that a test can run
// passes by hand against a fake cloud.
//
// Guarded by m_csLock (recursive): the three task tables, the sync states
// (a file's CloudSyncState says what its tasks are doing), the request ids,
// the journal pointer and the map of unsynced cache files, the engine's use
// of m_oVirtualDirMgr, and m_bIndexUnsaved. The tree answer's replacement
// of the index takes m_csLock too (the manager is handed the lock), so it
// never overlaps a request; the re-uploads, cache-file removals and
// conflicts its merge finds are noted (m_vecMergeReuploads,
// m_vecMergeRemovals, m_vecMergeConflicts) and
// done after it, their files touched outside m_csLock. Lock order: a cache file's stripe
// (m_oCacheLocks) before m_csLock; m_csLock before the journal's lock, the
// cloud client's and the thread model's (WakeThread is called with m_csLock
// held); nobody waits for the worker while holding m_csLock. Cache files
// are written, read and removed outside m_csLock, and a checkpoint writes
// and syncs them before it takes m_csLock. The worker's checkpoint
// (CheckpointOutsideLock) holds m_csLock only for its snapshot; the
// checkpoints of a stop, a change of user, a merge's end and the recovery
// (Checkpoint: what came meanwhile, dirinfo.json, the journal's reset) and
// the merge's load of dirinfo.json when no index is in memory are the file
// I/O that runs under it.
// Not guarded (single words, atomics): m_nStatus, the pre-logout members,
// m_bNeedLoadTree, m_bKeyReady, m_bStartRefused, m_hWnd, m_pCloud.
//
// One host per user folder: a start takes the folder's lock
// (m_oFolderLock, its own mutex) before it touches the user's files and
// the stop gives it up; a start that finds it held elsewhere touches
// nothing and reports status 3. The callback lists carry no lock:
// callers must not add or remove while a notification of the same list is
// being prepared on another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <mutex>
#include <vector>

#include "cloud/cloud_commands.h"
#include "cloud/key_callback.h"
#include "cloud/rfs_api_callback.h"
#include "cloud/store_key_requester.h"
#include "common/critical_section.h"
#include "common/singleton.h"
#include "common/thread_checker.h"
#include "engine/cache_file_locks.h"
#include "engine/engine_tasks.h"
#include "engine/file_sync_state.h"
#include "engine/worker_queue.h"
#include "engine/zk_thread_model.h"
#include "frame/roam_engine.h"
#include "localstore/index_record.h"
#include "localstore/journal.h"
#include "localstore/local_dir_mgr.h"
#include "localstore/user_folder_lock.h"
#include "localstore/virtual_dir_mgr.h"
#include "platform/window.h"
#include "zelto/appdataroam.h"

// Window messages of the engine's window "RFSWnd".
constexpr uint32_t WM_ROAM_READ_RESULT = platform::WM_APP + 1;
constexpr uint32_t WM_ROAM_PRELOGOUT = platform::WM_APP + 2;
// WM_ROAM_STATUS (WM_APP + 3) comes with the directory manager, which posts it too.

class AppDataRoamImpl : public Singlton<AppDataRoamImpl>,
                        public IRoamEngine,
                        public CZKThreadModel,
                        public IRfsApiCallback,
                        public IKeyCallback {
 public:
  AppDataRoamImpl();
  ~AppDataRoamImpl() override;

  // Singlton
  void Init() override;
  void Uninit() override;
  int32_t GetPriority() override { return 0; }

  // CZKThreadModel: the worker loop, RunWorkerPass between waits for work.
  unsigned Run() override;
  unsigned RunPasses();
  // One pass of the worker: the pre-logout flush, the queued deletes,
  // uploads and reads while online, the tree request once the key is
  // ready, and (bSaveIndex) the save of an index that completions changed.
  // Called by Run, or by a test in place of a worker that makes no passes.
  void RunWorkerPass(bool bSaveIndex);
  // The cloud commands the engine issues from now on; null: RfsApi. The
  // object must outlive every request it started.
  void SetCloud(ICloudCommands* pCloud) { m_pCloud.store(pCloud); }
  // The longest wait between two passes (500 ms). Tests make it long, to
  // show that nothing (a stop, a write, an answer) waits for it.
  void SetPassIntervalForTesting(uint32_t nMs) { m_nPassIntervalMs.store(nMs); }

  // Life cycle and status.
  bool StoreStartAppDataRoamSystem() override;
  void StoreStopAppDataRoamSystem() override;
  bool IsAppDataRoamStatusOK() override;
  void AddAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback, void* pUserData) override;
  void RemoveAppDataRoamStatusChangeCallback(PFN_RoamStatusCallback pCallback) override;
  void PreLogoutAppDataRoam(PFN_RoamUserCallback pCallback, void* pUserData) override;
  // The index as dirinfo.json text, as a checkpoint now would write it;
  // false without a signed-in user's folder. Takes the engine lock.
  bool GetIndexText(std::string* pstrText) override;

  // Read path.
  // Without a window the read fails at once: pCallback runs on the calling
  // thread. pfnDrop, when given, is called instead of pCallback for a read
  // that is dropped unanswered (cancelled, emptied at tear-down, or its
  // result lost with the window).
  void StoreReadFile(uint32_t ulAppId, const char* pstrPath, PFN_RoamReadCallback pCallback, void* pUserData,
                     PFN_RoamReadDrop pfnDrop = nullptr) override;
  void CancelAllReadRequest() override;

  // Write and delete paths.
  bool StoreWriteFile(uint32_t ulAppId, const char* pstrPath, const uint8_t* pData, uint32_t ulDataLen) override;
  bool StoreDeleteFile(uint32_t ulAppId, const char* pstrPath) override;
  // Drops the change of the file not yet in the cloud (engine_forget.cc):
  // a queued delete, or a local write not uploaded (dirty, refused): the
  // entry goes back to the cloud's state as last known (clean and stale,
  // so that a read fetches the cloud's copy) or, when the cloud has none,
  // leaves the index; its cache file goes. Nothing is sent. False, with
  // nothing changed, for no such file, nothing to drop, or a change of the
  // file on its way (a write being recorded, a request out). Without
  // m_csLock; any thread.
  bool ForgetChange(uint32_t ulAppId, const char* pstrPath) override;

  // Store key.
  void OnGetKey(std::string strOption, std::string strKey) override;
  void GetStoreKey(char* pszKey, int32_t nKeySize, char* pszOption, int32_t nOptionSize) override;
  void AddStoreKeyChangeCallback(PFN_RoamUserCallback pCallback, void* pUserData) override;
  void RemoveStoreKeyChangeCallback(PFN_RoamUserCallback pCallback) override;

  // Cloud completions.
  void OnRfsApiResult(uint32_t nRequestId, bool bFailed, const uint8_t* pData, uint32_t ulDataLen) override;
  void OnRfsApiAnswer(uint32_t nRequestId, int32_t nHttpStatus, bool bFailed, const uint8_t* pData,
                      uint32_t ulDataLen) override;

  // Queries used across the engine.
  bool IsOnline();
  bool IsTaskPending(const std::string& strPath);
  bool IsIdle();
  // The local cache path of strPath; empty without a signed-in user, and for
  // a path that could leave the user's folder (a "." or ".." component, a
  // NUL or a backslash).
  std::u16string GetLocalFilePath(const std::u16string& strPath);
  int32_t GetStatus() const { return m_nStatus.load(); }

  // The window procedure's handler.
  intptr_t HandleWindowMessage(uint32_t nMsg, uintptr_t wParam, intptr_t lParam);

  // Testing: state of the tables (under the lock).
  size_t PendingTaskCount();
  // A checkpoint now, as a worker pass writes one: the pending cache files
  // outside the engine lock, then the rest under it. Without m_csLock.
  // Also for tests and benchmarks.
  bool WriteCheckpoint();

 private:
  friend class EngineTestPeer;

  bool CreateMessageWindow();
  void DestroyMessageWindow();
  // Takes the lock of the signed-in user's folder for this start; false,
  // with status 3 posted and nothing touched, when another host holds it.
  bool TakeFolderLock();
  void NotifyStatusChange(int32_t nStatus);
  void NotifyStoreKeyChange();
  void PostStatus(int32_t nStatus);
  void PostReadResult(bool bFailed, const std::string& strPath, uint8_t* pData, uint32_t ulDataLen,
                      void* pUserData, PFN_RoamReadCallback pCallback, PFN_RoamReadDrop pfnDrop = nullptr);
  // Answers a read from the local copy: the acknowledged content not yet
  // in the cache file, else the cache file (read outside the engine lock,
  // which the caller must not hold). pWidePath: strPath in UTF-16 where the
  // caller has it already, else it is converted here.
  static constexpr const char16_t* kLocalAnswerText = u"直接从本地获取数据";
  void AnswerLocally(const std::string& strPath, PFN_RoamReadCallback pCallback, void* pUserData,
                     PFN_RoamReadDrop pfnDrop, const char16_t* pszFailure,
                     const char16_t* pszSuccess = kLocalAnswerText, const std::u16string* pWidePath = nullptr);
  bool ReadLocalCopy(const std::string& strPath, const std::u16string& strWidePath, uint8_t** ppData,
                     uint32_t& ulDataLen);
  // Empties m_mapReadTask without answering; each read's drop function runs.
  void DropReadTasks();
  void EmptyTaskTables();
  // Binds the index and the task tables to the signed-in user ulUin. The
  // work of a previous user is parked: saved, dirty, in that user's
  // dirinfo.json for their next start; the tables are emptied and the
  // index starts from ulUin's dirinfo.json. With m_csLock held.
  void BindToUser(uint32_t ulUin);
  // No other user than the one the index and tables were made for is
  // signed in.
  bool IsIndexUser();
  // Writes a checkpoint (dirinfo.json, then an empty journal);
  // m_bIndexUnsaved stays set while that fails. With m_csLock held.
  bool SaveIndex();
  // Makes the index changes made so far durable: the journal's sync, or
  // a checkpoint when changes are not in the journal. With m_csLock held.
  bool SyncIndexChanges();

  // One application write on its way: staged under the engine lock,
  // synced without it, then finished.
  struct LocalWrite {
    std::shared_ptr<const std::string> pContent;
    std::shared_ptr<Journal> pJournal;
    uint64_t ulSeq = 0;
    uint64_t ulVersion = 0;
  };
  // Changes the index entry and stages the write's journal record; false,
  // with nothing changed, when the write cannot be kept. With m_csLock held.
  bool StageLocalWrite(const std::string& strPath, LocalWrite* pWrite);
  // After the record's sync: undoes a write whose record was not kept, or
  // does the cloud side (the cache file waits for the checkpoint). Takes
  // m_csLock itself; a caller may hold it (the write path takes no stripe).
  bool FinishLocalWrite(const std::string& strPath, const LocalWrite& oWrite, bool bDurable);
  // Writes strContent (version ulVersion) as strPath's cache file, unless a
  // later version is there. Takes the stripe, then the engine lock.
  void WriteCacheCopy(const std::string& strPath, uint64_t ulVersion, const std::string& strContent);
  // Writes the cache file of every acknowledged content not in it yet.
  // Without m_csLock.
  void WritePendingCacheCopies();
  // The part of a checkpoint that can run without m_csLock (its caller
  // must not hold it): writes the pending cache files, then syncs them and
  // their folders. The Checkpoint that follows syncs what came since.
  void WriteCacheFilesForCheckpoint();
  // The worker's pass ends with a checkpoint: the journal has passed its
  // size (and the queued cloud work is out, or it has passed twice that),
  // or (bSaveIndex, at most once a pass interval) the index has changes no
  // record holds or the journal failed.
  bool CheckpointDue(bool bSaveIndex);
  // A re-upload the tree merge asked for: the local version it was asked
  // at, and the content to send when the cache file does not hold it.
  struct MergeReupload {
    std::string strPath;
    uint32_t ulUin = 0;
    uint64_t ulLocalVersion = 0;
    uint64_t ulDurableVersion = 0;
    std::shared_ptr<const std::string> pContent;  // null: the cache file's
  };
  // The merge's re-upload of a file dirty locally: marks the entry, which
  // the merge's save records, and notes the upload. With m_csLock held
  // (the merge's); touches no file.
  bool NoteMergeReupload(const std::string& strPath);
  // Queues the re-uploads the last merges noted. Without m_csLock: the
  // cache files they need are read under their stripes.
  void QueueMergeReuploads();
  // A cache file the merge found no longer in the cloud, to remove unless
  // a write of the file came since.
  struct MergeRemoval {
    std::string strPath;
    uint32_t ulUin = 0;
    uint64_t ulLocalVersion = 0;
  };
  // A conflict the merge found (engine_conflict.cc): the file changed here
  // and in the cloud. Where the cloud's copy won, the local copy (the held
  // content, else the cache file) is kept in the conflicts folder before
  // the merged index, which forgets the local change, is saved.
  struct MergeConflict {
    std::string strPath;
    uint32_t ulUin = 0;
    int32_t nLocalStamp = 0;
    int32_t nCloudStamp = 0;
    bool bCloudKept = false;
    uint64_t ulLocalVersion = 0;
    std::shared_ptr<const std::string> pContent;  // null: the cache file's
  };
  // Notes a conflict; with m_csLock held (the merge's), touches no file.
  void NoteMergeConflict(const std::string& strPath, int32_t nLocalStamp, int32_t nCloudStamp, bool bCloudKept);
  // Keeps the local copies of the conflicts the last merges noted (synced),
  // then records every conflict in conflicts.json and logs it. A local copy
  // that cannot be kept is not given up: its entry turns dirty again and is
  // uploaded (the cloud's copy stays as a version in the store). Without
  // m_csLock; before the noted re-uploads are queued.
  void KeepMergeConflicts();
  // Writes and syncs the conflict copy; its path, empty when it failed.
  std::string KeepConflictCopy(const MergeConflict& oConflict);
  // The conflict copy could not be kept: the local copy wins after all,
  // unless a write since replaced it. With m_csLock held.
  bool TakeLocalSideOfConflict(const MergeConflict& oConflict);
  // Removes the cache files the last merges noted. Without m_csLock.
  void RemoveMergeDroppedFiles();
  void RemoveMergeDroppedFile(const MergeRemoval& oRemoval);
  // No write of the file came since the merge dropped it, for the same
  // user. With m_csLock.
  bool IsMergeRemovalCurrent(const MergeRemoval& oRemoval);
  void QueueMergeReupload(const MergeReupload& oReupload);
  // No write of the file came since the merge noted the re-upload (a write
  // queues its own upload), and the entry still wants it. With m_csLock.
  bool IsMergeReuploadCurrent(const MergeReupload& oReupload);
  // Queues the upload of a re-uploaded file's content. With m_csLock held.
  bool QueueReupload(const std::string& strPath, const uint8_t* pData, uint32_t ulDataLen);
  // Queues the upload of strPath in place of any queued one; it waits for
  // a change of the file still on its way (CloudSyncState).
  void QueueUpload(const std::string& strHost, const std::string& strPath, const uint8_t* pData,
                   uint32_t ulDataLen, uint64_t ulVersion);
  // Debug builds: the task tables hold a path exactly while its
  // CloudSyncState says that kind of work is queued. With m_csLock held.
  void CheckTaskViews(const std::string& strPath) const;

  // The journal (engine_journal.cc); all with m_csLock held.
  // Opens the bound user's journal, loading dirinfo.json first when no
  // tree is in memory, and replays what the checkpoint lacks.
  bool OpenJournal();
  // Closes the journal after a checkpoint (the caller wrote it): at a stop,
  // or when the index is about to be bound to another user.
  void CloseJournal();
  void ReplayRecord(const JournalRecord& oRecord);
  // Folds the journal into dirinfo.json: settles the staged writes, syncs
  // the cache files written since the last checkpoint, saves dirinfo.json
  // and resets the journal, carrying over the acknowledged contents whose
  // cache files are not written (it writes none itself: under m_csLock no
  // stripe may be taken; WriteCacheFilesForCheckpoint, before, does).
  // Without a journal: saves dirinfo.json.
  bool Checkpoint();
  // The worker's checkpoint (also WriteCheckpoint's): the cache files, then
  // under m_csLock only a snapshot (the journal's Mark, the bytes of
  // dirinfo.json, the sets of unsynced files), then without it the syncs,
  // the new dirinfo.json and the journal's Rotate, which keeps the records
  // staged after the mark; writers go on meanwhile. Falls back to
  // Checkpoint under the lock without a working journal. Without m_csLock.
  // One that finds another under way waits for it (bWaitForRunning) or
  // returns false at once.
  bool CheckpointOutsideLock(bool bWaitForRunning = false);
  // SaveDirInfo, excluding a CheckpointOutsideLock's install of an older
  // snapshot over it. With m_csLock held.
  bool SaveDirInfoInPlace(DirInfoIdentity* pId);
  // Syncs the files and the folder chains of them and of setFolders.
  bool SyncCheckpointFiles(const std::vector<std::string>& vecFiles, std::set<std::string> setFolders);
  // Stages a record for each acknowledged content not in its cache file;
  // the last sequence number (0: none). With m_csLock held.
  uint64_t CarryContentNotInCache();
  bool JournalWantsCheckpoint();
  // The journal (not failed) has passed ZeltoJournalBytes.
  bool JournalPastSize();
  // After an acknowledged write, when no worker runs: the checkpoint a
  // worker would write once the journal passed its size; that checkpoint
  // (CheckpointOutsideLock) must not run under m_csLock.
  void CheckpointWithoutWorker();
  void SettlePendingWrites();
  void RestoreEntry(const std::string& strPath, const EntryLocalImage& oImage);
  uint64_t StageIndexRecord(const IndexRecord& oRecord);
  void NoteUnsyncedCacheFile(const std::string& strFile);
  uint64_t StageLocalWriteRecord(const std::string& strPath, const VirtualDirNode& oEntry,
                                 const std::string& strContent);
  // Records what an answer changed in strPath's entry (no sync of its own).
  void NoteEntryChanged(const std::string& strPath);
  void NoteDownloadStored(const std::string& strPath, const std::string& strData);
  void NoteCacheRemoved(const std::string& strPath);
  void NoteEntryRemoved(const std::string& strPath);
  void AnswerReadWithWrite(const std::string& strPath, const uint8_t* pData, uint32_t ulDataLen);
  // Drops the delete of strPath that a write supersedes; one already on
  // its way is still waited for.
  void DropDeleteTask(const std::string& strPath);
  // Sends the first unsent read; one that cannot be sent is taken from the
  // table and returned, to be answered locally without the engine lock.
  std::optional<ReadTask> DoReadFile();
  void ProcessDeleteTasks();
  void ProcessWriteTasks();
  // A cache file to remove once the engine lock is left, unless a write
  // of the file (a later version) came since.
  struct CacheFileChange {
    std::string strPath;
    uint64_t ulVersion = 0;
  };
  // Applies a cloud answer: on the worker, or on the answering thread when
  // no worker runs. Takes the engine lock itself.
  void ApplyCloudAnswer(uint32_t nRequestId, int32_t nHttpStatus, bool bFailed, const std::string& strData);
  // The store refused strPath's own upload for good (FinalUploadRefusal):
  // the upload ends, and the entry, still dirty, keeps the reason, so that
  // no later start sends it again. True when the entry took the mark (its
  // record is staged; the caller syncs it). With m_csLock held.
  bool OnUploadRefused(const std::string& strPath, const std::string& strRefusal);
  void RemoveCacheFile(const CacheFileChange& oRemoval);
  // The cloud took the delete of strPath: its entry leaves the index at
  // once (not only at the next tree load), unless a write came since.
  // With m_csLock held.
  void ForgetDeletedEntry(const std::string& strPath, uint64_t ulDeleteVersion);
  // The answers of strPath's own upload and of one a newer write
  // superseded (its stamp is kept; the newer upload may go now).
  void OnWriteResult(const std::string& strPath, bool bFailed, const std::string& strAnswer);
  void OnSupersededResult(const std::string& strPath, bool bFailed, const std::string& strAnswer);
  std::optional<ReadTask> TakeReadTask(const std::string& strPath);
  // Keeps a download (unless a local write came since ulVersion) and
  // answers its read with the received bytes. Without the engine lock.
  void FinishDownload(const ReadTask& task, uint64_t ulVersion, bool bFailed, const std::string& strData);
  void StoreDownloadedCopy(const std::string& strPath, uint64_t ulVersion, const std::string& strData);
  // The local content version of strPath (0: none written since the index
  // was bound). With m_csLock held.
  uint64_t LocalVersionOf(const std::string& strPath) const;
  bool IsUploadOut(const std::string& strPath) const;
  ICloudCommands* Cloud();

 public:
  VirtualDirMgr m_oVirtualDirMgr;
  LocalDirMgr m_oLocalDirMgr;
  StoreKeyRequester m_oKeyRequester;
  CriticalSection m_csLock;

 private:
  std::map<std::string, DeleteTask> m_mapDeleteTask;  // guarded by m_csLock
  std::map<std::string, WriteTask> m_mapWriteTask;    // guarded by m_csLock
  std::map<std::string, ReadTask> m_mapReadTask;      // guarded by m_csLock
  std::map<std::string, FileSyncState> m_mapSyncState;  // guarded by m_csLock
  // The path of every request on its way, by id, for its answer.
  std::map<uint32_t, std::string> m_mapRequestPath;  // guarded by m_csLock
  std::vector<MergeReupload> m_vecMergeReuploads;       // guarded by m_csLock
  std::vector<MergeRemoval> m_vecMergeRemovals;         // guarded by m_csLock
  std::vector<MergeConflict> m_vecMergeConflicts;       // guarded by m_csLock
  uint64_t m_ulLastLocalVersion = 0;                    // guarded by m_csLock
  // The bound user's journal; shared with writers that wait for its sync
  // after leaving the lock. Guarded by m_csLock (the pointer).
  std::shared_ptr<Journal> m_pJournal;
  uint64_t m_ulCheckpointBytes = 0;  // guarded by m_csLock
  // Cache files (UTF-8 paths) written without a sync since the last
  // checkpoint, each with the generation of its last write (so that a
  // sync outside the lock drops only a file not written again since).
  // Guarded by m_csLock.
  std::map<std::string, uint64_t> m_mapUnsyncedCache;
  uint64_t m_ulUnsyncedGeneration = 0;  // guarded by m_csLock
  // One CheckpointOutsideLock at a time (taken before any other lock).
  std::mutex m_mxCheckpoint;
  // Counts the dirinfo.json files put in place, so that an older snapshot
  // is never installed over a newer one. A leaf lock: taken under
  // m_csLock or the journal's I/O turn, nothing taken under it.
  std::mutex m_mxDirInfoInstall;
  uint64_t m_ulDirInfoGeneration = 0;  // guarded by m_mxDirInfoInstall
  // Folders whose entries changed without a sync (cache files removed).
  // Guarded by m_csLock.
  std::set<std::string> m_setChangedFolders;
  WorkerQueue m_oWorkerQueue;
  CacheFileLocks m_oCacheLocks;
  // Held from a start until the stop: no second host uses the folder.
  UserFolderLock m_oFolderLock;
  // The last start found the folder locked by another host: until a start
  // takes the lock, nothing here writes to it (no write, no save, no
  // worker started by a key).
  std::atomic<bool> m_bStartRefused{false};
  // The index in memory holds changes that no journal record has (a merge,
  // a failed journal): the worker writes a checkpoint at the end of its
  // pass.
  bool m_bIndexUnsaved = false;  // guarded by m_csLock
  // A pre-logout flush runs: from PreLogoutAppDataRoam until its callback
  // is called (or the next start, when none waits).
  std::atomic<bool> m_bPreLogout{false};
  // A WM_ROAM_PRELOGOUT is queued and not yet handled.
  std::atomic<bool> m_bPreLogoutPosted{false};
  std::atomic<PFN_RoamUserCallback> m_pfnPreLogoutCallback{nullptr};
  std::atomic<void*> m_pPreLogoutUserData{nullptr};
  std::atomic<bool> m_bNeedLoadTree{false};
  std::atomic<bool> m_bKeyReady{false};
  std::atomic<platform::HWND> m_hWnd{nullptr};
  std::atomic<ICloudCommands*> m_pCloud{nullptr};
  std::atomic<uint32_t> m_nPassIntervalMs{500};
  // The thread of the window (bound where it is created): the window
  // procedure's messages. The worker's (bound for the run of Run, else
  // by the first pass a test makes by hand): RunWorkerPass.
  ThreadChecker m_oWindowThread;
  ThreadChecker m_oWorkerThread;
  std::list<CallbackEntry<PFN_RoamStatusCallback>> m_listStatusCallback;
  std::list<CallbackEntry<PFN_RoamUserCallback>> m_listKeyCallback;
  std::atomic<int32_t> m_nStatus{ROAM_STATUS_NONE};
};

// Splits an engine path at its last separator into folder part and name.
bool SplitRoamPath(const std::string& strPath, std::string& strFolder, std::string& strName);
// "/" + app id in decimal + the application's path, unchanged.
std::string MakeRoamPath(uint32_t ulAppId, const char* pstrPath);
// True for an application's path that MakeRoamPath may take: it begins with
// "/" and has no empty component ("//").
bool IsApplicationPath(const char* pstrPath);
// False for a strPath (UTF-16) that could leave the user's appdata folder or
// names no file below an app's folder: no name after the app's folder, a
// "." or ".." component, a control character or a backslash.
bool IsConfinedRoamPath(const std::u16string& strPath);
