/*
 * Builds the client's settings from environment variables and settles which password is used.
 * ReadClientSettings fetches each variable, and a number that cannot be used leaves the default in
 * place. ResolvePassword belongs after it and after any overrides, since it goes by the
 * strPasswordFile it finds then. The password ends up in a SecretText, which overwrites its buffer
 * before taking a new text.
 */
#include "client_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string.h>

#include "platform/dynlib.h"
#include "platform/env.h"

namespace {

// Clears the bytes in a way the compiler may not leave out.
void WipeBytes(char* pData, size_t nLen) {
#ifdef _WIN32
  // Stores through a volatile pointer are kept (what SecureZeroMemory does).
  volatile char* p = pData;
  while (nLen--) *p++ = 0;
#else
  explicit_bzero(pData, nLen);
#endif
}

std::string Setting(const char* pszName) {
  std::string strValue;
  platform::GetEnvironmentVariable(pszName, &strValue);
  return strValue;
}

uint32_t NumberSetting(const char* pszName, uint32_t nDefault) {
  std::string strValue = Setting(pszName);
  // Nine digits at most, so the value fits 32 bits: "1000000000" gives the default, as do "0",
  // "-5" and "5s".
  if (strValue.empty() || strValue.find_first_not_of("0123456789") != std::string::npos || strValue.size() > 9)
    return nDefault;
  uint32_t nValue = static_cast<uint32_t>(std::strtoul(strValue.c_str(), nullptr, 10));
  return nValue ? nValue : nDefault;
}

}  // namespace

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) Assign(other.m_strText);
  return *this;
}

void SecretText::Assign(std::string strText) {
  // Must come before the move, which may free or reuse the buffer with the old text still in it.
  Wipe();
  m_strText = std::move(strText);
  // A short text is copied out of the argument's inline buffer, which keeps
  // its bytes.
  WipeBytes(strText.data(), strText.capacity());
}

void SecretText::Wipe() {
  // Covers the capacity, not the size: bytes past the current end may still belong to a text that
  // was longer.
  WipeBytes(m_strText.data(), m_strText.capacity());
  m_strText.clear();
}

bool ParseUin(const std::string& strText, uint32_t* pulUin) {
  // The digit test refuses signs and spaces, which strtoull would accept. Ten digits can exceed 32
  // bits, so the value is parsed wider and then compared: "4294967295" passes, "4294967296" does
  // not.
  if (strText.empty() || strText.size() > 10 || strText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long long ullValue = std::strtoull(strText.c_str(), nullptr, 10);
  if (ullValue == 0 || ullValue > 0xFFFFFFFFull) return false;
  *pulUin = static_cast<uint32_t>(ullValue);
  return true;
}

ClientSettings ReadClientSettings() {
  ClientSettings settings;
  settings.strBinPath = Setting("ZeltoBinPath");
  if (settings.strBinPath.empty())
    settings.strBinPath = platform::GetLibraryFolderOf(reinterpret_cast<const void*>(&ReadClientSettings));
  settings.strStoreHost = Setting("ZeltoStoreHost");
  if (settings.strStoreHost.empty()) settings.strStoreHost = kDefaultStoreHost;
  settings.strKeyService = Setting("ZeltoKeyService");
  uint32_t ulUin = 0;
  // An unset or invalid number leaves ulUin at 0, a value ParseUin never accepts, so 0 can only
  // mean that no user was given.
  if (ParseUin(Setting("ZeltoUin"), &ulUin)) settings.ulUin = ulUin;
  std::string strPassword = Setting("ZeltoPassword");
  settings.password.Assign(std::move(strPassword));
  settings.strPasswordFile = Setting("ZeltoPasswordFile");
  settings.nProbeIntervalMs = NumberSetting("ZeltoOnlineProbeMs", settings.nProbeIntervalMs);
  settings.nStartTimeoutMs = NumberSetting("ZeltoStartTimeoutMs", settings.nStartTimeoutMs);
  settings.nSyncTimeoutMs = NumberSetting("ZeltoSyncTimeoutMs", settings.nSyncTimeoutMs);
  settings.nLockWaitMs = NumberSetting("ZeltoLockWaitMs", settings.nLockWaitMs);
  return settings;
}

bool ResolvePassword(ClientSettings& settings, std::string* pstrError) {
  // A named file wins over the password itself: a ZeltoPassword left over
  // in the environment must not override the file the user set up.
  if (settings.strPasswordFile.empty()) {
    if (!settings.password.Empty()) return true;
    *pstrError = "no password: set ZeltoPassword or ZeltoPasswordFile (or give --password-file)";
    return false;
  }
  std::ifstream file(settings.strPasswordFile, std::ios::binary);
  if (!file) {
    *pstrError = "cannot read the password file " + settings.strPasswordFile + ": " + std::strerror(errno);
    return false;
  }
  std::string strLine;
  std::getline(file, strLine);
  // Binary mode keeps the '\r' of a CRLF line end and getline drops just the '\n'; left in, it
  // would count as part of the password.
  if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
  if (strLine.empty()) {
    *pstrError = "the password file " + settings.strPasswordFile + " holds no password on its first line";
    return false;
  }
  settings.password.Assign(std::move(strLine));
  return true;
}
