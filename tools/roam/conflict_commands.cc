/*
 * Lists, counts and clears the sync conflicts recorded in a JSON file in the user's app data
 * folder. ReadConflicts turns the file into RecordedConflict values, and the listing, the counts
 * and the clearing all work from those. Clearing first removes the kept local copies the record
 * names and then replaces the record with an empty one, since without the record their paths would
 * be unknown. Nothing is cached: each call reads the file anew.
 */
#include "conflict_commands.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "display_text.h"
#include "json_output.h"
#include "roam_index.h"

namespace {

// One entry of the record. strOther tells where the copy that was not kept is; it is taken as a
// file to delete only when bCloudKept is set.
struct RecordedConflict {
  uint32_t ulAppId = 0;
  std::string strPath;
  int64_t nLocalStamp = 0;
  int64_t nCloudStamp = 0;
  bool bCloudKept = false;
  std::string strOther;
};

std::string ConflictFile(uint32_t ulUin) {
  std::string strFolder = RoamAppDataFolder(ulUin);
  // An unknown folder stays empty, so that no path at the root of the file system comes out of it.
  return strFolder.empty() ? strFolder : strFolder + "/conflicts.json";
}

// The folder the module keeps local copies in, beside the cache folder.
std::string ConflictCopyFolder(uint32_t ulUin) {
  std::string strFolder = RoamAppDataFolder(ulUin);
  size_t nSlash = strFolder.rfind('/');
  // "/x/y" gives "/x/conflicts/". IsKeptCopy relies on the slash at the end; without a parent
  // folder the result is empty and nothing counts as a kept copy.
  return nSlash == std::string::npos ? std::string() : strFolder.substr(0, nSlash) + "/conflicts/";
}

// A missing member and one of another type both give null. The result is borrowed from pObject and
// must not be released or used after it.
json_object* Member(json_object* pObject, const char* pszName, json_type eType) {
  json_object* pValue = nullptr;
  if (!json_object_object_get_ex(pObject, pszName, &pValue) || !json_object_is_type(pValue, eType)) return nullptr;
  return pValue;
}

// False when the record is there but cannot be read; no record: empty.
bool ReadConflicts(const std::string& strFile, std::vector<RecordedConflict>* pvecConflicts) {
  pvecConflicts->clear();
  std::ifstream file(strFile, std::ios::binary);
  // No file is a normal state and gives true with an empty list; a file that exists but does not
  // open gives false.
  if (!file) return access(strFile.c_str(), F_OK) != 0;
  std::ostringstream text;
  text << file.rdbuf();
  json_object* pDocument = json_tokener_parse(text.str().c_str());
  json_object* pList = pDocument ? Member(pDocument, "conflicts", json_type_array) : nullptr;
  for (size_t i = 0; pList && i < json_object_array_length(pList); ++i) {
    json_object* pEntry = json_object_array_get_idx(pList, i);
    json_object* pApp = Member(pEntry, "app", json_type_int);
    json_object* pPath = Member(pEntry, "path", json_type_string);
    json_object* pLocal = Member(pEntry, "localstamp", json_type_int);
    json_object* pCloud = Member(pEntry, "cloudstamp", json_type_int);
    json_object* pKept = Member(pEntry, "kept", json_type_string);
    json_object* pOther = Member(pEntry, "other", json_type_string);
    // An entry that lacks a member or has one of the wrong type is passed over, and the rest are
    // still read.
    if (!pApp || !pPath || !pLocal || !pCloud || !pKept || !pOther) continue;
    // The texts are copied into strings here, so they outlast the document released below.
    pvecConflicts->push_back({static_cast<uint32_t>(json_object_get_int64(pApp)), json_object_get_string(pPath),
                              json_object_get_int64(pLocal), json_object_get_int64(pCloud),
                              std::string(json_object_get_string(pKept)) == "cloud", json_object_get_string(pOther)});
  }
  // Text that is not JSON, or has no "conflicts" array, counts as unreadable, and then the list is
  // empty. json_object_put accepts the null document of a failed parse.
  bool bOk = pList != nullptr;
  json_object_put(pDocument);
  return bOk;
}

// A kept copy that --clear may remove: a file below the conflicts folder,
// never a path that leads out of it (the record is only a file on disk).
bool IsKeptCopy(const std::string& strPath, const std::string& strFolder) {
  // Because strFolder ends in a slash, "/x/conflicts-old/f" does not match "/x/conflicts/".
  if (strFolder.empty() || strPath.compare(0, strFolder.size(), strFolder) != 0) return false;
  // "/x/conflicts/../a" passes the prefix test but leads outside, so paths with such steps are
  // refused. The size test refuses the folder itself.
  return strPath.find("/../") == std::string::npos && strPath.find("/./") == std::string::npos &&
         strPath.size() > strFolder.size();
}

// Replaced whole: a temporary file, synced, renamed over the record.
bool WriteEmptyRecord(const std::string& strFile) {
  // The temporary file is in the record's own folder, because rename can replace a file in one
  // step only within one file system.
  std::string strTemp = strFile + ".tmp";
  const char kEmpty[] = "{\"conflicts\":[]}";
  int fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The data is synced before the rename; otherwise a crash could leave the new name on a file
  // without its content. A short write counts as a failure.
  bool bOk = ::write(fd, kEmpty, sizeof kEmpty - 1) == static_cast<ssize_t>(sizeof kEmpty - 1) && ::fsync(fd) == 0;
  // close stands first so that it runs even when writing failed.
  bOk = ::close(fd) == 0 && bOk;
  if (!bOk || ::rename(strTemp.c_str(), strFile.c_str()) != 0) {
    ::unlink(strTemp.c_str());
    return false;
  }
  std::string strFolder = strFile.substr(0, strFile.rfind('/'));
  // Syncing the folder makes the rename itself last through a crash. A failure here is not
  // reported, as the record has already been replaced.
  int dirfd = ::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return true;
}

void PrintConflict(const RecordedConflict& oConflict) {
  std::printf("app %u %s\n", oConflict.ulAppId, EscapeForTerminal(oConflict.strPath).c_str());
  // The cast gives %lld the type it expects, whatever type int64_t is on the platform.
  std::printf("  local stamp  %s (%lld)\n", FormatStamp(oConflict.nLocalStamp).c_str(),
              static_cast<long long>(oConflict.nLocalStamp));
  std::printf("  cloud stamp  %s (%lld)\n", FormatStamp(oConflict.nCloudStamp).c_str(),
              static_cast<long long>(oConflict.nCloudStamp));
  std::printf("  kept         %s copy\n", oConflict.bCloudKept ? "the cloud's" : "this machine's");
  std::printf("  other copy   %s\n", EscapeForTerminal(oConflict.strOther).c_str());
}

int ClearConflicts(uint32_t ulUin, const std::string& strFile, const std::vector<RecordedConflict>& vecConflicts) {
  std::string strFolder = ConflictCopyFolder(ulUin);
  int nCode = kExitOk;
  for (const RecordedConflict& oConflict : vecConflicts) {
    // Entries where this machine's copy was kept, or whose path is outside the conflicts folder,
    // lose only their record; no file is touched for them.
    if (!oConflict.bCloudKept || !IsKeptCopy(oConflict.strOther, strFolder)) continue;
    std::printf("removing %s\n", EscapeForTerminal(oConflict.strOther).c_str());
    // A copy that is already gone counts as removed.
    if (::unlink(oConflict.strOther.c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "roam: cannot remove %s\n", EscapeForTerminal(oConflict.strOther).c_str());
      nCode = kExitFailed;
    }
  }
  std::printf("emptying the record %s\n", EscapeForTerminal(strFile).c_str());
  // The record is emptied even when a copy could not be removed; nCode carries that failure to the
  // caller.
  if (!WriteEmptyRecord(strFile)) {
    std::fprintf(stderr, "roam: cannot write %s\n", EscapeForTerminal(strFile).c_str());
    return kExitFailed;
  }
  return nCode;
}

}  // namespace

std::vector<std::pair<uint32_t, std::string>> RecordedConflictFiles(uint32_t ulUin) {
  std::vector<RecordedConflict> vecConflicts;
  // The result is not looked at: an unreadable record gives an empty list, the same as no
  // conflicts.
  ReadConflicts(ConflictFile(ulUin), &vecConflicts);
  std::vector<std::pair<uint32_t, std::string>> vecFiles;
  for (const RecordedConflict& oConflict : vecConflicts) vecFiles.emplace_back(oConflict.ulAppId, oConflict.strPath);
  return vecFiles;
}

size_t CountRecordedConflicts(uint32_t ulUin) {
  std::vector<RecordedConflict> vecConflicts;
  ReadConflicts(ConflictFile(ulUin), &vecConflicts);
  // This counts entries, so a file recorded twice counts twice.
  return vecConflicts.size();
}

int RunConflicts(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!invocation.vecArgs.empty()) {
    std::fprintf(stderr, "roam: conflicts takes no arguments\n");
    return kExitUsage;
  }
  std::string strFile = ConflictFile(settings.ulUin);
  std::vector<RecordedConflict> vecConflicts;
  // The empty name is tested first, because ReadConflicts would take it for a missing record and
  // report success.
  if (strFile.empty() || !ReadConflicts(strFile, &vecConflicts)) {
    std::fprintf(stderr, "roam: cannot read the conflict record %s\n", EscapeForTerminal(strFile).c_str());
    return kExitFailed;
  }
  // Clearing is decided before the output format, so bJson has no effect together with bClear.
  if (invocation.bClear) {
    // With nothing to clear the file is not written, and a missing record is not created.
    if (vecConflicts.empty()) {
      std::printf("no conflicts recorded\n");
      return kExitOk;
    }
    return ClearConflicts(settings.ulUin, strFile, vecConflicts);
  }
  if (invocation.bJson) {
    json_object* pList = json_object_new_array();
    for (const RecordedConflict& oConflict : vecConflicts) {
      json_object* pItem = JsonFileRef(oConflict.ulAppId, oConflict.strPath);
      AddJsonInt(pItem, "localstamp", oConflict.nLocalStamp);
      AddJsonInt(pItem, "cloudstamp", oConflict.nCloudStamp);
      // Any "kept" value other than "cloud" was read as false, so it comes out as "local".
      AddJsonText(pItem, "kept", oConflict.bCloudKept ? "cloud" : "local");
      AddJsonText(pItem, "other", oConflict.strOther);
      // The array takes over pItem, and the document below takes over the array, so pDoc ends up
      // owning the whole tree and is the one reference to hand on.
      json_object_array_add(pList, pItem);
    }
    json_object* pDoc = json_object_new_object();
    json_object_object_add(pDoc, "conflicts", pList);
    PrintJsonAndRelease(pDoc);
    return kExitOk;
  }
  for (const RecordedConflict& oConflict : vecConflicts) PrintConflict(oConflict);
  std::printf("%zu conflict(s)\n", vecConflicts.size());
  return kExitOk;
}
