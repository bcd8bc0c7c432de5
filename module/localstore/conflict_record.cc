/*
 * Keeps the merge conflicts as one JSON document that is loaded, changed in memory and written
 * back whole. AddConflictRecords drives this: it loads the list, replaces or appends entries by
 * their identity and saves the result. RecordToJson and RecordFromJson must agree on member names
 * and types, because an entry that fails a check is skipped on load and so is gone after the next
 * save. No list is cached between calls, so of two overlapping writers one would lose its
 * additions.
 */
#include "localstore/conflict_record.h"

#include <json-c/json.h>

#include "localstore/path_forms.h"
#include "localstore/virtual_dir_node.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

// What is written here nests three containers (document, list, entry), so 8 leaves room.
constexpr int kRecordJsonDepth = 8;

json_object* RecordToJson(const ConflictRecord& oRecord) {
  json_object* pEntry = json_object_new_object();
  // 64-bit because an unsigned id such as 3000000000 does not fit json-c's 32-bit int.
  json_object_object_add(pEntry, "app", json_object_new_int64(oRecord.ulAppId));
  json_object_object_add(pEntry, "path", json_object_new_string(oRecord.strPath.c_str()));
  json_object_object_add(pEntry, "localstamp", json_object_new_int(oRecord.nLocalStamp));
  json_object_object_add(pEntry, "cloudstamp", json_object_new_int(oRecord.nCloudStamp));
  json_object_object_add(pEntry, "kept", json_object_new_string(oRecord.bCloudKept ? "cloud" : "local"));
  json_object_object_add(pEntry, "other", json_object_new_string(oRecord.strOther.c_str()));
  return pEntry;
}

bool MemberOfType(json_object* pObject, const char* pszKey, json_type eType, json_object** ppValue) {
  return json_object_object_get_ex(pObject, pszKey, ppValue) && json_object_is_type(*ppValue, eType);
}

bool RecordFromJson(json_object* pEntry, ConflictRecord* pRecord) {
  json_object *pApp, *pPath, *pLocal, *pCloud, *pKept, *pOther;
  // The value pointers start unset and are filled only by these checks, so nothing below may be
  // read unless all six passed. A null list element fails the first test.
  if (!json_object_is_type(pEntry, json_type_object) || !MemberOfType(pEntry, "app", json_type_int, &pApp) ||
      !MemberOfType(pEntry, "path", json_type_string, &pPath) ||
      !MemberOfType(pEntry, "localstamp", json_type_int, &pLocal) ||
      !MemberOfType(pEntry, "cloudstamp", json_type_int, &pCloud) ||
      !MemberOfType(pEntry, "kept", json_type_string, &pKept) ||
      !MemberOfType(pEntry, "other", json_type_string, &pOther)) {
    return false;
  }
  pRecord->ulAppId = static_cast<uint32_t>(json_object_get_int64(pApp));
  pRecord->strPath = json_object_get_string(pPath);
  pRecord->nLocalStamp = json_object_get_int(pLocal);
  pRecord->nCloudStamp = json_object_get_int(pCloud);
  // Any text other than "cloud" reads as the local side kept.
  pRecord->bCloudKept = std::string(json_object_get_string(pKept)) == "cloud";
  pRecord->strOther = json_object_get_string(pOther);
  return true;
}

// The outcome (bCloudKept, strOther) is left out, so a repeat may change it. For app 123 and
// "/a.dat", stamps 1700000000 and 1700000050 found twice are one conflict; a cloud stamp of
// 1700000060 makes another.
bool IsSameConflict(const ConflictRecord& a, const ConflictRecord& b) {
  return a.ulAppId == b.ulAppId && a.strPath == b.strPath && a.nLocalStamp == b.nLocalStamp &&
         a.nCloudStamp == b.nCloudStamp;
}

}  // namespace

std::string ConflictRecordFile(uint32_t ulUin) {
  std::string strFolder = GetAppDataFolder(ulUin);
  return strFolder.empty() ? std::string() : strFolder + platform::kPathSeparator + "conflicts.json";
}

std::string StoreVersionText(int32_t nCloudStamp) {
  return "version in the store, stamp " + std::to_string(nCloudStamp);
}

bool LoadConflictRecords(const std::string& strFile, std::vector<ConflictRecord>* pvecRecords) {
  // Emptied first, so a false return leaves an empty list; AddConflictRecords counts on that when
  // it goes on after a failed load.
  pvecRecords->clear();
  std::string strText;
  int nErr = platform::ReadFileContents(strFile, &strText);
  if (nErr == platform::fserr::kNotFound) return true;
  if (nErr != platform::fserr::kOk) return false;
  json_object* pDocument = ParseJsonDocument(strText.data(), strText.size(), kRecordJsonDepth);
  json_object* pList = nullptr;
  bool bOk = pDocument && MemberOfType(pDocument, "conflicts", json_type_array, &pList);
  // bOk is tested before the length, since pList may still be null when it is false.
  for (size_t i = 0; bOk && i < json_object_array_length(pList); ++i) {
    ConflictRecord oRecord;
    if (RecordFromJson(json_object_array_get_idx(pList, i), &oRecord)) pvecRecords->push_back(std::move(oRecord));
  }
  // The list and its entries are borrowed from the document, so this one put frees them all; the
  // records hold their own copies of the texts.
  json_object_put(pDocument);
  return bOk;
}

bool SaveConflictRecords(const std::string& strFile, const std::vector<ConflictRecord>& vecRecords) {
  if (strFile.empty()) return false;
  json_object* pDocument = json_object_new_object();
  json_object* pList = json_object_new_array();
  for (const ConflictRecord& oRecord : vecRecords) json_object_array_add(pList, RecordToJson(oRecord));
  json_object_object_add(pDocument, "conflicts", pList);
  // Copied into a std::string because json-c's text belongs to the document, which the next line
  // frees.
  std::string strText = json_object_to_json_string_ext(pDocument, JSON_C_TO_STRING_PLAIN);
  json_object_put(pDocument);
  if (platform::CreateDirectoryChain(platform::FolderOf(strFile)) != platform::fserr::kOk) return false;
  return platform::ReplaceFileContents(strFile, strText.data(), strText.size()) == platform::fserr::kOk;
}

bool AddConflictRecords(const std::string& strFile, const std::vector<ConflictRecord>& vecNew) {
  std::vector<ConflictRecord> vecRecords;
  // A damaged record is put aside (for a person to read) rather than
  // blocking every later one.
  if (!LoadConflictRecords(strFile, &vecRecords)) platform::GetFileSystem()->Rename(strFile, strFile + ".damaged");
  for (const ConflictRecord& oNew : vecNew) {
    bool bReplaced = false;
    // The scan goes on after a match, so duplicates already in the file all take the new outcome.
    // Records appended from vecNew are scanned too: of two equal new ones, the later wins.
    for (ConflictRecord& oOld : vecRecords) {
      if (IsSameConflict(oOld, oNew)) {
        oOld = oNew;
        bReplaced = true;
      }
    }
    if (!bReplaced) vecRecords.push_back(oNew);
  }
  return SaveConflictRecords(strFile, vecRecords);
}
