// One exchange with the store-key service: an HTTP POST of the packed
// request, signed in with HTTP Basic, whose answer body is collected up to
// a bound. Built on libcurl on Linux (key_service_exchange_curl.cc) and on
// WinHTTP on Windows (win/key_service_exchange_win.cc).
//
// Threads: any; one call blocks its thread for at most the HTTP library's
// connect and whole-transfer time-outs. fnStopping is called now and then
// from that thread; when it returns true the exchange ends early (where
// the HTTP client can stop between its steps).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client_settings.h"

struct KeyExchangeResult {
  // The service answered over HTTP (any status).
  bool bAnswered = false;
  long nHttpStatus = 0;
  std::vector<uint8_t> vecBody;
  // Why there is no answer; never holds the password.
  std::string strError;
};

// Key answers are a few dozen bytes; anything far larger is not one.
constexpr size_t kMaxKeyAnswerBytes = 64 * 1024;

KeyExchangeResult PostKeyRequest(const std::string& strUrl, const std::string& strUser,
                                 const SecretText& password, const std::vector<uint8_t>& vecBody,
                                 const std::function<bool()>& fnStopping);
