// The default storage host: where the tree request goes, and the host used
// for new files when a tree answer names none.
//
// Setting "ZeltoStoreHost" (environment), default "127.0.0.1:8787". Read
// once, on the first GetDefaultStoreHost; any thread may call it after that
// first call has returned.
#pragma once

#include <string>

// Reads the setting now (empty or unset gives the default).
std::string ReadStoreHostSetting();
// The value read on the first call.
const std::string& GetDefaultStoreHost();
