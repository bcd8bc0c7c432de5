// The storage behind the server, as two small interfaces: FileStore holds
// the users' files and folders, UserStore the accounts of the key service.
//
// Contract shared by every implementation: each changing call is atomic and
// durable when it returns kOk (content and metadata of a file are committed
// together, so a crash never leaves one without the other), and a failed
// call changes nothing. Stamps are seconds since 1970; a user's stamps
// strictly increase with every change, so a file's "updatetime" differs after
// each write even within one second. Implementations are safe to call from
// several threads. Nothing here names an engine: SQLite is one
// implementation, a client-server database another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rfsd {

enum class StoreResult {
  kOk,
  kNotFound,
  kExists,
  kTooLarge,
  kConflict,       // a file where a folder of that name is, or the other way round
  kOverByteQuota,  // the user's files would hold more bytes than the user may
  kOverFileQuota,  // the user would have more files than the user may
  kDiskFull,       // no room left for the change
  kUnavailable,    // the database cannot be reached now; the outcome of a
                   // change is unknown (it may have been committed)
  kCorrupt,        // the stored content no longer matches its SHA-256
  kFailed,
};

// Per-user limits; 0 is no limit.
struct QuotaLimits {
  uint64_t nMaxBytes = 0;
  uint64_t nMaxFiles = 0;
};

// How many replaced contents (versions) each file keeps, and how long a
// version is kept after it was replaced; the same for every user.
struct VersionLimits {
  uint32_t nPerFile = 10;                // 0: none are kept
  int64_t nMaxAgeSeconds = 30 * 86400;  // 0: no age limit
};

// A user's limits and what the user's files take now.
struct QuotaState {
  // The user's own limits when set, else the store's defaults.
  std::optional<uint64_t> ownMaxBytes;
  std::optional<uint64_t> ownMaxFiles;
  QuotaLimits limits;  // in force
  uint64_t nUsedBytes = 0;     // the current contents
  uint64_t nUsedFiles = 0;
  uint64_t nVersionBytes = 0;  // the kept versions; counted against nMaxBytes too
};

struct UserRecord {
  std::string strPasswordHash;
  // Part of every store key issued to the user; a key of another generation
  // is refused. Rises with each password change and key revocation.
  uint32_t nKeyGeneration = 0;
};

struct FileStamp {
  int64_t nBuildTime = 0;   // when the file was first made
  int64_t nUpdateTime = 0;  // its last write
  int64_t nSize = 0;
};

// One user's folders and files without content, as one consistent snapshot.
// Folder paths and file folders are dir_path texts ("/", "/1234/save/").
struct TreeFolder {
  std::string strPath;
  int64_t nBuildTime = 0;
  int64_t nUpdateTime = 0;
};

struct TreeFile {
  std::string strDir;
  std::string strName;
  FileStamp stamp;
  std::string strLocation;  // the storage host that took the last write
};

struct UserTree {
  std::vector<TreeFolder> folders;
  std::vector<TreeFile> files;
};

// One content of a file: the current one or a kept version. Numbers rise by
// one with each write of the path (also across a delete), so they tell the
// order; the current content has the highest.
struct FileVersion {
  int64_t nVersion = 0;
  int64_t nStamp = 0;  // the updatetime the content was written with
  int64_t nSize = 0;
  std::string strSha256;  // 32 bytes
  bool bCurrent = false;
};

class FileStore {
 public:
  virtual ~FileStore() = default;

  // Replaces the file (or, with bAppend, adds to its end; a missing file is
  // then made), making its folders as needed; every folder from the root
  // down takes the new stamp as its updatetime. kTooLarge when the resulting
  // file would pass nMaxSize bytes; kConflict when a folder of that name is
  // there or a folder on the path is a file; kOverByteQuota or
  // kOverFileQuota when the change would take the user past a limit (a write
  // that shrinks a file is always taken); kDiskFull when there is no room.
  // strDir and strName must be checked paths.
  //
  // The content a write or a delete replaces is kept as a version (within
  // VersionLimits, pruned as writes go by). Kept versions count against the
  // byte quota: a write is refused only when the current contents alone
  // would pass it, and versions are dropped, oldest first, to make room.
  virtual StoreResult WriteFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                std::string_view data, bool bAppend, uint64_t nMaxSize,
                                const std::string& strLocation, FileStamp* pStamp) = 0;
  // The content, checked against its SHA-256 (kCorrupt, and no content,
  // when it does not match); *pDigest takes the 32 bytes of the digest.
  virtual StoreResult ReadFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                               std::string* pContent, std::string* pDigest = nullptr) = 0;
  // The current content and the kept versions, newest first (a deleted
  // file's versions too); kNotFound when there is none of either.
  virtual StoreResult ListVersions(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                   std::vector<FileVersion>* pVersions) = 0;
  // One version's content (the current one's number reads the current
  // content), checked like ReadFile; kNotFound when it is not kept.
  virtual StoreResult ReadVersion(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                  int64_t nVersion, std::string* pContent, std::string* pDigest) = 0;
  // Removes the file; folders left empty go with it (the root stays), and
  // the remaining folders above it take a new stamp. Works over a quota and
  // on a full disk (where it may keep no version of the content).
  virtual StoreResult DeleteFile(uint32_t nUin, const std::string& strDir,
                                 const std::string& strName) = 0;
  virtual StoreResult GetTree(uint32_t nUin, UserTree* pTree) = 0;

  virtual StoreResult GetQuota(uint32_t nUin, QuotaState* pState) = 0;
  // Sets the user's own limits; nullopt returns that limit to the default.
  virtual StoreResult SetQuota(uint32_t nUin, std::optional<uint64_t> maxBytes,
                               std::optional<uint64_t> maxFiles) = 0;
};

class UserStore {
 public:
  virtual ~UserStore() = default;

  // kExists when the user is already there.
  virtual StoreResult AddUser(uint32_t nUin, const std::string& strPasswordHash) = 0;
  // Also moves the user to a new key generation. kNotFound for an unknown
  // user.
  virtual StoreResult SetPasswordHash(uint32_t nUin, const std::string& strPasswordHash) = 0;
  // Moves the user to a new key generation. kNotFound for an unknown user.
  virtual StoreResult RevokeKeys(uint32_t nUin) = 0;
  // The hash and the key generation, read together. kNotFound (and an empty
  // *pUser) for an unknown user.
  virtual StoreResult GetUser(uint32_t nUin, std::optional<UserRecord>* pUser) = 0;
  // The user's key generation; for a deleted user one past the last it
  // had (so that none of its keys is taken any more), else 0.
  virtual StoreResult GetKeyGeneration(uint32_t nUin, uint32_t* pGeneration) = 0;
  virtual StoreResult ListUsers(std::vector<uint32_t>* pUins) = 0;
  // Removes the user with every file, folder, version, quota and count of
  // theirs, in one change. The user's number is remembered with the next
  // key generation: keys issued before are refused, also after the number
  // is added again (which starts at that generation). kNotFound for an
  // unknown user.
  virtual StoreResult DeleteUser(uint32_t nUin) = 0;
};

// What the storage has committed since it was opened.
struct StoreStats {
  uint64_t nCommits = 0;  // transactions committed
  uint64_t nChanges = 0;  // changes in them
  size_t nQueued = 0;     // changes waiting for a commit now
};

// What every user's files take, summed (for the operators' metrics).
struct StoreTotals {
  uint64_t nUsers = 0;
  uint64_t nFiles = 0;
  uint64_t nBytes = 0;         // the current contents
  uint64_t nVersionBytes = 0;  // the kept versions
};

// Called with the time of each write transaction that committed, from its
// start to the commit's end, on the committing thread. It must be quick and
// must not call the store (it may run under the store's lock).
using CommitObserver = std::function<void(std::chrono::nanoseconds)>;

// Both interfaces of one storage engine, as rfsd opens it.
class Storage : public FileStore, public UserStore {
 public:
  virtual StoreStats GetStats() = 0;
  // From the per-user counts that quotas keep: one row per user, no file
  // rows read.
  virtual StoreResult GetTotals(StoreTotals* pTotals) = 0;
  // Set once, before changes are made (null: none).
  virtual void SetCommitObserver(CommitObserver fnObserver) = 0;
};

}  // namespace rfsd
