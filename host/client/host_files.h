// What differs between the systems for a client host: the file names of
// the module and the engine library in the host program folder, and how a
// process setting (environment variable) is set for the module and the
// libraries, which read them with the system's calls. Any thread, but not
// while another thread reads or changes the environment.
#pragma once

#include <string>

#ifdef _WIN32
inline constexpr char kModuleFileName[] = "appdataroam.dll";
inline constexpr char kEngineLibraryFileName[] = "coreserviceengine.dll";
#else
inline constexpr char kModuleFileName[] = "libappdataroam.so";
inline constexpr char kEngineLibraryFileName[] = "coreserviceengine.so";
#endif

// strFolder joined with pszName by the native separator.
std::string PathInFolder(const std::string& strFolder, const char* pszName);

// Sets the variable for this process; false when that fails.
bool SetProcessSetting(const char* pszName, const std::string& strValue);
