// Helpers shared by the cloud client's tests: a receiver that records the
// reports of RfsApi, the client's log category, control of the engine
// library's signed-in user, and the loopback server set up as the storage
// host.
//
// ReportLog may be fed from any thread (reports come on the HTTP library's
// event thread); its members are guarded by m_mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/rfs_api_callback.h"
#include "log_capture.h"
#include "test_http_server.h"

struct Report {
  uint32_t nRequestId;
  bool bFailed;
  std::string strBody;
};

class ReportLog : public IRfsApiCallback {
 public:
  void OnRfsApiResult(uint32_t nRequestId, bool bFailed, const uint8_t* pData, uint32_t ulDataLen) override {
    std::string strBody = pData ? std::string(reinterpret_cast<const char*>(pData), ulDataLen) : std::string();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_onReport) m_onReport(nRequestId);
    m_vecReports.push_back({nRequestId, bFailed, strBody});
    m_cond.notify_all();
  }

  // Runs inside OnRfsApiResult, before the report is recorded, under m_mutex.
  void SetOnReport(std::function<void(uint32_t)> onReport) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onReport = std::move(onReport);
  }

  bool WaitForCount(size_t nCount, uint32_t nTimeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                           [&] { return m_vecReports.size() >= nCount; });
  }

  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecReports;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::function<void(uint32_t)> m_onReport;
  std::vector<Report> m_vecReports;
};

// The client logs in category "rfs" only: its tests capture that category
// (roamtest::LogCapture in tests/support).
constexpr const char* kClientLogCategory = "rfs";

// Sets the user that the engine library reports (the library the module
// loads from its program folder); false when that library is unavailable.
bool SetEngineUin(uint32_t ulUin);

// Lets the paths of all five commands answer with oResponse.
void RespondToAllCommands(roamtest::TestHttpServer& server, roamtest::TestResponse oResponse);

// The raw bytes of an answer: status line, the extra header lines,
// "Connection: close", a "Content-Length" line when bContentLength, the body.
std::string RawAnswer(int32_t nStatus, const std::string& strBody, const std::string& strExtraHeaders = "",
                      bool bContentLength = true);
