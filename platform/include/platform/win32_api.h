// <windows.h> for code that also uses the platform layer's headers (Windows
// builds only). The system header maps many function names to their A/W
// forms with macros and defines the WM_ constants as macros; both would
// rename or break the platform layer's own functions and constants of the
// same names, so they are undefined here. Include this in place of
// <windows.h> and after the platform headers; call the system's functions
// by their W names (RegisterClassW, PostMessageW, LoadLibraryW, ...).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef RegisterClass
#undef UnregisterClass
#undef CreateWindow
#undef PostMessage
#undef PostThreadMessage
#undef GetMessage
#undef PeekMessage
#undef DispatchMessage
#undef DefWindowProc
#undef WNDCLASS
#undef LoadLibrary
#undef GetEnvironmentVariable
#undef WM_NULL
#undef WM_QUIT
#undef WM_APP
