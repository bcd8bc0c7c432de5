// The largest answers the cloud client takes: a tree answer, and any other
// answer (a downloaded file, an upload or delete answer). A longer answer
// fails its request, so a broken or hostile store cannot make the client
// buffer without end.
//
// Settings (environment): "ZeltoMaxTreeBytes", default 67108864 (64 MiB,
// the tree of hundreds of thousands of files), and "ZeltoMaxFileBytes",
// default 8388608 (8 MiB, the store's own limit on a file). Each is a
// decimal number of bytes from 2 to 2147483647; anything else keeps the
// default. Read once, on the first GetAnswerLimits; any thread may call it
// after that first call has returned.
#pragma once

#include <cstdint>

struct AnswerLimits {
  uint32_t ulMaxTreeBytes;
  uint32_t ulMaxFileBytes;
};

// Reads the settings now.
AnswerLimits ReadAnswerLimits();
// The values read on the first call.
const AnswerLimits& GetAnswerLimits();
