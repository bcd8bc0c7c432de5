#include "localstore/virtual_dir_mgr.h"

#include <json-c/json.h>

#include <cstdlib>

#include "common/text_util.h"
#include "localstore/store_host.h"
#include "localstore/tree_requester.h"
#include "platform/clock.h"

namespace {

// Holds the engine's lock, when one was handed over, for one scope.
class EngineLockScope {
 public:
  explicit EngineLockScope(CriticalSection* pLock) : m_pLock(pLock) {
    if (m_pLock) m_pLock->Enter();
  }
  EngineLockScope(const EngineLockScope&) = delete;
  EngineLockScope& operator=(const EngineLockScope&) = delete;
  ~EngineLockScope() {
    if (m_pLock) m_pLock->Leave();
  }

 private:
  CriticalSection* m_pLock;
};

}  // namespace

VirtualDirMgr::VirtualDirMgr() = default;

VirtualDirMgr::~VirtualDirMgr() = default;

std::vector<std::u16string> VirtualDirMgr::SplitComponents(const std::u16string& strText, char16_t chSeparator) {
  std::vector<std::u16string> vecParts;
  size_t nStart = 0;
  while (nStart <= strText.size()) {
    size_t nEnd = strText.find(chSeparator, nStart);
    if (nEnd == std::u16string::npos) nEnd = strText.size();
    if (nEnd > nStart) vecParts.push_back(strText.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  return vecParts;
}

bool VirtualDirMgr::RequestTree(platform::HWND hWnd) {
  if (!platform::IsWindow(hWnd)) return false;
  m_hWnd = hWnd;
  if (!m_pTreeRequester) return false;
  // Held until the id is kept: the answer, which takes the same lock, may
  // come on another thread as soon as the request has started.
  EngineLockScope oLock(m_pEngineLock);
  m_nTreeRequestGeneration = m_nChangeGeneration;
  uint32_t nRequestId = 0;
  bool bStarted = m_pTreeRequester->StoreUserGetTree(GetDefaultStoreHost(), this, &nRequestId);
  m_nTreeRequestId = bStarted ? nRequestId : 0;
  return bStarted && nRequestId != 0;
}

void VirtualDirMgr::OnTreeAnswer(uint32_t nRequestId, bool bFailed, const uint8_t* pData, uint32_t ulDataLen) {
  // Shared, so that handing the closure on copies no answer (a tree can be
  // megabytes); the closure runs once, and its apply takes the text over.
  auto pAnswer = std::make_shared<std::string>(pData ? reinterpret_cast<const char*>(pData) : "",
                                               pData ? ulDataLen : 0);
  std::function<void()> fnApply = [this, nRequestId, bFailed, pAnswer] {
    ApplyTreeAnswer(nRequestId, bFailed, std::move(*pAnswer));
  };
  if (m_fnTreeAnswerHandOff) {
    m_fnTreeAnswerHandOff(std::move(fnApply));
  } else {
    fnApply();
  }
}

void VirtualDirMgr::ApplyTreeAnswer(uint32_t nRequestId, bool bFailed, std::string strAnswer) {
  {
    EngineLockScope oLock(m_pEngineLock);
    // The answer of a request made before the latest one (a stop and a new
    // start while it was in flight) is older than the latest tree and says
    // nothing about the new start's status.
    if (nRequestId != m_nTreeRequestId) return;
    // After a failed request the tree in memory, if any, stays usable.
    if (bFailed || !ReplaceTreeWithAnswer(std::move(strAnswer))) {
      PostStatus(kTreeStatusLocal);
      return;
    }
  }
  if (m_fnTreeMerged) m_fnTreeMerged();
  EngineLockScope oLock(m_pEngineLock);
  // Forgotten meanwhile (another user's start): the tree is no longer this
  // answer's.
  if (nRequestId != m_nTreeRequestId) return;
  if (m_fnTreeLoaded) m_fnTreeLoaded();
  PostStatus(kTreeStatusReady);
}

bool VirtualDirMgr::ReplaceTreeWithAnswer(std::string strAnswer) {
  json_object* pDocument = ParseJsonDocument(strAnswer.data(), strAnswer.size(), kTreeJsonDepth);
  // Parsed: the text goes before the tree is built beside the document
  // (for a large tree the three at once were the host's peak of memory).
  std::string().swap(strAnswer);
  json_object* pRootJson = nullptr;
  json_object* pLocations = nullptr;
  auto pNewRoot = std::make_unique<VirtualDirNode>();
  // A damaged answer is treated like a failed request: dropping the tree
  // would lose the dirty flags of changes not uploaded yet.
  if (!pDocument || !json_object_object_get_ex(pDocument, "/", &pRootJson) ||
      !json_object_object_get_ex(pDocument, "location", &pLocations) || !pNewRoot->ParseTreeAnswerJson(pRootJson)) {
    json_object_put(pDocument);
    return false;
  }
  VirtualDirMgr oPrevious;
  oPrevious.m_pRoot = std::move(m_pRoot);
  m_pRoot = std::move(pNewRoot);
  SetHosts(pLocations);
  // The answer is decoded: its document goes before the saved index may be
  // parsed, so that two documents of a large tree are never held at once.
  json_object_put(pDocument);
  // Without a tree in memory the previous state is the one saved last.
  if (!oPrevious.m_pRoot) oPrevious.LoadDirInfo();
  m_bMerging = true;
  MergeLocalState(m_pRoot.get(), std::u16string(), oPrevious);
  CarryDirtyFiles(oPrevious.m_pRoot.get(), std::u16string());
  m_bMerging = false;
  return true;
}

void VirtualDirMgr::NoteLocalChange(VirtualDirNode* pEntry) {
  if (pEntry) pEntry->SetChangeGeneration(++m_nChangeGeneration);
}

bool VirtualDirMgr::ChangedSinceTreeRequest(const VirtualDirNode& oEntry) const {
  return oEntry.GetChangeGeneration() > m_nTreeRequestGeneration;
}

void VirtualDirMgr::KeepOwnChange(VirtualDirNode* pEntry, const VirtualDirNode& oOwn) {
  pEntry->SetUpdateTime(oOwn.GetUpdateTime());
  pEntry->SetFileSize(oOwn.GetFileSize());
  if (!oOwn.GetHost().empty()) pEntry->SetHost(oOwn.GetHost());
  pEntry->SetStale(oOwn.IsStale());
  pEntry->SetDirty(oOwn.IsDirty());
  pEntry->SetUnconfirmedUpload(oOwn.HasUnconfirmedUpload());
  pEntry->SetRefusal(oOwn.GetRefusal());
  pEntry->SetChangeGeneration(oOwn.GetChangeGeneration());
}

void VirtualDirMgr::PostStatus(int32_t nStatus) {
  platform::PostMessage(m_hWnd.load(), WM_ROAM_STATUS, static_cast<uintptr_t>(nStatus), 0);
}

void VirtualDirMgr::RequestUpload(const std::u16string& strPath) {
  if (m_fnStoreWriteFile) m_fnStoreWriteFile(WideToUtf8(strPath));
}

void VirtualDirMgr::SetHosts(json_object* pLocations) {
  if (pLocations && json_object_is_type(pLocations, json_type_array)) {
    size_t nCount = json_object_array_length(pLocations);
    for (size_t i = 0; i < nCount; ++i) {
      json_object* pHost = json_object_array_get_idx(pLocations, i);
      // Host names go into request URLs: only real strings are taken.
      if (!pHost || !json_object_is_type(pHost, json_type_string)) continue;
      const char* pszHost = json_object_get_string(pHost);
      if (pszHost && IsStoreHostText(pszHost)) m_vecHosts.emplace_back(pszHost);
    }
  }
  if (m_vecHosts.empty()) m_vecHosts.push_back(GetDefaultStoreHost());
}

void VirtualDirMgr::MergeLocalState(VirtualDirNode* pEntry, const std::u16string& strPath, VirtualDirMgr& oPrevious) {
  if (!pEntry) return;
  if (pEntry->IsFolder()) {
    // By index: the re-upload may add entries to the folder being walked.
    const VirtualDirNode::ChildList& children = pEntry->GetChildren();
    for (size_t i = 0; i < children.size(); ++i) {
      VirtualDirNode* pChild = children[i].get();
      MergeLocalState(pChild, strPath + u"/" + pChild->GetEntryName(), oPrevious);
    }
    return;
  }
  VirtualDirNode* pPrevious = oPrevious.FindNode(strPath);
  if (!pPrevious || pPrevious->IsFolder()) return;
  // An upload answered after the request was sent: the answer's stamp is
  // older than the one the entry has.
  if (ChangedSinceTreeRequest(*pPrevious)) {
    KeepOwnChange(pEntry, *pPrevious);
    if (pEntry->IsDirty() && !pEntry->IsRefused()) RequestUpload(strPath);
    return;
  }
  // A previous entry without a local copy of its version leaves the new one
  // stale, whatever its stamp.
  if (pPrevious->IsCloudOnlyVersion()) return;
  // A different stamp may also come from this machine's own upload whose
  // answer a crash or the network took: then the local change is newer.
  bool bOwnUpload = pPrevious->IsDirty() && pPrevious->HasUnconfirmedUpload();
  bool bCloudChanged = pPrevious->GetUpdateTime() != pEntry->GetUpdateTime();
  if (!bCloudChanged || bOwnUpload) {
    pEntry->SetStale(false);
    if (pPrevious->IsDirty()) {
      pEntry->SetDirty(true);
      // A refusal of the store is final: the copy stays here, not sent
      // again, until it is written anew or forgotten.
      if (pPrevious->IsRefused() && !bCloudChanged) {
        pEntry->SetRefusal(pPrevious->GetRefusal());
        return;
      }
      // The cloud's copy this upload replaces may be another machine's.
      if (bCloudChanged) ReportConflict(strPath, *pPrevious, *pEntry, false);
      RequestUpload(strPath);
    }
  } else {
    // The cloud copy wins over a local change of an older version.
    if (pPrevious->IsDirty()) ReportConflict(strPath, *pPrevious, *pEntry, true);
    pEntry->SetStale(true);
  }
}

void VirtualDirMgr::ReportConflict(const std::u16string& strPath, const VirtualDirNode& oPrevious,
                                   const VirtualDirNode& oEntry, bool bCloudKept) {
  if (m_fnConflict) m_fnConflict(WideToUtf8(strPath), oPrevious.GetUpdateTime(), oEntry.GetUpdateTime(), bCloudKept);
}

void VirtualDirMgr::CarryDirtyFiles(const VirtualDirNode* pPrevEntry, const std::u16string& strPath) {
  if (!pPrevEntry || !pPrevEntry->IsFolder()) return;
  for (const auto& pChild : pPrevEntry->GetChildren()) {
    std::u16string strChildPath = strPath + u"/" + pChild->GetEntryName();
    if (pChild->IsFolder()) {
      CarryDirtyFiles(pChild.get(), strChildPath);
      continue;
    }
    // A clean file the cloud no longer has was deleted, elsewhere or here
    // with the answer lost to a crash. Its cache file holds a version the
    // cloud had, nothing of this machine's own; left behind, it would keep
    // answering reads of the deleted file.
    // One whose upload was answered after the request was sent is in the
    // cloud, only not yet in the answer: it is kept like a dirty one.
    bool bOwnChange = ChangedSinceTreeRequest(*pChild);
    if (!pChild->IsDirty() && !bOwnChange) {
      VirtualDirNode* pNow = FindNode(strChildPath);
      if ((!pNow || pNow->IsFolder()) && m_fnDropLocalFile) m_fnDropLocalFile(WideToUtf8(strChildPath));
      continue;
    }
    // Where the cloud now has a folder of that name, or a file in place of
    // one of its folders, the local file cannot stand beside it.
    if (FindNode(strChildPath) || !IsFolderChainFree(strPath)) continue;
    std::string strHost = pChild->GetHost();
    if (strHost.empty()) strHost = PickHost();
    VirtualDirNode oEntry(false, pChild->GetEntryName(), pChild->GetBuildTime(), pChild->GetUpdateTime(),
                          pChild->GetFileSize(), strHost, false, pChild->IsDirty());
    if (bOwnChange) oEntry.SetChangeGeneration(pChild->GetChangeGeneration());
    if (pChild->IsDirty()) oEntry.SetRefusal(pChild->GetRefusal());
    if (!AddFileNode(strPath + u"/", oEntry)) continue;
    VirtualDirNode* pAdded = FindNode(strChildPath);
    if (pAdded && !pAdded->IsFolder() && pAdded->IsDirty() && !pAdded->IsRefused()) RequestUpload(strChildPath);
  }
}

bool VirtualDirMgr::IsFolderChainFree(const std::u16string& strFolder) const {
  if (!m_pRoot) return true;
  const VirtualDirNode* pCurrent = m_pRoot.get();
  for (const std::u16string& strPart : SplitComponents(strFolder, u'/')) {
    pCurrent = pCurrent->FindChild(strPart);
    if (!pCurrent) return true;
    if (!pCurrent->IsFolder()) return false;
  }
  return true;
}

VirtualDirNode* VirtualDirMgr::FindNode(const std::u16string& strPath) const {
  AssertEngineLockHeld();
  if (!m_pRoot || strPath.empty()) return nullptr;
  std::vector<std::u16string> vecParts = SplitComponents(strPath, u'/');
  if (vecParts.empty()) return nullptr;
  VirtualDirNode* pCurrent = m_pRoot.get();
  for (const std::u16string& strPart : vecParts) {
    pCurrent = pCurrent->FindChild(strPart);
    if (!pCurrent) return nullptr;
  }
  return pCurrent;
}

bool VirtualDirMgr::NodeExists(const std::u16string& strPath) const {
  AssertEngineLockHeld();
  if (!m_pRoot || strPath.empty()) return false;
  std::vector<std::u16string> vecParts = SplitComponents(strPath, u'/');
  if (vecParts.empty()) return false;
  VirtualDirNode* pCurrent = m_pRoot.get();
  for (size_t i = 0; i < vecParts.size(); ++i) {
    // Inner components continue from the last entry of that name.
    bool bLast = i + 1 == vecParts.size();
    pCurrent = pCurrent->FindChild(vecParts[i], !bLast);
    if (!pCurrent) return false;
  }
  return true;
}

bool VirtualDirMgr::AddFileNode(const std::u16string& strFolder, const VirtualDirNode& oEntry) {
  AssertEngineLockHeld();
  if (strFolder.empty()) return false;
  if (!m_pRoot) m_pRoot = std::make_unique<VirtualDirNode>(true, u"/", 0, 0, 0, true, false);
  if (NodeExists(strFolder + oEntry.GetEntryName())) return true;

  std::vector<std::u16string> vecParts = SplitComponents(strFolder, u'/');
  if (vecParts.empty() || vecParts.size() > static_cast<size_t>(kMaxFolderDepth)) return false;
  VirtualDirNode* pCurrent = m_pRoot.get();
  std::u16string strSoFar;
  for (const std::u16string& strPart : vecParts) {
    strSoFar += u"/";
    strSoFar += strPart;
    if (NodeExists(strSoFar)) {
      pCurrent = FindNode(strSoFar);
    } else {
      pCurrent = pCurrent->AddChild(VirtualDirNode(true, strPart, 0, 0, 0, true, false));
    }
    if (!pCurrent) return false;
  }
  pCurrent->AddChild(oEntry);
  return true;
}

bool VirtualDirMgr::RemoveFileNode(const std::u16string& strPath) {
  AssertEngineLockHeld();
  VirtualDirNode* pEntry = FindNode(strPath);
  if (!pEntry || pEntry->IsFolder()) return false;
  size_t nSep = strPath.rfind(u'/');
  if (nSep == std::u16string::npos) return false;
  VirtualDirNode* pParent = nSep == 0 ? m_pRoot.get() : FindNode(strPath.substr(0, nSep));
  return pParent && pParent->RemoveChild(pEntry);
}

std::string VirtualDirMgr::PickHost() {
  AssertEngineLockHeld();
  if (m_vecHosts.empty()) return std::string();
  srand(platform::GetTickCount());
  return m_vecHosts[static_cast<size_t>(rand()) % m_vecHosts.size()];
}
