/*
 * Every operation first goes through Fails, which logs it and decides by its place in one sequence
 * shared by all operations whether it fails. The chosen call returns the set error without
 * reaching the real file system, except in Close.
 */
#include "faulty_file_system.h"

#include <algorithm>

namespace platform_test {

bool FaultyFileSystem::Fails(const char* pszName) {
  m_vecCalls.push_back(pszName);
  // The size just after the push is this call's 1-based number, so 0 never matches. Numbers run
  // from construction: after two calls, FailCall(3, nErr) hits the next one.
  return m_vecCalls.size() == m_nFailCall;
}

int FaultyFileSystem::Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) {
  // An injected failure leaves *phFile as the caller set it.
  if (Fails("Open")) return m_nFailErr;
  return m_pReal->Open(strPath, nFlags, phFile);
}

int FaultyFileSystem::Read(platform::FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) {
  if (Fails("Read")) return m_nFailErr;
  // With a limit of 3, a 10-byte request asks for 3, so callers must loop.
  return m_pReal->Read(hFile, pBuf, std::min(nLen, m_nMaxRead), pnRead);
}

int FaultyFileSystem::Write(platform::FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) {
  if (Fails("Write")) return m_nFailErr;
  return m_pReal->Write(hFile, pBuf, std::min(nLen, m_nMaxWrite), pnWritten);
}

int FaultyFileSystem::Sync(platform::FileHandle hFile) {
  if (Fails("Sync")) return m_nFailErr;
  return m_pReal->Sync(hFile);
}

int FaultyFileSystem::Close(platform::FileHandle hFile) {
  bool bFail = Fails("Close");
  // The real close runs even when failing, or the handle would leak.
  int nErr = m_pReal->Close(hFile);
  return bFail ? m_nFailErr : nErr;
}

int FaultyFileSystem::Stat(const std::string& strPath, platform::FileInfo* pInfo) {
  if (Fails("Stat")) return m_nFailErr;
  return m_pReal->Stat(strPath, pInfo);
}

int FaultyFileSystem::MakeDirectory(const std::string& strPath) {
  if (Fails("MakeDirectory")) return m_nFailErr;
  return m_pReal->MakeDirectory(strPath);
}

int FaultyFileSystem::Unlink(const std::string& strPath) {
  if (Fails("Unlink")) return m_nFailErr;
  return m_pReal->Unlink(strPath);
}

int FaultyFileSystem::Rename(const std::string& strFrom, const std::string& strTo) {
  if (Fails("Rename")) return m_nFailErr;
  return m_pReal->Rename(strFrom, strTo);
}

int FaultyFileSystem::Truncate(platform::FileHandle hFile, uint64_t ulSize) {
  if (Fails("Truncate")) return m_nFailErr;
  return m_pReal->Truncate(hFile, ulSize);
}

int FaultyFileSystem::SyncDirectory(const std::string& strPath) {
  if (Fails("SyncDirectory")) return m_nFailErr;
  return m_pReal->SyncDirectory(strPath);
}

}  // namespace platform_test
