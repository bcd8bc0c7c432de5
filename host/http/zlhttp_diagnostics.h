// Diagnostics of ZLHttp.so beyond the module's contract, for benchmarks and
// tests that load the library. Thread-safe.
#pragma once

#include <cstdint>

extern "C" {
// Number of new connections the library has opened so far (reused
// keep-alive connections do not count), summed over finished transfers.
using PFN_zlGetConnectionCount = uint64_t (*)(void);
}
