// Settings of a client host: who signs in, where the servers are, and how
// long the host waits. Read from the environment by ReadClientSettings;
// programs may then override fields from their flags. A plain value: copy
// it freely, use it from one thread at a time.
//
// The password is a secret: it is kept only in memory (SecretText wipes it),
// goes out only as the key service's credential, and is never logged or
// shown.
#pragma once

#include <cstdint>
#include <string>

// A text that is wiped from memory when it goes away.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText& other) : m_strText(other.m_strText) {}
  SecretText& operator=(const SecretText& other);
  ~SecretText() { Wipe(); }

  void Assign(std::string strText);
  const std::string& Reveal() const { return m_strText; }
  bool Empty() const { return m_strText.empty(); }
  void Wipe();

 private:
  std::string m_strText;
};

struct ClientSettings {
  std::string strBinPath;       // ZeltoBinPath; else the folder of this library
  std::string strStoreHost;     // ZeltoStoreHost; else 127.0.0.1:8787
  std::string strKeyService;    // ZeltoKeyService; else the store host
  uint32_t ulUin = 0;           // ZeltoUin
  SecretText password;          // ZeltoPassword
  std::string strPasswordFile;  // ZeltoPasswordFile: when set, its first line is the password
  uint32_t nProbeIntervalMs = 1000;  // ZeltoOnlineProbeMs
  uint32_t nStartTimeoutMs = 20000;  // ZeltoStartTimeoutMs
  uint32_t nSyncTimeoutMs = 60000;   // ZeltoSyncTimeoutMs
  uint32_t nLockWaitMs = 120000;     // ZeltoLockWaitMs: for another host to let the user's folder go

  // The key service's address: strKeyService, else the store host.
  std::string KeyServiceHost() const { return strKeyService.empty() ? strStoreHost : strKeyService; }
};

constexpr char kDefaultStoreHost[] = "127.0.0.1:8787";

ClientSettings ReadClientSettings();

// A user number in decimal (1 to 4294967295); false otherwise.
bool ParseUin(const std::string& strText, uint32_t* pulUin);

// Fills the password from strPasswordFile (its first line) when a file is
// named, which wins over a password already set; else keeps that password.
// False with the reason when there is neither or the file cannot be read;
// the reason never holds the password.
bool ResolvePassword(ClientSettings& settings, std::string* pstrError);
