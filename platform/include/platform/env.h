// Process environment and the user's folders.
//
// GetEnvironmentVariable reads the live environment. GetDocumentsFolder is
// $XDG_DOCUMENTS_DIR when it is set to an absolute path, else the
// XDG_DOCUMENTS_DIR line of the user-dirs file ($XDG_CONFIG_HOME/user-dirs.dirs
// when XDG_CONFIG_HOME is absolute, else $HOME/.config/user-dirs.dirs), else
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

// The Documents folder that the text of a user-dirs file names: the last
// XDG_DOCUMENTS_DIR="VALUE" line (white space around it and comment lines
// "#..." allowed), VALUE "$HOME/..." (or "$HOME") with strHome put in, or an
// absolute path; a backslash takes the next character as it is. False when
// no such line names one (a relative VALUE, an unquoted one, no HOME).
// POSIX only.
#ifndef _WIN32
bool ParseUserDirsDocuments(const std::string& strText, const std::string& strHome, std::string* pstrDir);
#endif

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
