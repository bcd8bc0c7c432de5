#include "key_transport.h"

#include <curl/curl.h>

#include <cstdlib>
#include <utility>

#include "cloud/get_key_codec.h"

namespace roambench {

namespace {

constexpr uint16_t kGetStoreKeyCmd = 2057;
constexpr uint8_t kRequestHeadA = 13;
constexpr char kOptionAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";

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
  curl_easy_setopt(pEasy, CURLOPT_POSTFIELDS, vecBody.data());
  curl_easy_setopt(pEasy, CURLOPT_POSTFIELDSIZE, static_cast<long>(vecBody.size()));
  curl_easy_setopt(pEasy, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(pEasy, CURLOPT_WRITEDATA, pvecAnswer);
  curl_easy_setopt(pEasy, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(pEasy, CURLOPT_NOSIGNAL, 1L);
  bool bOk = curl_easy_perform(pEasy) == CURLE_OK;
  curl_slist_free_all(pHeaders);
  curl_easy_cleanup(pEasy);
  return bOk;
}

bool FetchStoreKey(const std::string& strHost, uint32_t ulUin, const std::string& strPassword, std::string* pstrKey,
                   std::string* pstrOption) {
  GetKeyRequest request;
  request.byHeadA = kRequestHeadA;
  request.byHeadB = 1;
  request.dwUin = ulUin;
  request.byHeadD = 1;
  std::string strOption;
  for (int i = 0; i < 16; ++i) strOption += kOptionAlphabet[std::rand() % (sizeof(kOptionAlphabet) - 1)];
  // The service reads the option up to its zero byte, as the module sends it.
  request.strNonce = strOption + std::string(1, '\0');
  Buffer buf;
  GetKeyCodec codec;
  if (!codec.Encode(&request, buf) || buf.IsEmpty()) return false;
  std::vector<uint8_t> vecBody(buf.GetNativeBuf(), buf.GetNativeBuf() + buf.GetSize());
  std::vector<uint8_t> vecAnswer;
  if (!PostKeyRequest(strHost, ulUin, strPassword, kGetStoreKeyCmd, vecBody, &vecAnswer)) return false;
  GetKeyResponse response;
  if (!codec.Decode(vecAnswer.data(), static_cast<uint32_t>(vecAnswer.size()), &response, 0) ||
      response.byResult != 0 || response.bufKey.IsEmpty())
    return false;
  pstrKey->assign(reinterpret_cast<const char*>(response.bufKey.GetNativeBuf()), response.bufKey.GetSize());
  *pstrOption = strOption;
  return true;
}

}  // namespace roambench
