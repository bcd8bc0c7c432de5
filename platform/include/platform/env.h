// Process environment and the user's folders.
//
// GetEnvironmentVariable reads the live environment. GetDocumentsFolder is
// $XDG_DOCUMENTS_DIR when it is set to an absolute path, else
// $HOME/Documents when HOME is absolute; the folder is created if it is
// missing. No folder (rather than one below the working directory) when
// neither names one. Paths are UTF-8 without a trailing separator. Thread-safe
// as long as nobody changes the environment at the same time.
#pragma once

#include <string>

namespace platform {

// False when the variable is not set.
bool GetEnvironmentVariable(const char* pszName, std::string* pstrValue);

// False when no folder can be named or created.
bool GetDocumentsFolder(std::string* pstrPath);

// The native path separator.
constexpr char kPathSeparator = '/';

// True for a path that starts at the root of the file system.
bool IsAbsolutePath(const std::string& strPath);

}  // namespace platform
