// A small host around the module linked into the benchmark program: the
// host platform object with the client-server channel (key requests go to
// rfsd's key service over HTTP), the module started on it, and a message
// pump for the window thread.
//
// The thread that constructs the host and calls Start owns the engine's
// window, so it must be the thread that pumps (Pump, PumpUntil); read
// results and status changes run there. Status changes are recorded in an
// atomic; everything else is for that one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host_platform.h"

class CsChannelHost;

namespace roambench {

class InProcessHost {
 public:
  // strStoreHost is rfsd's "addr:port"; the module's settings (HOME, user,
  // online state, store host, bin path) must be in place already.
  InProcessHost(std::string strStoreHost, uint32_t ulUin, std::string strPassword);
  // Stops the roaming system and cleans the module up.
  ~InProcessHost();
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;

  // Starts the module and the roaming system and pumps until the tree
  // answer has set the status; true for ROAM_STATUS_READY.
  bool Start(uint32_t nTimeoutMs);
  int32_t Status() const { return m_nStatus.load(); }

  // Dispatches what the calling thread's queue holds; the count.
  static int Pump();
  // Pumps and polls bDone about every millisecond; true once it holds,
  // false after nTimeoutMs.
  static bool PumpUntil(const std::function<bool()>& bDone, uint32_t nTimeoutMs);

  // New connections the host HTTP library has opened so far (0 when its
  // diagnostics are not there).
  static uint64_t HttpConnectionCount();

 private:
  static void OnStatus(void* pUserData, int32_t nStatus);

  HostPlatform m_oPlatform;
  std::unique_ptr<CsChannelHost> m_pChannel;
  std::atomic<int32_t> m_nStatus{0};
  bool m_bStarted = false;
};

}  // namespace roambench
