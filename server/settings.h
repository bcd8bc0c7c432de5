// Settings of the rfsd commands: command-line flags over environment
// variables over defaults.
//
//   flag            variable          default
//   --addr A        RFSD_ADDR         127.0.0.1
//   --port P        RFSD_PORT         8787 (0: any free port)
//   --data-dir D    RFSD_DATA_DIR     $XDG_DATA_HOME/rfsd, else ~/.local/share/rfsd
//   --hosts H,H     RFSD_HOSTS        this server's own addr:port
//   --max-body N    RFSD_MAX_BODY     8388608 bytes (also the largest file)
//   --secret-file F RFSD_SECRET_FILE  <data dir>/secret
//                   RFSD_SECRET       (the secret itself; no flag, so that it
//                                      never shows in a process list)
//   --key-ttl S     RFSD_KEY_TTL      7200 seconds
//
// and the bounds of the HTTP layer (HttpLimits, http/http_server.h):
//   --max-connections N         RFSD_MAX_CONNECTIONS         10000
//   --max-client-connections N  RFSD_MAX_CLIENT_CONNECTIONS  256 per client address
//   --max-body-memory N         RFSD_MAX_BODY_MEMORY         536870912 bytes of bodies in memory at once
//   --max-header-bytes N        RFSD_MAX_HEADER_BYTES        16384
//   --head-timeout S            RFSD_HEAD_TIMEOUT            10 seconds for a request head
//   --body-timeout S            RFSD_BODY_TIMEOUT            120 seconds for a body, either way
//   --idle-timeout S            RFSD_IDLE_TIMEOUT            60 seconds between requests
//   --workers N                 RFSD_WORKERS                 0: twice the cores, at least 8
//   --io-threads N              RFSD_IO_THREADS              1 event-loop thread
//
// Parsing is pure (the environment comes in as a function); any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/http_server.h"

namespace rfsd {

struct Settings {
  std::string strAddr = "127.0.0.1";
  int nPort = 8787;
  std::string strDataDir;
  std::vector<std::string> hosts;
  uint64_t nMaxBody = 8u << 20;
  std::string strSecret;
  std::string strSecretFile;
  uint32_t nKeyTtl = 7200;
  HttpLimits limits;  // its body limit is nMaxBody
  // Arguments that are not flags, in order (for example a user number).
  std::vector<std::string> positional;
  // --password P of the user commands.
  std::optional<std::string> password;
};

using GetEnv = std::function<const char*(const char*)>;

// False with the reason on an unknown flag, a missing or bad value.
bool ParseSettings(const std::vector<std::string>& args, const GetEnv& fnGetEnv, Settings* pSettings,
                   std::string* pError);

// The key secret: RFSD_SECRET, else the secret file. When neither the
// variable nor a secret file was named and <data dir>/secret does not exist
// yet, a new random secret is written there (mode 0600) and *pbGenerated
// set. A secret shorter than 16 bytes is refused.
bool LoadSecret(const Settings& settings, std::string* pSecret, bool* pbGenerated, std::string* pError);

}  // namespace rfsd
