// Collects the message of every line the log library writes while it
// lives (optionally of one category only), for tests that check what was
// logged. One capture at a time: it owns the log library's line sink.
//
// Lines come from any thread: m_mutex guards m_vecRecords.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace roamtest {

struct LogRecord {
  int32_t nLevel;
  std::string strCategory;
  std::string strMessage;
};

class LogCapture {
 public:
  // pszCategory: keep only the lines of that category; null keeps all.
  explicit LogCapture(const char* pszCategory = nullptr);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages, in order.
  std::vector<std::string> Lines();
  // Level, category and message of each line, in order.
  std::vector<LogRecord> Records();
  // True when some message holds strText anywhere.
  bool Contains(const std::string& strText);
  // True when some message is exactly strMessage (a fixed log text).
  bool HasMessage(const std::string& strMessage);
  void Clear();

 private:
  static void OnLine(int32_t nLevel, const char* pszCategory, const char* pszMessage, void* pUser);

  const std::string m_strCategory;
  const bool m_bAllCategories;
  std::mutex m_mutex;
  std::vector<LogRecord> m_vecRecords;
};

}  // namespace roamtest
