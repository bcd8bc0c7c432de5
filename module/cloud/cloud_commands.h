// ICloudCommands: the cloud commands the engine issues, as one interface.
//
// RfsApi is the implementation the engine uses unless another one is
// installed (AppDataRoamImpl::SetCloud); tests install a fake that records
// the commands and answers them by hand. The contract is RfsApi's: a
// command that returns true stores a non-zero request id and reports its
// answer exactly once through pCallback->OnRfsApiResult, on any thread and
// never from inside the command itself (the engine calls the commands with
// its lock held, and the answer takes that lock); on false nothing is
// reported. Implementations must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

class IRfsApiCallback;

class ICloudCommands {
 public:
  virtual bool StoreFileOverwrite(std::string strHost, const char* pstrDir, const char* pstrName,
                                  const uint8_t* pData, uint32_t ulDataLen, IRfsApiCallback* pCallback,
                                  uint32_t* pnRequestId) = 0;
  virtual bool StoreFileDownload(std::string strHost, const char* pstrDir, const char* pstrName,
                                 IRfsApiCallback* pCallback, uint32_t* pnRequestId) = 0;
  virtual bool StoreFileDelete(std::string strHost, const char* pstrDir, const char* pstrName,
                               IRfsApiCallback* pCallback, uint32_t* pnRequestId) = 0;
  // No request is in flight.
  virtual bool IsRequestListEmpty() = 0;
  // The store key that requests started afterwards carry, and the one in use.
  virtual void SetKey(std::string strOption, std::string strKey) = 0;
  virtual void GetKey(std::string* pstrOption, std::string* pstrKey) = 0;

 protected:
  ~ICloudCommands() = default;
};
