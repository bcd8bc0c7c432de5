// Tells whether the store host is reachable: a TCP connection to it (no
// request is sent), once on demand (ProbeNow) and then every interval on the
// probe's own thread, each result reported to a function (the host sets the
// engine library's online state with it).
//
// Threads: ProbeNow from any thread; the report function runs on the
// calling thread for ProbeNow and on the probe thread otherwise, never
// under the probe's lock. m_csLock guards the stop flag; Stop (and the
// destructor) wakes and joins the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread_annotations.h"

// True when a TCP connection to the host and port of strUrl (the scheme's
// port when it names none) opens within nTimeoutMs; no request is sent and
// no TLS handshake made. libcurl on Linux, Winsock on Windows.
bool ConnectsWithin(const std::string& strUrl, uint32_t nTimeoutMs);

class OnlineProbe {
 public:
  using Report = std::function<void(bool bReachable)>;

  // strHost: "host:port" (the scheme's port when none is given).
  OnlineProbe(std::string strHost, uint32_t nConnectTimeoutMs);
  ~OnlineProbe() { Stop(); }
  OnlineProbe(const OnlineProbe&) = delete;
  OnlineProbe& operator=(const OnlineProbe&) = delete;

  bool ProbeNow();
  // Probes every nIntervalMs from now on, reporting each result.
  void Start(uint32_t nIntervalMs, Report fnReport);
  void Stop();

 private:
  const std::string m_strUrl;         // set once
  const uint32_t m_nConnectTimeoutMs;  // set once
  platform::Mutex m_csLock;
  std::condition_variable m_cvStop;
  bool m_bStop GUARDED_BY(m_csLock) = false;
  std::thread m_thProbe;  // started by Start, joined by Stop (one host thread)
};
