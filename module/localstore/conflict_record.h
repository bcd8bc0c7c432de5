// The record of the conflicts the tree merge found: files changed here and
// in the cloud since this machine last saw the cloud's copy. It is the file
// conflicts.json beside dirinfo.json, replaced whole and synced on every
// change (a temporary file, its sync, the rename, the folder's sync), so
// that it survives crashes and restarts; the command line reads it and may
// empty it. Where the cloud's copy won, the local copy lies in the
// conflicts folder beside the cache, GetUserDataPath(uin) + "conflicts",
// under the file's index path with ".conflict-" + the winning stamp added.
//
//   {"conflicts":[{"app":123,"path":"/a.dat","localstamp":1700000000,
//     "cloudstamp":1700000050,"kept":"cloud","other":"<the copy's path>"},
//    {..."kept":"local","other":"version in the store, stamp 1700000050"}]}
//
// Free functions, no state, any thread; callers keep one writer at a time
// (the engine's merge). A record that does not load is renamed to
// conflicts.json.damaged before a new one is written. Reading treats the file as untrusted: entries
// without their members are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ConflictRecord {
  uint32_t ulAppId = 0;
  std::string strPath;  // the application's path (UTF-8), from its "/"
  int32_t nLocalStamp = 0;  // the cloud stamp the local change was made on
  int32_t nCloudStamp = 0;  // the stamp the cloud had at the merge
  bool bCloudKept = false;
  std::string strOther;  // where the side not kept is

  bool operator==(const ConflictRecord&) const = default;
};

// "<appdata>/conflicts.json"; empty without a user folder.
std::string ConflictRecordFile(uint32_t ulUin);
// "version in the store, stamp N": where the cloud's copy is when the
// local one was uploaded over it.
std::string StoreVersionText(int32_t nCloudStamp);

// False when the file is there but is not a record; a missing file is an
// empty record.
bool LoadConflictRecords(const std::string& strFile, std::vector<ConflictRecord>* pvecRecords);
bool SaveConflictRecords(const std::string& strFile, const std::vector<ConflictRecord>& vecRecords);
// Adds the records, replacing one of the same file and stamps (the same
// conflict found again after a crash before the index was saved).
bool AddConflictRecords(const std::string& strFile, const std::vector<ConflictRecord>& vecNew);
