/*
 * Carries a packed key request to the service as an HTTP POST and hands back the raw answer bytes.
 * Send adds the host, user and password kept since construction and calls fnDone before it
 * returns. PostKeyRequest opens a new curl handle for each call, and CollectBody gathers the
 * answer in the caller's vector.
 */
#include "key_transport.h"

#include <curl/curl.h>

#include <utility>

namespace roambench {

namespace {

// curl may deliver a body in several pieces, so each is appended; returning less than the piece's
// size would abort the transfer.
size_t CollectBody(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto* pvec = static_cast<std::vector<uint8_t>*>(pUser);
  pvec->insert(pvec->end(), pData, pData + nSize * nCount);
  return nSize * nCount;
}

}  // namespace

HttpKeyTransport::HttpKeyTransport(std::string strHost, uint32_t ulUin, std::string strPassword)
    : m_strHost(std::move(strHost)), m_ulUin(ulUin), m_strPassword(std::move(strPassword)) {}

bool HttpKeyTransport::Send(uint16_t wCmd, std::vector<uint8_t> vecBody, Done fnDone) {
  std::vector<uint8_t> vecAnswer;
  bool bOk = PostKeyRequest(m_strHost, m_ulUin, m_strPassword, wCmd, vecBody, &vecAnswer);
  fnDone(bOk, std::move(vecAnswer));
  // True even when the exchange failed: the failure reaches the caller through bOk in the
  // callback.
  return true;
}

bool PostKeyRequest(const std::string& strHost, uint32_t ulUin, const std::string& strPassword, uint16_t wCmd,
                    const std::vector<uint8_t>& vecBody, std::vector<uint8_t>* pvecAnswer) {
  CURL* pEasy = curl_easy_init();
  if (!pEasy) return false;
  std::string strUrl = "http://" + strHost + "/cs/send?cmd=" + std::to_string(wCmd);
  std::string strUser = std::to_string(ulUin);
  curl_slist* pHeaders = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  curl_easy_setopt(pEasy, CURLOPT_URL, strUrl.c_str());
  curl_easy_setopt(pEasy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(pEasy, CURLOPT_USERNAME, strUser.c_str());
  curl_easy_setopt(pEasy, CURLOPT_PASSWORD, strPassword.c_str());
  curl_easy_setopt(pEasy, CURLOPT_HTTPHEADER, pHeaders);
  // curl keeps only the pointer, so vecBody must outlive the transfer; the explicit size lets the
  // body contain zero bytes.
  curl_easy_setopt(pEasy, CURLOPT_POSTFIELDS, vecBody.data());
  curl_easy_setopt(pEasy, CURLOPT_POSTFIELDSIZE, static_cast<long>(vecBody.size()));
  curl_easy_setopt(pEasy, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(pEasy, CURLOPT_WRITEDATA, pvecAnswer);
  curl_easy_setopt(pEasy, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps curl from using signals for timeouts, which is needed when several threads run
  // transfers.
  curl_easy_setopt(pEasy, CURLOPT_NOSIGNAL, 1L);
  bool bOk = curl_easy_perform(pEasy) == CURLE_OK;
  curl_slist_free_all(pHeaders);
  curl_easy_cleanup(pEasy);
  return bOk;
}

}  // namespace roambench
