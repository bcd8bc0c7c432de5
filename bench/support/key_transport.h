// The store key for benchmarks, fetched from rfsd's key service over HTTP.
//
// HttpKeyTransport carries the module's packed key requests (through the
// host's client-server channel, CsChannelHost) to POST /cs/send?cmd=N with
// the user's credentials, and hands the answer bytes back. FetchStoreKey
// does the same exchange directly for the baseline programs, which talk to
// the store without the module. The key and the password stay in memory;
// nothing here prints them.
//
// Send runs the exchange on the calling thread and completes before it
// returns, which the channel allows. Thread-safe: no shared state but the
// settings given at construction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cs_channel_host.h"

namespace roambench {

class HttpKeyTransport : public IKeyServiceTransport {
 public:
  HttpKeyTransport(std::string strHost, uint32_t ulUin, std::string strPassword);
  bool Send(uint16_t wCmd, std::vector<uint8_t> vecBody, Done fnDone) override;

 private:
  std::string m_strHost;
  uint32_t m_ulUin;
  std::string m_strPassword;
};

// One POST to the key service; false when the exchange failed (any HTTP
// status counts as an exchange: the answer body says what happened).
bool PostKeyRequest(const std::string& strHost, uint32_t ulUin, const std::string& strPassword, uint16_t wCmd,
                    const std::vector<uint8_t>& vecBody, std::vector<uint8_t>* pvecAnswer);

// A store key and its option string (16 letters, sent as the "option" query
// value) for ulUin; false when the service gave none. Packs the request with
// the module's key codec (store_key_fetch.cc, linked with roam_module_core).
bool FetchStoreKey(const std::string& strHost, uint32_t ulUin, const std::string& strPassword, std::string* pstrKey,
                   std::string* pstrOption);

}  // namespace roambench
