/*
 * Lets libcurl open the connection and then drops the handle, so any curl failure, a time-out
 * included, counts as unreachable.
 */
#include <curl/curl.h>

#include <mutex>

#include "online_probe.h"

bool ConnectsWithin(const std::string& strUrl, uint32_t nTimeoutMs) {
  static std::once_flag s_once;
  std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* pCurl = curl_easy_init();
  if (!pCurl) return false;
  // The connection alone: no TLS handshake, no request.
  std::string strTcpUrl = strUrl;
  // The scheme becomes http below, whose default port is 80, so an https URL that names no port
  // gets :443 first, ahead of any path: host/a becomes host:443/a.
  if (strTcpUrl.rfind("https://", 0) == 0 && strTcpUrl.find(':', 8) == std::string::npos) {
    size_t nSlash = strTcpUrl.find('/', 8);
    strTcpUrl.insert(nSlash == std::string::npos ? strTcpUrl.size() : nSlash, ":443");
  }
  if (strTcpUrl.rfind("https://", 0) == 0) strTcpUrl.replace(0, 5, "http");
  curl_easy_setopt(pCurl, CURLOPT_URL, strTcpUrl.c_str());
  curl_easy_setopt(pCurl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(nTimeoutMs));
  bool bReachable = curl_easy_perform(pCurl) == CURLE_OK;
  curl_easy_cleanup(pCurl);
  return bReachable;
}
