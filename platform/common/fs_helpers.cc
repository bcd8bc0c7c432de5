// Whole-file and folder-chain helpers, built only on the FileSystem
// primitives so that an installed test file system sees every call.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"

namespace platform {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Attempts at a fresh temporary name before giving up.
constexpr int kTempNameAttempts = 16;

std::atomic<uint64_t> g_ulTempCounter{0};

// End of the path without trailing separators (a lone root is kept).
bool IsSep(char ch) { return std::string_view(kPathSeparators).find(ch) != std::string_view::npos; }

size_t TrimmedEnd(const std::string& strPath, size_t nEnd) {
  while (nEnd > 1 && IsSep(strPath[nEnd - 1])) --nEnd;
  return nEnd;
}

// 0 when something at strPath is a folder, kNotDirectory when something
// else is in the way.
int ExistingMustBeFolder(FileSystem* pFs, const std::string& strPath) {
  FileInfo info;
  int nErr = pFs->Stat(strPath, &info);
  if (nErr != fserr::kOk) return nErr;
  return info.bIsDirectory ? fserr::kOk : fserr::kNotDirectory;
}

// Creates one folder; an existing folder counts as success.
int MakeOneFolder(FileSystem* pFs, const std::string& strPath) {
  int nErr = pFs->MakeDirectory(strPath);
  if (nErr == fserr::kExists) return ExistingMustBeFolder(pFs, strPath);
  return nErr;
}

}  // namespace

int FileSystem::OpenForRead(const std::string& strPath, FileHandle* phFile, uint64_t* pulSize) {
  if (!phFile || !pulSize) return fserr::kInvalid;
  *phFile = kInvalidFile;
  *pulSize = kUnknownSize;
  return Open(strPath, kOpenRead, phFile);
}

int CreateDirectoryChain(const std::string& strDir) {
  FileSystem* pFs = GetFileSystem();
  size_t nEnd = TrimmedEnd(strDir, strDir.size());
  if (nEnd == 0) return fserr::kInvalid;
  // The common case, a folder that is there already, takes one call.
  FileInfo info;
  if (pFs->Stat(strDir.substr(0, nEnd), &info) == fserr::kOk && info.bIsDirectory) return fserr::kOk;
  // Walks up until a folder can be made (or exists), remembering the levels
  // that were missing, then makes those on the way down. Most calls find
  // the folder or its parent present and make one or two calls.
  std::vector<size_t> vecMissing;
  for (;;) {
    int nErr = MakeOneFolder(pFs, strDir.substr(0, nEnd));
    if (nErr == fserr::kOk) break;
    if (nErr != fserr::kNotFound) return nErr;
    size_t nSep = strDir.find_last_of(kPathSeparators, nEnd - 1);
    if (nSep == std::string::npos || nSep == 0) return nErr;
    vecMissing.push_back(nEnd);
    nEnd = TrimmedEnd(strDir, nSep);
  }
  while (!vecMissing.empty()) {
    int nErr = MakeOneFolder(pFs, strDir.substr(0, vecMissing.back()));
    if (nErr != fserr::kOk) return nErr;
    vecMissing.pop_back();
  }
  return fserr::kOk;
}

int ReplaceFileContents(const std::string& strPath, const void* pData, size_t nLen, bool bSync) {
  if (!pData && nLen) return fserr::kInvalid;
  return ReplaceFileContentsWith(strPath, [&](FileHandle hFile) { return WriteAll(hFile, pData, nLen); }, bSync);
}

int SyncFile(const std::string& strPath) {
  FileSystem* pFs = GetFileSystem();
  FileHandle hFile = kInvalidFile;
  // Opened for writing (nothing is written): Windows flushes only a handle
  // with write access.
  int nErr = pFs->Open(strPath, kOpenWrite, &hFile);
  if (nErr != fserr::kOk) return nErr;
  nErr = pFs->Sync(hFile);
  int nCloseErr = pFs->Close(hFile);
  return nErr == fserr::kOk ? nCloseErr : nErr;
}

std::vector<int> SyncFiles(const std::vector<std::string>& vecPaths) {
  constexpr size_t kMaxThreads = 8;
  std::vector<int> vecResults(vecPaths.size(), fserr::kOk);
  std::atomic<size_t> nNext{0};
  auto fnSyncSome = [&] {
    for (size_t i = nNext.fetch_add(1); i < vecPaths.size(); i = nNext.fetch_add(1))
      vecResults[i] = SyncFile(vecPaths[i]);
  };
  std::vector<std::thread> vecThreads;
  size_t nHelpers = std::min(kMaxThreads, vecPaths.size()) - (vecPaths.empty() ? 0 : 1);
  for (size_t n = 0; n < nHelpers; ++n) {
    try {
      vecThreads.emplace_back(fnSyncSome);
    } catch (const std::system_error&) {
      break;  // the threads started so far and this one do the rest
    }
  }
  fnSyncSome();
  for (std::thread& oThread : vecThreads) oThread.join();
  return vecResults;
}

std::string FolderOf(const std::string& strPath) {
  size_t nEnd = TrimmedEnd(strPath, strPath.size());
  size_t nSep = nEnd == 0 ? std::string::npos : strPath.find_last_of(kPathSeparators, nEnd - 1);
  if (nSep == std::string::npos) return ".";
  return strPath.substr(0, TrimmedEnd(strPath, nSep == 0 ? 1 : nSep));
}

int SyncDirectoryChain(const std::string& strDir, std::set<std::string>* pDone) {
  FileSystem* pFs = GetFileSystem();
  int nFirstErr = fserr::kOk;
  std::string strFolder = strDir.substr(0, TrimmedEnd(strDir, strDir.size()));
  while (!strFolder.empty() && strFolder != "." && (!pDone || !pDone->count(strFolder))) {
    int nErr = pFs->SyncDirectory(strFolder);
    if (nErr != fserr::kOk && nFirstErr == fserr::kOk) nFirstErr = nErr;
    if (pDone) pDone->insert(strFolder);
    std::string strParent = FolderOf(strFolder);
    if (strParent == strFolder) break;  // the root
    strFolder = strParent;
  }
  return nFirstErr;
}

int WriteTemporaryFile(const std::string& strPath, const std::function<int(FileHandle)>& fnWrite, bool bSync,
                       std::string* pstrTemp) {
  if (strPath.empty() || IsSep(strPath.back()) || !fnWrite || !pstrTemp) return fserr::kInvalid;
  FileSystem* pFs = GetFileSystem();
  size_t nSep = strPath.find_last_of(kPathSeparators);
  std::string strName = nSep == std::string::npos ? strPath : strPath.substr(nSep + 1);
  std::string strPrefix = nSep == std::string::npos ? std::string() : strPath.substr(0, nSep + 1);

  // A hidden name of this process that no other writer uses.
  std::string strTemp;
  FileHandle hFile = kInvalidFile;
  int nErr = fserr::kExists;
  for (int i = 0; i < kTempNameAttempts && nErr == fserr::kExists; ++i) {
    strTemp = strPrefix + "." + strName + ".tmp." + std::to_string(getpid()) + "." +
              std::to_string(g_ulTempCounter.fetch_add(1, std::memory_order_relaxed));
    nErr = pFs->Open(strTemp, kOpenWrite | kOpenCreate | kOpenExclusive, &hFile);
  }
  if (nErr != fserr::kOk) return nErr;

  nErr = fnWrite(hFile);
  if (nErr == fserr::kOk && bSync) nErr = pFs->Sync(hFile);
  int nCloseErr = pFs->Close(hFile);
  if (nErr == fserr::kOk) nErr = nCloseErr;
  if (nErr != fserr::kOk) {
    pFs->Unlink(strTemp);
    return nErr;
  }
  *pstrTemp = std::move(strTemp);
  return fserr::kOk;
}

int ReplaceFileContentsWith(const std::string& strPath, const std::function<int(FileHandle)>& fnWrite,
                            bool bSync) {
  std::string strTemp;
  int nErr = WriteTemporaryFile(strPath, fnWrite, bSync, &strTemp);
  if (nErr != fserr::kOk) return nErr;
  FileSystem* pFs = GetFileSystem();
  nErr = pFs->Rename(strTemp, strPath);
  if (nErr != fserr::kOk) {
    pFs->Unlink(strTemp);
    return nErr;
  }
  // The new content is in place; a folder that cannot be synced only makes
  // the rename less durable, and reporting a failure now would claim the old
  // content is still there.
  if (bSync) pFs->SyncDirectory(FolderOf(strPath));
  return fserr::kOk;
}

int ReadFileContents(const std::string& strPath, std::string* pstrOut) {
  if (!pstrOut) return fserr::kInvalid;
  FileSystem* pFs = GetFileSystem();
  FileHandle hFile = kInvalidFile;
  int nErr = pFs->Open(strPath, kOpenRead, &hFile);
  if (nErr != fserr::kOk) return nErr;
  std::string strData;
  for (;;) {
    size_t nOld = strData.size();
    strData.resize(nOld + kReadChunk);
    size_t nRead = 0;
    nErr = pFs->Read(hFile, strData.data() + nOld, kReadChunk, &nRead);
    strData.resize(nOld + nRead);
    if (nErr != fserr::kOk || nRead == 0) break;
  }
  pFs->Close(hFile);
  if (nErr == fserr::kOk) pstrOut->swap(strData);
  return nErr;
}

int WriteAll(FileHandle hFile, const void* pData, size_t nLen) {
  if (!pData && nLen) return fserr::kInvalid;
  FileSystem* pFs = GetFileSystem();
  const char* p = static_cast<const char*>(pData);
  while (nLen > 0) {
    size_t nWritten = 0;
    int nErr = pFs->Write(hFile, p, nLen, &nWritten);
    if (nErr != fserr::kOk) return nErr;
    // A write that makes no progress would loop for ever.
    if (nWritten == 0 || nWritten > nLen) return fserr::kIo;
    p += nWritten;
    nLen -= nWritten;
  }
  return fserr::kOk;
}

int ReadAll(FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) {
  if (!pnRead || (!pBuf && nLen)) return fserr::kInvalid;
  FileSystem* pFs = GetFileSystem();
  char* p = static_cast<char*>(pBuf);
  *pnRead = 0;
  while (*pnRead < nLen) {
    size_t nRead = 0;
    int nErr = pFs->Read(hFile, p + *pnRead, nLen - *pnRead, &nRead);
    if (nErr != fserr::kOk) return nErr;
    if (nRead == 0) break;
    *pnRead += nRead;
  }
  return fserr::kOk;
}

}  // namespace platform
