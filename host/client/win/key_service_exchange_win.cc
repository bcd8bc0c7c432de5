// The key exchange over WinHTTP: the HTTP library's synchronous transfer
// with the credential as a Basic authorization header (sent with the first
// request, as the service expects). WinHTTP cannot be stopped between its
// steps from outside, so fnStopping is not consulted: the exchange ends
// within the time-outs.
#include <windows.h>

#include <utility>

#include "http_url.h"
#include "key_service_exchange.h"
#include "win/winhttp_transfer.h"

namespace {

std::string Base64(const std::string& strData) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string strOut;
  size_t i = 0;
  for (; i + 2 < strData.size(); i += 3) {
    uint32_t n = (uint8_t(strData[i]) << 16) | (uint8_t(strData[i + 1]) << 8) | uint8_t(strData[i + 2]);
    strOut += {kDigits[n >> 18], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], kDigits[n & 63]};
  }
  if (i + 1 == strData.size()) {
    uint32_t n = uint8_t(strData[i]) << 16;
    strOut += {kDigits[n >> 18], kDigits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == strData.size()) {
    uint32_t n = (uint8_t(strData[i]) << 16) | (uint8_t(strData[i + 1]) << 8);
    strOut += {kDigits[n >> 18], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], '='};
  }
  return strOut;
}

void Wipe(std::string& str) {
  SecureZeroMemory(str.data(), str.capacity());
  str.clear();
}

HINTERNET Session() {
  static const HINTERNET s_hSession = zlhttp::OpenWinHttpSession();
  return s_hSession;
}

}  // namespace

KeyExchangeResult PostKeyRequest(const std::string& strUrl, const std::string& strUser,
                                 const SecretText& password, const std::vector<uint8_t>& vecBody,
                                 const std::function<bool()>& /*fnStopping*/) {
  KeyExchangeResult result;
  if (!Session()) {
    result.strError = "the HTTP client could not be set up";
    return result;
  }
  std::string strCredential = strUser + ":" + password.Reveal();
  std::string strAuthorization = "Authorization: Basic " + Base64(strCredential);
  Wipe(strCredential);
  std::vector<std::string> vecHeaders = {"Content-Type: application/octet-stream", strAuthorization};
  Wipe(strAuthorization);
  // A longer answer fails as it arrives, so it is never buffered whole.
  zlhttp::HttpTransfer transfer(strUrl, std::move(vecHeaders), true,
                                std::string(vecBody.begin(), vecBody.end()), kMaxKeyAnswerBytes);
  transfer.Run(Session());
  ZLHttpResponse& response = transfer.Response();
  if (transfer.BodyWasOverBound()) {
    result.strError = "the answer was too large";
    return result;
  }
  if (response.nStatusCode == 0) {
    result.strError = "no answer from the key service";
    return result;
  }
  result.bAnswered = true;
  result.nHttpStatus = response.nStatusCode;
  result.vecBody.assign(response.strBody.begin(), response.strBody.end());
  return result;
}
