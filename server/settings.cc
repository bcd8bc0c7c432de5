#include "settings.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace rfsd {

namespace {

constexpr size_t kMinSecretBytes = 16;

bool Bad(std::string* pError, std::string strReason) {
  *pError = std::move(strReason);
  return false;
}

bool ParseNumber(const std::string& strText, uint64_t nMax, uint64_t* pValue) {
  if (strText.empty() || strText.size() > 20) return false;
  uint64_t nValue = 0;
  for (char c : strText) {
    if (c < '0' || c > '9') return false;
    uint64_t nDigit = static_cast<uint64_t>(c - '0');
    if (nValue > (nMax - nDigit) / 10) return false;
    nValue = nValue * 10 + nDigit;
  }
  *pValue = nValue;
  return true;
}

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

// The numeric bounds of the HTTP layer: name, variable, smallest and
// largest value, where it goes.
struct LimitSetting {
  const char* pszName;
  const char* pszVariable;
  uint64_t nMin;
  uint64_t nMax;
  void (*fnSet)(HttpLimits&, uint64_t);
};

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
    p->hosts = SplitHosts(strValue);
  } else if (strName == "max-body") {
    // Sizes travel as signed 32-bit numbers in the answers.
    if (!ParseNumber(strValue, INT32_MAX, &nValue) || nValue == 0) {
      return Bad(pError, "bad max-body (1 to 2147483647): " + strValue);
    }
    p->nMaxBody = nValue;
  } else if (strName == "secret-file") {
    p->strSecretFile = strValue;
  } else if (strName == "key-ttl") {
    if (!ParseNumber(strValue, UINT32_MAX, &nValue) || nValue == 0) {
      return Bad(pError, "bad key-ttl: " + strValue);
    }
    p->nKeyTtl = static_cast<uint32_t>(nValue);
  } else if (strName == "password") {
    p->password = strValue;
  } else if (auto it = std::find_if(std::begin(kLimitSettings), std::end(kLimitSettings),
                                    [&](const LimitSetting& limit) { return strName == limit.pszName; });
             it != std::end(kLimitSettings)) {
    if (!ParseNumber(strValue, it->nMax, &nValue) || nValue < it->nMin) {
      return Bad(pError, "bad " + strName + " (" + std::to_string(it->nMin) + " to " + std::to_string(it->nMax) +
                             "): " + strValue);
    }
    it->fnSet(p->limits, nValue);
  } else {
    return Bad(pError, "unknown option --" + strName);
  }
  return true;
}

std::string DefaultDataDir(const GetEnv& fnGetEnv) {
  const char* pszXdg = fnGetEnv("XDG_DATA_HOME");
  if (pszXdg && *pszXdg) return std::string(pszXdg) + "/rfsd";
  const char* pszHome = fnGetEnv("HOME");
  return std::string(pszHome && *pszHome ? pszHome : ".") + "/.local/share/rfsd";
}

}  // namespace

bool ParseSettings(const std::vector<std::string>& args, const GetEnv& fnGetEnv, Settings* pSettings,
                   std::string* pError) {
  Settings settings;
  settings.strDataDir = DefaultDataDir(fnGetEnv);
  const std::pair<const char*, const char*> kVariables[] = {
      {"RFSD_ADDR", "addr"},         {"RFSD_PORT", "port"},         {"RFSD_DATA_DIR", "data-dir"},
      {"RFSD_HOSTS", "hosts"},       {"RFSD_MAX_BODY", "max-body"}, {"RFSD_SECRET_FILE", "secret-file"},
      {"RFSD_KEY_TTL", "key-ttl"},
  };
  for (const auto& [pszVariable, pszName] : kVariables) {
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
  if (const char* pszSecret = fnGetEnv("RFSD_SECRET")) settings.strSecret = pszSecret;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& strArg = args[i];
    if (strArg.size() < 3 || strArg.compare(0, 2, "--") != 0) {
      settings.positional.push_back(strArg);
      continue;
    }
    std::string strName = strArg.substr(2);
    std::string strValue;
    size_t nEq = strName.find('=');
    if (nEq != std::string::npos) {
      strValue = strName.substr(nEq + 1);
      strName.resize(nEq);
    } else if (i + 1 < args.size()) {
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
  content << file.rdbuf();
  if (file.bad()) return false;
  *pContent = content.str();
  return true;
}

// Writes a new random secret to strPath unless the file exists already.
// False with errno EEXIST when it does.
bool CreateSecretFile(const std::string& strPath, std::string* pSecret) {
  unsigned char random[32];
  randombytes_buf(random, sizeof(random));
  char hex[sizeof(random) * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), random, sizeof(random));
  sodium_memzero(random, sizeof(random));
  int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t nLen = sizeof(hex) - 1;
  bool bWritten = ::write(fd, hex, nLen) == static_cast<ssize_t>(nLen) && ::fsync(fd) == 0;
  int nErr = errno;
  ::close(fd);
  if (!bWritten) {
    ::unlink(strPath.c_str());
    errno = nErr;
    return false;
  }
  pSecret->assign(hex, nLen);
  sodium_memzero(hex, sizeof(hex));
  return true;
}

bool LoadSecret(const Settings& settings, std::string* pSecret, bool* pbGenerated, std::string* pError) {
  *pbGenerated = false;
  std::string strSecret = settings.strSecret;
  if (strSecret.empty()) {
    bool bDefaultFile = settings.strSecretFile.empty();
    std::string strPath = bDefaultFile ? settings.strDataDir + "/secret" : settings.strSecretFile;
    if (bDefaultFile && CreateSecretFile(strPath, &strSecret)) {
      *pbGenerated = true;
    } else if (bDefaultFile && errno != EEXIST) {
      return Bad(pError, "cannot write a new secret to " + strPath + ": " + std::strerror(errno));
    } else if (!ReadWholeFile(strPath, &strSecret)) {
      return Bad(pError, "cannot read the secret file " + strPath);
    }
    // A trailing line break (echo secret > file) is not part of the secret.
    while (!strSecret.empty() && (strSecret.back() == '\n' || strSecret.back() == '\r')) strSecret.pop_back();
  }
  if (strSecret.size() < kMinSecretBytes) return Bad(pError, "the key secret must be at least 16 bytes long");
  *pSecret = std::move(strSecret);
  return true;
}

}  // namespace rfsd
