// The server's log: one line per event on stderr, each with a UTC time
// stamp. Lines name the user and the request; store keys, passwords and the
// secret never reach it, and outside text goes through LogText first.
//
// Lines are collected in memory and written in batches: by a background
// thread every kLogFlushInterval, by the caller once 64 KiB are waiting,
// and by FlushLog (called when serving ends and at exit), so that a busy
// server does not make one write per request. Thread-safe: one mutex guards
// the buffer, and a line is always written whole.
#pragma once

#include <chrono>
#include <string_view>

namespace rfsd {

constexpr std::chrono::milliseconds kLogFlushInterval{500};

void LogLine(std::string_view strLine);
// Writes what is waiting now.
void FlushLog();

}  // namespace rfsd
