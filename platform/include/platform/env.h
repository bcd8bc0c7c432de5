// Process environment and the user's folders.
//
// GetEnvironmentVariable reads the live environment. GetDocumentsFolder is
// $XDG_DOCUMENTS_DIR when it is set to an absolute path, else
// $HOME/Documents when HOME is absolute (on Windows: %ZeltoDocumentsDir%
// when absolute, else the shell's Documents folder); the folder is created
// if it is missing. No folder (rather than one below the working directory)
// when neither names one. Paths are UTF-8 without a trailing separator.
// Thread-safe as long as nobody changes the environment at the same time.
#pragma once

#include <string>

namespace platform {

// False when the variable is not set.
bool GetEnvironmentVariable(const char* pszName, std::string* pstrValue);

// False when no folder can be named or created.
bool GetDocumentsFolder(std::string* pstrPath);

// The native path separator, and every character that separates path
// components (Windows takes both '\\' and '/').
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
constexpr char kPathSeparators[] = "\\/";
#else
constexpr char kPathSeparator = '/';
constexpr char kPathSeparators[] = "/";
#endif

// True for a path that starts at the root of the file system (Windows: a
// drive letter with a separator, or a UNC path).
bool IsAbsolutePath(const std::string& strPath);

}  // namespace platform
