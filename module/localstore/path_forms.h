// The path forms that link an application's (app id, path) pair to the
// index, the local cache and the cloud requests.
//
// strPath is "/" + the app id in decimal + the application's path,
// unchanged; the index uses the same text in UTF-16. The local cache lies
// below the user's appdata folder, GetUserDataPath(uin) + "appdata", which
// also holds dirinfo.json; strPath is appended with its backslashes turned
// into the native '/'. Names in strPath may come from the cloud store, so
// the local path is refused (empty) when strPath could leave the appdata
// folder or name another file than it says. Free of shared state; any
// thread.
#pragma once

#include <cstdint>
#include <string>

std::string BuildStrPath(uint32_t ulAppId, const std::string& strAppPath);
// The user's appdata folder (UTF-8, no trailing separator); empty for uin 0
// or when there is no user folder.
std::string GetAppDataFolder(uint32_t ulUin);
// False when a component (between '/' or '\') is "." or "..", or the text
// holds a control character (NUL included).
bool IsSafeStrPath(const std::u16string& strPath);
// The local cache path of strPath; empty for uin 0, no user folder or an
// unsafe strPath.
std::u16string BuildLocalFilePath(uint32_t ulUin, const std::u16string& strPath);
