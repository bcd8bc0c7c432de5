// The completion interface of the cloud client.
//
// RfsApi calls OnRfsApiAnswer once per started request (unless it was
// cancelled or started without a callback), on the HTTP library's event
// thread, without holding its own lock. The body is valid only during the
// call. Implemented by the engine and by the directory manager.
#pragma once

#include <cstdint>

class IRfsApiCallback {
 public:
  virtual void OnRfsApiResult(uint32_t nRequestId, bool bFailed, const uint8_t* pData, uint32_t ulDataLen) = 0;
  // The same answer with its HTTP status (0: no answer came), which RfsApi
  // calls in place of OnRfsApiResult: a receiver that tells a refusal of
  // the store from a failure worth another try overrides it.
  virtual void OnRfsApiAnswer(uint32_t nRequestId, int32_t nHttpStatus, bool bFailed, const uint8_t* pData,
                              uint32_t ulDataLen) {
    (void)nHttpStatus;
    OnRfsApiResult(nRequestId, bFailed, pData, ulDataLen);
  }

 protected:
  ~IRfsApiCallback() = default;
};
