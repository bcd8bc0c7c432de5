/*
 * Posts one packed request to the key service and hands the answer to a callback, all on the
 * calling thread. Send copies the host under the mutex, runs PostKeyRequest unlocked, then calls
 * the callback and lowers the busy count that WaitIdle watches. A SetHost during an exchange
 * therefore affects later ones only.
 */
#include "key_transport.h"

#include <curl/curl.h>

#include <chrono>
#include <utility>

namespace roamtest {

namespace {

size_t CollectBody(char* pData, size_t nSize, size_t nCount, void* pUser) {
  // libcurl may deliver a body in several pieces, so each is appended; returning a count other
  // than the one received would make the transfer fail.
  auto* pvec = static_cast<std::vector<uint8_t>*>(pUser);
  pvec->insert(pvec->end(), pData, pData + nSize * nCount);
  return nSize * nCount;
}

}  // namespace

HttpKeyTransport::HttpKeyTransport(std::string strHost, uint32_t ulUin, std::string strPassword)
    : m_strHost(std::move(strHost)), m_ulUin(ulUin), m_strPassword(std::move(strPassword)) {}

void HttpKeyTransport::SetHost(std::string strHost) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_strHost = std::move(strHost);
}

bool HttpKeyTransport::WaitIdle(uint32_t nMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cvIdle.wait_for(lock, std::chrono::milliseconds(nMs), [this] { return m_nBusy == 0; });
}

bool HttpKeyTransport::Send(uint16_t wCmd, std::vector<uint8_t> vecBody, Done fnDone) {
  std::string strHost;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    strHost = m_strHost;
    ++m_nBusy;
  }
  std::vector<uint8_t> vecAnswer;
  // An exchange that succeeds with an empty body is reported as failed, and the callback then gets
  // an empty vector. The return value is true either way, so failure shows only in the callback.
  bool bOk = PostKeyRequest(strHost, m_ulUin, m_strPassword, wCmd, vecBody, &vecAnswer) && !vecAnswer.empty();
  fnDone(bOk, bOk ? std::move(vecAnswer) : std::vector<uint8_t>());
  // Counted down only after the callback has returned, so WaitIdle cannot report idle while an
  // answer is still being handled.
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_nBusy;
  m_cvIdle.notify_all();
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
  // libcurl keeps this pointer without copying, so vecBody must stay unchanged until the transfer
  // ends. The explicit size lets the body contain zero bytes.
  curl_easy_setopt(pEasy, CURLOPT_POSTFIELDS, vecBody.data());
  curl_easy_setopt(pEasy, CURLOPT_POSTFIELDSIZE, static_cast<long>(vecBody.size()));
  curl_easy_setopt(pEasy, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(pEasy, CURLOPT_WRITEDATA, pvecAnswer);
  curl_easy_setopt(pEasy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(pEasy, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(pEasy, CURLOPT_NOSIGNAL, 1L);
  bool bOk = curl_easy_perform(pEasy) == CURLE_OK;
  curl_slist_free_all(pHeaders);
  curl_easy_cleanup(pEasy);
  return bOk;
}

}  // namespace roamtest
