// The store key over HTTP from rfsd's key service, for the tests' and the
// benchmarks' hosts.
//
// HttpKeyTransport carries the module's packed key requests (through the
// host's client-server channel, CsChannelHost) as one POST to
// /cs/send?cmd=N with the user's credentials, on the requesting thread,
// and hands an answer with a body back (the channel's client judges it).
// The key and the password stay in memory; nothing here prints them.
//
// Thread-safe: m_mutex guards the host and the count of exchanges under
// way; the user and password are fixed at construction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cs_channel_host.h"

namespace roamtest {

class HttpKeyTransport : public IKeyServiceTransport {
 public:
  HttpKeyTransport(std::string strHost, uint32_t ulUin, std::string strPassword);

  // Where the next exchanges go.
  void SetHost(std::string strHost);
  // True once no exchange is under way (its answer handed on) within nMs.
  bool WaitIdle(uint32_t nMs);

  bool Send(uint16_t wCmd, std::vector<uint8_t> vecBody, Done fnDone) override;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cvIdle;
  std::string m_strHost;  // guarded by m_mutex
  int m_nBusy = 0;        // exchanges under way, guarded by m_mutex
  const uint32_t m_ulUin;
  const std::string m_strPassword;
};

// One POST to the key service; false when the exchange failed (any HTTP
// status counts as an exchange: the answer body says what happened).
bool PostKeyRequest(const std::string& strHost, uint32_t ulUin, const std::string& strPassword, uint16_t wCmd,
                    const std::vector<uint8_t>& vecBody, std::vector<uint8_t>* pvecAnswer);

}  // namespace roamtest
