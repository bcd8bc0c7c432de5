/*
 * Sets up what the serving loop needs, runs the loop on the calling thread and takes everything
 * down again. The order matters: the user is checked first, then the stop signals are blocked, the
 * socket is claimed, the module is opened and the I/O thread is started. A step that fails prints
 * its reason to stderr and ends with 1; otherwise the loop's own result becomes the exit code.
 */
#include "host_service_main.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control_server.h"
#include "control_socket.h"
#include "host_service.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "roam_host.h"

namespace {

constexpr uint32_t kDefaultRetryMs = 30000;
constexpr uint32_t kWakeMessage = platform::WM_APP + 0x77;

// The value must be a whole decimal number from 1 to 86400000 (24 hours); anything else silently
// gives the default. "5000" gives 5000, while "5s" stops the parse at the s and "0" fails the
// range, so both give 30000.
uint32_t RetryMsSetting() {
  const char* pszValue = std::getenv("ZeltoServeRetryMs");
  if (!pszValue || !*pszValue) return kDefaultRetryMs;
  char* pEnd = nullptr;
  unsigned long nValue = std::strtoul(pszValue, &pEnd, 10);
  return *pEnd == '\0' && nValue > 0 && nValue <= 86400000UL ? static_cast<uint32_t>(nValue) : kDefaultRetryMs;
}

// Blocked in every thread (the module's come later and inherit the mask):
// they arrive through the I/O thread's signalfd instead.
int BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // A blocked signal stays pending instead of ending the process, which is what lets the signalfd
  // read it.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

int RunHostService(const ClientSettings& settings) {
  std::string strError;
  if (!settings.ulUin) {
    std::fprintf(stderr, "zelto-host: no user: set ZeltoUin (or give --uin)\n");
    return 1;
  }
  std::string strSocket = ControlSocketPath(settings.ulUin, &strError);
  if (strSocket.empty() || !PrepareControlFolder(strSocket, &strError)) {
    std::fprintf(stderr, "zelto-host: %s\n", strError.c_str());
    return 1;
  }
  int fdSignal = BlockStopSignals();
  if (fdSignal < 0) {
    std::fprintf(stderr, "zelto-host: cannot take the stop signals: %s\n", std::strerror(errno));
    return 1;
  }
  // Before the module loads: a second host for the user touches nothing.
  // Clients that come meanwhile wait in the backlog.
  int fdListen = ListenControlSocket(strSocket, &strError);
  if (fdListen < 0) {
    std::fprintf(stderr, "zelto-host: %s\n", strError.c_str());
    ::close(fdSignal);
    return 1;
  }
  RoamHost host(settings);
  host.SetStatusListener([](int32_t nStatus) {
    std::fprintf(stderr, "zelto-host: status %d %s\n", nStatus, RoamStatusName(nStatus));
  });
  if (!host.Open(&strError)) {
    std::fprintf(stderr, "zelto-host: %s\n", strError.c_str());
    ::close(fdSignal);
    ::close(fdListen);
    ::unlink(strSocket.c_str());
    return 1;
  }
  // Taken here because the lambda is called from other threads, where the current id would name
  // the wrong message queue.
  uint32_t nHostThread = platform::GetCurrentThreadId();
  auto fnWake = [nHostThread] { platform::PostThreadMessage(nHostThread, kWakeMessage, 0, 0); };
  ControlServer server(fdListen, fdSignal, fnWake);
  if (!server.Start(&strError)) {
    std::fprintf(stderr, "zelto-host: %s\n", strError.c_str());
    return 1;
  }
  std::fprintf(stderr, "zelto-host: serving user %u on %s (pid %ld)\n", settings.ulUin, strSocket.c_str(),
               static_cast<long>(::getpid()));
  // Declared last: it keeps references to host and server, so it must be destroyed before them.
  HostService service(host, server, RetryMsSetting(), fnWake);
  int nCode = service.Run();
  // No new clients from here on; the stop saves the index.
  server.Stop();
  ::unlink(strSocket.c_str());
  host.Close();
  std::fprintf(stderr, "zelto-host: stopped\n");
  return nCode;
}
