// The completion interface of the cloud client.
//
// RfsApi calls OnRfsApiResult once per started request (unless it was
// cancelled or started without a callback), on the HTTP library's event
// thread, without holding its own lock. The body is valid only during the
// call. Implemented by the engine and by the directory manager.
#pragma once

#include <cstdint>

class IRfsApiCallback {
 public:
  virtual void OnRfsApiResult(uint32_t nRequestId, bool bFailed, const uint8_t* pData, uint32_t ulDataLen) = 0;

 protected:
  ~IRfsApiCallback() = default;
};
