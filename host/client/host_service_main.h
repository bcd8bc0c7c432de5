// The setup of zelto-host serve around HostService: the signals, the
// control socket, the RoamHost and the I/O thread. POSIX only. Runs on the
// program's main thread, which becomes the module's window thread.
#pragma once

#include "client_settings.h"

// The exit code: 0 after a clean stop, 1 when serving could not begin.
int RunHostService(const ClientSettings& settings);
