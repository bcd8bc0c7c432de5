/*
 * Passes file calls on to a real file system and lets rules turn chosen ones into errors. Each
 * override first asks Decide, which records the call, counts it for the matching rules and names
 * the error, if there is one; just Close reaches the real file system in spite of a fault. Open
 * remembers the path of each handle in m_mapHandles, so that calls which carry a handle can be
 * matched by path.
 */
#include "fault_fs.h"

#include <algorithm>

namespace roamtest {

FaultRule FailEvery(unsigned nOps, int nErr, std::string strInfix) {
  FaultRule oRule;
  oRule.strInfix = std::move(strInfix);
  oRule.nOps = nOps;
  // Failing from the first matching call on, together with bPersistent, means every one.
  oRule.nFailAt = 1;
  oRule.nErr = nErr;
  oRule.bPersistent = true;
  return oRule;
}

size_t FaultFs::AddRule(const FaultRule& oRule) {
  std::lock_guard<std::mutex> lock(m_mutex);
  RuleState state;
  state.oRule = oRule;
  m_vecRules.push_back(std::move(state));
  return m_vecRules.size() - 1;
}

void FaultFs::DisarmAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (RuleState& rule : m_vecRules) rule.bArmed = false;
}

void FaultFs::ClearRules() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Rule ids are indexes into this list: after a clear, an old id gives zero counts until a new
  // rule takes its place.
  m_vecRules.clear();
}

size_t FaultFs::MatchingCalls(size_t nRule) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return nRule < m_vecRules.size() ? m_vecRules[nRule].nCalls : 0;
}

size_t FaultFs::FaultsOf(size_t nRule) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return nRule < m_vecRules.size() ? m_vecRules[nRule].nFaults : 0;
}

size_t FaultFs::FaultsInjected() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nInjected;
}

std::vector<std::string> FaultFs::Trace(size_t nRule) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return nRule < m_vecRules.size() ? m_vecRules[nRule].vecTrace : std::vector<std::string>();
}

std::vector<std::string> FaultFs::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecCalls;
}

bool FaultFs::FailCall(size_t nCall, int nErr) {
  // Calls and AddRule both take m_mutex, which is not recursive, so it cannot be held across them.
  size_t nMade = Calls().size();
  if (nCall <= nMade) return false;
  FaultRule oRule;
  // The new rule counts from now on: with 5 calls made, failing call 8 means failing its 3rd.
  oRule.nFailAt = nCall - nMade;
  oRule.nErr = nErr;
  AddRule(oRule);
  return true;
}

void FaultFs::LimitTransfer(size_t nMaxRead, size_t nMaxWrite) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nMaxRead = nMaxRead;
  m_nMaxWrite = nMaxWrite;
}

size_t FaultFs::TransferLimit(bool bWrite) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return bWrite ? m_nMaxWrite : m_nMaxRead;
}

int FaultFs::Decide(FaultOp eOp, const char* pszOp, const std::string& strPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Recorded before any rule is looked at, so the numbering that FailCall uses includes calls no
  // rule matches.
  m_vecCalls.push_back(pszOp);
  int nErr = 0;
  for (RuleState& rule : m_vecRules) {
    const FaultRule& r = rule.oRule;
    if ((r.nOps & eOp) == 0) continue;
    if (strPath.compare(0, r.strPrefix.size(), r.strPrefix) != 0) continue;
    if (strPath.find(r.strInfix) == std::string::npos) continue;
    if (r.idThread != std::thread::id() && r.idThread != std::this_thread::get_id()) continue;
    // Counted even when disarmed, so the count stays a true position in the run of calls.
    ++rule.nCalls;
    // With nFailAt 3, call 3 fails; calls 4, 5 and so on fail too if the rule is persistent.
    bool bFail = rule.bArmed && r.nFailAt &&
                 (rule.nCalls == r.nFailAt || (r.bPersistent && rule.nCalls > r.nFailAt));
    rule.vecTrace.push_back(std::string(pszOp) + " " + strPath + (bFail ? " (failed)" : ""));
    // The first failing rule in order of adding sets the error and gets the fault counted. Later
    // rules still count and trace the call.
    if (bFail && !nErr) {
      ++rule.nFaults;
      nErr = r.nErr;
    }
  }
  if (nErr) ++m_nInjected;
  return nErr;
}

std::string FaultFs::HandlePath(platform::FileHandle hFile) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapHandles.find(hFile);
  // Starts with a control character, so a rule with a normal path prefix does not match an unknown
  // handle.
  return it == m_mapHandles.end() ? std::string("\x01unknown handle") : it->second;
}

int FaultFs::Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) {
  // Any open with the write flag counts as a write, also one that reads as well.
  if (int nErr = Decide((nFlags & platform::kOpenWrite) ? kOpenWrite : kOpenRead, "Open", strPath)) {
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
  if (int nErr = Decide(kRead, "Read", HandlePath(hFile))) {
    if (pnRead) *pnRead = 0;
    return nErr;
  }
  // With a limit of 4, a read of 10 bytes asks for 4, and the caller has to loop for the rest.
  return m_pReal->Read(hFile, pBuf, std::min(nLen, TransferLimit(false)), pnRead);
}

int FaultFs::Write(platform::FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) {
  if (int nErr = Decide(kWrite, "Write", HandlePath(hFile))) {
    if (pnWritten) *pnWritten = 0;
    return nErr;
  }
  return m_pReal->Write(hFile, pBuf, std::min(nLen, TransferLimit(true)), pnWritten);
}

int FaultFs::Sync(platform::FileHandle hFile) {
  if (int nErr = Decide(kSync, "Sync", HandlePath(hFile))) return nErr;
  return m_pReal->Sync(hFile);
}

int FaultFs::Close(platform::FileHandle hFile) {
  int nFault = Decide(kClose, "Close", HandlePath(hFile));
  {
    // Forgotten before the real close: the system may give the same handle to another thread's
    // Open right after it, and a later erase would remove that new entry.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapHandles.erase(hFile);
  }
  int nErr = m_pReal->Close(hFile);
  // The injected error wins over the real result.
  return nFault ? nFault : nErr;
}

int FaultFs::Truncate(platform::FileHandle hFile, uint64_t ulSize) {
  if (int nErr = Decide(kTruncate, "Truncate", HandlePath(hFile))) return nErr;
  return m_pReal->Truncate(hFile, ulSize);
}

int FaultFs::Stat(const std::string& strPath, platform::FileInfo* pInfo) {
  if (int nErr = Decide(kStat, "Stat", strPath)) return nErr;
  return m_pReal->Stat(strPath, pInfo);
}

int FaultFs::MakeDirectory(const std::string& strPath) {
  if (int nErr = Decide(kMakeDirectory, "MakeDirectory", strPath)) return nErr;
  return m_pReal->MakeDirectory(strPath);
}

int FaultFs::Unlink(const std::string& strPath) {
  if (int nErr = Decide(kUnlink, "Unlink", strPath)) return nErr;
  return m_pReal->Unlink(strPath);
}

int FaultFs::Rename(const std::string& strFrom, const std::string& strTo) {
  // Only the source is matched; a rule on the target path does not see this call.
  if (int nErr = Decide(kRename, "Rename", strFrom)) return nErr;
  return m_pReal->Rename(strFrom, strTo);
}

int FaultFs::SyncDirectory(const std::string& strPath) {
  if (int nErr = Decide(kSyncDirectory, "SyncDirectory", strPath)) return nErr;
  return m_pReal->SyncDirectory(strPath);
}

}  // namespace roamtest
