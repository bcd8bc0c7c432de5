/*
 * Builds the store's JSON answers as json-c documents and returns them as compact text. Each
 * builder creates a root object, hands the children over to it and passes the root to Finish,
 * which serialises it and frees the whole document, so no json-c pointer may be used after that.
 * For the tree, TreeBuilder maps folder paths to their objects: folder records go in first with
 * their stamps, then each file is hung into the object of its folder. The order in which members
 * are added is the order in which they are written.
 */
#include "tree_json.h"

#include <json-c/json.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "content_digest.h"
#include "store_paths.h"

namespace rfsd {

namespace {

// Stamps and sizes are read back as 32-bit signed values by the clients;
// the store never produces larger ones (sizes are capped, and stamps are
// seconds), but a clamp keeps a broken value from wrapping.
json_object* NewStamp(int64_t nValue) {
  // Without the clamp, 3000000000 would come out of the cast as -1294967296; with it the client
  // reads 2147483647. File sizes pass through here as well.
  return json_object_new_int(static_cast<int32_t>(std::clamp<int64_t>(nValue, INT32_MIN, INT32_MAX)));
}

// The caller receives an object that nothing owns yet and has to attach it to the document, which
// then frees it. Both containers are created even for an empty folder, so later code can fetch
// "filelist" and "foldertree" without testing for null.
json_object* NewFolder(int64_t nBuildTime, int64_t nUpdateTime) {
  json_object* pFolder = json_object_new_object();
  json_object_object_add(pFolder, "buildtime", NewStamp(nBuildTime));
  json_object_object_add(pFolder, "updatetime", NewStamp(nUpdateTime));
  json_object_object_add(pFolder, "filelist", json_object_new_object());
  json_object_object_add(pFolder, "foldertree", json_object_new_object());
  return pFolder;
}

// Serialises and releases the document.
std::string Finish(json_object* pDoc) {
  // The text that json-c returns belongs to the document, so it is copied into strOut before the
  // document is released. The flags drop optional spaces and leave "/" unescaped, which suits
  // values full of paths.
  std::string strOut =
      json_object_to_json_string_ext(pDoc, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_put(pDoc);
  return strOut;
}

class TreeBuilder {
 public:
  // The root is entered up front because the recursion in Folder ends there.
  explicit TreeBuilder(json_object* pRoot) { m_mapFolders["/"] = pRoot; }

  // The folder object for a dir_path, made (with zero stamps) with any
  // missing parent; a snapshot always lists a file's folders, so this only
  // guards against a damaged store.
  json_object* Folder(const std::string& strPath, int64_t nBuildTime = 0, int64_t nUpdateTime = 0) {
    // A path already known keeps its first stamps and the arguments are ignored, so folder records
    // have to be entered before files ask for their folders. The lookup also prevents adding the
    // same folder twice, which would make json-c free the first object while the map still points
    // to it.
    auto it = m_mapFolders.find(strPath);
    if (it != m_mapFolders.end()) return it->second;
    std::string strParent = ParentFolder(strPath);
    // Makes missing parents first. With only "/" known, "/a/b/" asks for "/a/", which asks for "/"
    // and finds it; then "a" is created and after it "b". The depth of the recursion is the number
    // of missing levels.
    json_object* pParent = Folder(strParent.empty() ? "/" : strParent);
    json_object* pFolder = NewFolder(nBuildTime, nUpdateTime);
    // Cuts out the last name without its closing slash. For "/a/b/" the parent "/a/" has 3
    // characters, so the name starts at 3 and is 5 - 3 - 1 = 1 long: "b".
    std::string strName = strPath.substr(strParent.size(), strPath.size() - strParent.size() - 1);
    // The parent takes ownership here; the map keeps a plain pointer for later lookups.
    json_object_object_add(json_object_object_get(pParent, "foldertree"), strName.c_str(), pFolder);
    m_mapFolders[strPath] = pFolder;
    return pFolder;
  }

 private:
  std::map<std::string, json_object*> m_mapFolders;  // not owned: the document owns them
};

}  // namespace

std::string BuildTreeJson(const UserTree& tree, const std::vector<std::string>& hosts) {
  json_object* pDoc = json_object_new_object();
  // The root's stamps are looked up before anything is built, because the builder starts with the
  // root in its map and would ignore stamps passed for it later. Without a record for "/" both
  // stay zero.
  int64_t nRootBuild = 0, nRootUpdate = 0;
  for (const TreeFolder& folder : tree.folders) {
    if (folder.strPath == "/") {
      nRootBuild = folder.nBuildTime;
      nRootUpdate = folder.nUpdateTime;
    }
  }
  json_object* pRoot = NewFolder(nRootBuild, nRootUpdate);
  json_object_object_add(pDoc, "/", pRoot);
  TreeBuilder builder(pRoot);

  // Sorted paths put every parent before its children.
  std::vector<const TreeFolder*> folders;
  // Pointers are sorted rather than copies, and the caller's tree keeps its order. They stay valid
  // because tree.folders is not changed here.
  for (const TreeFolder& folder : tree.folders) folders.push_back(&folder);
  std::sort(folders.begin(), folders.end(),
            [](const TreeFolder* a, const TreeFolder* b) { return a->strPath < b->strPath; });
  for (const TreeFolder* pFolder : folders) {
    // The parent has to come first so that it gets its own stamps. If "/a/b/" came before "/a/",
    // Folder would create "/a/" with zeros, and the real record would then find it in the map and
    // change nothing.
    builder.Folder(pFolder->strPath, pFolder->nBuildTime, pFolder->nUpdateTime);
  }

  for (const TreeFile& file : tree.files) {
    // Both branches name existing strings, so the reference binds without a copy. The check runs
    // for each file, since files may have been written under different hosts.
    const std::string& strLocation =
        std::find(hosts.begin(), hosts.end(), file.strLocation) != hosts.end() ? file.strLocation
                                                                                : hosts.front();
    json_object* pFile = json_object_new_object();
    json_object_object_add(pFile, "buildtime", NewStamp(file.stamp.nBuildTime));
    json_object_object_add(pFile, "updatetime", NewStamp(file.stamp.nUpdateTime));
    json_object_object_add(pFile, "fsize", NewStamp(file.stamp.nSize));
    json_object_object_add(pFile, "dirty", json_object_new_boolean(0));
    json_object_object_add(pFile, "location", json_object_new_string(strLocation.c_str()));
    // Normally a plain lookup. A file whose folder has no record still appears, in a folder with
    // zero stamps.
    json_object* pFolder = builder.Folder(file.strDir);
    // Names are the keys, so a second file with the same folder and name would replace the first.
    json_object_object_add(json_object_object_get(pFolder, "filelist"), file.strName.c_str(), pFile);
  }

  // The hosts keep the order of the settings, with the fallback host used above in first place.
  json_object* pHosts = json_object_new_array();
  for (const std::string& strHost : hosts) json_object_array_add(pHosts, json_object_new_string(strHost.c_str()));
  json_object_object_add(pDoc, "location", pHosts);
  return Finish(pDoc);
}

std::string BuildUploadAnswer(const FileStamp& stamp, const std::string& strLocation) {
  json_object* pDoc = json_object_new_object();
  json_object_object_add(pDoc, "updatetime", NewStamp(stamp.nUpdateTime));
  json_object_object_add(pDoc, "fsize", NewStamp(stamp.nSize));
  json_object_object_add(pDoc, "location", json_object_new_string(strLocation.c_str()));
  return Finish(pDoc);
}

// An empty list gives an empty "versions" array, not a missing member.
std::string BuildVersionsAnswer(const std::vector<FileVersion>& versions) {
  json_object* pList = json_object_new_array();
  for (const FileVersion& version : versions) {
    json_object* pItem = json_object_new_object();
    // Version numbers are written as 64-bit values, unlike stamps and sizes: a request may name
    // one of up to 18 digits, and clamping would make different versions look alike.
    json_object_object_add(pItem, "version", json_object_new_int64(version.nVersion));
    json_object_object_add(pItem, "updatetime", NewStamp(version.nStamp));
    json_object_object_add(pItem, "fsize", NewStamp(version.nSize));
    json_object_object_add(pItem, "sha256", json_object_new_string(DigestHex(version.strSha256).c_str()));
    json_object_object_add(pItem, "current", json_object_new_boolean(version.bCurrent));
    json_object_array_add(pList, pItem);
  }
  json_object* pDoc = json_object_new_object();
  json_object_object_add(pDoc, "versions", pList);
  return Finish(pDoc);
}

std::string BuildErrorAnswer(const std::string& strMessage) {
  json_object* pDoc = json_object_new_object();
  // Passing the length keeps the whole message even if it contained a zero byte, where a plain C
  // string would end.
  json_object_object_add(pDoc, "error", json_object_new_string_len(strMessage.data(), static_cast<int>(strMessage.size())));
  return Finish(pDoc);
}

std::string BuildQuotaAnswer(const std::string& strMessage, const char* pszQuota, uint64_t nLimit,
                             uint64_t nUsed, uint64_t nVersionBytes) {
  json_object* pDoc = json_object_new_object();
  json_object_object_add(pDoc, "error", json_object_new_string_len(strMessage.data(), static_cast<int>(strMessage.size())));
  json_object_object_add(pDoc, "quota", json_object_new_string(pszQuota));
  // The comparison goes through string_view so that it looks at the text; comparing the char
  // pointers would only compare addresses. "disk" ends with two members, "files" gets four and
  // "bytes" five.
  if (std::string_view(pszQuota) != "disk") {
    json_object_object_add(pDoc, "limit", json_object_new_int64(static_cast<int64_t>(nLimit)));
    json_object_object_add(pDoc, "used", json_object_new_int64(static_cast<int64_t>(nUsed)));
  }
  if (std::string_view(pszQuota) == "bytes") {
    json_object_object_add(pDoc, "versions", json_object_new_int64(static_cast<int64_t>(nVersionBytes)));
  }
  return Finish(pDoc);
}

std::string BuildLimitsAnswer(uint64_t nMaxFileBytes, const QuotaState& quota) {
  json_object* pDoc = json_object_new_object();
  // The lambda holds a copy of the pointer, so it may be used only until Finish releases the
  // document. The order of the calls below is the order of the members in the answer.
  auto Add = [pDoc](const char* pszKey, uint64_t nValue) {
    json_object_object_add(pDoc, pszKey, json_object_new_int64(static_cast<int64_t>(nValue)));
  };
  Add("maxfilesize", nMaxFileBytes);
  Add("maxnamebytes", kMaxNameBytes);
  Add("maxdirpathbytes", kMaxDirPathBytes);
  Add("maxfolderdepth", kMaxFolderDepth);
  Add("quotabytes", quota.limits.nMaxBytes);
  Add("quotafiles", quota.limits.nMaxFiles);
  Add("usedbytes", quota.nUsedBytes);
  Add("usedfiles", quota.nUsedFiles);
  Add("versionbytes", quota.nVersionBytes);
  return Finish(pDoc);
}

}  // namespace rfsd
