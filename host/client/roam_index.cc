/*
 * Turns the module's JSON index into a flat, sorted list of files and builds the paths of the
 * index and cache files. ReadRoamIndex loads the text and passes it to ParseRoamIndex, which
 * parses it and lets CollectFolder walk the folder tree, joining names into paths on the way down.
 * The entries hold copies, so they outlive the JSON document.
 */
#include "roam_index.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/env.h"

namespace {

// Deep enough for the deepest tree the module keeps (two JSON levels per
// folder).
constexpr int kIndexJsonDepth = 2 * 2048 + 8;

// Null for a null object or a missing name, so lookups can be chained. The value is borrowed: it
// lives only as long as the document.
json_object* Member(json_object* pObject, const char* pszName) {
  json_object* pValue = nullptr;
  if (!pObject || !json_object_object_get_ex(pObject, pszName, &pValue)) return nullptr;
  return pValue;
}

// strPath is the path so far, empty at the root. A file a.dat in folder saves inside folder 7
// gives "/7/saves/a.dat": the second slash is at 2, so the app id is 7 and the path
// "/saves/a.dat".
void CollectFolder(json_object* pFolder, const std::string& strPath, int nDepth,
                   std::vector<RoamIndexEntry>* pvecEntries) {
  if (!json_object_is_type(pFolder, json_type_object) || nDepth > kIndexJsonDepth) return;
  json_object* pFiles = Member(pFolder, "filelist");
  if (pFiles && json_object_is_type(pFiles, json_type_object)) {
    json_object_object_foreach(pFiles, pszName, pFile) {
      if (!json_object_is_type(pFile, json_type_object)) continue;
      std::string strFull = strPath + "/" + pszName;
      // strFull is "/<app id>/<path>".
      size_t nSep = strFull.find('/', 1);
      // A file directly in the root has one slash only and so no app id; it is left out.
      if (nSep == std::string::npos) continue;
      RoamIndexEntry entry;
      entry.ulAppId = static_cast<uint32_t>(std::strtoul(strFull.substr(1, nSep - 1).c_str(), nullptr, 10));
      entry.strPath = strFull.substr(nSep);
      // json-c reads a missing member as 0 or false, so a file without an update time gets 0,
      // which IsStale relies on.
      entry.nSize = json_object_get_int64(Member(pFile, "fsize"));
      entry.nUpdateTime = json_object_get_int64(Member(pFile, "updatetime"));
      entry.bDirty = json_object_get_boolean(Member(pFile, "dirty"));
      json_object* pRefused = Member(pFile, "refused");
      // A reason is taken only while the file is dirty; one left on a file since confirmed is
      // ignored.
      if (entry.bDirty && pRefused && json_object_is_type(pRefused, json_type_string)) {
        entry.strRefused = json_object_get_string(pRefused);
      }
      pvecEntries->push_back(std::move(entry));
    }
  }
  json_object* pFolders = Member(pFolder, "foldertree");
  if (pFolders && json_object_is_type(pFolders, json_type_object)) {
    json_object_object_foreach(pFolders, pszName, pChild) {
      CollectFolder(pChild, strPath + "/" + pszName, nDepth + 1, pvecEntries);
    }
  }
}

}  // namespace

std::string RoamAppDataFolder(uint32_t ulUin) {
  std::string strDocuments;
  if (!platform::GetDocumentsFolder(&strDocuments)) return std::string();
  return strDocuments + "/Varnok Files/Zelto/" + std::to_string(ulUin) + "/appdata";
}

std::string RoamIndexFile(uint32_t ulUin) {
  std::string strFolder = RoamAppDataFolder(ulUin);
  return strFolder.empty() ? strFolder : strFolder + "/dirinfo.json";
}

std::string RoamCacheFile(uint32_t ulUin, uint32_t ulAppId, const std::string& strPath) {
  std::string strFolder = RoamAppDataFolder(ulUin);
  // The path must bring its own leading slash, as it is appended straight after the app id: 7 and
  // "/a.dat" give "/7/a.dat".
  if (strFolder.empty() || strPath.empty() || strPath[0] != '/') return std::string();
  return strFolder + "/" + std::to_string(ulAppId) + strPath;
}

bool ReadRoamIndex(const std::string& strIndexFile, std::vector<RoamIndexEntry>* pvecEntries) {
  pvecEntries->clear();
  std::ifstream file(strIndexFile, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  return ParseRoamIndex(text.str(), pvecEntries);
}

bool ParseRoamIndex(const std::string& strText, std::vector<RoamIndexEntry>* pvecEntries) {
  pvecEntries->clear();
  json_tokener* pTokener = json_tokener_new_ex(kIndexJsonDepth);
  if (!pTokener) return false;
  json_object* pDocument = json_tokener_parse_ex(pTokener, strText.data(), static_cast<int>(strText.size()));
  // Text cut off in the middle leaves the tokener waiting for more, which is not success, so a
  // half-written index is refused.
  bool bComplete = json_tokener_get_error(pTokener) == json_tokener_success;
  json_tokener_free(pTokener);
  if (!pDocument || !bComplete) {
    // json_object_put accepts null, so both failures share this exit.
    json_object_put(pDocument);
    return false;
  }
  json_object* pRoot = Member(pDocument, "/");
  bool bOk = pRoot && json_object_is_type(pRoot, json_type_object);
  if (bOk) CollectFolder(pRoot, std::string(), 0, pvecEntries);
  json_object_put(pDocument);
  std::sort(pvecEntries->begin(), pvecEntries->end(), [](const RoamIndexEntry& a, const RoamIndexEntry& b) {
    return a.ulAppId != b.ulAppId ? a.ulAppId < b.ulAppId : a.strPath < b.strPath;
  });
  return bOk;
}
