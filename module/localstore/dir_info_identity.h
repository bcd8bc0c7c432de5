// What a checkpoint's two halves, the index (virtual_dir_mgr.h) and the
// journal (journal.h), tell each other about a dirinfo.json: which file a
// journal follows, and what installing a new one did. Plain values; no
// threads or locks of their own.
#pragma once

#include <cstdint>

// Which dirinfo.json a journal follows: the size and CRC-32C of its bytes.
struct DirInfoIdentity {
  uint64_t ulSize = 0;
  uint32_t ulCrc = 0;
};

// The outcome of renaming a written dirinfo.json over the old one.
enum class DirInfoInstall {
  kNotInstalled,  // the rename failed: the previous dirinfo.json is in place
  kDurable,       // renamed, and the folder synced: a power cut keeps it
  kNotDurable,    // renamed, but the folder sync failed: a power cut may bring the previous one back
};
