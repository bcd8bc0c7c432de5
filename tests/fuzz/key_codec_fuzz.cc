// GetKeyCodec against the key service's own packing of both records:
//  - any bytes as an answer: Decode must read the same fields that rfsd's
//    UnpackKeyResponse reads, whenever that accepts them;
//  - an answer rfsd packs from fields taken from the input decodes to those
//    fields;
//  - a request whose numbers and texts come from the input: what Encode
//    accepts, rfsd's UnpackKeyRequest reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/get_key_codec.h"
#include "common/text_util.h"
#include "key_service.h"

namespace {

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The module's reading of an answer must match the server's fields.
void CheckSameAnswer(const GetKeyResponse& response, const rfsd::KeyResponseFields& fields) {
  if (response.byHeadA != fields.byHeadA || response.dwHeadB != fields.dwHeadB ||
      response.byResult != fields.byResult) {
    __builtin_trap();
  }
  if (fields.byResult == 0) {
    std::string_view strKey(reinterpret_cast<const char*>(response.bufKey.GetNativeBuf()), response.bufKey.GetSize());
    if (strKey != fields.strPayload) __builtin_trap();
  } else if (response.wstrMessage != Utf8ToWide(fields.strPayload)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  GetKeyCodec codec;
  std::string_view strInput(reinterpret_cast<const char*>(pData), nSize);

  // Any bytes as an answer.
  GetKeyResponse response;
  bool bDecoded = codec.Decode(pData, static_cast<uint32_t>(nSize), &response, 0);
  rfsd::KeyResponseFields fields;
  if (rfsd::UnpackKeyResponse(strInput, &fields)) {
    if (!bDecoded) __builtin_trap();
    CheckSameAnswer(response, fields);
  }
  GetKeyResponse nothing;
  if (nSize && codec.Decode(nullptr, static_cast<uint32_t>(nSize), &nothing, 0)) __builtin_trap();

  if (nSize < 10) return 0;
  // An answer the server packs from the input's fields.
  fields = rfsd::KeyResponseFields();
  fields.byHeadA = pData[0];
  fields.dwHeadB = Load32(pData + 1);
  fields.byResult = pData[5] & 1 ? 0 : pData[5];
  fields.strPayload.assign(strInput.substr(10, pData[6]));
  GetKeyResponse packed;
  std::string strPacked = rfsd::PackKeyResponse(fields);
  if (!codec.Decode(reinterpret_cast<const uint8_t*>(strPacked.data()), static_cast<uint32_t>(strPacked.size()),
                    &packed, 0)) {
    __builtin_trap();
  }
  CheckSameAnswer(packed, fields);

  // A request from the input: numbers from the first bytes, the rest split
  // into the two texts at a point the input chooses.
  GetKeyRequest request;
  request.byHeadA = pData[0];
  request.byHeadB = pData[1];
  request.dwUin = Load32(pData + 2);
  request.byHeadC = pData[6];
  request.byHeadD = pData[7];
  request.wHeadE = static_cast<uint16_t>(pData[8] << 8 | pData[9]);
  request.dwHeadF = Load32(pData + 2) ^ 0x5a5a5a5a;
  std::string_view strTexts = strInput.substr(10);
  size_t nSplit = strTexts.empty() ? 0 : (static_cast<size_t>(pData[1]) * 7) % (strTexts.size() + 1);
  request.strReserved.assign(strTexts.substr(0, nSplit));
  request.strNonce.assign(strTexts.substr(nSplit));
  Buffer buf;
  if (codec.Encode(&request, buf)) {
    std::string_view strBytes(reinterpret_cast<const char*>(buf.GetNativeBuf()), buf.GetSize());
    rfsd::KeyRequestFields read;
    if (!rfsd::UnpackKeyRequest(strBytes, &read)) __builtin_trap();
    if (read.byHeadA != request.byHeadA || read.byHeadB != request.byHeadB || read.dwUin != request.dwUin ||
        read.byHeadC != request.byHeadC || read.byHeadD != request.byHeadD || read.wHeadE != request.wHeadE ||
        read.dwHeadF != request.dwHeadF || read.strReserved != request.strReserved ||
        read.strNonce != request.strNonce) {
      __builtin_trap();
    }
  }
  return 0;
}
