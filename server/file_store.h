// The storage behind the server, as two small interfaces: FileStore holds
// the users' files and folders, UserStore the accounts of the key service.
//
// Contract shared by every implementation: each changing call is atomic and
// durable when it returns kOk (content and metadata of a file are committed
// together, so a crash never leaves one without the other), and a failed
// call changes nothing. Stamps are seconds since 1970; a user's stamps
// strictly increase with every change, so a file's "updatetime" differs after
// each write even within one second. Implementations are safe to call from
// several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rfsd {

enum class StoreResult { kOk, kNotFound, kExists, kTooLarge, kFailed };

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

class FileStore {
 public:
  virtual ~FileStore() = default;

  // Replaces the file (or, with bAppend, adds to its end; a missing file is
  // then made), making its folders as needed; every folder from the root
  // down takes the new stamp as its updatetime. kTooLarge when the resulting
  // file would pass nMaxSize bytes. strDir and strName must be checked paths.
  virtual StoreResult WriteFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                                std::string_view data, bool bAppend, uint64_t nMaxSize,
                                const std::string& strLocation, FileStamp* pStamp) = 0;
  virtual StoreResult ReadFile(uint32_t nUin, const std::string& strDir, const std::string& strName,
                               std::string* pContent) = 0;
  // Removes the file; folders left empty go with it (the root stays), and
  // the remaining folders above it take a new stamp.
  virtual StoreResult DeleteFile(uint32_t nUin, const std::string& strDir,
                                 const std::string& strName) = 0;
  virtual StoreResult GetTree(uint32_t nUin, UserTree* pTree) = 0;
};

class UserStore {
 public:
  virtual ~UserStore() = default;

  // kExists when the user is already there.
  virtual StoreResult AddUser(uint32_t nUin, const std::string& strPasswordHash) = 0;
  // kNotFound for an unknown user.
  virtual StoreResult SetPasswordHash(uint32_t nUin, const std::string& strPasswordHash) = 0;
  virtual StoreResult GetPasswordHash(uint32_t nUin, std::optional<std::string>* pHash) = 0;
  virtual StoreResult ListUsers(std::vector<uint32_t>* pUins) = 0;
};

}  // namespace rfsd
