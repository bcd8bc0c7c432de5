// The server's log: one line per event on stderr, each with a UTC time
// stamp. Lines name the user and the request; store keys, passwords and the
// secret never reach it, and outside text goes through LogText first.
// Thread-safe: a process-wide mutex keeps lines whole.
#pragma once

#include <string_view>

namespace rfsd {

void LogLine(std::string_view strLine);

}  // namespace rfsd
