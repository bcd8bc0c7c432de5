// Globals of the module frame.
//
// g_pPlatform is the platform object given to Startup, null before Startup
// and after Cleanup. No lock: the host calls the entry points one thread at
// a time; other threads only read it.
#pragma once

class IZeltoPlatform;

extern IZeltoPlatform* g_pPlatform;

#define ROAM_EXPORT extern "C" __attribute__((visibility("default")))
