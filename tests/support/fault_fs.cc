#include "fault_fs.h"

namespace roamtest {

void FaultFs::Watch(const std::string& strPrefix) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_strPrefix = strPrefix;
}

void FaultFs::OnlyThread(std::thread::id idThread) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_idThread = idThread;
}

void FaultFs::Arm(size_t nFailAt, int nErr, bool bPersistent) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nFailAt = nFailAt;
  m_nErr = nErr;
  m_bPersistent = bPersistent;
  m_bArmed = true;
  m_nCalls = 0;
  m_vecTrace.clear();
}

void FaultFs::Disarm() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bArmed = false;
}

size_t FaultFs::MatchingCalls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nCalls;
}

size_t FaultFs::FaultsInjected() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nInjected;
}

std::vector<std::string> FaultFs::Trace() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecTrace;
}

int FaultFs::Decide(const char* pszOp, const std::string& strPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (strPath.compare(0, m_strPrefix.size(), m_strPrefix) != 0) return 0;
  if (m_idThread != std::thread::id() && m_idThread != std::this_thread::get_id()) return 0;
  ++m_nCalls;
  bool bFail = m_bArmed && (m_nCalls == m_nFailAt || (m_bPersistent && m_nCalls > m_nFailAt));
  m_vecTrace.push_back(std::string(pszOp) + " " + strPath + (bFail ? " (failed)" : ""));
  if (!bFail) return 0;
  ++m_nInjected;
  return m_nErr;
}

std::string FaultFs::HandlePath(platform::FileHandle hFile) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapHandles.find(hFile);
  return it == m_mapHandles.end() ? std::string("\x01unknown handle") : it->second;
}

int FaultFs::Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) {
  if (int nErr = Decide("Open", strPath)) {
    if (phFile) *phFile = platform::kInvalidFile;
    return nErr;
  }
  int nErr = m_pReal->Open(strPath, nFlags, phFile);
  if (nErr == platform::fserr::kOk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapHandles[*phFile] = strPath;
  }
  return nErr;
}

int FaultFs::Read(platform::FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) {
  if (int nErr = Decide("Read", HandlePath(hFile))) {
    if (pnRead) *pnRead = 0;
    return nErr;
  }
  return m_pReal->Read(hFile, pBuf, nLen, pnRead);
}

int FaultFs::Write(platform::FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) {
  if (int nErr = Decide("Write", HandlePath(hFile))) {
    if (pnWritten) *pnWritten = 0;
    return nErr;
  }
  return m_pReal->Write(hFile, pBuf, nLen, pnWritten);
}

int FaultFs::Sync(platform::FileHandle hFile) {
  if (int nErr = Decide("Sync", HandlePath(hFile))) return nErr;
  return m_pReal->Sync(hFile);
}

int FaultFs::Close(platform::FileHandle hFile) {
  int nFault = Decide("Close", HandlePath(hFile));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapHandles.erase(hFile);
  }
  int nErr = m_pReal->Close(hFile);
  return nFault ? nFault : nErr;
}

int FaultFs::Stat(const std::string& strPath, platform::FileInfo* pInfo) {
  if (int nErr = Decide("Stat", strPath)) return nErr;
  return m_pReal->Stat(strPath, pInfo);
}

int FaultFs::MakeDirectory(const std::string& strPath) {
  if (int nErr = Decide("MakeDirectory", strPath)) return nErr;
  return m_pReal->MakeDirectory(strPath);
}

int FaultFs::Unlink(const std::string& strPath) {
  if (int nErr = Decide("Unlink", strPath)) return nErr;
  return m_pReal->Unlink(strPath);
}

int FaultFs::Rename(const std::string& strFrom, const std::string& strTo) {
  if (int nErr = Decide("Rename", strFrom)) return nErr;
  return m_pReal->Rename(strFrom, strTo);
}

int FaultFs::SyncDirectory(const std::string& strPath) {
  if (int nErr = Decide("SyncDirectory", strPath)) return nErr;
  return m_pReal->SyncDirectory(strPath);
}

}  // namespace roamtest
