// The directory index of the signed-in user: the tree of VirtualDirNode
// entries, the storage hosts, the tree request and its merge with the
// previous local state, path lookups and dirinfo.json.
//
// Index paths are strPath texts in UTF-16 ("/" + app id + the application's
// path); lookups split them at '/' and ignore empty components; names are
// compared exactly.
//
// Threads and locks. The engine calls FindNode, NodeExists, AddFileNode,
// PickHost, SaveDirInfo, SnapshotDirInfo and the entries' accessors with
// its lock held; WriteDirInfoTemp, InstallDirInfo and DiscardDirInfoTemp
// are static, touch no member and need no lock.
// RequestTree runs on the engine's worker thread, OnTreeAnswer on the
// thread that completes the request. That thread only copies the answer
// and hands its applying to the tree-answer hand-off (the engine's worker;
// without a hand-off it applies the answer itself). The answer replaces
// the tree, so applying it takes the engine's lock (SetEngineLock) around
// comparing its id, replacing, decoding and merging; the lock is
// recursive, so the functions the merge calls may take it again. Guarded
// by the engine's lock: m_pRoot, m_vecHosts, m_nTreeRequestId (RequestTree
// starts the request and keeps its id under it), m_ulUin, the change
// counters and m_bMerging. Set once before the first RequestTree: the
// engine lock, the tree requester, the hand-off, the re-upload function,
// the cache-file removal, the tree-merged and the tree-loaded functions.
// m_hWnd is written by RequestTree before the request starts and read by
// its answer.
//
// The tree answer is the cloud as it was when the request was sent. What
// this machine learnt from the cloud since (NoteLocalChange: an upload's
// answer) is newer than that, and the merge keeps it.
//
// Seams: the tree request goes through an ITreeRequester (the engine's
// goes through the cloud client; none means RequestTree fails); the re-upload of a file that is
// dirty locally and the removal of a cache file go through functions the
// engine sets (none means neither): called during the merge, with the
// engine lock held, they touch no file; the engine notes them and does the
// file work in the tree-merged function, once the lock is left. Without an
// engine lock nothing is taken, which suits a manager used by one thread
// only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/critical_section.h"
#include "localstore/dir_info_identity.h"
#include "localstore/tree_requester.h"
#include "localstore/virtual_dir_node.h"
#include "platform/window.h"

struct json_object;
struct IndexRecord;

// Posted to the engine window with the new status (kTreeStatusReady or
// kTreeStatusLocal) in wParam and 0 in lParam.
constexpr uint32_t WM_ROAM_STATUS = platform::WM_APP + 3;
// The statuses the manager reports: the values of the module's
// ROAM_STATUS_READY and ROAM_STATUS_LOCAL, which the engine checks.
constexpr int32_t kTreeStatusReady = 2;
constexpr int32_t kTreeStatusLocal = 3;

// dirinfo.json as of one moment, rendered under the engine lock.
struct DirInfoSnapshot {
  std::string strPath;    // the dirinfo.json it is for
  std::string strText;    // the whole document, as SaveDirInfo writes it
  bool bHasTree = false;  // false: no tree, nothing is to be written
};

// A snapshot written to its temporary file and synced, not yet in place.
struct DirInfoTempFile {
  std::string strPath;      // the dirinfo.json it replaces
  std::string strTempPath;  // empty: nothing was written (no tree)
  DirInfoIdentity oId;      // of the bytes written (0/0 without a tree)
};

class VirtualDirMgr : public ITreeAnswerSink {
 public:
  // Asks for the upload of a local file again (a strPath in UTF-8), during
  // the merge and with the engine lock held; true when it was taken.
  using StoreWriteFileFn = std::function<bool(const std::string& strPath)>;

  VirtualDirMgr();
  VirtualDirMgr(const VirtualDirMgr&) = delete;
  VirtualDirMgr& operator=(const VirtualDirMgr&) = delete;
  virtual ~VirtualDirMgr();

  void SetEngineLock(CriticalSection* pLock) { m_pEngineLock = pLock; }
  void SetTreeRequester(ITreeRequester* pRequester) { m_pTreeRequester = pRequester; }
  void SetStoreWriteFile(StoreWriteFileFn fnStoreWriteFile) { m_fnStoreWriteFile = std::move(fnStoreWriteFile); }
  // Removes the cache file of a strPath (UTF-8) whose file the cloud no
  // longer has; called during the merge, with the engine lock held. None
  // means cache files are left alone.
  using DropLocalFileFn = std::function<void(const std::string& strPath)>;
  void SetDropLocalFile(DropLocalFileFn fnDropLocalFile) { m_fnDropLocalFile = std::move(fnDropLocalFile); }
  // A file dirty here whose cloud stamp (nCloudStamp) differs from the one
  // the local change was made on (nLocalStamp): both sides changed. The
  // merge's choice is made already (bCloudKept: the entry takes the cloud's
  // copy, else the local one is uploaded again); called during the merge,
  // with the engine lock held, and it touches no file. None means nobody
  // is told.
  using ConflictFn =
      std::function<void(const std::string& strPath, int32_t nLocalStamp, int32_t nCloudStamp, bool bCloudKept)>;
  void SetConflict(ConflictFn fnConflict) { m_fnConflict = std::move(fnConflict); }
  // Called once a loaded answer is merged and the tree-merged function has
  // run, before its status is posted, with the engine lock held: the index
  // is to be saved now. The merge itself saves nothing; none means nobody
  // is told.
  using TreeLoadedFn = std::function<void()>;
  void SetTreeLoaded(TreeLoadedFn fnTreeLoaded) { m_fnTreeLoaded = std::move(fnTreeLoaded); }
  // Called once a loaded answer is merged, with the engine lock left: what
  // the merge asked for that touches files is done now, before the index
  // is saved (so that the save follows the removals). None means nobody is
  // told.
  using TreeMergedFn = std::function<void()>;
  void SetTreeMerged(TreeMergedFn fnTreeMerged) { m_fnTreeMerged = std::move(fnTreeMerged); }
  // Takes the applying of a tree answer (fnApply, which takes the engine
  // lock itself) to the thread that is to run it, or runs it at once; called
  // on the thread that completes the request. None means that thread runs
  // it.
  using TreeAnswerHandOffFn = std::function<void(std::function<void()> fnApply)>;
  void SetTreeAnswerHandOff(TreeAnswerHandOffFn fnHandOff) { m_fnTreeAnswerHandOff = std::move(fnHandOff); }

  // True while a loaded answer is being merged: the re-uploads it asks for
  // must not save the index, which is half-merged until the end.
  bool IsMerging() const { return m_bMerging; }
  // Records that pEntry took the state of an upload's answer: a tree answer
  // to a request sent before that does not undo it.
  void NoteLocalChange(VirtualDirNode* pEntry);

  // Starts the tree request from the default storage host; its answer is
  // reported to hWnd as WM_ROAM_STATUS. False when hWnd is not a window or
  // the request did not start.
  bool RequestTree(platform::HWND hWnd);
  // The answer of the tree request, copied and handed off (see
  // SetTreeAnswerHandOff) to be applied. Only the answer of the latest
  // RequestTree counts; an earlier one changes nothing. A loaded answer
  // replaces the tree, merges the previous state (the tree in memory, else
  // dirinfo.json), then runs the tree-merged and the tree-loaded functions
  // and reports kTreeStatusReady; a failed request or a damaged answer
  // leaves tree and hosts as they were and reports kTreeStatusLocal.
  void OnTreeAnswer(uint32_t nRequestId, bool bFailed, const uint8_t* pData, uint32_t ulDataLen) override;

  VirtualDirNode* FindNode(const std::u16string& strPath) const;
  bool NodeExists(const std::u16string& strPath) const;
  // Adds a copy of oEntry's own fields under the folder strFolder (which
  // ends with a separator), creating missing folders. True, without change,
  // when the entry is already there; false for a folder part without
  // components or deeper than kMaxFolderDepth.
  bool AddFileNode(const std::u16string& strFolder, const VirtualDirNode& oEntry);
  // Removes the file entry FindNode(strPath) finds (its folders stay);
  // false when there is none.
  bool RemoveFileNode(const std::u16string& strPath);
  // A storage host for a new file, at random; empty when none is known.
  std::string PickHost();
  // Appends the non-empty texts of the "location" array; falls back to the
  // default storage host when the list stays empty. A value that is not an
  // array counts as an empty one.
  void SetHosts(json_object* pLocations);
  // Carries the previous state of each file of the subtree pEntry (at index
  // path strPath) over from oPrevious and asks for the upload of files that
  // are dirty locally while the cloud has the same updatetime. A file
  // changed since the request was sent keeps its own state whole.
  void MergeLocalState(VirtualDirNode* pEntry, const std::u16string& strPath, VirtualDirMgr& oPrevious);
  // Puts the dirty files that only oPrevious holds (below pPrevEntry, at
  // index path strPath) into the tree and asks for their upload, so that a
  // change never confirmed by the cloud is not lost; clean ones whose upload
  // was answered after the request was sent are put in as they are; the
  // cache files of the other clean ones (deleted from the cloud) are removed.
  void CarryDirtyFiles(const VirtualDirNode* pPrevEntry, const std::u16string& strPath);

  // Writes the tree to dirinfo.json (replacing the file whole, synced);
  // true without writing when there is no tree; false with no signed-in
  // user or when the file could not be written (the previous file then
  // stays). pId, when given, gets the written file's identity. The three
  // steps below in a row, all under the engine lock.
  bool SaveDirInfo(DirInfoIdentity* pId = nullptr);

  // SaveDirInfo in three steps, so that only the first needs the engine
  // lock (a checkpoint does the file work while writers go on):
  // 1. With the engine lock held: the document's bytes and where they go
  //    (the bound user's dirinfo.json), no I/O beyond finding the user
  //    folder. True with bHasTree false when there is no tree; false with
  //    no signed-in user or user folder.
  bool SnapshotDirInfo(DirInfoSnapshot* pSnapshot) const;
  // 2. Without the engine lock, any thread: writes the bytes to a new
  //    temporary file beside dirinfo.json (its folders made as needed) and
  //    syncs it. False when it could not (no temporary file is left).
  //    Without a tree: true, nothing written, identity 0/0.
  static bool WriteDirInfoTemp(const DirInfoSnapshot& oSnapshot, DirInfoTempFile* pTemp);
  // 3. Without the engine lock, any thread: renames the temporary file over
  //    dirinfo.json and syncs the folder. kNotInstalled removes the
  //    temporary file. Without a tree: kDurable, nothing done.
  static DirInfoInstall InstallDirInfo(const DirInfoTempFile& oTemp);
  // Removes a temporary file that is not to be installed.
  static void DiscardDirInfoTemp(const DirInfoTempFile& oTemp);
  // Replaces the tree with the one in dirinfo.json; false, unchanged, when
  // the file is missing, not JSON or has no "/"; false without a tree when
  // "/" does not decode. pId, when given, gets the identity of the file
  // read (0/0 when there is none).
  bool LoadDirInfo(DirInfoIdentity* pId = nullptr);
  // The folder of the bound user's dirinfo.json; empty without a user or
  // user folder.
  std::string DirInfoFolder() const;
  // Puts a journal record's entry state into the tree (creating the entry
  // and its folders as needed); the entry, or null when the record names
  // a folder or a place the tree cannot hold. Cache files are the
  // caller's.
  VirtualDirNode* ApplyRecordedEntry(const IndexRecord& oRecord);
  // The user the tree belongs to: SaveDirInfo and LoadDirInfo use that
  // user's dirinfo.json, whoever is signed in now. 0 (unbound): the
  // signed-in user.
  uint32_t GetUin() const { return m_ulUin; }
  void SetUin(uint32_t ulUin) { m_ulUin = ulUin; }
  // Drops the tree and forgets the tree request in flight (its answer then
  // changes nothing), and binds the manager to ulUin.
  void ResetForUser(uint32_t ulUin);

  VirtualDirNode* GetRoot() const { return m_pRoot.get(); }
  const std::vector<std::string>& GetHosts() const { return m_vecHosts; }

  // The non-empty pieces of strText between separators, in order.
  static std::vector<std::u16string> SplitComponents(const std::u16string& strText, char16_t chSeparator);

 private:
  // The functions the engine calls with its lock held check that it is
  // (when there is an engine lock).
  void AssertEngineLockHeld() const {
    if (m_pEngineLock) m_pEngineLock->AssertHeld();
  }
  // Applies a tree answer (see OnTreeAnswer); takes the engine lock.
  void ApplyTreeAnswer(uint32_t nRequestId, bool bFailed, std::string strAnswer);
  // False, with nothing changed, for a damaged answer. Frees the text once
  // it is parsed.
  bool ReplaceTreeWithAnswer(std::string strAnswer);
  void PostStatus(int32_t nStatus);
  void RequestUpload(const std::u16string& strPath);
  void ReportConflict(const std::u16string& strPath, const VirtualDirNode& oPrevious, const VirtualDirNode& oEntry,
                      bool bCloudKept);
  // pEntry changed after the latest tree request was sent.
  bool ChangedSinceTreeRequest(const VirtualDirNode& oEntry) const;
  // Gives the answer's entry pEntry what oOwn learnt since the request.
  static void KeepOwnChange(VirtualDirNode* pEntry, const VirtualDirNode& oOwn);
  // True unless a file entry stands where strFolder names a folder.
  bool IsFolderChainFree(const std::u16string& strFolder) const;

  // Guarded by the engine lock.
  std::unique_ptr<VirtualDirNode> m_pRoot;
  std::vector<std::string> m_vecHosts;  // never cleared
  uint32_t m_nTreeRequestId = 0;  // of the latest tree request
  uint32_t m_ulUin = 0;
  uint64_t m_nChangeGeneration = 0;       // counts NoteLocalChange
  uint64_t m_nTreeRequestGeneration = 0;  // its value when the latest request was sent
  bool m_bMerging = false;
  // Written by RequestTree, read by the answer on another thread.
  std::atomic<platform::HWND> m_hWnd{nullptr};
  // Set once.
  CriticalSection* m_pEngineLock = nullptr;
  ITreeRequester* m_pTreeRequester = nullptr;
  StoreWriteFileFn m_fnStoreWriteFile;
  DropLocalFileFn m_fnDropLocalFile;
  ConflictFn m_fnConflict;
  TreeLoadedFn m_fnTreeLoaded;
  TreeMergedFn m_fnTreeMerged;
  TreeAnswerHandOffFn m_fnTreeAnswerHandOff;
};
