/*
 * Turns defaults, RFSD_* variables and command-line flags into a Settings, and loads the secret
 * and password files. Variables and flags go through Apply under the flag's name, so both get the
 * same checks; RFSD_SECRET alone bypasses it. ParseSettings applies the variables first and the
 * flags over them, on a local copy that reaches the caller only on success. LoadSecret needs the
 * finished Settings, because the default secret file lies in the data folder, and it relies on
 * errno as CreateSecretFile leaves it.
 */
#include "settings.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace rfsd {

namespace {

// LoadSecret applies this to a secret from either source, after line breaks at the end of a file
// are removed.
constexpr size_t kMinSecretBytes = 16;

// Stores the reason and yields false, so a failed check is one statement: return Bad(...). pError
// must not be null.
bool Bad(std::string* pError, std::string strReason) {
  *pError = std::move(strReason);
  return false;
}

// Takes decimal digits only: no sign, no space, no empty text, and at most 20 characters, the
// length of the largest uint64_t, leading zeros included. *pValue is written only on success. nMax
// must be at least 9, or nMax - nDigit could wrap around.
bool ParseNumber(const std::string& strText, uint64_t nMax, uint64_t* pValue) {
  if (strText.empty() || strText.size() > 20) return false;
  uint64_t nValue = 0;
  for (char c : strText) {
    if (c < '0' || c > '9') return false;
    uint64_t nDigit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so nValue cannot overflow. With nMax 65535, "65535" arrives at
    // 6553 and digit 5: (65535 - 5) / 10 is 6553, accepted. "65536" has digit 6: (65535 - 6) / 10
    // is 6552, less than 6553, refused.
    if (nValue > (nMax - nDigit) / 10) return false;
    nValue = nValue * 10 + nDigit;
  }
  *pValue = nValue;
  return true;
}

// "a:1, ,b:2" gives "a:1" and "b:2": spaces around an entry are cut, blank entries dropped, and an
// empty list gives an empty vector.
std::vector<std::string> SplitHosts(const std::string& strList) {
  std::vector<std::string> hosts;
  std::stringstream stream(strList);
  std::string strHost;
  while (std::getline(stream, strHost, ',')) {
    size_t nFirst = strHost.find_first_not_of(' ');
    size_t nLast = strHost.find_last_not_of(' ');
    if (nFirst != std::string::npos) hosts.push_back(strHost.substr(nFirst, nLast - nFirst + 1));
  }
  return hosts;
}

// "ADDR:PORT", IPv6 as "[ADDR]:PORT"; the address itself is checked when
// it is bound.
bool SplitListen(const std::string& strValue, std::string* pAddr, int* pnPort) {
  // The last colon separates the port, so "[::1]:9100" splits into "[::1]" and "9100". A value
  // without an address, such as ":9100", is refused.
  size_t nColon = strValue.rfind(':');
  if (nColon == std::string::npos || nColon == 0) return false;
  std::string strAddr = strValue.substr(0, nColon);
  if (strAddr.front() == '[') {
    // At least one character must stand between the brackets: "[]" is refused, "[::1]" becomes
    // "::1".
    if (strAddr.size() < 3 || strAddr.back() != ']') return false;
    strAddr = strAddr.substr(1, strAddr.size() - 2);
  } else if (strAddr.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  uint64_t nPort = 0;
  // The outputs are written only after this last check, so a refused value leaves the earlier
  // address and port in place.
  if (!ParseNumber(strValue.substr(nColon + 1), 65535, &nPort)) return false;
  *pAddr = strAddr;
  *pnPort = static_cast<int>(nPort);
  return true;
}

// The numeric bounds of the HTTP layer: name, variable, smallest and
// largest value, where it goes.
struct LimitSetting {
  const char* pszName;
  const char* pszVariable;
  // Both bounds are themselves allowed: for head-timeout 1 and 3600 pass, 0 and 3601 do not.
  uint64_t nMin;
  uint64_t nMax;
  // A plain function pointer, so the lambdas in the table must not capture anything. Apply calls
  // it only with a value inside the bounds.
  void (*fnSet)(HttpLimits&, uint64_t);
};

// One row serves both sources: Apply finds it by pszName, SettingsFromEnvironment by pszVariable.
// A name that an earlier branch of Apply handles would never reach its row.
const LimitSetting kLimitSettings[] = {
    {"max-connections", "RFSD_MAX_CONNECTIONS", 1, 1000000,
     [](HttpLimits& l, uint64_t n) { l.nMaxConnections = n; }},
    {"max-client-connections", "RFSD_MAX_CLIENT_CONNECTIONS", 1, 1000000,
     [](HttpLimits& l, uint64_t n) { l.nMaxClientConnections = n; }},
    {"max-body-memory", "RFSD_MAX_BODY_MEMORY", 1, uint64_t{1} << 40,
     [](HttpLimits& l, uint64_t n) { l.nMaxBodyMemory = n; }},
    {"max-header-bytes", "RFSD_MAX_HEADER_BYTES", 1024, 1 << 20,
     [](HttpLimits& l, uint64_t n) { l.nMaxHeaderBytes = n; }},
    {"head-timeout", "RFSD_HEAD_TIMEOUT", 1, 3600,
     [](HttpLimits& l, uint64_t n) { l.headTimeout = std::chrono::seconds(n); }},
    {"body-timeout", "RFSD_BODY_TIMEOUT", 1, 86400,
     [](HttpLimits& l, uint64_t n) { l.bodyTimeout = std::chrono::seconds(n); }},
    {"idle-timeout", "RFSD_IDLE_TIMEOUT", 1, 86400,
     [](HttpLimits& l, uint64_t n) { l.idleTimeout = std::chrono::seconds(n); }},
    {"workers", "RFSD_WORKERS", 0, 1024, [](HttpLimits& l, uint64_t n) { l.nWorkers = n; }},
    {"io-threads", "RFSD_IO_THREADS", 1, 64, [](HttpLimits& l, uint64_t n) { l.nIoThreads = n; }},
};

// Applies one named setting, from a flag or a variable.
bool Apply(const std::string& strName, const std::string& strValue, Settings* p, std::string* pError) {
  // Each branch checks before it assigns, so a false return leaves *p unchanged.
  uint64_t nValue = 0;
  if (strName == "addr") {
    if (strValue.empty()) return Bad(pError, "empty address");
    p->strAddr = strValue;
  } else if (strName == "port") {
    if (!ParseNumber(strValue, 65535, &nValue)) return Bad(pError, "bad port: " + strValue);
    p->nPort = static_cast<int>(nValue);
  } else if (strName == "data-dir") {
    if (strValue.empty()) return Bad(pError, "empty data folder");
    p->strDataDir = strValue;
  } else if (strName == "hosts") {
    // Replaces the whole list instead of adding to it, so --hosts overrides RFSD_HOSTS.
    p->hosts = SplitHosts(strValue);
  } else if (strName == "max-body") {
    // Sizes travel as signed 32-bit numbers in the answers.
    if (!ParseNumber(strValue, INT32_MAX, &nValue) || nValue == 0) {
      return Bad(pError, "bad max-body (1 to 2147483647): " + strValue);
    }
    p->nMaxBody = nValue;
  } else if (strName == "secret-file") {
    // An empty name is accepted and stands for the default file in LoadSecret.
    p->strSecretFile = strValue;
  } else if (strName == "key-ttl") {
    // The maximum is what nKeyTtl can hold, so the cast below loses nothing.
    if (!ParseNumber(strValue, UINT32_MAX, &nValue) || nValue == 0) {
      return Bad(pError, "bad key-ttl: " + strValue);
    }
    p->nKeyTtl = static_cast<uint32_t>(nValue);
  } else if (strName == "quota-bytes" || strName == "quota-files") {
    // The fields are unsigned, but the cap keeps every accepted quota within a signed 64-bit
    // number. 0 passes and means no quota.
    if (!ParseNumber(strValue, INT64_MAX, &nValue)) return Bad(pError, "bad " + strName + ": " + strValue);
    (strName == "quota-bytes" ? p->nQuotaBytes : p->nQuotaFiles) = nValue;
  } else if (strName == "versions" || strName == "version-days") {
    if (!ParseNumber(strValue, 100000, &nValue)) return Bad(pError, "bad " + strName + " (0 to 100000): " + strValue);
    (strName == "versions" ? p->nVersions : p->nVersionDays) = static_cast<uint32_t>(nValue);
  } else if (strName == "commit-batch") {
    if (!ParseNumber(strValue, 100000, &nValue) || nValue == 0) {
      return Bad(pError, "bad commit-batch (1 to 100000): " + strValue);
    }
    p->nCommitBatch = static_cast<uint32_t>(nValue);
  } else if (strName == "auth-backoff-ms" || strName == "auth-backoff-max-ms") {
    // 0 turns the back-off off (for tests of other things).
    if (!ParseNumber(strValue, 86400000, &nValue)) return Bad(pError, "bad " + strName + " (0 to 86400000): " + strValue);
    (strName == "auth-backoff-ms" ? p->nAuthBackoffMs : p->nAuthBackoffMaxMs) = static_cast<uint32_t>(nValue);
  } else if (strName == "auth-address-allowance") {
    if (!ParseNumber(strValue, 1000000, &nValue)) return Bad(pError, "bad auth-address-allowance: " + strValue);
    p->nAuthAddressAllowance = static_cast<uint32_t>(nValue);
  } else if (strName == "hash-threads") {
    if (!ParseNumber(strValue, 64, &nValue) || nValue == 0) return Bad(pError, "bad hash-threads (1 to 64): " + strValue);
    p->nHashThreads = static_cast<uint32_t>(nValue);
  } else if (strName == "database-url") {
    p->strDatabaseUrl = strValue;
  } else if (strName == "db-pool") {
    if (!ParseNumber(strValue, 1000, &nValue) || nValue == 0) return Bad(pError, "bad db-pool (1 to 1000): " + strValue);
    p->nDbPool = static_cast<uint32_t>(nValue);
  } else if (strName == "web-session-idle") {
    if (!ParseNumber(strValue, 86400, &nValue) || nValue < 60) {
      return Bad(pError, "bad web-session-idle (60 to 86400): " + strValue);
    }
    p->nWebSessionIdle = static_cast<uint32_t>(nValue);
  } else if (strName == "trust-proxy") {
    if (strValue != "0" && strValue != "1") return Bad(pError, "bad trust-proxy (0 or 1): " + strValue);
    p->bTrustProxy = strValue == "1";
  } else if (strName == "metrics-listen") {
    // An empty value switches the listener off, so a flag can undo RFSD_METRICS_LISTEN.
    if (strValue.empty()) {
      p->strMetricsAddr.clear();
    } else if (!SplitListen(strValue, &p->strMetricsAddr, &p->nMetricsPort)) {
      return Bad(pError, "bad metrics-listen (ADDR:PORT, [IPv6]:PORT): " + strValue);
    }
  } else if (strName == "metrics-on-main-port") {
    // Only the word is checked: strAddr may still change with later arguments, so the loopback
    // rule of "yes" cannot be judged yet.
    if (strValue != "no" && strValue != "yes" && strValue != "force") {
      return Bad(pError, "bad metrics-on-main-port (no, yes or force): " + strValue);
    }
    p->strMetricsOnMainPort = strValue;
  } else if (strName == "password") {
    // The field is optional, so an empty password still counts as given.
    p->password = strValue;
  } else if (auto it = std::find_if(std::begin(kLimitSettings), std::end(kLimitSettings),
                                    [&](const LimitSetting& limit) { return strName == limit.pszName; });
             it != std::end(kLimitSettings)) {
    // ParseNumber enforces the upper bound, the second test the lower one.
    if (!ParseNumber(strValue, it->nMax, &nValue) || nValue < it->nMin) {
      return Bad(pError, "bad " + strName + " (" + std::to_string(it->nMin) + " to " + std::to_string(it->nMax) +
                             "): " + strValue);
    }
    it->fnSet(p->limits, nValue);
  } else if (strName == "password-file") {
    if (strValue.empty()) return Bad(pError, "empty password file name");
    p->strPasswordFile = strValue;
  } else if (strName == "bytes" || strName == "files") {
    // The text itself is stored, so that "default" stays distinct from any number; parsing here
    // only checks it.
    uint64_t nIgnored = 0;
    if (strValue != "default" && !ParseNumber(strValue, INT64_MAX, &nIgnored)) {
      return Bad(pError, "bad --" + strName + " (a number, or default): " + strValue);
    }
    (strName == "bytes" ? p->quotaBytes : p->quotaFiles) = strValue;
  } else {
    return Bad(pError, "unknown option --" + strName);
  }
  return true;
}

// An empty variable counts as unset. XDG_DATA_HOME=/x gives /x/rfsd; with neither variable the
// folder is ./.local/share/rfsd, relative to the working directory.
std::string DefaultDataDir(const GetEnv& fnGetEnv) {
  const char* pszXdg = fnGetEnv("XDG_DATA_HOME");
  if (pszXdg && *pszXdg) return std::string(pszXdg) + "/rfsd";
  const char* pszHome = fnGetEnv("HOME");
  return std::string(pszHome && *pszHome ? pszHome : ".") + "/.local/share/rfsd";
}

}  // namespace

bool ApplySetting(const std::string& strName, const std::string& strValue, Settings* pSettings,
                  std::string* pError) {
  return Apply(strName, strValue, pSettings, pError);
}

// Works on a fresh Settings, so on success whatever *pSettings held before is replaced as a whole,
// and on failure it stays untouched.
bool SettingsFromEnvironment(const GetEnv& fnGetEnv, Settings* pSettings, std::string* pError) {
  Settings settings;
  // Set before the variables are applied, so that RFSD_DATA_DIR can replace it.
  settings.strDataDir = DefaultDataDir(fnGetEnv);
  const std::pair<const char*, const char*> kVariables[] = {
      {"RFSD_ADDR", "addr"},         {"RFSD_PORT", "port"},         {"RFSD_DATA_DIR", "data-dir"},
      {"RFSD_HOSTS", "hosts"},       {"RFSD_MAX_BODY", "max-body"}, {"RFSD_SECRET_FILE", "secret-file"},
      {"RFSD_KEY_TTL", "key-ttl"},
      {"RFSD_QUOTA_BYTES", "quota-bytes"},
      {"RFSD_QUOTA_FILES", "quota-files"},
      {"RFSD_VERSIONS", "versions"},
      {"RFSD_VERSION_DAYS", "version-days"},
      {"RFSD_COMMIT_BATCH", "commit-batch"},
      {"RFSD_AUTH_BACKOFF_MS", "auth-backoff-ms"},
      {"RFSD_AUTH_BACKOFF_MAX_MS", "auth-backoff-max-ms"},
      {"RFSD_AUTH_ADDRESS_ALLOWANCE", "auth-address-allowance"},
      {"RFSD_HASH_THREADS", "hash-threads"},
      {"RFSD_DATABASE_URL", "database-url"},
      {"RFSD_DB_POOL", "db-pool"},
      {"RFSD_WEB_SESSION_IDLE", "web-session-idle"},
      {"RFSD_TRUST_PROXY", "trust-proxy"},
      {"RFSD_METRICS_LISTEN", "metrics-listen"},
      {"RFSD_METRICS_ON_MAIN_PORT", "metrics-on-main-port"},
  };
  for (const auto& [pszVariable, pszName] : kVariables) {
    // A variable that is set but empty is still applied: an empty RFSD_PORT is an error, not the
    // default.
    const char* pszValue = fnGetEnv(pszVariable);
    if (pszValue && !Apply(pszName, pszValue, &settings, pError)) {
      *pError = std::string(pszVariable) + ": " + *pError;
      return false;
    }
  }
  for (const LimitSetting& limit : kLimitSettings) {
    const char* pszValue = fnGetEnv(limit.pszVariable);
    if (pszValue && !Apply(limit.pszName, pszValue, &settings, pError)) {
      *pError = std::string(limit.pszVariable) + ": " + *pError;
      return false;
    }
  }
  // Read directly because Apply knows no name for it; an entry there would also make it a flag.
  if (const char* pszSecret = fnGetEnv("RFSD_SECRET")) settings.strSecret = pszSecret;
  *pSettings = std::move(settings);
  return true;
}

bool ParseSettings(const std::vector<std::string>& args, const GetEnv& fnGetEnv, Settings* pSettings,
                   std::string* pError) {
  Settings settings;
  // A bad variable fails the call even when a flag would have replaced its value.
  if (!SettingsFromEnvironment(fnGetEnv, &settings, pError)) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& strArg = args[i];
    // "--" alone and arguments with a single dash are positional too. Parsing continues after
    // them, so flags may follow.
    if (strArg.size() < 3 || strArg.compare(0, 2, "--") != 0) {
      settings.positional.push_back(strArg);
      continue;
    }
    std::string strName = strArg.substr(2);
    std::string strValue;
    // Only the first '=' splits: "--database-url=host=db port=5432" keeps "host=db port=5432" as
    // its value.
    size_t nEq = strName.find('=');
    if (nEq != std::string::npos) {
      strValue = strName.substr(nEq + 1);
      strName.resize(nEq);
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, even if it starts with "--"; the
      // increment keeps it from being read again as an argument.
      strValue = args[++i];
    } else {
      *pError = "missing value for --" + strName;
      return false;
    }
    if (!Apply(strName, strValue, &settings, pError)) return false;
  }
  *pSettings = std::move(settings);
  return true;
}

// Reads the whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& strPath, std::string* pContent) {
  std::ifstream file(strPath, std::ios::binary);
  if (!file) return false;
  std::stringstream content;
  // An empty file sets the fail bit on content, not on file, so it yields an empty string and
  // true.
  content << file.rdbuf();
  if (file.bad()) return false;
  *pContent = content.str();
  return true;
}

std::string NewRandomSecret() {
  unsigned char random[32];
  randombytes_buf(random, sizeof(random));
  char hex[sizeof(random) * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), random, sizeof(random));
  // The raw bytes and the hex buffer are wiped from the stack; the returned string is the caller's
  // to wipe.
  sodium_memzero(random, sizeof(random));
  // Leaves out the NUL that sodium_bin2hex writes after the 64 digits.
  std::string strHex(hex, sizeof(hex) - 1);
  sodium_memzero(hex, sizeof(hex));
  return strHex;
}

// Writes a new random secret to strPath unless the file exists already.
// False with errno EEXIST when it does.
bool CreateSecretFile(const std::string& strPath, std::string* pSecret) {
  std::string strHex = NewRandomSecret();
  // O_EXCL makes the existence test and the creation one step, so of two processes starting
  // together only one creates the file. Mode 0600 holds from the first moment, before any digit is
  // written.
  int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    sodium_memzero(strHex.data(), strHex.size());
    return false;
  }
  bool bWritten = ::write(fd, strHex.data(), strHex.size()) == static_cast<ssize_t>(strHex.size()) && ::fsync(fd) == 0;
  // Saved because close and unlink may change errno, which LoadSecret reads to choose its next
  // step.
  int nErr = errno;
  ::close(fd);
  // A partly written file must go: the next start would find it existing and read the fragment as
  // the secret.
  if (!bWritten) {
    sodium_memzero(strHex.data(), strHex.size());
    ::unlink(strPath.c_str());
    errno = nErr;
    return false;
  }
  *pSecret = std::move(strHex);
  return true;
}

bool LoadSecret(const Settings& settings, std::string* pSecret, bool* pbGenerated, std::string* pError) {
  *pbGenerated = false;
  std::string strSecret = settings.strSecret;
  if (strSecret.empty()) {
    // The file is created only under its default name; a file the operator named must exist
    // already. The data folder must exist too, since nothing here creates it.
    bool bDefaultFile = settings.strSecretFile.empty();
    std::string strPath = bDefaultFile ? settings.strDataDir + "/secret" : settings.strSecretFile;
    if (bDefaultFile && CreateSecretFile(strPath, &strSecret)) {
      *pbGenerated = true;
    } else if (bDefaultFile && errno != EEXIST) {
      return Bad(pError, "cannot write a new secret to " + strPath + ": " + std::strerror(errno));
    } else {
      // Reached for a named file, or for a default file that was there before. The check comes
      // first, so a secret open to other users is not even read.
      std::string strUnsafe = CheckPrivateFile(strPath, "the secret file");
      if (!strUnsafe.empty()) return Bad(pError, strUnsafe);
      if (!ReadWholeFile(strPath, &strSecret)) return Bad(pError, "cannot read the secret file " + strPath);
    }
    // A trailing line break (echo secret > file) is not part of the secret.
    while (!strSecret.empty() && (strSecret.back() == '\n' || strSecret.back() == '\r')) strSecret.pop_back();
  }
  // Comes after the trimming, so line breaks at the end of a file do not count towards the length.
  if (strSecret.size() < kMinSecretBytes) return Bad(pError, "the key secret must be at least 16 bytes long");
  *pSecret = std::move(strSecret);
  return true;
}

std::string CheckPrivateFile(const std::string& strPath, const std::string& strWhat) {
  struct stat st {};
  // 066 covers reading and writing by group and others: 0640 & 066 is 040, refused, while 0600 and
  // 0711 give 0 and pass. A file that stat cannot reach passes as well; the callers' attempt to
  // read it then reports the error.
  if (::stat(strPath.c_str(), &st) != 0 || (st.st_mode & 066) == 0) return std::string();
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return strWhat + " " + strPath + " may be read or written by other users (mode " + mode +
         "); make it private with: chmod 600 " + strPath;
}

bool LoadPasswordFile(const std::string& strPath, std::string* pPassword, std::string* pError) {
  std::string strUnsafe = CheckPrivateFile(strPath, "the password file");
  if (!strUnsafe.empty()) return Bad(pError, strUnsafe);
  std::string strContent;
  if (!ReadWholeFile(strPath, &strContent)) return Bad(pError, "cannot read the password file " + strPath);
  // Without a line break find returns npos, and substr takes the whole content. An empty file
  // gives an empty password and still succeeds.
  std::string strLine = strContent.substr(0, strContent.find('\n'));
  // The buffer may hold more than the first line, so all of it is wiped once the line is copied.
  sodium_memzero(strContent.data(), strContent.size());
  if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
  *pPassword = std::move(strLine);
  return true;
}

}  // namespace rfsd
