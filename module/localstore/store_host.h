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

// True when strHost can begin a request URL as its opaque prefix: an
// optional "http://" or "https://", then a host name of letters, digits and
// ".-_~" or a bracketed IPv6 address, an optional ":" and port of 1 to 5
// digits, then an optional path that starts with "/" (path characters and
// "%" escapes). Refused: a user part, "?" or "#", a backslash, spaces,
// control bytes and anything outside ASCII, which would send the requests
// (and the store key with them) elsewhere or change their request line or
// headers.
bool IsStoreHostText(const std::string& strHost);
