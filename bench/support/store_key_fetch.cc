// FetchStoreKey: the key exchange without the module, for the baselines.
#include <cstdlib>

#include "cloud/get_key_codec.h"
#include "key_transport.h"
#include "store_key_fetch.h"

namespace roambench {

namespace {

constexpr uint16_t kGetStoreKeyCmd = 2057;
constexpr uint8_t kRequestHeadA = 13;
constexpr char kOptionAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";

}  // namespace

// Packs a request around a newly drawn option, posts it and unpacks the key from the answer. Both
// outputs are written only after the last check, so on false they keep what they held.
bool FetchStoreKey(const std::string& strHost, uint32_t ulUin, const std::string& strPassword, std::string* pstrKey,
                   std::string* pstrOption) {
  GetKeyRequest request;
  request.byHeadA = kRequestHeadA;
  request.byHeadB = 1;
  request.dwUin = ulUin;
  request.byHeadD = 1;
  std::string strOption;
  // sizeof counts the closing zero too, so 62 - 1 = 61 characters can be drawn, index 0 to 60, and
  // no zero lands inside the option.
  for (int i = 0; i < 16; ++i) strOption += kOptionAlphabet[std::rand() % (sizeof(kOptionAlphabet) - 1)];
  // The service reads the option up to its zero byte, as the module sends it.
  request.strNonce = strOption + std::string(1, '\0');
  Buffer buf;
  GetKeyCodec codec;
  if (!codec.Encode(&request, buf) || buf.IsEmpty()) return false;
  std::vector<uint8_t> vecBody(buf.GetNativeBuf(), buf.GetNativeBuf() + buf.GetSize());
  std::vector<uint8_t> vecAnswer;
  if (!roamtest::PostKeyRequest(strHost, ulUin, strPassword, kGetStoreKeyCmd, vecBody, &vecAnswer)) return false;
  GetKeyResponse response;
  // An answer that decodes can still carry a nonzero result or no key; both count as failure.
  if (!codec.Decode(vecAnswer.data(), static_cast<uint32_t>(vecAnswer.size()), &response, 0) ||
      response.byResult != 0 || response.bufKey.IsEmpty())
    return false;
  // Copied by length, so a zero byte wouldn't cut the key short.
  pstrKey->assign(reinterpret_cast<const char*>(response.bufKey.GetNativeBuf()), response.bufKey.GetSize());
  *pstrOption = strOption;
  return true;
}

}  // namespace roambench
