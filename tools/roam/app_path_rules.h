// The rules an application path must keep to be stored, checked before a
// command asks the roaming system (which refuses such a path without a
// word): it starts with "/", names a file (no trailing "/", no empty part
// "//"), has no "." or ".." part, no backslash (a folder separator on the
// module's native platform) and no control character. Pure; any thread.
#pragma once

#include <string>

// Empty when strPath keeps the rules; else the rule it breaks, with the
// path (escaped for the terminal). bFolder: strPath names a folder (a
// trailing "/" is then allowed).
std::string AppPathProblem(const std::string& strPath, bool bFolder = false);
