#include "localstore/local_dir_mgr.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/fixed_log_texts.h"
#include "common/log.h"
#include "common/text_util.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

// Most cache files are small: one read of this size takes them whole.
constexpr size_t kFirstReadBytes = 16 * 1024;

bool IsSeparator(char16_t ch) { return ch == u'\\' || ch == u'/'; }

// Cache paths always start at the root; a relative one (no user folder)
// would land below the working directory.
bool IsRootedPath(const std::u16string& strFile) { return platform::IsAbsolutePath(WideToUtf8(strFile)); }

}  // namespace

std::u16string LocalDirMgr::GetParentDir(std::u16string strFile) {
  size_t nLen = strFile.size();
  if (nLen == 0) return strFile;
  // A trailing separator belongs to the folder itself, not to its parent.
  size_t nStart = IsSeparator(strFile[nLen - 1]) ? nLen - 1 : nLen;
  for (size_t i = nStart; i-- > 0;) {
    if (IsSeparator(strFile[i])) return strFile.substr(0, i + 1);
  }
  return strFile;
}

bool LocalDirMgr::LocalWriteFile(std::u16string strFile, const uint8_t* pData, uint32_t ulDataLen, bool bDurable) {
  if (strFile.empty() || !pData || !ulDataLen) {
    RFS_LOG_TEXT(fixed_log::kLocalWriteArgumentsRefused);
    return false;
  }
  if (!IsRootedPath(strFile)) {
    RFS_LOG_TEXT(u"if (!IsRootedPath(strFile))");
    return false;
  }
  // An existing folder is the normal case; a real failure shows in the write.
  platform::CreateDirectoryChain(WideToUtf8(GetParentDir(strFile)));
  if (platform::ReplaceFileContents(WideToUtf8(strFile), pData, ulDataLen, bDurable) != platform::fserr::kOk) {
    RFS_LOG_TEXT(fixed_log::kLocalFileOpenFailed);
    return false;
  }
  return true;
}

bool LocalDirMgr::LocalAppendFile(std::u16string strFile, const uint8_t* pData, uint32_t ulDataLen) {
  if (strFile.empty() || !pData || !ulDataLen || !IsRootedPath(strFile)) return false;
  platform::CreateDirectoryChain(WideToUtf8(GetParentDir(strFile)));
  if (!LocalFileExists(strFile)) return false;

  platform::FileSystem* pFs = platform::GetFileSystem();
  platform::FileHandle hFile = platform::kInvalidFile;
  if (pFs->Open(WideToUtf8(strFile), platform::kOpenWrite | platform::kOpenAppend, &hFile) != platform::fserr::kOk)
    return false;
  bool bOk = platform::WriteAll(hFile, pData, ulDataLen) == platform::fserr::kOk;
  pFs->Close(hFile);
  return bOk;
}

bool LocalDirMgr::LocalGetFileSize(std::u16string strFile, uint32_t& ulFileSize) {
  if (!IsRootedPath(strFile)) {
    RFS_LOG_TEXT(u"if (!IsRootedPath(strFile))");
    return false;
  }
  platform::FileInfo info;
  int nErr = platform::GetFileSystem()->Stat(WideToUtf8(strFile), &info);
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"lasterr = %lu", static_cast<uint32_t>(nErr));
    return false;
  }
  // Only the low 32 bits are kept; the store handles small files.
  ulFileSize = info.bIsDirectory ? 0 : static_cast<uint32_t>(info.ulSize);
  return true;
}

bool LocalDirMgr::LocalReadFile(std::u16string strFile, uint8_t** ppData, uint32_t& ulFileSize) {
  // The usual case, a cache file there to read, looks its path up once:
  // the size comes with the open, not from a look-up first. Any failure is
  // read again the long way, which reports what failed.
  if (ppData) {
    std::string strUtf8 = WideToUtf8(strFile);
    if (platform::IsAbsolutePath(strUtf8) && ReadWholeFile(strUtf8, ppData, ulFileSize)) return true;
  }
  return ReadSizedFile(std::move(strFile), ppData, ulFileSize);
}

bool LocalDirMgr::ReadWholeFile(const std::string& strFile, uint8_t** ppData, uint32_t& ulFileSize) {
  platform::FileSystem* pFs = platform::GetFileSystem();
  platform::FileHandle hFile = platform::kInvalidFile;
  uint64_t ulSize = platform::kUnknownSize;
  if (pFs->OpenForRead(strFile, &hFile, &ulSize) != platform::fserr::kOk) return false;
  std::unique_ptr<uint8_t[]> pData;
  size_t nHave = 0;
  bool bOk = ulSize == platform::kUnknownSize ? ReadToEnd(hFile, pData, nHave)
                                               : ReadSize(hFile, ulSize, pData, nHave);
  pFs->Close(hFile);
  // A roaming file always holds bytes.
  if (!bOk || nHave == 0) return false;
  *ppData = pData.release();
  ulFileSize = static_cast<uint32_t>(nHave);
  return true;
}

bool LocalDirMgr::ReadSize(platform::FileHandle hFile, uint64_t ulSize, std::unique_ptr<uint8_t[]>& pData,
                           size_t& nHave) {
  if (ulSize == 0 || ulSize > UINT32_MAX) return false;
  // Left uninitialized: every byte is read into it, or the read fails.
  pData.reset(new uint8_t[ulSize]);
  // The size is the opened file's own, not a second look-up of the path
  // (which a rename may have moved on): that much is the whole file as it
  // was opened. A file that came up short is read again the long way.
  return platform::ReadAll(hFile, pData.get(), ulSize, &nHave) == platform::fserr::kOk && nHave == ulSize;
}

bool LocalDirMgr::ReadToEnd(platform::FileHandle hFile, std::unique_ptr<uint8_t[]>& pData, size_t& nHave) {
  platform::FileSystem* pFs = platform::GetFileSystem();
  std::vector<uint8_t> vecData(kFirstReadBytes);
  nHave = 0;
  for (;;) {
    if (nHave == vecData.size()) vecData.resize(vecData.size() * 2);
    size_t nRead = 0;
    if (pFs->Read(hFile, vecData.data() + nHave, vecData.size() - nHave, &nRead) != platform::fserr::kOk) {
      return false;
    }
    if (nRead == 0) break;
    nHave += nRead;
    if (nHave > UINT32_MAX) return false;
  }
  if (nHave == 0) return true;
  pData.reset(new uint8_t[nHave]);
  std::memcpy(pData.get(), vecData.data(), nHave);
  return true;
}

bool LocalDirMgr::ReadSizedFile(std::u16string strFile, uint8_t** ppData, uint32_t& ulFileSize) {
  ulFileSize = 0;
  if (!ppData) RFS_LOG_TEXT(fixed_log::kLocalReadNoBuffer);
  if (!LocalGetFileSize(strFile, ulFileSize) || !ulFileSize || !ppData) {
    RFS_LOG(fixed_log::kLocalReadSizeFailedFormat, ulFileSize, strFile.c_str());
    return false;
  }

  *ppData = nullptr;
  platform::FileSystem* pFs = platform::GetFileSystem();
  platform::FileHandle hFile = platform::kInvalidFile;
  if (pFs->Open(WideToUtf8(strFile), platform::kOpenRead, &hFile) != platform::fserr::kOk) {
    RFS_LOG_TEXT(fixed_log::kLocalFileOpenFailed);
    return false;
  }
  std::unique_ptr<uint8_t[]> pBuffer(new uint8_t[ulFileSize]);
  size_t nRead = 0;
  // A file that shrank since its size was taken would leave the end of the
  // buffer undefined, so a short read counts as a failed read.
  if (platform::ReadAll(hFile, pBuffer.get(), ulFileSize, &nRead) != platform::fserr::kOk || nRead != ulFileSize) {
    RFS_LOG_TEXT(fixed_log::kLocalReadFailed);
    ulFileSize = 0;
    pFs->Close(hFile);
    return false;
  }
  pFs->Close(hFile);
  *ppData = pBuffer.release();
  return true;
}

bool LocalDirMgr::LocalFileExists(std::u16string strFile) {
  if (!IsRootedPath(strFile)) return false;
  platform::FileInfo info;
  int nErr = platform::GetFileSystem()->Stat(WideToUtf8(strFile), &info);
  return nErr == platform::fserr::kOk || nErr == platform::fserr::kAccessDenied;
}

bool LocalDirMgr::LocalDeleteFile(std::u16string strFile) {
  if (!IsRootedPath(strFile)) return false;
  return platform::GetFileSystem()->Unlink(WideToUtf8(strFile)) == platform::fserr::kOk;
}
