/*
 * Builds the settings a roam command runs with, and reads and writes the file that holds some of
 * them. SettingsFor starts from the client settings, lets the config file fill what the
 * environment leaves open, lays the flags on top and checks the resulting store address last. The
 * reader and the writer share one format: values are written quoted so that CLI11 hands them back
 * whole. Nothing is kept between calls, so each call looks at the environment and the file afresh.
 */
#include "roam_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "client_settings.h"
#include "roam_cli.h"

namespace {

// A relative path in either variable counts as unset. With no XDG_CONFIG_HOME and HOME=/home/u the
// result is /home/u/.config/roam; an empty result tells the callers there is no folder, and they
// pass it on as an empty path.
std::string ConfigFolder() {
  if (const char* psz = std::getenv("XDG_CONFIG_HOME"); psz && psz[0] == '/') return std::string(psz) + "/roam";
  if (const char* psz = std::getenv("HOME"); psz && psz[0] == '/') return std::string(psz) + "/.config/roam";
  return std::string();
}

bool IsHostName(const std::string& strHost) {
  if (strHost.empty() || strHost.size() > 253) return false;
  if (strHost.front() == '[') {
    // "[::]" is the shortest bracketed form accepted. The search starts after the opening bracket
    // and must stop at the last character: in "[::1]" the first character outside the set is at
    // index 4, which is size - 1.
    if (strHost.size() < 4 || strHost.back() != ']') return false;
    return strHost.find_first_not_of("0123456789abcdefABCDEF:.", 1) == strHost.size() - 1;
  }
  for (char c : strHost)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return strHost.front() != '.' && strHost.front() != '-';
}

// The length limit comes before strtol, so the number cannot overflow. "99999" passes the digit
// check and is then refused by the range, as "0" is.
bool IsPort(const std::string& strPort) {
  if (strPort.empty() || strPort.size() > 5 || strPort.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long nPort = std::strtol(strPort.c_str(), nullptr, 10);
  return nPort >= 1 && nPort <= 65535;
}

// One setting from the file: "a b" and 'a b' keep their spaces; CLI11 splits
// an unquoted value at them.
std::string JoinedValue(const std::vector<std::string>& vecInputs) {
  std::string strValue;
  for (const std::string& strPart : vecInputs) strValue += (strValue.empty() ? "" : " ") + strPart;
  return strValue;
}

// CLI11 takes "..." and '...' whole; a value with both quote marks (or a
// line end) cannot be written.
bool Quoted(const std::string& strValue, std::string* pstrQuoted) {
  // A line end inside the value would cut the setting in two when the file is read back. On false
  // *pstrQuoted is left untouched.
  if (strValue.find_first_of("\r\n") != std::string::npos) return false;
  if (strValue.find('"') == std::string::npos) {
    *pstrQuoted = "\"" + strValue + "\"";
  } else if (strValue.find('\'') == std::string::npos) {
    *pstrQuoted = "'" + strValue + "'";
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string RoamConfigFile() {
  std::string strFolder = ConfigFolder();
  return strFolder.empty() ? strFolder : strFolder + "/config";
}

std::string RoamDefaultPasswordFile() {
  std::string strFolder = ConfigFolder();
  return strFolder.empty() ? strFolder : strFolder + "/password";
}

bool IsStoreAddress(const std::string& strText) {
  std::string strRest = strText;
  for (const char* pszScheme : {"http://", "https://"}) {
    if (strRest.rfind(pszScheme, 0) == 0) strRest = strRest.substr(std::strlen(pszScheme));
  }
  if (!strRest.empty() && strRest.back() == '/') strRest.pop_back();
  // The last colon starts a port unless it lies inside brackets. In "[::1]:8787" it is at 5, past
  // the ']' at 4, so the host is "[::1]" and the port "8787"; in "[::1]" it is at 2, so the whole
  // text is the host.
  size_t nColon = strRest.rfind(':');
  if (nColon != std::string::npos && (strRest.front() != '[' || nColon > strRest.find(']'))) {
    return IsHostName(strRest.substr(0, nColon)) && IsPort(strRest.substr(nColon + 1));
  }
  return IsHostName(strRest);
}

bool ReadRoamConfig(const std::string& strFile, RoamConfig* pConfig, std::string* pstrError) {
  *pConfig = RoamConfig();
  if (strFile.empty() || ::access(strFile.c_str(), F_OK) != 0) return true;
  std::vector<CLI::ConfigItem> vecItems;
  try {
    vecItems = CLI::ConfigINI().from_file(strFile);
  } catch (const CLI::Error& error) {
    *pstrError = "cannot read the config file " + strFile + ": " + error.what();
    return false;
  }
  for (const CLI::ConfigItem& item : vecItems) {
    // CLI11 marks where a [section] begins and ends with these names.
    if (item.name == "++" || item.name == "--") continue;
    // fullname puts the section names in front of the key, so server under a [section] is not
    // "server" and ends as an unknown setting.
    std::string strKey = item.fullname();
    std::string strValue = JoinedValue(item.inputs);
    std::string strWhere = " in the config file " + strFile;
    if (strKey == "server") {
      if (!IsStoreAddress(strValue)) {
        *pstrError = "server = " + strValue + strWhere + " is not HOST:PORT";
        return false;
      }
      pConfig->strServer = strValue;
    } else if (strKey == "uin") {
      if (!ParseUin(strValue, &pConfig->ulUin)) {
        *pstrError = "uin = " + strValue + strWhere + " is not a number from 1 to 4294967295";
        return false;
      }
    } else if (strKey == "password-file") {
      pConfig->strPasswordFile = strValue;
    } else {
      *pstrError = "unknown setting " + strKey + strWhere + " (known: server, uin, password-file)";
      return false;
    }
  }
  return true;
}

bool WriteRoamConfig(const std::string& strFile, const RoamConfig& config, std::string* pstrError) {
  std::string strFolder = strFile.substr(0, strFile.rfind('/'));
  // Makes each folder on the way down, for /home/u/.config first /home, then /home/u, then the
  // whole path. Results are ignored because mkdir also fails for a folder that exists; a folder
  // that could not be made shows up when the temporary file is opened.
  for (size_t i = 1; i <= strFolder.size(); ++i) {
    if (i == strFolder.size() || strFolder[i] == '/') ::mkdir(strFolder.substr(0, i).c_str(), 0700);
  }
  std::string strText = "# roam's settings, below flags and the environment (written by roam login)\n";
  std::string strServer, strPasswordFile;
  // Both values are quoted before any file is opened, so a refused value leaves the old config
  // file in place.
  if (!Quoted(config.strServer, &strServer) || !Quoted(config.strPasswordFile, &strPasswordFile)) {
    *pstrError = "the password file's name holds both quote marks or a line end; give another --password-file";
    return false;
  }
  if (!config.strServer.empty()) strText += "server = " + strServer + "\n";
  if (config.ulUin) strText += "uin = " + std::to_string(config.ulUin) + "\n";
  if (!config.strPasswordFile.empty()) strText += "password-file = " + strPasswordFile + "\n";
  // The temporary file sits in the same folder because rename cannot cross file systems. It
  // replaces the old file in one step, so a reader finds either the old text or the new.
  std::string strTemp = strFile + ".tmp";
  int fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as failure, and fsync comes before the rename so that the new name does
  // not reach the disk ahead of its contents.
  bool bOk = fd >= 0 && ::write(fd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size()) &&
             ::fsync(fd) == 0;
  // close stands first in the condition so that it runs even when the write has already failed.
  if (fd >= 0) bOk = ::close(fd) == 0 && bOk;
  if (!bOk || ::rename(strTemp.c_str(), strFile.c_str()) != 0) {
    *pstrError = "cannot write the config file " + strFile + ": " + std::strerror(errno);
    ::unlink(strTemp.c_str());
    return false;
  }
  return true;
}

bool SettingsFor(const RoamInvocation& invocation, ClientSettings* pSettings, std::string* pstrError) {
  ClientSettings settings = ReadClientSettings();
  RoamConfig config;
  std::string strConfigFile = RoamConfigFile();
  if (!ReadRoamConfig(strConfigFile, &config, pstrError)) return false;
  // A variable that is set but empty counts as unset, so the config file may still fill it.
  auto fnInEnvironment = [](const char* pszName) {
    const char* psz = std::getenv(pszName);
    return psz && *psz;
  };
  // The config file fills what the environment leaves open.
  if (!fnInEnvironment("ZeltoStoreHost") && !config.strServer.empty()) settings.strStoreHost = config.strServer;
  if (!fnInEnvironment("ZeltoUin") && config.ulUin) settings.ulUin = config.ulUin;
  // A password given in the environment in either form keeps the file's password-file out.
  if (!fnInEnvironment("ZeltoPasswordFile") && !fnInEnvironment("ZeltoPassword") && !config.strPasswordFile.empty())
    settings.strPasswordFile = config.strPasswordFile;
  std::string strServerSource = fnInEnvironment("ZeltoStoreHost") ? "ZeltoStoreHost" : "server in " + strConfigFile;
  // Flags over both.
  if (invocation.strServer) {
    settings.strStoreHost = *invocation.strServer;
    strServerSource = "--server";
  }
  if (invocation.ulUin) settings.ulUin = *invocation.ulUin;
  if (invocation.strPasswordFile) {
    settings.strPasswordFile = *invocation.strPasswordFile;
    // A password already loaded must not stay beside the file the flag names.
    settings.password.Wipe();
  }
  if (!IsStoreAddress(settings.strStoreHost)) {
    *pstrError = strServerSource + " " + settings.strStoreHost +
                 " is not a store address: give HOST:PORT (for example 127.0.0.1:8787), optionally after http://";
    return false;
  }
  *pSettings = settings;
  return true;
}
