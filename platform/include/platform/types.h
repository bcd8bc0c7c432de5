// Fixed-width names of the host's interface types.
//
// The module was designed against a 32-bit Windows host; these aliases keep
// the widths of that interface (DWORD is always 32 bits, whatever the word
// size) while pointer-size values are uintptr_t. Free of state; any thread.
#pragma once

#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
