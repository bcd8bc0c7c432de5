/*
 * Tries to connect to the host at a fixed interval on its own thread and reports each result
 * through a callback on that thread. Starting again first ends the earlier run, and stopping joins
 * the thread, so neither may be done from the callback.
 */
#include "online_probe.h"

#include <chrono>

#include "http_settings.h"
#include "http_url.h"

OnlineProbe::OnlineProbe(std::string strHost, uint32_t nConnectTimeoutMs)
    : m_strUrl(zlhttp::ResolveRequestUrl(strHost + "/", zlhttp::GetHttpSettings().strScheme)),
      m_nConnectTimeoutMs(nConnectTimeoutMs) {}

bool OnlineProbe::ProbeNow() { return ConnectsWithin(m_strUrl, m_nConnectTimeoutMs); }

void OnlineProbe::Start(uint32_t nIntervalMs, Report fnReport) {
  Stop();
  {
    platform::MutexLock lock(m_csLock);
    m_bStop = false;
  }
  m_thProbe = std::thread([this, nIntervalMs, fnReport = std::move(fnReport)] {
    for (;;) {
      {
        platform::MutexLock lock(m_csLock);
        // True means a stop was asked for. An interval that runs out gives false and leads to a
        // probe, so the first report comes after one full interval.
        if (m_cvStop.wait_for(lock.Native(), std::chrono::milliseconds(nIntervalMs),
                              [this]() REQUIRES(m_csLock) { return m_bStop; }))
          return;
      }
      fnReport(ProbeNow());
    }
  });
}

void OnlineProbe::Stop() {
  {
    platform::MutexLock lock(m_csLock);
    m_bStop = true;
  }
  m_cvStop.notify_all();
  if (m_thProbe.joinable()) m_thProbe.join();
}
