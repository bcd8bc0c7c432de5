// A plain client of the cloud store for checking what it holds, and for
// changing it the way another machine of the same user would: fetches its
// own store key from the key service, then downloads, uploads, deletes and
// reads the tree. Paths are index paths ("/" + app id + the application's
// path). One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace roamtest {

class StoreClient {
 public:
  StoreClient(std::string strHostPort, uint32_t nUin, std::string strPassword);

  // The host may change (a server restarted on another port).
  void SetHost(std::string strHostPort) { m_strHostPort = std::move(strHostPort); }

  enum class Result { kOk, kMissing, kError };
  // kMissing for a 404; kError for no answer or any other status.
  Result Download(const std::string& strPath, std::string* pstrData);
  bool Upload(const std::string& strPath, const std::string& strData);
  bool Delete(const std::string& strPath);
  // Index path to "updatetime" of every file of the tree; false without a
  // usable answer.
  bool ListFiles(std::map<std::string, int64_t>* pmapFiles);

 private:
  bool EnsureKey();
  std::string Url(const std::string& strCommand, const std::string& strPath) const;

  std::string m_strHostPort;
  uint32_t m_nUin;
  std::string m_strPassword;
  std::string m_strOption = "RELIABILITYCHECK";
  std::string m_strKey;
};

// RFC 3986 percent-encoding of everything but unreserved characters and '/'.
std::string PercentEncode(const std::string& strValue);

}  // namespace roamtest
