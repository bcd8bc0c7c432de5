/*
 * Turns the engine's upload, download and delete calls into entries of one ordered list and leaves
 * them there until a test answers them by request id. The three command methods differ only in
 * what they hand to Start, which checks, numbers and records the command together with its
 * callback. Answer finds the entry again, marks it and runs the callback. Entries stay listed
 * after their answer, so a test can look at the whole history.
 */
#include "fake_cloud_commands.h"

#include "cloud/rfs_api_callback.h"

namespace enginetest {

bool FakeCloudCommands::Start(CloudCommandKind eKind, std::string strHost, const char* pstrDir,
                              const char* pstrName, const uint8_t* pData, uint32_t ulDataLen,
                              IRfsApiCallback* pCallback, uint32_t* pnRequestId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A refused or malformed call uses up no id and leaves *pnRequestId untouched.
  if (m_bRefuse || !pstrDir || !pstrName || !pnRequestId) return false;
  Pending oPending;
  oPending.oCommand.eKind = eKind;
  oPending.oCommand.strHost = std::move(strHost);
  std::string strDir = pstrDir;
  // Both spellings of a folder give the same path: "/123/" and "/123" with "a.dat" become
  // "/123/a.dat", and an empty folder gives "/a.dat".
  oPending.oCommand.strPath = strDir + (strDir.empty() || strDir.back() != '/' ? "/" : "") + pstrName;
  if (pData) oPending.oCommand.strData.assign(reinterpret_cast<const char*>(pData), ulDataLen);
  // Ids start at 1, because the engine's tasks use 0 for no request in flight. The caller's id is
  // written before the lock is released, so an Answer from another thread cannot overtake it.
  oPending.oCommand.nRequestId = m_nNextId++;
  oPending.pCallback = pCallback;
  *pnRequestId = oPending.oCommand.nRequestId;
  m_vecCommands.push_back(oPending);
  return true;
}

bool FakeCloudCommands::StoreFileOverwrite(std::string strHost, const char* pstrDir, const char* pstrName,
                                           const uint8_t* pData, uint32_t ulDataLen, IRfsApiCallback* pCallback,
                                           uint32_t* pnRequestId) {
  return Start(CloudCommandKind::kUpload, std::move(strHost), pstrDir, pstrName, pData, ulDataLen, pCallback,
               pnRequestId);
}

bool FakeCloudCommands::StoreFileDownload(std::string strHost, const char* pstrDir, const char* pstrName,
                                          IRfsApiCallback* pCallback, uint32_t* pnRequestId) {
  return Start(CloudCommandKind::kDownload, std::move(strHost), pstrDir, pstrName, nullptr, 0, pCallback,
               pnRequestId);
}

bool FakeCloudCommands::StoreFileDelete(std::string strHost, const char* pstrDir, const char* pstrName,
                                        IRfsApiCallback* pCallback, uint32_t* pnRequestId) {
  return Start(CloudCommandKind::kDelete, std::move(strHost), pstrDir, pstrName, nullptr, 0, pCallback,
               pnRequestId);
}

bool FakeCloudCommands::IsRequestListEmpty() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Answered entries remain in the list, so the flag decides and not the list's size.
  for (const Pending& oPending : m_vecCommands) {
    if (!oPending.oCommand.bAnswered) return false;
  }
  return true;
}

void FakeCloudCommands::SetKey(std::string strOption, std::string strKey) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_strOption = std::move(strOption);
  m_strKey = std::move(strKey);
}

void FakeCloudCommands::GetKey(std::string* pstrOption, std::string* pstrKey) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (pstrOption) *pstrOption = m_strOption;
  if (pstrKey) *pstrKey = m_strKey;
}

std::vector<CloudCommand> FakeCloudCommands::Commands() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<CloudCommand> vecCommands;
  for (const Pending& oPending : m_vecCommands) vecCommands.push_back(oPending.oCommand);
  return vecCommands;
}

std::vector<CloudCommand> FakeCloudCommands::Commands(CloudCommandKind eKind) {
  std::vector<CloudCommand> vecCommands;
  // Filters a copy: Commands() takes the mutex itself, and locking it here as well would deadlock.
  for (const CloudCommand& oCommand : Commands()) {
    if (oCommand.eKind == eKind) vecCommands.push_back(oCommand);
  }
  return vecCommands;
}

std::optional<CloudCommand> FakeCloudCommands::Last(CloudCommandKind eKind, const std::string& strPath) {
  std::optional<CloudCommand> oLast;
  for (const CloudCommand& oCommand : Commands(eKind)) {
    if (oCommand.strPath == strPath) oLast = oCommand;
  }
  return oLast;
}

bool FakeCloudCommands::Answer(uint32_t nRequestId, bool bFailed, const std::string& strBody,
                               std::optional<int32_t> nHttpStatus) {
  IRfsApiCallback* pCallback = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_vecCommands.begin();
    while (it != m_vecCommands.end() && it->oCommand.nRequestId != nRequestId) ++it;
    if (it == m_vecCommands.end() || it->oCommand.bAnswered) return false;
    // Marked before the callback runs: a second Answer for this id returns false, and a completion
    // that asks IsRequestListEmpty no longer counts this request.
    it->oCommand.bAnswered = true;
    pCallback = it->pCallback;
  }
  // The lock is gone by now because a completion may start the next command, which locks m_mutex
  // and may reallocate the list; hence the copied pointer instead of the iterator. The body's
  // bytes are only lent for the length of the call.
  if (pCallback && nHttpStatus) {
    pCallback->OnRfsApiAnswer(nRequestId, *nHttpStatus, bFailed, reinterpret_cast<const uint8_t*>(strBody.data()),
                              static_cast<uint32_t>(strBody.size()));
  } else if (pCallback) {
    pCallback->OnRfsApiResult(nRequestId, bFailed, reinterpret_cast<const uint8_t*>(strBody.data()),
                              static_cast<uint32_t>(strBody.size()));
  }
  return true;
}

std::string FakeCloudCommands::UploadAnswer(int32_t nUpdateTime, size_t nSize, const std::string& strLocation) {
  return "{\"updatetime\":" + std::to_string(nUpdateTime) + ",\"fsize\":" + std::to_string(nSize) +
         ",\"location\":\"" + strLocation + "\"}";
}

// Commands already started are not affected and can still be answered.
void FakeCloudCommands::Refuse(bool bRefuse) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bRefuse = bRefuse;
}

}  // namespace enginetest
