// The payloads of the index's journal records: what one local change did
// to one file's entry, so that replaying the records after the last
// dirinfo.json gives the index (and cache files) that the acknowledged
// changes made.
//
// A record carries the entry's whole state after the change, not the
// change: replayed in order over the checkpoint, the last record of each
// path leaves the entry exactly as the engine had it. Kinds: a local
// write (with the new content, which replay writes to the cache file), a
// change of what the entry knows of the cloud (an upload's answer), a
// download kept as the cache file (with its size and CRC: replay marks the
// entry stale again when the cache file lost it), a cache file removed (a
// delete's answer), an entry removed. Free functions, no state; any thread. Decoding treats
// its input as untrusted: a payload that does not decode whole is refused.
#pragma once

#include <cstdint>
#include <string>

enum class IndexRecordKind : uint8_t {
  kLocalWrite = 1,
  kEntryState = 2,
  kDownload = 3,
  kCacheRemoved = 4,
  // The entry left the index (a delete the cloud took, a local change of
  // a file the cloud has none of dropped), its cache file with it. Older
  // builds skip the record: the entry then stays until a tree load.
  kEntryRemoved = 5,
};

struct IndexRecord {
  IndexRecordKind eKind = IndexRecordKind::kEntryState;
  std::string strPath;  // UTF-8 index path
  int32_t nBuildTime = 0;
  int32_t nUpdateTime = 0;
  int32_t nFileSize = 0;
  std::string strLocation;
  bool bStale = false;
  bool bDirty = false;
  bool bUnconfirmedUpload = false;
  // The store's refusal of the entry's upload (empty: none). Encoded only
  // when set, after the location, so records without one keep their bytes.
  std::string strRefusal;
  std::string strContent;      // kLocalWrite
  uint32_t ulContentCrc = 0;   // kDownload
  uint32_t ulContentSize = 0;  // kDownload
};

std::string EncodeIndexRecord(const IndexRecord& oRecord);
bool DecodeIndexRecord(uint8_t nKind, const std::string& strPayload, IndexRecord* pRecord);
