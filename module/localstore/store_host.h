// The default storage host: where the tree request goes, and the host used
// for new files when a tree answer names none; and the check of storage
// hosts that cloud answers name.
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

// True when strHost can begin a request URL as a storage host and nothing
// more: an optional "http://" or "https://", then a name of letters,
// digits, dots and hyphens or a bracketed IPv6 address, then an optional
// ":" and port of 1 to 5 digits. A text with a path, query, user part,
// percent sign, space or control character would send requests (and the
// store key with them) somewhere other than a host, and is refused.
bool IsStoreHostText(const std::string& strHost);
