// HttpTransfer: one request from its start until its completion has
// returned. Built by the starting thread, then owned by the event thread,
// which alone sets it up, runs it and frees it.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http_response.h"

namespace zlhttp {

class HttpTransfer {
 public:
  // strUrl has its scheme already; strBody is a copy of the posted bytes.
  // An answer body longer than ulMaxBodyBytes fails the transfer as it
  // arrives (or at once, when its Content-Length says so).
  HttpTransfer(std::string strUrl, std::vector<std::string> vecHeaderLines, bool bPost,
               std::string strBody, uint32_t ulMaxBodyBytes);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Creates the easy handle with every option; false when that fails.
  bool SetUp();
  CURL* Easy() const { return m_pEasy; }
  ZLHttpResponse& Response() { return m_oResponse; }
  const std::string& HostKey() const { return m_strHostKey; }

  uint32_t m_nRequestId = 0;
  // In the multi handle (else waiting for a free slot of its host).
  bool m_bRunning = false;

 private:
  static size_t OnBody(char* pData, size_t nSize, size_t nCount, void* pUser);
  static size_t OnHeader(char* pData, size_t nSize, size_t nCount, void* pUser);

  std::string m_strUrl;
  std::string m_strHostKey;
  std::vector<std::string> m_vecHeaderLines;
  bool m_bPost;
  std::string m_strBody;
  uint32_t m_ulMaxBodyBytes;
  CURL* m_pEasy = nullptr;
  curl_slist* m_pHeaderList = nullptr;
  ZLHttpResponse m_oResponse;
};

}  // namespace zlhttp
