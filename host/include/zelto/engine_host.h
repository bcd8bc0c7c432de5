// Host-side control of the engine library coreserviceengine.so.
//
// The library's factory "GetZeltoEngine" fills the module's 52-entry table;
// entry 6 reports the signed-in user and entry 7 the connection state. The
// host sets both with the functions below (the host program and tests load
// the same library file, so they share its state). Initial values come from
// the settings "ZeltoUin" and "ZeltoOnlineState" when set, else 0. Any
// thread; the values are atomic.
#pragma once

#include <cstdint>

extern "C" {
using PFN_ZeltoEngineSetValue = void (*)(int32_t nValue);
// Exported as "ZeltoEngineSetUin" and "ZeltoEngineSetOnlineState".
}

constexpr char kZeltoEngineSetUinName[] = "ZeltoEngineSetUin";
constexpr char kZeltoEngineSetOnlineStateName[] = "ZeltoEngineSetOnlineState";
