// Files of the platform layer.
//
// FileSystem is the one interface through which every file operation of the
// process goes: a few thin primitives, with a POSIX implementation (Win32
// on Windows) as the default. Tests install a wrapper (for example one that injects faults) with
// SetFileSystemForTesting; the helpers at the end are built only on the
// primitives, so a wrapper sees every call they make.
//
// Results are 0 on success or a positive error code; the codes below are
// the ones callers test for, others may occur. Paths are UTF-8 texts with
// '/' as separator (on Windows '\\' or '/'). All functions are safe from
// any thread; the installed FileSystem must outlive its users. Output
// pointers are required (kInvalid when null).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace platform {

namespace fserr {
constexpr int kOk = 0;
constexpr int kNotFound = 2;
constexpr int kIo = 5;
constexpr int kAccessDenied = 13;
constexpr int kExists = 17;
constexpr int kNotDirectory = 20;
constexpr int kIsDirectory = 21;
constexpr int kInvalid = 22;
constexpr int kNoSpace = 28;
constexpr int kReadOnly = 30;
}  // namespace fserr

using FileHandle = intptr_t;
constexpr FileHandle kInvalidFile = -1;

// Open flags; combine with |.
enum OpenFlags : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,
  kOpenCreate = 1u << 2,     // create when missing
  kOpenTruncate = 1u << 3,   // empty an existing file
  kOpenExclusive = 1u << 4,  // with kOpenCreate: fail when it exists
  kOpenAppend = 1u << 5,     // every write goes to the end
};

// The size OpenForRead gives when the open did not learn it.
constexpr uint64_t kUnknownSize = UINT64_MAX;

struct FileInfo {
  bool bIsDirectory = false;
  uint64_t ulSize = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int Open(const std::string& strPath, unsigned nFlags, FileHandle* phFile) = 0;
  // Open(strPath, kOpenRead, phFile) that also gives the size of the file
  // it opened, where the open learns it anyway (*pulSize, else
  // kUnknownSize): a reader of the whole file then reads that much and
  // makes no read to find the end. The default calls Open, so a wrapper
  // that keeps it sees an Open.
  virtual int OpenForRead(const std::string& strPath, FileHandle* phFile, uint64_t* pulSize);
  // Reads up to nLen bytes; *pnRead 0 at the end of the file.
  virtual int Read(FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) = 0;
  // Writes up to nLen bytes; *pnWritten may be short.
  virtual int Write(FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) = 0;
  // Makes the file's data and size durable (not necessarily its other
  // metadata).
  virtual int Sync(FileHandle hFile) = 0;
  virtual int Close(FileHandle hFile) = 0;
  // Sets the file's size to ulSize (a longer size adds zero bytes) and puts
  // the handle's position at the new end, so that the next Write follows
  // it. Needs a handle opened with kOpenWrite and without kOpenAppend.
  virtual int Truncate(FileHandle hFile, uint64_t ulSize) = 0;
  virtual int Stat(const std::string& strPath, FileInfo* pInfo) = 0;
  // One folder level; kExists when something is already there.
  virtual int MakeDirectory(const std::string& strPath) = 0;
  virtual int Unlink(const std::string& strPath) = 0;
  // Replaces strTo atomically when it exists.
  virtual int Rename(const std::string& strFrom, const std::string& strTo) = 0;
  // Makes a rename or create inside the folder durable.
  virtual int SyncDirectory(const std::string& strPath) = 0;
};

// The POSIX file system.
FileSystem* DefaultFileSystem();
// The file system in use: the default unless a test replaced it.
FileSystem* GetFileSystem();
// nullptr restores the default.
void SetFileSystemForTesting(FileSystem* pFs);

// --- Helpers over GetFileSystem() ---

// mkdir -p: creates every missing folder of the chain. 0 when the folder
// exists afterwards.
int CreateDirectoryChain(const std::string& strDir);

// Replaces the whole file: writes a temporary file in the same folder,
// syncs it, renames it over strPath and syncs the folder. On any failure the
// temporary file is removed and strPath is left as it was. Once the rename
// has succeeded the result is 0: a folder that cannot be synced then only
// makes the new content less durable. With bSync false nothing is synced:
// the rename still replaces the file whole, but a power cut may undo it
// (for copies that can be made again).
int ReplaceFileContents(const std::string& strPath, const void* pData, size_t nLen, bool bSync = true);
// The same, with the content written by fnWrite into the open temporary
// file (through WriteAll, in as many pieces as it likes); a non-zero result
// of fnWrite is a failure like a failed write.
int ReplaceFileContentsWith(const std::string& strPath, const std::function<int(FileHandle)>& fnWrite,
                            bool bSync = true);
// The first half of ReplaceFileContentsWith: writes fnWrite's content into
// a new hidden temporary file beside strPath (synced when bSync) and closes
// it; *pstrTemp gets its path, for a Rename over strPath later. On failure
// no temporary file is left.
int WriteTemporaryFile(const std::string& strPath, const std::function<int(FileHandle)>& fnWrite, bool bSync,
                       std::string* pstrTemp);
// Makes the file's content durable (a cache file written without a sync,
// at a checkpoint); its name needs its folder synced too.
int SyncFile(const std::string& strPath);
// SyncFile of every path, several at once (up to 8 threads): a journalling
// file system commits syncs that wait together in one go, so that many
// small files take a fraction of as many syncs one after another (1,000
// files of 4 KiB on ext4: about 8 times faster). The result of each path,
// in order. Runs them one after another where no thread can be started.
std::vector<int> SyncFiles(const std::vector<std::string>& vecPaths);
// Syncs strDir and every folder above it, so that a chain of folders made
// by CreateDirectoryChain (whose new entries are in each parent) is
// durable. Folders in *pDone are skipped and those synced are added, so
// that many chains share the work. The first error, after trying all.
int SyncDirectoryChain(const std::string& strDir, std::set<std::string>* pDone);
// The folder part of a path ("." without one, "/" for a file at the root).
std::string FolderOf(const std::string& strPath);

// Reads the whole file.
int ReadFileContents(const std::string& strPath, std::string* pstrOut);

// Writes all bytes, retrying short writes.
int WriteAll(FileHandle hFile, const void* pData, size_t nLen);

// Reads exactly nLen bytes unless the file ends first; *pnRead the count.
int ReadAll(FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead);

}  // namespace platform
