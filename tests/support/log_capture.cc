/*
 * Collects log lines in memory so that they can be searched later. The constructor registers
 * OnLine as the log's sink with this object as its user pointer, and the destructor unregisters
 * it. OnLine filters by category and appends under the mutex that the query methods also take.
 */
#include "log_capture.h"

#include <algorithm>

#include "zelto/zklog.h"

namespace roamtest {

// A null category captures everything, while "" captures only lines whose category is empty or
// null. Both members are set before the sink is registered, since OnLine reads them without the
// lock.
LogCapture::LogCapture(const char* pszCategory)
    : m_strCategory(pszCategory ? pszCategory : ""), m_bAllCategories(pszCategory == nullptr) {
  ZKPLog_SetLineSink(&LogCapture::OnLine, this);
}

LogCapture::~LogCapture() { ZKPLog_SetLineSink(nullptr, nullptr); }

void LogCapture::OnLine(int32_t nLevel, const char* pszCategory, const char* pszMessage, void* pUser) {
  auto* pSelf = static_cast<LogCapture*>(pUser);
  std::string strCategory = pszCategory ? pszCategory : "";
  if (!pSelf->m_bAllCategories && strCategory != pSelf->m_strCategory) return;
  std::lock_guard<std::mutex> lock(pSelf->m_mutex);
  pSelf->m_vecRecords.push_back({nLevel, std::move(strCategory), pszMessage ? pszMessage : ""});
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> vecLines;
  for (const LogRecord& oRecord : m_vecRecords) vecLines.push_back(oRecord.strMessage);
  return vecLines;
}

// Returns a copy, so the caller can walk it while new lines arrive.
std::vector<LogRecord> LogCapture::Records() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecRecords;
}

bool LogCapture::Contains(const std::string& strText) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Substring match: "set" finds "key set", which HasMessage, comparing whole messages, would not.
  return std::any_of(m_vecRecords.begin(), m_vecRecords.end(), [&](const LogRecord& oRecord) {
    return oRecord.strMessage.find(strText) != std::string::npos;
  });
}

bool LogCapture::HasMessage(const std::string& strMessage) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::any_of(m_vecRecords.begin(), m_vecRecords.end(),
                     [&](const LogRecord& oRecord) { return oRecord.strMessage == strMessage; });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_vecRecords.clear();
}

}  // namespace roamtest
