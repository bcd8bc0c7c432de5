// RfsApi: judging and reporting answers, and cancelling requests in flight.
#include <algorithm>

#include "cloud/rfs_api.h"
#include "cloud/zl_http.h"
#include "common/fixed_log_texts.h"
#include "common/log.h"
#include "common/text_util.h"
#include "digest/repr_digest.h"

namespace {

bool IsWhiteSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

int32_t HexDigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

void RfsApi::OnHttpResponse(ZLHTTPRESPONSE hResponse, DownloadUserdata* pUserData) {
  if (!pUserData) return;
  RfsApi* pApi = pUserData->pApi;
  if (!pApi) {
    delete pUserData;
    return;
  }
  // A record no longer listed belongs to the cancellation that took it.
  if (!pApi->HandleHttpResponse(hResponse, pUserData)) return;
  delete pUserData;
}

bool RfsApi::HandleHttpResponse(ZLHTTPRESPONSE hResponse, DownloadUserdata* pUserData) {
  {
    CriticalSectionLock lock(m_csKey);
    auto it = std::find(m_listUserData.begin(), m_listUserData.end(), pUserData);
    if (it == m_listUserData.end()) return false;
    m_listUserData.erase(it);
    if (pUserData->pCallback) m_vecAnswering.push_back(pUserData->nRequestId);
  }
  if (!pUserData->pCallback) return true;

  std::u16string strError = Utf8ToWide(zlGetHttpHeader(hResponse, "error"));
  int32_t nErrCode = zlGetHttpCode(hResponse);
  uint32_t ulBodySize = zlGetHttpBodyLen(hResponse);
  const uint8_t* pBody = zlGetHttpBody(hResponse);
  uint32_t dwContentLength = ParseContentLength(zlGetHttpHeader(hResponse, "content-length"));

  bool bLengthsDiffer = dwContentLength != ulBodySize;
  // Also judged here, for a library that does not bound the answer itself.
  bool bTooLong = ulBodySize > pUserData->ulMaxBodyLen;
  // Bytes that differ from the digest the store sent were damaged on the
  // way or at rest: they are refused like a broken exchange.
  bool bDigestMismatch = !bLengthsDiffer && !bTooLong &&
                         CheckReprDigest(zlGetHttpHeader(hResponse, "repr-digest"), pBody, ulBodySize) ==
                             DigestVerdict::kMismatch;
  bool bFailed = nErrCode != 200 || bLengthsDiffer || bTooLong || bDigestMismatch;
  if (bLengthsDiffer) RFS_LOG_TEXT(fixed_log::kContentLengthMismatch);
  if (bTooLong) RFS_LOG_TEXT(u"if (ulBodySize > pUserData->ulMaxBodyLen)");
  if (bDigestMismatch) RFS_LOG_TEXT(u"digest mismatch");
  RFS_LOG(u"nErrCode=%d, bodysize=%lu, pHeader=%s", nErrCode, ulBodySize, strError.c_str());

  // The body goes to the receiver in the failure case too.
  pUserData->pCallback->OnRfsApiAnswer(pUserData->nRequestId, nErrCode, bFailed, pBody, ulBodySize);
  CriticalSectionLock lock(m_csKey);
  m_vecAnswering.erase(std::find(m_vecAnswering.begin(), m_vecAnswering.end(), pUserData->nRequestId));
  return true;
}

uint32_t RfsApi::ParseContentLength(const char* pszText) {
  if (!pszText || !*pszText) return 0;
  const char* p = pszText;
  while (IsWhiteSpace(*p)) ++p;
  if (*p == '+') ++p;

  uint32_t ulValue = 0;
  bool bOverflow = false;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    for (int32_t nDigit = HexDigitValue(*p); nDigit >= 0; nDigit = HexDigitValue(*++p)) {
      uint32_t ulNext = ulValue * 16 + static_cast<uint32_t>(nDigit);
      if (ulValue >= 268435456u || ulNext < ulValue) bOverflow = true;
      ulValue = ulNext;
    }
  } else {
    for (; *p >= '0' && *p <= '9'; ++p) {
      uint32_t ulNext = ulValue * 10 + static_cast<uint32_t>(*p - '0');
      if (ulValue > 429496729u || ulNext < ulValue) bOverflow = true;
      ulValue = ulNext;
    }
  }
  while (IsWhiteSpace(*p)) ++p;
  // No digits at all leaves the value at 0.
  if (bOverflow || *p) return 0;
  return ulValue;
}

void RfsApi::CancelRequest(uint32_t nRequestId) {
  DownloadUserdata* pFound = nullptr;
  {
    CriticalSectionLock lock(m_csKey);
    auto it = std::find_if(m_listUserData.begin(), m_listUserData.end(),
                           [nRequestId](const DownloadUserdata* p) { return p->nRequestId == nRequestId; });
    if (it != m_listUserData.end()) {
      pFound = *it;
      m_listUserData.erase(it);
    }
  }
  // When this returns, a completion that raced us has finished and none
  // will follow, so the record can go.
  zlAsyncCancel(nRequestId);
  delete pFound;
}

void RfsApi::Uninit() {
  std::list<DownloadUserdata*> listTaken;
  std::vector<uint32_t> vecAnswering;
  {
    CriticalSectionLock lock(m_csKey);
    listTaken.swap(m_listUserData);
    vecAnswering = m_vecAnswering;
  }
  for (DownloadUserdata* pUserData : listTaken) {
    zlAsyncCancel(pUserData->nRequestId);
    delete pUserData;
  }
  // The library waits for a completion that is running; one that ended
  // meanwhile is an unknown id to it.
  for (uint32_t nRequestId : vecAnswering) zlAsyncCancel(nRequestId);
}

bool RfsApi::IsRequestListEmpty() {
  CriticalSectionLock lock(m_csKey);
  return m_listUserData.empty();
}

bool RfsApi::IsRequestOrAnswerPending() {
  CriticalSectionLock lock(m_csKey);
  return !m_listUserData.empty() || !m_vecAnswering.empty();
}
