/*
 * Turns one request into a configured libcurl easy handle and gathers the answer in m_oResponse.
 * SetUp gives libcurl raw pointers to this object, the header list and the posted body, so the
 * object must stay in place and outlive every use of the handle. While the transfer runs, libcurl
 * calls OnHeader for the head and OnBody for each piece of the body. The destructor also copes
 * with a SetUp that failed halfway or never ran.
 */
#include "http_transfer.h"

#include <utility>

#include "http_settings.h"
#include "http_url.h"

namespace zlhttp {

// m_strHostKey is computed from the member because the parameter has been moved from by then, so
// m_strUrl must stay declared before it.
HttpTransfer::HttpTransfer(std::string strUrl, std::vector<std::string> vecHeaderLines,
                           bool bPost, std::string strBody, uint32_t ulMaxBodyBytes)
    : m_strUrl(std::move(strUrl)),
      m_strHostKey(HostKeyOf(m_strUrl)),
      m_vecHeaderLines(std::move(vecHeaderLines)),
      m_bPost(bPost),
      m_strBody(std::move(strBody)),
      m_ulMaxBodyBytes(ulMaxBodyBytes) {}

HttpTransfer::~HttpTransfer() {
  // The handle goes first, because it still points to the header list.
  if (m_pEasy) curl_easy_cleanup(m_pEasy);
  if (m_pHeaderList) curl_slist_free_all(m_pHeaderList);
}

bool HttpTransfer::SetUp() {
  const HttpSettings& oSettings = GetHttpSettings();
  m_pEasy = curl_easy_init();
  if (!m_pEasy) return false;
  for (const std::string& strLine : m_vecHeaderLines) {
    curl_slist* pList = curl_slist_append(m_pHeaderList, strLine.c_str());
    // On failure the list built so far stays in m_pHeaderList for the destructor.
    if (!pList) return false;
    m_pHeaderList = pList;
  }

  CURL* e = m_pEasy;
  bool bOk = curl_easy_setopt(e, CURLOPT_URL, m_strUrl.c_str()) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_PRIVATE, this) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // Signals cannot be used for time-outs in a threaded process.
  bOk = bOk && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(oSettings.nConnectTimeoutMs)) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                                static_cast<long>(oSettings.nTimeoutMs)) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  if (!oSettings.strCaFile.empty()) {
    bOk = bOk && curl_easy_setopt(e, CURLOPT_CAINFO, oSettings.strCaFile.c_str()) == CURLE_OK;
  }
  bOk = bOk && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::OnBody) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::OnHeader) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK;
  bOk = bOk && curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_pHeaderList) == CURLE_OK;
  // Refuses an announced length over the bound before any body arrives;
  // OnBody bounds answers without one.
  bOk = bOk && curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                                static_cast<curl_off_t>(m_ulMaxBodyBytes)) == CURLE_OK;
  if (m_bPost) {
    // The explicit size lets the body hold zero bytes; libcurl would otherwise measure it as a C
    // string.
    bOk = bOk && curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(m_strBody.size())) == CURLE_OK;
    // libcurl does not copy these bytes, and setting them also makes the request a POST.
    bOk = bOk && curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_strBody.data()) == CURLE_OK;
  } else {
    bOk = bOk && curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  return bOk;
}

// A return value other than nBytes makes libcurl abort the transfer. The subtraction cannot wrap,
// as the body never grows past the bound: with a bound of 10 and 8 bytes held, 2 more fit and 3
// fail.
size_t HttpTransfer::OnBody(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto* pThis = static_cast<HttpTransfer*>(pUser);
  size_t nBytes = nSize * nCount;
  std::string& strBody = pThis->m_oResponse.strBody;
  // Past the caller's bound the transfer fails here, before the bytes are
  // kept: an endless answer never grows the buffer beyond it.
  if (nBytes > pThis->m_ulMaxBodyBytes - strBody.size()) return 0;
  strBody.append(pData, nBytes);
  return nBytes;
}

size_t HttpTransfer::OnHeader(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto* pThis = static_cast<HttpTransfer*>(pUser);
  size_t nBytes = nSize * nCount;
  pThis->m_oResponse.AddHeaderLine(std::string_view(pData, nBytes));
  return nBytes;
}

}  // namespace zlhttp
