// The tree answer and dirinfo.json decoder: any bytes as a dirinfo.json
// document and as a tree answer, once onto an empty manager and once onto
// the tree of the first, so that the merge of the previous state (with its
// re-uploads) runs too. A decoded tree must survive its own JSON form
// unchanged.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "localstore/virtual_dir_mgr.h"
#include "localstore/virtual_dir_node.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > (1u << 20)) return 0;
  // The dirinfo.json form alone.
  json_object* pDocument = ParseJsonDocument(reinterpret_cast<const char*>(pData), nSize, kTreeJsonDepth);
  json_object* pRootJson = nullptr;
  if (pDocument && json_object_object_get_ex(pDocument, "/", &pRootJson)) {
    VirtualDirNode oRoot;
    if (oRoot.ParseDirInfoJson(pRootJson)) CheckRoundTrip(oRoot);
  }
  json_object_put(pDocument);

  // The tree answer, twice, with re-uploads of dirty files.
  VirtualDirMgr oMgr;
  size_t nUploads = 0;
  oMgr.SetStoreWriteFile([&nUploads](const std::string& strPath) {
    if (strPath.empty() || strPath[0] != '/') __builtin_trap();
    ++nUploads;
    return true;
  });
  uint32_t nLen = static_cast<uint32_t>(nSize);
  oMgr.OnRfsApiResult(1, false, pData, nLen);
  oMgr.OnRfsApiResult(2, false, pData, nLen);
  oMgr.PickHost();

  if (VirtualDirNode* pRoot = oMgr.GetRoot()) {
    CheckRoundTrip(*pRoot);
    // Look-ups and inserts by fixed paths and by the paths of the tree's
    // own first entries.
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
