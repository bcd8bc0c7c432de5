// A file system for power-cut tests: forwards every call to an inner one
// (the real file system, or a FaultFs with its rules) and keeps, for a
// watched root folder, what a machine that loses power would find on its
// disk afterwards. CutAtCall/CutNow switch the machine off; Reboot writes
// that durable state over the real folder and switches it on again.
//
// The model, pessimistic wherever POSIX allows it:
// - Arm (and every Reboot) takes what is under the root then as durable:
//   every folder with its entries, every file with its bytes.
// - Files and folders are tracked by identity (an inode-like id given at
//   creation), not by name, so a rename moves the identity and leaves its
//   durable content behind it.
// - A file's content becomes durable only at a Sync of a handle to it: the
//   bytes it holds at that moment. A file created and never synced has
//   empty durable content; bytes written or appended after the last Sync
//   are lost. An open that truncates an existing file makes it durably
//   empty at once (the metadata may reach the disk before any new data).
// - A folder's entries (create, rename, unlink, mkdir inside it) become
//   durable only at a SyncDirectory of that folder: its durable entries
//   are then its current ones. Until then a new file is missing after the
//   cut, an unlinked one is back, and a synced temporary file renamed over
//   a target leaves the target's old content in place. A new folder has no
//   durable entries until it is synced itself, and its own entry in its
//   parent needs a SyncDirectory of the parent like any other entry
//   (unless SetNewFoldersDurable: a journalling file system commits a
//   mkdir with the next sync of anything, which that option stands for;
//   SetUnlinksDurable does the same for an unlink).
// - The cut: the N-th counted call from CutAtCall(N) (Open, Read, Write,
//   Sync, Close, Stat, MakeDirectory, Unlink, Rename, SyncDirectory) does
//   not happen and fails with kIo, and so does every call after it, as on
//   a machine that is off. A Close after the cut still frees the real
//   handle (the test process lives on). Handles opened before a Reboot
//   fail from then on.
// Calls on paths outside the root are counted and cut, but not modelled.
// Handles must be POSIX descriptors (a Sync reads the file through its
// handle).
//
// Thread-safe: m_mutex guards the model (m_bCut is also read without it,
// by IsCut) and is held across the inner call of a modelled operation, so
// that the model sees the calls in the order the disk did. The test
// thread calls Arm, CutAtCall, Reboot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace roamtest {

class PowerCutFs : public platform::FileSystem {
 public:
  explicit PowerCutFs(platform::FileSystem* pInner = platform::DefaultFileSystem()) : m_pInner(pInner) {}

  // Starts watching strRoot (an existing folder, absolute path): what is
  // there now is durable. Calls pass through until a cut.
  bool Arm(const std::string& strRoot);
  // A folder made is durable in its parent at once (default: only at a
  // SyncDirectory of the parent).
  void SetNewFoldersDurable(bool bDurable);
  // An unlink is durable at once (default: only at a SyncDirectory).
  void SetUnlinksDurable(bool bDurable);
  // The nCall-th counted call from now is the first that fails (1-based).
  void CutAtCall(size_t nCall);
  void CutNow();
  // True once the machine is off.
  bool IsCut() const { return m_bCut.load(); }
  // Rewrites the root on the real disk to its durable state, then passes
  // calls through again, with that state as the new durable one. False
  // when the disk could not be rewritten.
  bool Reboot();

  // Calls counted since the last CutAtCall (or Arm).
  size_t CallsSinceCutSet() const;
  // "Rename /a -> /b": the call that the cut took, for messages.
  std::string CutCall() const;
  // The counted calls since the last CutAtCall, the cut one last, in
  // order ("Sync /a"), for messages.
  std::vector<std::string> Trace() const;
  // Cuts made since construction.
  size_t Cuts() const;

  int Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) override;
  int Read(platform::FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) override;
  int Write(platform::FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) override;
  // Like a write: the new size is durable only at the file's next Sync.
  int Truncate(platform::FileHandle hFile, uint64_t ulSize) override;
  int Sync(platform::FileHandle hFile) override;
  int Close(platform::FileHandle hFile) override;
  int Stat(const std::string& strPath, platform::FileInfo* pInfo) override;
  int MakeDirectory(const std::string& strPath) override;
  int Unlink(const std::string& strPath) override;
  int Rename(const std::string& strFrom, const std::string& strTo) override;
  int SyncDirectory(const std::string& strPath) override;

 private:
  using NodeId = uint64_t;
  struct Node {
    bool bFolder = false;
    std::string strDurableContent;                // files
    std::map<std::string, NodeId> mapDurable;     // folders: name -> node
  };
  struct OpenFile {
    NodeId nId = 0;  // 0: outside the root
    std::string strPath;
    uint64_t nBoot = 0;
  };

  // Counts the call; false when it must fail because the power is off
  // (the call that makes the cut included). Needs m_mutex.
  bool PowerOnFor(const std::string& strCall);
  bool UnderRoot(const std::string& strPath) const;
  static std::string Normal(const std::string& strPath);
  static std::string Parent(const std::string& strPath);
  // Live id of a path under the root; a path that the model has not seen
  // (made behind its back) is taken in as durable. Needs m_mutex.
  std::optional<NodeId> LiveId(const std::string& strPath);
  NodeId NewNode(bool bFolder);
  void ScanLocked(const std::string& strRoot);
  bool WriteDurableTree(NodeId nFolder, const std::string& strPath) const;
  bool WriteDurableTreeAt(NodeId nFolder, const std::string& strPath, int nDepth) const;

  platform::FileSystem* const m_pInner;
  std::atomic<bool> m_bCut{false};
  mutable std::mutex m_mutex;
  std::string m_strRoot;
  bool m_bArmed = false;
  bool m_bNewFoldersDurable = false;
  bool m_bUnlinksDurable = false;
  uint64_t m_nBoot = 1;
  NodeId m_nNextId = 1;
  NodeId m_nRootId = 0;
  std::map<NodeId, Node> m_mapNodes;
  std::map<std::string, NodeId> m_mapLive;  // path under the root -> node, the root itself included
  std::map<platform::FileHandle, OpenFile> m_mapHandles;
  size_t m_nCalls = 0;
  size_t m_nCutAt = 0;  // 0: no cut planned
  size_t m_nCuts = 0;
  std::string m_strCutCall;
  std::vector<std::string> m_vecTrace;
};

}  // namespace roamtest
