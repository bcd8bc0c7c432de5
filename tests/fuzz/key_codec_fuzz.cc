// GetKeyCodec::Decode over any answer bytes, and a request round trip
// whose strings come from the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/get_key_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  GetKeyCodec codec;
  GetKeyResponse response;
  codec.Decode(pData, static_cast<uint32_t>(nSize), &response, 0);
  volatile size_t nSink = response.bufKey.GetSize() + response.wstrMessage.size();
  (void)nSink;
  // The same bytes once more as no answer at all, and as a request's texts.
  codec.Decode(nullptr, static_cast<uint32_t>(nSize), &response, 0);
  GetKeyRequest request;
  size_t nHalf = nSize / 2;
  request.strReserved.assign(reinterpret_cast<const char*>(pData), nHalf);
  request.strNonce.assign(reinterpret_cast<const char*>(pData) + nHalf, nSize - nHalf);
  Buffer buf;
  codec.Encode(&request, buf);
  return 0;
}
