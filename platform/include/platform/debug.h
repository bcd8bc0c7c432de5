// Debugger output (in place of OutputDebugStringA).
//
// One process-wide sink receives every text; by default it writes to stderr.
// The host and tests may replace it. Any thread may write; the sink itself
// must be thread-safe.
#pragma once

namespace platform {

using DebugSink = void (*)(const char* pszText);

void OutputDebugStringA(const char* pszText);

// Replaces the sink and returns the previous one (never null, so it can be
// put back); nullptr restores stderr.
DebugSink SetDebugSink(DebugSink pfnSink);

}  // namespace platform
