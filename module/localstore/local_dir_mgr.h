// The local cache files: whole-file write, append, read, size, existence and
// delete on the paths the engine derives from a file's strPath.
//
// LocalDirMgr holds no state; it only groups the operations. They take no
// lock and may run on any thread; the engine decides which of its locks a
// call needs (most cache-file I/O runs outside its engine lock). Paths are
// UTF-16 with '/' (or '\') as separator and are handed to the platform
// file layer in UTF-8; a path that does not start at the root (no user
// folder) is refused by every operation. A whole-file write replaces the
// file through a temporary file and a rename, so a failed write leaves the
// previous content in place instead of a truncated file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/fs.h"

class LocalDirMgr {
 public:
  // Creates the folder chain and replaces the file's content; false for an
  // empty path, no data or zero bytes (nothing is touched then). Without
  // bDurable the file is replaced whole but not synced: the caller's
  // journal holds what a power cut may undo.
  bool LocalWriteFile(std::u16string strFile, const uint8_t* pData, uint32_t ulDataLen, bool bDurable = true);
  // Appends to an existing file; never creates the file.
  bool LocalAppendFile(std::u16string strFile, const uint8_t* pData, uint32_t ulDataLen);
  // Reads the whole file into a new array (released by the caller with
  // delete[]). Empty files fail: a roaming file always holds bytes.
  bool LocalReadFile(std::u16string strFile, uint8_t** ppData, uint32_t& ulFileSize);
  // The low 32 bits of the size; 0 for a folder. Unchanged on failure.
  bool LocalGetFileSize(std::u16string strFile, uint32_t& ulFileSize);
  // True when anything is at the path, or when looking is refused.
  bool LocalFileExists(std::u16string strFile);
  bool LocalDeleteFile(std::u16string strFile);
  // The folder part with its trailing separator; the path itself when it
  // holds no separator.
  std::u16string GetParentDir(std::u16string strFile);

 private:
  // Opens and reads the whole file; false, logging nothing, on any failure.
  // Where the open gives the size (POSIX), exactly that much is read, with
  // no read to find the end; elsewhere it reads until the end.
  static bool ReadWholeFile(const std::string& strFile, uint8_t** ppData, uint32_t& ulFileSize);
  static bool ReadSize(platform::FileHandle hFile, uint64_t ulSize, std::unique_ptr<uint8_t[]>& pData,
                       size_t& nHave);
  static bool ReadToEnd(platform::FileHandle hFile, std::unique_ptr<uint8_t[]>& pData, size_t& nHave);
  // Takes the size first, then reads that much; logs what failed.
  bool ReadSizedFile(std::u16string strFile, uint8_t** ppData, uint32_t& ulFileSize);
};
