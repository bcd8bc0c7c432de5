// roam's config file, $XDG_CONFIG_HOME/roam/config (else
// ~/.config/roam/config): INI lines "key = value" for the server, the user
// number and the password file, the lowest of the three sources of a
// setting (flags, then the environment, then this file). Read with CLI11's
// INI reader; written whole by roam login (a temporary file renamed over
// it). Pure functions of the environment and the file; the main thread.
#pragma once

#include <cstdint>
#include <string>

struct RoamConfig {
  std::string strServer;        // "server"
  uint32_t ulUin = 0;           // "uin"
  std::string strPasswordFile;  // "password-file"
};

// The config file's path; empty when neither XDG_CONFIG_HOME nor HOME is
// an absolute path.
std::string RoamConfigFile();
// The default password file beside it (roam login writes it).
std::string RoamDefaultPasswordFile();
// A missing file is an empty config. False with the reason (the file named)
// for a file that cannot be read, an unknown key or a bad value.
bool ReadRoamConfig(const std::string& strFile, RoamConfig* pConfig, std::string* pstrError);
// Replaces the file (mode 0600, its folder made 0700 when missing).
bool WriteRoamConfig(const std::string& strFile, const RoamConfig& config, std::string* pstrError);

// A store address roam can use: "HOST", "HOST:PORT" or either after
// "http://" or "https://", a name or an IPv4 address or a bracketed IPv6
// address, a port from 1 to 65535, nothing after it but an optional "/".
bool IsStoreAddress(const std::string& strText);
