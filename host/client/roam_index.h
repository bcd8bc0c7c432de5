// The roaming index as the module leaves it on disk (dirinfo.json, written
// when the roaming system stops) and the local cache paths beside it, for
// hosts that show what is stored. Pure functions; any thread.
//
// A file's state: dirty (changed here and not yet confirmed by the cloud),
// stale (the cloud has a version this machine has not downloaded: the index
// keeps no stamp for it) or current.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RoamIndexEntry {
  uint32_t ulAppId = 0;
  std::string strPath;  // the application's path, from its first "/"
  int64_t nSize = 0;
  int64_t nUpdateTime = 0;  // seconds since 1970; 0 when unknown
  bool bDirty = false;
  // The store refused the file's upload for good: its reason (with the
  // limit where the store named one); empty otherwise. Such a file stays
  // dirty, here only, until it is written anew or forgotten.
  std::string strRefused;
  bool IsStale() const { return !bDirty && nUpdateTime == 0; }
};

// "<Documents>/Varnok Files/Zelto/<uin>/appdata"; empty when the Documents
// folder cannot be named.
std::string RoamAppDataFolder(uint32_t ulUin);
std::string RoamIndexFile(uint32_t ulUin);
// The local cache file of one application file; empty for a path that is
// not absolute.
std::string RoamCacheFile(uint32_t ulUin, uint32_t ulAppId, const std::string& strPath);

// The files of the index, sorted by app id and path. False when the file is
// missing or not an index (pvecEntries is then empty).
bool ReadRoamIndex(const std::string& strIndexFile, std::vector<RoamIndexEntry>* pvecEntries);
// The same from the text of an index (the module's GetAppDataRoamIndex).
bool ParseRoamIndex(const std::string& strText, std::vector<RoamIndexEntry>* pvecEntries);
