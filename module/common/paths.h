// Folders the module derives from the host installation and the user.
//
// GetBinPath: the host program folder (setting "ZeltoBinPath"; when it is
// unset or longer than 259 characters, the folder of this module's own
// library) with one trailing separator. GetDocumentsPath: the user's
// Documents folder with a trailing separator, or empty. GetUserDataPath: the
// per-user data root, Documents + "Varnok Files/Zelto/" + uin + "/", or
// empty (logged) when there is no Documents folder. Separators are the
// native one.
//
// ResolveUserFolder, called by each start of the roaming system, looks the
// Documents folder up once (the look-up stats or creates it) and keeps it,
// or its absence, for every later GetDocumentsPath until the next call:
// the user (HOME) may change between starts, not during one. Before the
// first call every GetDocumentsPath looks it up anew. GetUserDataPath keeps
// its last answer built on the kept folder (every cache path starts with
// it) until the next ResolveUserFolder. Any thread; one mutex guards the
// kept folder and that answer.
#pragma once

#include <cstdint>
#include <string>

std::u16string GetBinPath();
void ResolveUserFolder();
std::string GetDocumentsPath();
std::string GetUserDataPath(uint32_t ulUin);

// The engine library's path, computed once when the module is loaded.
const std::u16string& GetEngineLibraryPath();

extern const char16_t kEngineLibraryName[];  // "coreserviceengine.so" (".dll" on Windows)
