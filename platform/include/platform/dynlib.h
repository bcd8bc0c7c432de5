// Run-time libraries (in place of LoadLibraryW / GetProcAddress).
//
// Libraries are opened by full path; a bare name, which the loader would
// search for, is refused. A library handle stays valid until FreeLibrary.
// Thread-safe.
#pragma once

#include <string>

// The file-name ending of a run-time library, as a UTF-16 literal to join
// to a name: u"engine" PLATFORM_LIBRARY_SUFFIX.
#ifdef _WIN32
#define PLATFORM_LIBRARY_SUFFIX u".dll"
#else
#define PLATFORM_LIBRARY_SUFFIX u".so"
#endif

namespace platform {

using LibraryHandle = void*;

// Loads the library at the full path; null when it cannot be loaded.
LibraryHandle LoadLibrary(const std::string& strPath);
// Address of the exported symbol, or null.
void* GetProcAddress(LibraryHandle hLib, const char* pszName);
void FreeLibrary(LibraryHandle hLib);
// Text of the last load failure on this thread (for logs).
std::string LastLibraryError();
// Folder (no trailing separator) of the loaded library or program that
// contains pAddress; empty when unknown.
std::string GetLibraryFolderOf(const void* pAddress);

}  // namespace platform
