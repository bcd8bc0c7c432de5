// roam history and roam restore: the versions the cloud store keeps of one
// file, and the restore of one of them. They need no module: a store key
// from the key service (the client host's transport), then rfsd's version
// commands over libcurl. A restore is a new write in the cloud; every
// machine takes it at its next tree load (roam get downloads it).
//
// Called on the main thread of roam; each call blocks until its requests
// are answered or time out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "client_settings.h"
#include "roam_cli.h"

int RunHistory(const RoamInvocation& invocation, const ClientSettings& settings);
int RunRestore(const RoamInvocation& invocation, const ClientSettings& settings);

// Asks the key service for a store key: kExitOk when it gives one, else
// the exit code after saying why (roam login's check of the password).
int CheckStoreCredential(const ClientSettings& settings, const std::string& strPasswordSource);

// The cloud's stamp of every file of the user (one tree request with a key
// of its own); false when the cloud did not answer.
bool FetchCloudStamps(const ClientSettings& settings, std::map<std::pair<uint32_t, std::string>, int64_t>* pmapStamps);

// The bounds the store puts on one write of the user (0: no bound).
struct StoreLimits {
  int64_t nMaxFileSize = 0;
  int64_t nMaxNameBytes = 0;
  int64_t nMaxDirPathBytes = 0;
  int64_t nMaxFolderDepth = 0;
};

// The store's limits for the user (one request); false, and nothing said,
// when there are none to be had: an older rfsd without the command, an
// unreachable server, a refused key. With the option and key the roaming
// system holds (both non-empty) the request takes them; without them, or
// when the store refuses them (a key that expired meanwhile), it fetches a
// key of its own.
bool FetchStoreLimits(const ClientSettings& settings, const std::string& strHeldOption, const std::string& strHeldKey,
                      StoreLimits* pLimits);

// Usage texts, for roam --help.
extern const char kHistoryUsage[];
extern const char kRestoreUsage[];
