/*
 * Keeps two views of a watched folder tree: live paths mapped to node ids, and for each node the
 * bytes or entries that would survive a power loss. Each file operation takes m_mutex and asks
 * PowerOnFor, which counts the call and may cut, before the inner file system does the real work.
 * Names then change in the live view, while the two syncs copy live state into the durable one.
 * Reboot writes the durable tree over the real folder and scans it afresh. Arm has to come first,
 * since without it no path is modelled and Reboot fails.
 */
#include "power_cut_fs.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace roamtest {
namespace {

namespace fs = std::filesystem;

// Folder depth at which a rebuild stops: durable entries of renamed
// folders could in theory point back up the tree.
constexpr int kMaxDepth = 64;

// A file that cannot be opened gives the same empty string as an empty file; no error reaches the
// caller.
std::string ReadByName(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The bytes of an open file (a POSIX descriptor, perhaps write-only),
// whatever its name is now: /proc opens the inode itself.
std::string ReadThroughHandle(platform::FileHandle hFile) {
  // Opening the /proc entry makes a new file description with its own offset at 0, so the whole
  // file is read and the caller's position in hFile does not move.
  return ReadByName("/proc/self/fd/" + std::to_string(hFile));
}

}  // namespace

// Works on the text alone: "/r/a/../b/" becomes "/r/b", and symbolic links are not resolved. The
// keys of m_mapLive have this form, so a path must pass through here before it is looked up.
std::string PowerCutFs::Normal(const std::string& strPath) {
  std::string strOut = fs::path(strPath).lexically_normal().string();
  while (strOut.size() > 1 && strOut.back() == '/') strOut.pop_back();
  return strOut;
}

// "/r/a" gives "/r"; both "/r" and a name without a slash give "/".
std::string PowerCutFs::Parent(const std::string& strPath) {
  size_t nSep = strPath.rfind('/');
  return nSep == std::string::npos || nSep == 0 ? std::string("/") : strPath.substr(0, nSep);
}

bool PowerCutFs::UnderRoot(const std::string& strPath) const {
  if (!m_bArmed) return false;
  // The separator test keeps siblings out: with the root "/t/r", the path "/t/r2/x" shares the
  // prefix but has '2' where a '/' must stand.
  return strPath == m_strRoot ||
         (strPath.size() > m_strRoot.size() && strPath.compare(0, m_strRoot.size(), m_strRoot) == 0 &&
          strPath[m_strRoot.size()] == '/');
}

// Ids start at 1 and go on rising over scans, so 0 stays free to mean "outside the root" and an id
// from before a Reboot is not given to another node.
PowerCutFs::NodeId PowerCutFs::NewNode(bool bFolder) {
  NodeId nId = m_nNextId++;
  m_mapNodes[nId].bFolder = bFolder;
  return nId;
}

// Needs m_mutex. Drops the old model and builds one in which live and durable state agree with the
// disk.
void PowerCutFs::ScanLocked(const std::string& strRoot) {
  m_mapNodes.clear();
  m_mapLive.clear();
  m_nRootId = NewNode(true);
  m_mapLive[strRoot] = m_nRootId;
  std::error_code ec;
  // A folder comes before what it holds, so its parent is always known.
  for (auto it = fs::recursive_directory_iterator(strRoot, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string strPath = Normal(it->path().string());
    bool bFolder = it->is_directory(ec);
    NodeId nId = NewNode(bFolder);
    if (!bFolder) m_mapNodes[nId].strDurableContent = ReadByName(strPath);
    m_mapLive[strPath] = nId;
    auto parent = m_mapLive.find(Parent(strPath));
    // Filing the node among its parent's durable entries is what makes its name survive a cut;
    // m_mapLive alone would not.
    if (parent != m_mapLive.end()) m_mapNodes[parent->second].mapDurable[it->path().filename().string()] = nId;
  }
}

// A path that is no folder is refused before anything changes. The number of cuts and the two
// durability options carry over from earlier use.
bool PowerCutFs::Arm(const std::string& strRoot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::error_code ec;
  if (!fs::is_directory(strRoot, ec)) return false;
  m_strRoot = Normal(strRoot);
  m_bArmed = true;
  ScanLocked(m_strRoot);
  m_bCut.store(false);
  m_nCalls = 0;
  m_nCutAt = 0;
  m_vecTrace.clear();
  return true;
}

void PowerCutFs::SetNewFoldersDurable(bool bDurable) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bNewFoldersDurable = bDurable;
}

void PowerCutFs::SetUnlinksDurable(bool bDurable) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bUnlinksDurable = bDurable;
}

// 0 plans no cut and also leaves the trace empty, as calls are recorded only while a cut is
// planned. A machine that is already off stays off.
void PowerCutFs::CutAtCall(size_t nCall) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nCalls = 0;
  m_vecTrace.clear();
  m_nCutAt = nCall;
}

// Does nothing when the power is already off, so one outage counts once and CutCall keeps naming
// the call that began it.
void PowerCutFs::CutNow() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bCut.load()) return;
  m_bCut.store(true);
  ++m_nCuts;
  m_strCutCall = "(between calls)";
}

// Calls refused after the cut are not in this number; the cut call itself is. A Reboot sets it
// back to 0 too.
size_t PowerCutFs::CallsSinceCutSet() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nCalls;
}

std::string PowerCutFs::CutCall() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_strCutCall;
}

std::vector<std::string> PowerCutFs::Trace() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecTrace;
}

size_t PowerCutFs::Cuts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nCuts;
}

bool PowerCutFs::WriteDurableTree(NodeId nFolder, const std::string& strPath) const {
  return WriteDurableTreeAt(nFolder, strPath, 0);
}

// Needs m_mutex, and strPath must already exist. A failure is remembered in the result but the
// remaining entries are still written.
bool PowerCutFs::WriteDurableTreeAt(NodeId nFolder, const std::string& strPath, int nDepth) const {
  // Reaching the limit is no failure: the deeper levels are just left out.
  if (nDepth > kMaxDepth) return true;
  auto folder = m_mapNodes.find(nFolder);
  if (folder == m_mapNodes.end()) return true;
  bool bOk = true;
  // One node can stand under two names: after a rename from folder a to folder b with only b
  // synced, both durable maps hold it, and the file is written in both places.
  for (const auto& [strName, nId] : folder->second.mapDurable) {
    auto node = m_mapNodes.find(nId);
    if (node == m_mapNodes.end()) continue;
    std::string strChild = strPath + "/" + strName;
    if (node->second.bFolder) {
      std::error_code ec;
      fs::create_directory(strChild, ec);
      // bOk stands last on purpose: placed first, an earlier failure would short-circuit and skip
      // this whole subtree.
      bOk = !ec && WriteDurableTreeAt(nId, strChild, nDepth + 1) && bOk;
    } else {
      std::ofstream out(strChild, std::ios::binary | std::ios::trunc);
      out << node->second.strDurableContent;
      bOk = static_cast<bool>(out) && bOk;
    }
  }
  return bOk;
}

bool PowerCutFs::Reboot() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bArmed) return false;
  std::error_code ec;
  // Only what lies below the root is removed; the root folder itself stays. A failed removal
  // returns early, with the model and the power state unchanged.
  for (auto it = fs::directory_iterator(m_strRoot, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ecRemove;
    fs::remove_all(it->path(), ecRemove);
    if (ecRemove) return false;
  }
  if (ec) return false;
  bool bOk = WriteDurableTree(m_nRootId, m_strRoot);
  // Scans even after a partly failed write, so that the model matches what is really on the disk;
  // the result still tells of the failure.
  ScanLocked(m_strRoot);
  // Handles remember the boot number they were opened in, so raising it turns all earlier ones
  // stale at once.
  ++m_nBoot;
  m_nCalls = 0;
  m_nCutAt = 0;
  m_vecTrace.clear();
  m_bCut.store(false);
  return bOk;
}

// Needs m_mutex. After CutAtCall(3), calls 1 and 2 pass, call 3 is counted and traced, sets m_bCut
// and fails, and call 4 fails at the first line without being counted.
bool PowerCutFs::PowerOnFor(const std::string& strCall) {
  if (m_bCut.load()) return false;
  ++m_nCalls;
  if (m_nCutAt) m_vecTrace.push_back(strCall);
  if (m_nCutAt && m_nCalls >= m_nCutAt) {
    m_bCut.store(true);
    ++m_nCuts;
    m_strCutCall = strCall;
    return false;
  }
  return true;
}

// Expects a normalised path under the root. Nothing is returned when the path does not exist on
// the real disk either, as for a file that Open is about to create.
std::optional<PowerCutFs::NodeId> PowerCutFs::LiveId(const std::string& strPath) {
  auto it = m_mapLive.find(strPath);
  if (it != m_mapLive.end()) return it->second;
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling link still counts as existing.
  fs::file_status status = fs::symlink_status(strPath, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  // Made behind the model's back (by the test itself): durable as it is.
  NodeId nId = NewNode(fs::is_directory(status));
  if (!m_mapNodes[nId].bFolder) m_mapNodes[nId].strDurableContent = ReadByName(strPath);
  m_mapLive[strPath] = nId;
  auto parent = m_mapLive.find(Parent(strPath));
  if (parent != m_mapLive.end()) m_mapNodes[parent->second].mapDurable[fs::path(strPath).filename().string()] = nId;
  return nId;
}

int PowerCutFs::Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!PowerOnFor("Open " + strPath)) {
    if (phFile) *phFile = platform::kInvalidFile;
    return platform::fserr::kIo;
  }
  std::string strNormal = Normal(strPath);
  bool bModelled = UnderRoot(strNormal);
  // Has to come before the inner Open: afterwards a newly created file would exist on disk, and
  // LiveId would take it in as already durable.
  std::optional<NodeId> prior = bModelled ? LiveId(strNormal) : std::nullopt;
  int nErr = m_pInner->Open(strPath, nFlags, phFile);
  if (nErr != platform::fserr::kOk) return nErr;
  OpenFile file{0, strPath, m_nBoot};
  if (bModelled) {
    if (prior) {
      file.nId = *prior;
      if (nFlags & platform::kOpenTruncate) m_mapNodes[*prior].strDurableContent.clear();
    } else {
      file.nId = NewNode(false);
      // Only the live name is added. The parent's durable entries stay as they are until
      // SyncDirectory, so a cut before that loses the file.
      m_mapLive[strNormal] = file.nId;
    }
  }
  m_mapHandles[*phFile] = std::move(file);
  return nErr;
}

int PowerCutFs::Read(platform::FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapHandles.find(hFile);
  bool bStale = it != m_mapHandles.end() && it->second.nBoot != m_nBoot;
  // PowerOnFor comes before the stale test, so a call on an old handle is still counted and can be
  // the one that is cut. An unknown handle is traced as "?" and passed on.
  if (!PowerOnFor("Read " + (it == m_mapHandles.end() ? std::string("?") : it->second.strPath)) || bStale) {
    if (pnRead) *pnRead = 0;
    return platform::fserr::kIo;
  }
  return m_pInner->Read(hFile, pBuf, nLen, pnRead);
}

int PowerCutFs::Write(platform::FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapHandles.find(hFile);
  bool bStale = it != m_mapHandles.end() && it->second.nBoot != m_nBoot;
  if (!PowerOnFor("Write " + (it == m_mapHandles.end() ? std::string("?") : it->second.strPath)) || bStale) {
    if (pnWritten) *pnWritten = 0;
    return platform::fserr::kIo;
  }
  // The model is not touched here: the bytes go to the real file, and Sync later reads them back
  // from it.
  return m_pInner->Write(hFile, pBuf, nLen, pnWritten);
}

int PowerCutFs::Truncate(platform::FileHandle hFile, uint64_t ulSize) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapHandles.find(hFile);
  bool bStale = it != m_mapHandles.end() && it->second.nBoot != m_nBoot;
  if (!PowerOnFor("Truncate " + (it == m_mapHandles.end() ? std::string("?") : it->second.strPath)) || bStale) {
    return platform::fserr::kIo;
  }
  return m_pInner->Truncate(hFile, ulSize);
}

int PowerCutFs::Sync(platform::FileHandle hFile) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapHandles.find(hFile);
  bool bStale = it != m_mapHandles.end() && it->second.nBoot != m_nBoot;
  if (!PowerOnFor("Sync " + (it == m_mapHandles.end() ? std::string("?") : it->second.strPath)) || bStale) {
    return platform::fserr::kIo;
  }
  int nErr = m_pInner->Sync(hFile);
  // A failed sync keeps the previous durable content, and id 0, a file outside the root, has no
  // node to update.
  if (nErr == platform::fserr::kOk && it != m_mapHandles.end() && it->second.nId) {
    // The inode's bytes, also when it was renamed or unlinked since.
    m_mapNodes[it->second.nId].strDurableContent = ReadThroughHandle(hFile);
  }
  return nErr;
}

int PowerCutFs::Close(platform::FileHandle hFile) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapHandles.find(hFile);
  bool bStale = it != m_mapHandles.end() && it->second.nBoot != m_nBoot;
  bool bOn = PowerOnFor("Close " + (it == m_mapHandles.end() ? std::string("?") : it->second.strPath));
  // The iterator is invalid from here on, which is why bStale and the trace text are worked out
  // above.
  if (it != m_mapHandles.end()) m_mapHandles.erase(it);
  // The real handle is freed even with the power off: this process goes on.
  int nErr = m_pInner->Close(hFile);
  return bOn && !bStale ? nErr : platform::fserr::kIo;
}

int PowerCutFs::Stat(const std::string& strPath, platform::FileInfo* pInfo) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!PowerOnFor("Stat " + strPath)) return platform::fserr::kIo;
  return m_pInner->Stat(strPath, pInfo);
}

int PowerCutFs::MakeDirectory(const std::string& strPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!PowerOnFor("MakeDirectory " + strPath)) return platform::fserr::kIo;
  int nErr = m_pInner->MakeDirectory(strPath);
  std::string strNormal = Normal(strPath);
  if (nErr != platform::fserr::kOk || !UnderRoot(strNormal)) return nErr;
  // Starts without durable entries, so files made in it are lost at a cut until the folder itself
  // is synced.
  NodeId nId = NewNode(true);
  m_mapLive[strNormal] = nId;
  auto parent = m_mapLive.find(Parent(strNormal));
  if (m_bNewFoldersDurable && parent != m_mapLive.end()) {
    m_mapNodes[parent->second].mapDurable[fs::path(strNormal).filename().string()] = nId;
  }
  return nErr;
}

int PowerCutFs::Unlink(const std::string& strPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!PowerOnFor("Unlink " + strPath)) return platform::fserr::kIo;
  std::string strNormal = Normal(strPath);
  // The id is taken while the file still exists, because LiveId may have to find it on disk.
  std::optional<NodeId> gone = UnderRoot(strNormal) ? LiveId(strNormal) : std::nullopt;
  int nErr = m_pInner->Unlink(strPath);
  if (nErr != platform::fserr::kOk) return nErr;
  // Only the live name goes. The node stays in m_mapNodes, so a durable entry can still bring the
  // file back at Reboot.
  m_mapLive.erase(strNormal);
  auto parent = m_mapLive.find(Parent(strNormal));
  if (m_bUnlinksDurable && gone && parent != m_mapLive.end()) {
    auto& mapDurable = m_mapNodes[parent->second].mapDurable;
    auto entry = mapDurable.find(fs::path(strNormal).filename().string());
    // The entry may name another node: if node 7 was renamed over durable node 5 without a folder
    // sync, unlinking removes 7, and the entry for 5 must stay.
    if (entry != mapDurable.end() && entry->second == *gone) mapDurable.erase(entry);
  }
  return nErr;
}

// Changes live names only; the durable entries of both parent folders wait for their
// SyncDirectory.
int PowerCutFs::Rename(const std::string& strFrom, const std::string& strTo) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!PowerOnFor("Rename " + strFrom + " -> " + strTo)) return platform::fserr::kIo;
  std::string strNormalFrom = Normal(strFrom);
  std::string strNormalTo = Normal(strTo);
  std::optional<NodeId> moved = UnderRoot(strNormalFrom) ? LiveId(strNormalFrom) : std::nullopt;
  int nErr = m_pInner->Rename(strFrom, strTo);
  if (nErr != platform::fserr::kOk) return nErr;
  // What the target named before, and below it, loses its name.
  std::string strToPrefix = strNormalTo + "/";
  // Keys sharing a prefix lie next to each other in the sorted map, so the walk starts at
  // lower_bound and ends at the first key without it.
  for (auto it = m_mapLive.lower_bound(strToPrefix); it != m_mapLive.end() && it->first.rfind(strToPrefix, 0) == 0;) {
    it = m_mapLive.erase(it);
  }
  m_mapLive.erase(strNormalTo);
  // The source's name and those below it (a folder) move to the target.
  std::string strFromPrefix = strNormalFrom + "/";
  // Moved names are gathered first and inserted after the walk, so the map does not gain keys
  // while it is being searched. Renaming "/r/a" to "/r/b" turns "/r/a/x" into "/r/b/x".
  std::vector<std::pair<std::string, NodeId>> vecBelow;
  for (auto it = m_mapLive.lower_bound(strFromPrefix);
       it != m_mapLive.end() && it->first.rfind(strFromPrefix, 0) == 0;) {
    vecBelow.emplace_back(strToPrefix + it->first.substr(strFromPrefix.size()), it->second);
    it = m_mapLive.erase(it);
  }
  m_mapLive.erase(strNormalFrom);
  // Moved out of the root: the old names are gone from the live view and no new ones are needed.
  if (!UnderRoot(strNormalTo)) return nErr;
  // A file that comes in from outside the root is new to the model.
  m_mapLive[strNormalTo] = moved ? *moved : NewNode(fs::is_directory(strNormalTo));
  for (auto& [strPath, nId] : vecBelow) m_mapLive[strPath] = nId;
  return nErr;
}

int PowerCutFs::SyncDirectory(const std::string& strPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!PowerOnFor("SyncDirectory " + strPath)) return platform::fserr::kIo;
  int nErr = m_pInner->SyncDirectory(strPath);
  std::string strNormal = Normal(strPath);
  if (nErr != platform::fserr::kOk || !UnderRoot(strNormal)) return nErr;
  std::optional<NodeId> folder = LiveId(strNormal);
  if (!folder || !m_mapNodes[*folder].bFolder) return nErr;
  // The folder's durable entries are now its direct children.
  std::map<std::string, NodeId> mapEntries;
  // For "/" a second slash would give the prefix "//", which no normalised path has.
  std::string strPrefix = strNormal == "/" ? strNormal : strNormal + "/";
  for (auto it = m_mapLive.lower_bound(strPrefix); it != m_mapLive.end() && it->first.rfind(strPrefix, 0) == 0; ++it) {
    std::string strName = it->first.substr(strPrefix.size());
    // For "/r", "/r/a" is taken and "/r/a/x" is not, as it belongs to the entries of "/r/a".
    if (!strName.empty() && strName.find('/') == std::string::npos) mapEntries[strName] = it->second;
  }
  // Replacing the whole map also drops unlinked and renamed names. The children's content is
  // untouched: a file never synced now survives by name, but empty.
  m_mapNodes[*folder].mapDurable = std::move(mapEntries);
  return nErr;
}

}  // namespace roamtest
