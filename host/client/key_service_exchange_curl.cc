/*
 * Makes one blocking POST with a libcurl easy handle created for that call alone. While the
 * transfer runs, libcurl calls back on the same thread: one callback gathers the answer, the other
 * polls for a stop, and both share a Transfer on the caller's stack. Either can end the transfer
 * early, and the body is handed over only when the transfer finished.
 */
#include <curl/curl.h>

#include <mutex>

#include "http_settings.h"
#include "key_service_exchange.h"

namespace {

struct Transfer {
  std::vector<uint8_t> vecBody;
  bool bTooLarge = false;
  const std::function<bool()>* pfnStopping = nullptr;
};

size_t CollectBody(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto* pTransfer = static_cast<Transfer*>(pUser);
  size_t nBytes = nSize * nCount;
  // The answer may come in many pieces, so the bound is on the running sum: with 65000 bytes held,
  // a piece of 536 still fits and one of 537 does not. Returning less than was offered makes
  // libcurl fail the transfer.
  if (pTransfer->vecBody.size() + nBytes > kMaxKeyAnswerBytes) {
    pTransfer->bTooLarge = true;
    return 0;
  }
  pTransfer->vecBody.insert(pTransfer->vecBody.end(), pData, pData + nBytes);
  return nBytes;
}

int AbortWhenStopping(void* pUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* pTransfer = static_cast<Transfer*>(pUser);
  return (*pTransfer->pfnStopping)() ? 1 : 0;
}

void InitCurlOnce() {
  static std::once_flag s_once;
  std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

KeyExchangeResult PostKeyRequest(const std::string& strUrl, const std::string& strUser,
                                 const SecretText& password, const std::vector<uint8_t>& vecBody,
                                 const std::function<bool()>& fnStopping) {
  InitCurlOnce();
  const zlhttp::HttpSettings& httpSettings = zlhttp::GetHttpSettings();
  KeyExchangeResult result;
  Transfer transfer;
  transfer.pfnStopping = &fnStopping;
  CURL* pCurl = curl_easy_init();
  if (!pCurl) {
    result.strError = "the HTTP client could not be set up";
    return result;
  }
  curl_slist* pHeaders = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  // A header name with nothing after the colon removes libcurl's own header, so the body is not
  // held back for a 100 Continue.
  pHeaders = curl_slist_append(pHeaders, "Expect:");
  curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
  curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so vecBody must stay unchanged until the transfer ends. The
  // explicit size lets the binary body contain zero bytes.
  curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, vecBody.data());
  curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(vecBody.size()));
  curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, pHeaders);
  curl_easy_setopt(pCurl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(pCurl, CURLOPT_USERNAME, strUser.c_str());
  curl_easy_setopt(pCurl, CURLOPT_PASSWORD, password.Reveal().c_str());
  curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(httpSettings.nConnectTimeoutMs));
  curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, static_cast<long>(httpSettings.nTimeoutMs));
  if (!httpSettings.strCaFile.empty()) curl_easy_setopt(pCurl, CURLOPT_CAINFO, httpSettings.strCaFile.c_str());
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &transfer);
  // Progress callbacks are off by default; without this line the stop check would not be called.
  curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(pCurl, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopping);
  curl_easy_setopt(pCurl, CURLOPT_XFERINFODATA, &transfer);

  CURLcode eResult = curl_easy_perform(pCurl);
  curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &result.nHttpStatus);
  if (eResult != CURLE_OK || transfer.bTooLarge) {
    // The size case is tested first, since libcurl itself would report only a write error.
    result.strError = transfer.bTooLarge ? "the answer was too large" : curl_easy_strerror(eResult);
  } else {
    result.bAnswered = true;
    result.vecBody = std::move(transfer.vecBody);
  }
  curl_slist_free_all(pHeaders);
  curl_easy_cleanup(pCurl);
  return result;
}
