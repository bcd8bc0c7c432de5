#include "online_probe.h"

#include <curl/curl.h>

#include <chrono>

#include "http_settings.h"
#include "http_url.h"

OnlineProbe::OnlineProbe(std::string strHost, uint32_t nConnectTimeoutMs)
    : m_strUrl(zlhttp::ResolveRequestUrl(strHost + "/", zlhttp::GetHttpSettings().strScheme)),
      m_nConnectTimeoutMs(nConnectTimeoutMs) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

bool OnlineProbe::ProbeNow() {
  CURL* pCurl = curl_easy_init();
  if (!pCurl) return false;
  // The connection alone: no TLS handshake, no request.
  std::string strTcpUrl = m_strUrl;
  if (strTcpUrl.rfind("https://", 0) == 0 && strTcpUrl.find(':', 8) == std::string::npos) {
    size_t nSlash = strTcpUrl.find('/', 8);
    strTcpUrl.insert(nSlash == std::string::npos ? strTcpUrl.size() : nSlash, ":443");
  }
  if (strTcpUrl.rfind("https://", 0) == 0) strTcpUrl.replace(0, 5, "http");
  curl_easy_setopt(pCurl, CURLOPT_URL, strTcpUrl.c_str());
  curl_easy_setopt(pCurl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_nConnectTimeoutMs));
  bool bReachable = curl_easy_perform(pCurl) == CURLE_OK;
  curl_easy_cleanup(pCurl);
  return bReachable;
}

void OnlineProbe::Start(uint32_t nIntervalMs, Report fnReport) {
  Stop();
  {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_bStop = false;
  }
  m_thProbe = std::thread([this, nIntervalMs, fnReport = std::move(fnReport)] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_csLock);
        if (m_cvStop.wait_for(lock, std::chrono::milliseconds(nIntervalMs), [this] { return m_bStop; })) return;
      }
      fnReport(ProbeNow());
    }
  });
}

void OnlineProbe::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_bStop = true;
  }
  m_cvStop.notify_all();
  if (m_thProbe.joinable()) m_thProbe.join();
}
