/*
 * Converts the directory index between its tree of entries and JSON, and keeps a folder's children
 * findable by name. ParseJsonDocument turns raw text into a json-c document; ParseFolderJson walks
 * a folder object and hangs the entries in place through AddChild. On the way out the tree becomes
 * either json-c objects (FolderToJson, FileToJson) or text streamed in pieces through a TextSink,
 * and both forms have to stay in step. The child list owns the entries while the name index holds
 * plain pointers to them, so AddChild and RemoveChild change both together.
 */
#include "localstore/virtual_dir_node.h"

#include <json-c/json.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "common/text_util.h"
#include "localstore/store_host.h"

namespace {

// A required member: present and not JSON null.
json_object* GetRequired(json_object* pObject, const char* pszKey) {
  json_object* pValue = nullptr;
  if (!json_object_object_get_ex(pObject, pszKey, &pValue)) return nullptr;
  // json-c stores a JSON null as a null pointer, so one test by the caller covers both an absent
  // and a null member. The reference is borrowed from pObject and must not be released.
  return pValue;
}

bool IsObject(json_object* pValue) { return pValue && json_object_is_type(pValue, json_type_object); }

bool GetOptionalBool(json_object* pObject, const char* pszKey) {
  json_object* pValue = nullptr;
  if (!json_object_object_get_ex(pObject, pszKey, &pValue)) return false;
  // json-c converts leniently here: a number 1 counts as true, a null as false.
  return json_object_get_boolean(pValue) != 0;
}

// A member that is a non-empty text; empty otherwise.
std::string GetOptionalText(json_object* pObject, const char* pszKey) {
  json_object* pValue = nullptr;
  if (!json_object_object_get_ex(pObject, pszKey, &pValue) || !json_object_is_type(pValue, json_type_string)) {
    return std::string();
  }
  // Copied by length, so a text holding an escaped zero is not cut there.
  return std::string(json_object_get_string(pValue), static_cast<size_t>(json_object_get_string_len(pValue)));
}

bool IsWhiteSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// A JSON string as json-c writes it: quote, backslash, slash and the usual
// control characters by their short escapes, other bytes below 0x20 as
// \u00XX, everything else (UTF-8 included) as it is.
void AppendJsonString(std::string& strOut, const std::string& strText) {
  strOut += '"';
  for (char ch : strText) {
    switch (ch) {
      case '"': strOut += "\\\""; break;
      case '\\': strOut += "\\\\"; break;
      case '/': strOut += "\\/"; break;
      case '\b': strOut += "\\b"; break;
      case '\f': strOut += "\\f"; break;
      case '\n': strOut += "\\n"; break;
      case '\r': strOut += "\\r"; break;
      case '\t': strOut += "\\t"; break;
      default:
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there, pass for
        // a control character and be escaped.
        if (static_cast<unsigned char>(ch) < 0x20) {
          char szEscape[8];
          std::snprintf(szEscape, sizeof(szEscape), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(ch)));
          strOut += szEscape;
        } else {
          strOut += ch;
        }
    }
  }
  strOut += '"';
}

// The key goes out unescaped, so it must be a plain literal without quotes, backslashes or
// slashes.
void AppendMember(std::string& strOut, const char* pszKey, int32_t nValue) {
  strOut += '"';
  strOut += pszKey;
  strOut += "\":";
  strOut += std::to_string(nValue);
}

// A member name as json-c takes it from a C string: up to the first zero.
std::string MemberName(const std::u16string& strName) {
  std::string strKey = WideToUtf8(strName);
  size_t nZero = strKey.find('\0');
  // Two names that differ only after a zero become the same key here, and AppendFolderText then
  // merges them as json-c would.
  if (nZero != std::string::npos) strKey.resize(nZero);
  return strKey;
}

// The storage host of a file object: "location" when it is a text that can
// begin a request URL (empty when absent or null). Any other value is a host
// the client cannot use, not a sign that the file is gone: the file is kept
// and goes to the default storage host.
std::string FileLocation(json_object* pFileValue) {
  json_object* pLocation = nullptr;
  if (!json_object_object_get_ex(pFileValue, "location", &pLocation) || !pLocation) return std::string();
  if (json_object_is_type(pLocation, json_type_string)) {
    std::string strLocation = json_object_get_string(pLocation);
    // An empty text is passed on as it is and means the same as no location; IsCloudOnlyVersion()
    // is then false for the file.
    if (strLocation.empty() || IsStoreHostText(strLocation)) return strLocation;
  }
  return GetDefaultStoreHost();
}

}  // namespace

// Makes an empty, stale folder, fit to be the root that ParseFolderJson decodes into when it is
// given no parent.
VirtualDirNode::VirtualDirNode()
    : isFolder(true), buildtime(0), updatetime(0), fsize(0), stale(true), dirty(false) {}

VirtualDirNode::VirtualDirNode(bool bIsFolder, std::u16string strName, int32_t nBuildTime, int32_t nUpdateTime,
                               int32_t nFileSize, bool bStale, bool bDirty)
    : isFolder(bIsFolder),
      name(std::move(strName)),
      buildtime(nBuildTime),
      updatetime(nUpdateTime),
      fsize(nFileSize),
      stale(bStale),
      dirty(bDirty) {}

VirtualDirNode::VirtualDirNode(bool bIsFolder, std::u16string strName, int32_t nBuildTime, int32_t nUpdateTime,
                               int32_t nFileSize, std::string strLocation, bool bStale, bool bDirty)
    : isFolder(bIsFolder),
      name(std::move(strName)),
      buildtime(nBuildTime),
      updatetime(nUpdateTime),
      fsize(nFileSize),
      stale(bStale),
      location(std::move(strLocation)),
      dirty(bDirty) {}

VirtualDirNode::~VirtualDirNode() = default;

VirtualDirNode* VirtualDirNode::AddChild(const VirtualDirNode& oEntry) {
  children.push_back(std::make_unique<VirtualDirNode>(oEntry.isFolder, oEntry.name, oEntry.buildtime,
                                                      oEntry.updatetime, oEntry.fsize, oEntry.location,
                                                      oEntry.stale, oEntry.dirty));
  VirtualDirNode* pChild = children.back().get();
  // The constructor does not take these three fields, so they are copied by hand. A new field of
  // an entry needs a line here too, or it is lost on every AddChild, decoding included.
  pChild->unconfirmedupload = oEntry.unconfirmedupload;
  pChild->refused = oEntry.refused;
  pChild->changegeneration = oEntry.changegeneration;
  // Built on first use, so files and empty folders carry no map. Names need not be unique: a
  // second child of the same name joins the list under that name.
  if (!m_pChildIndex) m_pChildIndex = std::make_unique<std::unordered_map<std::u16string, std::vector<VirtualDirNode*>>>();
  (*m_pChildIndex)[pChild->name].push_back(pChild);
  return pChild;
}

// Matches by address, not by name, so among children of the same name exactly the given one goes.
// After a true result pChild is dangling.
bool VirtualDirNode::RemoveChild(const VirtualDirNode* pChild) {
  auto it = std::find_if(children.begin(), children.end(),
                         [pChild](const std::unique_ptr<VirtualDirNode>& p) { return p.get() == pChild; });
  if (it == children.end()) return false;
  // The index is cleaned before the list, because erasing from the list destroys the child whose
  // name is looked up here.
  if (m_pChildIndex) {
    auto itName = m_pChildIndex->find(pChild->name);
    if (itName != m_pChildIndex->end()) {
      std::vector<VirtualDirNode*>& vecSame = itName->second;
      vecSame.erase(std::remove(vecSame.begin(), vecSame.end(), pChild), vecSame.end());
      // FindChild calls front() or back() on the list it finds, so an empty one must not stay in
      // the map.
      if (vecSame.empty()) m_pChildIndex->erase(itName);
    }
  }
  children.erase(it);
  return true;
}

// Files and folders share the index: with a file and a folder both named "a", either may come back
// depending on their order, so a caller that needs one kind has to check IsFolder().
VirtualDirNode* VirtualDirNode::FindChild(const std::u16string& strName, bool bLast) const {
  if (!m_pChildIndex) return nullptr;
  auto it = m_pChildIndex->find(strName);
  if (it == m_pChildIndex->end()) return nullptr;
  return bLast ? it->second.back() : it->second.front();
}

json_object* VirtualDirNode::FileToJson() const {
  json_object* pFile = json_object_new_object();
  if (!pFile) return nullptr;
  json_object_object_add(pFile, "buildtime", json_object_new_int(buildtime));
  // A tree answer's file with updatetime 500 and a location is saved as 0 while it is stale and
  // clean, and as 500 once it is marked not stale. The location itself is not written.
  json_object_object_add(pFile, "updatetime", json_object_new_int(IsCloudOnlyVersion() ? 0 : updatetime));
  json_object_object_add(pFile, "fsize", json_object_new_int(fsize));
  json_object_object_add(pFile, "dirty", json_object_new_boolean(dirty));
  if (unconfirmedupload) json_object_object_add(pFile, "unconfirmedupload", json_object_new_boolean(true));
  if (!refused.empty()) json_object_object_add(pFile, "refused", json_object_new_string(refused.c_str()));
  return pFile;
}

json_object* VirtualDirNode::FolderToJson() const {
  json_object* pFolder = json_object_new_object();
  if (!pFolder) return nullptr;
  json_object_object_add(pFolder, "buildtime", json_object_new_int(buildtime));
  json_object_object_add(pFolder, "updatetime", json_object_new_int(updatetime));
  // Both containers are written even when they stay empty, since ParseFolderJson rejects a folder
  // that lacks either.
  json_object* pFileList = json_object_new_object();
  json_object* pFolderTree = json_object_new_object();
  // Files first, then folders, each in list order.
  for (const auto& pChild : children) {
    if (!pChild->isFolder) json_object_object_add(pFileList, WideToUtf8(pChild->name).c_str(), pChild->FileToJson());
  }
  for (const auto& pChild : children) {
    if (pChild->isFolder)
      json_object_object_add(pFolderTree, WideToUtf8(pChild->name).c_str(), pChild->FolderToJson());
  }
  json_object_object_add(pFolder, "filelist", pFileList);
  json_object_object_add(pFolder, "foldertree", pFolderTree);
  return pFolder;
}

json_object* VirtualDirNode::BuildDirInfoJson() const {
  json_object* pDocument = json_object_new_object();
  if (!pDocument) return nullptr;
  json_object* pRoot = FolderToJson();
  if (!pRoot) {
    // Until the root is added nothing else owns the document, so it is released here. Once added,
    // the root belongs to the document and one json_object_put frees the whole tree.
    json_object_put(pDocument);
    return nullptr;
  }
  json_object_object_add(pDocument, "/", pRoot);
  return pDocument;
}

// Must write the same members in the same order as FileToJson; a member added to one belongs in
// the other.
void VirtualDirNode::AppendFileText(std::string& strOut) const {
  strOut += '{';
  AppendMember(strOut, "buildtime", buildtime);
  strOut += ',';
  AppendMember(strOut, "updatetime", IsCloudOnlyVersion() ? 0 : updatetime);
  strOut += ',';
  AppendMember(strOut, "fsize", fsize);
  strOut += dirty ? ",\"dirty\":true" : ",\"dirty\":false";
  if (unconfirmedupload) strOut += ",\"unconfirmedupload\":true";
  if (!refused.empty()) {
    strOut += ",\"refused\":";
    AppendJsonString(strOut, refused);
  }
  strOut += '}';
}

// Collects the text and hands it on whenever a piece is full.
struct VirtualDirNode::TextSink {
  std::string strBuf;
  size_t nPieceBytes;
  // Held by reference, so the function has to outlive the sink; WriteDirInfoText keeps the sink as
  // a local for that reason.
  const std::function<bool(const std::string&)>& fnPiece;
  bool bFailed = false;

  void Flush(bool bLast) {
    // After a refusal nothing more is handed on, not even the last piece. Otherwise a piece waits
    // until it reaches nPieceBytes, unless it is the last.
    if (bFailed || (!bLast && strBuf.size() < nPieceBytes)) return;
    if (!fnPiece(strBuf)) bFailed = true;
    strBuf.clear();
  }
};

void VirtualDirNode::AppendFolderText(TextSink& sink) const {
  // Flush clears this same string instead of replacing it, so the reference stays good across
  // flushes and the recursion below.
  std::string& strOut = sink.strBuf;
  strOut += '{';
  AppendMember(strOut, "buildtime", buildtime);
  strOut += ',';
  AppendMember(strOut, "updatetime", updatetime);
  // As json-c adds members: a name seen again keeps its first place and
  // takes the later entry's value.
  for (bool bFolders : {false, true}) {
    strOut += bFolders ? ",\"foldertree\":{" : ",\"filelist\":{";
    std::vector<std::string> vecKeys;
    // For files a(1), b, a(2) the keys are a, b, and "a" maps to the second entry, so the text
    // holds a(2) first and then b.
    std::unordered_map<std::string, const VirtualDirNode*> mapLast;
    for (const auto& pChild : children) {
      if (pChild->isFolder != bFolders) continue;
      std::string strKey = MemberName(pChild->name);
      auto [it, bNew] = mapLast.emplace(strKey, pChild.get());
      if (bNew) {
        vecKeys.push_back(std::move(strKey));
      } else {
        it->second = pChild.get();
      }
    }
    // Stops early after a refused piece. The closing braces are still appended on the way up, but
    // Flush no longer hands them on.
    for (size_t i = 0; i < vecKeys.size() && !sink.bFailed; ++i) {
      if (i) strOut += ',';
      AppendJsonString(strOut, vecKeys[i]);
      strOut += ':';
      const VirtualDirNode* pEntry = mapLast[vecKeys[i]];
      if (bFolders) {
        pEntry->AppendFolderText(sink);
      } else {
        pEntry->AppendFileText(strOut);
        // Pieces are cut after a file entry, so a piece can exceed nPieceBytes by that entry and
        // whatever folder text came before it.
        sink.Flush(false);
      }
    }
    strOut += '}';
  }
  strOut += '}';
}

bool VirtualDirNode::WriteDirInfoText(const std::function<bool(const std::string&)>& fnPiece,
                                      size_t nPieceBytes) const {
  TextSink sink{std::string(), nPieceBytes, fnPiece};
  // The extra room lets the entry that crosses the limit usually fit without growing the buffer.
  sink.strBuf.reserve(nPieceBytes + 512);
  // The root's key "/" is written with its slash escaped, as AppendJsonString would. An empty
  // default root gives {"\/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{}}}.
  sink.strBuf = "{\"\\/\":";
  AppendFolderText(sink);
  sink.strBuf += '}';
  sink.Flush(true);
  return !sink.bFailed;
}

std::string VirtualDirNode::BuildDirInfoText() const {
  std::string strText;
  // The result can be ignored, as this receiver accepts every piece.
  WriteDirInfoText(
      [&](const std::string& strPiece) {
        strText += strPiece;
        return true;
      },
      64 * 1024);
  return strText;
}

bool VirtualDirNode::ParseFolderJson(VirtualDirNode* pParent, const std::u16string& strName, json_object* pObject,
                                     bool bLocalState) {
  if (strName.empty() || !IsObject(pObject)) return false;
  json_object* pBuildTime = GetRequired(pObject, "buildtime");
  json_object* pUpdateTime = GetRequired(pObject, "updatetime");
  json_object* pFileList = GetRequired(pObject, "filelist");
  json_object* pFolderTree = GetRequired(pObject, "foldertree");
  // All checks on the folder come before the first change, so a false result leaves both this
  // entry and pParent untouched.
  if (!pBuildTime || !pUpdateTime || !IsObject(pFileList) || !IsObject(pFolderTree)) return false;
  bool bDirty = bLocalState && GetOptionalBool(pObject, "dirty");

  VirtualDirNode* pCurrent = this;
  if (pParent) {
    VirtualDirNode oFolder(true, strName, json_object_get_int(pBuildTime), json_object_get_int(pUpdateTime), 0, true,
                           bDirty);
    // The pointer stays good while later siblings are added: the list may move its owning
    // pointers, but not the entries they point to.
    pCurrent = pParent->AddChild(oFolder);
  } else {
    // Children already present are kept and the decoded ones appended, so the entry should be
    // empty. The name changes without any parent's index being told, which suits a root but not an
    // entry that is already a child.
    isFolder = true;
    name = strName;
    buildtime = json_object_get_int(pBuildTime);
    updatetime = json_object_get_int(pUpdateTime);
    fsize = 0;
    dirty = bDirty;
  }

  json_object_object_foreach(pFileList, pszFileKey, pFileValue) {
    if (!pszFileKey || !IsObject(pFileValue)) continue;
    json_object* pFileBuild = GetRequired(pFileValue, "buildtime");
    json_object* pFileUpdate = GetRequired(pFileValue, "updatetime");
    json_object* pFileSize = GetRequired(pFileValue, "fsize");
    if (!pFileBuild || !pFileUpdate || !pFileSize) continue;
    std::string strLocation = FileLocation(pFileValue);
    // json_object_get_int clamps to 32 bits, so an fsize of 5000000000 is stored as 2147483647.
    // Every decoded file starts out stale.
    VirtualDirNode oFile(false, Utf8ToWide(pszFileKey), json_object_get_int(pFileBuild),
                         json_object_get_int(pFileUpdate), json_object_get_int(pFileSize), strLocation, true,
                         bLocalState && GetOptionalBool(pFileValue, "dirty"));
    oFile.SetUnconfirmedUpload(bLocalState && GetOptionalBool(pFileValue, "unconfirmedupload"));
    // Only a dirty file can be refused: the mark of a clean one means nothing.
    if (bLocalState && oFile.IsDirty()) oFile.SetRefusal(GetOptionalText(pFileValue, "refused"));
    pCurrent->AddChild(oFile);
  }

  // Recurses once per folder level, so the stack depth follows the nesting limit the document was
  // parsed with.
  json_object_object_foreach(pFolderTree, pszFolderKey, pFolderValue) {
    if (!pszFolderKey || !pFolderValue) continue;
    // A rejected folder is left out alone; its siblings stay.
    ParseFolderJson(pCurrent, Utf8ToWide(pszFolderKey), pFolderValue, bLocalState);
  }
  // True means that the folder itself was accepted; files and subfolders in it may still have been
  // skipped.
  return true;
}

// Expects the folder object itself, not the document around it: the caller takes out the "/"
// member first.
bool VirtualDirNode::ParseDirInfoJson(json_object* pObject) {
  if (!pObject) return false;
  return ParseFolderJson(nullptr, u"/", pObject, true);
}

bool VirtualDirNode::ParseTreeAnswerJson(json_object* pObject) {
  if (!pObject) return false;
  return ParseFolderJson(nullptr, u"/", pObject, false);
}

json_object* ParseJsonDocument(const char* pText, size_t nLen, int nMaxDepth) {
  // The tokener takes its length as an int, so a longer text is turned away before the cast below.
  if (!pText || nLen == 0 || nLen > static_cast<size_t>(INT_MAX)) return nullptr;
  json_tokener* pTokener = json_tokener_new_ex(nMaxDepth);
  if (!pTokener) return nullptr;
  json_object* pDocument = json_tokener_parse_ex(pTokener, pText, static_cast<int>(nLen));
  // A text cut off in the middle yields no object and fails here. So does a lone null, whose
  // json-c form is a null pointer.
  bool bComplete = pDocument && json_tokener_get_error(pTokener) == json_tokener_success;
  if (bComplete) {
    // One JSON text: nothing but white space may follow it.
    for (size_t i = json_tokener_get_parse_end(pTokener); i < nLen; ++i) {
      if (!IsWhiteSpace(pText[i])) {
        bComplete = false;
        break;
      }
    }
  }
  json_tokener_free(pTokener);
  if (!bComplete) {
    // Drops the sole reference to a document that had something after it; json_object_put accepts
    // null for the other failures.
    json_object_put(pDocument);
    return nullptr;
  }
  return pDocument;
}
