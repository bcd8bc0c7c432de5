// Process environment and the user's folders.
//
// GetEnvironmentVariable reads the live environment. GetDocumentsFolder is
// $XDG_DOCUMENTS_DIR when set, else $HOME/Documents (on Windows: the shell's
// Documents folder); the folder is created if it is missing. Paths are
// UTF-8 without a trailing separator. Thread-safe
// as long as nobody changes the environment at the same time.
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

}  // namespace platform
