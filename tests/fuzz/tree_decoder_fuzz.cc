// The tree answer and dirinfo.json decoder, and the merge of a new tree
// answer with the previous state. The input is one or two answers: the
// text before its first NUL byte and, when there is one, the text after it
// (else the same text again). Each answer is also decoded alone as a
// dirinfo.json document.
//
// After the first answer, files are marked downloaded and dirty as the
// input's bytes say (as the engine does when it reads and writes them);
// the second answer then merges with that state. Checked:
//  - a well-formed first answer becomes the tree;
//  - a decoded tree survives its own JSON form unchanged;
//  - a dirty file keeps its dirty mark when the new tree has it with the
//    same updatetime, and is carried into the new tree when the new tree
//    lacks it and no file of the new tree stands where one of its folders
//    goes;
//  - every re-upload names a path of the tree.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_util.h"
#include "localstore/virtual_dir_mgr.h"
#include "localstore/virtual_dir_node.h"
#include "started_tree_request.h"

namespace {

std::string Encode(const VirtualDirNode& oRoot) {
  json_object* pDocument = oRoot.BuildDirInfoJson();
  std::string strText = pDocument ? json_object_to_json_string_ext(pDocument, JSON_C_TO_STRING_PLAIN) : "";
  json_object_put(pDocument);
  return strText;
}

// Encode, decode, encode: the second form must equal the first.
void CheckRoundTrip(const VirtualDirNode& oRoot) {
  std::string strFirst = Encode(oRoot);
  json_object* pDocument = ParseJsonDocument(strFirst.data(), strFirst.size(), kTreeJsonDepth);
  json_object* pRootJson = nullptr;
  if (!pDocument || !json_object_object_get_ex(pDocument, "/", &pRootJson)) __builtin_trap();
  VirtualDirNode oAgain;
  if (!oAgain.ParseDirInfoJson(pRootJson)) __builtin_trap();
  json_object_put(pDocument);
  if (Encode(oAgain) != strFirst) __builtin_trap();
}

void DecodeAsDirInfo(std::string_view strText) {
  json_object* pDocument = ParseJsonDocument(strText.data(), strText.size(), kTreeJsonDepth);
  json_object* pRootJson = nullptr;
  if (pDocument && json_object_object_get_ex(pDocument, "/", &pRootJson)) {
    VirtualDirNode oRoot;
    if (oRoot.ParseDirInfoJson(pRootJson)) CheckRoundTrip(oRoot);
  }
  json_object_put(pDocument);
}

struct DirtyFile {
  std::u16string strPath;
  int32_t nUpdateTime;
};

// Marks the files below pEntry as the bytes say and lists the dirty ones
// that a path look-up reaches (a file shadowed by a sibling of its name is
// not one the engine could have written).
void MarkFiles(VirtualDirMgr& oMgr, VirtualDirNode* pEntry, const std::u16string& strPath, std::string_view strBits,
               size_t& nIndex, std::vector<DirtyFile>* pDirty) {
  for (const auto& pChild : pEntry->GetChildren()) {
    std::u16string strChildPath = strPath + u"/" + pChild->GetEntryName();
    if (pChild->IsFolder()) {
      MarkFiles(oMgr, pChild.get(), strChildPath, strBits, nIndex, pDirty);
      continue;
    }
    uint8_t byBits = strBits.empty() ? 0 : static_cast<uint8_t>(strBits[nIndex++ % strBits.size()]);
    if (byBits & 2) pChild->SetStale(false);
    // The engine writes files inside an application's folder only; a file
    // at the top has no folder part to be carried into.
    if ((byBits & 1) && !strPath.empty()) {
      pChild->SetDirty(true);
      if (oMgr.FindNode(strChildPath) == pChild.get()) pDirty->push_back({strChildPath, pChild->GetUpdateTime()});
    }
  }
}

// True when the folders of strPath (all but its last component) can be
// made in the tree: no file comes first under one of their names.
bool FolderChainFree(const VirtualDirMgr& oMgr, const std::u16string& strPath) {
  std::vector<std::u16string> vecParts = VirtualDirMgr::SplitComponents(strPath, u'/');
  const VirtualDirNode* pCurrent = oMgr.GetRoot();
  for (size_t i = 0; pCurrent && i + 1 < vecParts.size(); ++i) {
    pCurrent = pCurrent->FindChild(vecParts[i]);
    if (pCurrent && !pCurrent->IsFolder()) return false;
  }
  return true;
}

bool IsAnswer(std::string_view strText) {
  json_object* pDocument = ParseJsonDocument(strText.data(), strText.size(), kTreeJsonDepth);
  json_object* pRootJson = nullptr;
  json_object* pLocations = nullptr;
  VirtualDirNode oRoot;
  bool bOk = pDocument && json_object_object_get_ex(pDocument, "/", &pRootJson) &&
             json_object_object_get_ex(pDocument, "location", &pLocations) && oRoot.ParseTreeAnswerJson(pRootJson);
  json_object_put(pDocument);
  return bOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > (1u << 20)) return 0;
  std::string_view strAll(reinterpret_cast<const char*>(pData), nSize);
  size_t nBreak = strAll.find('\0');
  std::string_view strFirst = strAll.substr(0, nBreak);
  std::string_view strSecond = nBreak == std::string_view::npos ? strFirst : strAll.substr(nBreak + 1);
  DecodeAsDirInfo(strFirst);
  if (nBreak != std::string_view::npos) DecodeAsDirInfo(strSecond);

  VirtualDirMgr oMgr;
  oMgr.SetStoreWriteFile([&oMgr](const std::string& strPath) {
    if (strPath.empty() || strPath[0] != '/' || !oMgr.FindNode(Utf8ToWide(strPath))) __builtin_trap();
    return true;
  });
  fuzz::StartTreeRequest(oMgr, 1);
  oMgr.OnTreeAnswer(1, false, reinterpret_cast<const uint8_t*>(strFirst.data()),
                    static_cast<uint32_t>(strFirst.size()));
  if (IsAnswer(strFirst) && !oMgr.GetRoot()) __builtin_trap();  // a well-formed answer was dropped
  std::vector<DirtyFile> vecDirty;
  if (VirtualDirNode* pRoot = oMgr.GetRoot()) {
    size_t nIndex = 0;
    MarkFiles(oMgr, pRoot, std::u16string(), strSecond, nIndex, &vecDirty);
  }

  fuzz::StartTreeRequest(oMgr, 2);
  oMgr.OnTreeAnswer(2, false, reinterpret_cast<const uint8_t*>(strSecond.data()),
                    static_cast<uint32_t>(strSecond.size()));
  if (IsAnswer(strSecond)) {
    for (const DirtyFile& file : vecDirty) {
      VirtualDirNode* pNode = oMgr.FindNode(file.strPath);
      if (pNode && !pNode->IsFolder() && pNode->GetUpdateTime() == file.nUpdateTime && !pNode->IsDirty()) {
        __builtin_trap();  // the local change is forgotten
      }
      if (!pNode && FolderChainFree(oMgr, file.strPath)) __builtin_trap();  // the file is lost
    }
  }
  oMgr.PickHost();

  if (VirtualDirNode* pRoot = oMgr.GetRoot()) {
    CheckRoundTrip(*pRoot);
    // Look-ups and inserts by a fixed path and by the path of the tree's
    // first entries.
    oMgr.FindNode(u"/1/a");
    oMgr.AddFileNode(u"/1/new/", VirtualDirNode(false, u"x", 0, 0, 1, std::string(), false, true));
    std::u16string strPath;
    for (const VirtualDirNode* pEntry = pRoot; pEntry && !pEntry->GetChildren().empty();) {
      pEntry = pEntry->GetChildren().front().get();
      strPath += u"/" + pEntry->GetEntryName();
      oMgr.NodeExists(strPath);
      oMgr.FindNode(strPath);
    }
    oMgr.AddFileNode(strPath + u"/", VirtualDirNode(false, u"y", 0, 0, 1, std::string(), false, true));
    CheckRoundTrip(*pRoot);
  }
  return 0;
}
