#include "key_service_transport.h"

#include <curl/curl.h>

#include <mutex>
#include <utility>

#include "http_settings.h"
#include "http_url.h"

namespace {

// Key answers are a few dozen bytes; anything far larger is not one.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

struct Transfer {
  std::vector<uint8_t> vecBody;
  bool bTooLarge = false;
  std::mutex* pLock = nullptr;
  const bool* pbStopping = nullptr;
};

size_t CollectBody(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto* pTransfer = static_cast<Transfer*>(pUser);
  size_t nBytes = nSize * nCount;
  if (pTransfer->vecBody.size() + nBytes > kMaxAnswerBytes) {
    pTransfer->bTooLarge = true;
    return 0;
  }
  pTransfer->vecBody.insert(pTransfer->vecBody.end(), pData, pData + nBytes);
  return nBytes;
}

int AbortWhenStopping(void* pUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* pTransfer = static_cast<Transfer*>(pUser);
  std::lock_guard<std::mutex> lock(*pTransfer->pLock);
  return *pTransfer->pbStopping ? 1 : 0;
}

void InitCurlOnce() {
  static std::once_flag s_once;
  std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string PrintableText(const uint8_t* pData, size_t nLen) {
  std::string strText;
  for (size_t i = 0; i < nLen; ++i) strText += (pData[i] >= 0x20 && pData[i] < 0x7F) ? static_cast<char>(pData[i]) : '?';
  return strText;
}

}  // namespace

std::string KeyAnswerReason(const std::vector<uint8_t>& vecAnswer) {
  // byHeadA (1), dwHeadB (4), byResult (1), length (1), then the text.
  if (vecAnswer.size() < 7 || vecAnswer[5] == 0) return std::string();
  size_t nLen = vecAnswer[6];
  if (vecAnswer.size() < 7 + nLen) nLen = vecAnswer.size() - 7;
  return PrintableText(vecAnswer.data() + 7, nLen);
}

HttpKeyServiceTransport::HttpKeyServiceTransport(std::string strServiceHost, uint32_t ulUin, SecretText password)
    : m_strServiceHost(std::move(strServiceHost)), m_ulUin(ulUin), m_password(std::move(password)) {
  InitCurlOnce();
  m_thWorker = std::thread([this] { ThreadMain(); });
}

HttpKeyServiceTransport::~HttpKeyServiceTransport() {
  {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_bStopping = true;
  }
  m_cvWork.notify_all();
  m_thWorker.join();
}

std::string HttpKeyServiceTransport::UrlFor(uint16_t wCmd) const {
  std::string strBase = m_strServiceHost;
  while (!strBase.empty() && strBase.back() == '/') strBase.pop_back();
  return zlhttp::ResolveRequestUrl(strBase + "/cs/send?cmd=" + std::to_string(wCmd),
                                   zlhttp::GetHttpSettings().strScheme);
}

bool HttpKeyServiceTransport::Send(uint16_t wCmd, std::vector<uint8_t> vecBody, Done fnDone) {
  if (!fnDone || vecBody.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(m_csLock);
    if (m_bStopping) return false;
    m_queJobs.push_back(Job{wCmd, std::move(vecBody), std::move(fnDone)});
  }
  m_cvWork.notify_one();
  return true;
}

KeyServiceOutcome HttpKeyServiceTransport::LastOutcome() const {
  std::lock_guard<std::mutex> lock(m_csLock);
  return m_lastOutcome;
}

void HttpKeyServiceTransport::ThreadMain() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(m_csLock);
      m_cvWork.wait(lock, [this] { return m_bStopping || !m_queJobs.empty(); });
      if (m_queJobs.empty()) return;
      job = std::move(m_queJobs.front());
      m_queJobs.pop_front();
      if (m_bStopping) {
        lock.unlock();
        job.fnDone(false, {});
        continue;
      }
    }
    RunJob(job);
  }
}

void HttpKeyServiceTransport::RunJob(Job& job) {
  const zlhttp::HttpSettings& httpSettings = zlhttp::GetHttpSettings();
  Transfer transfer;
  transfer.pLock = &m_csLock;
  transfer.pbStopping = &m_bStopping;
  std::string strUrl = UrlFor(job.wCmd);
  std::string strUser = std::to_string(m_ulUin);

  CURL* pCurl = curl_easy_init();
  KeyServiceOutcome outcome;
  bool bOk = false;
  if (!pCurl) {
    outcome.eKind = KeyServiceOutcome::Kind::kUnreachable;
    outcome.strDetail = "the HTTP client could not be set up";
  } else {
    curl_slist* pHeaders = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    pHeaders = curl_slist_append(pHeaders, "Expect:");
    curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, job.vecBody.data());
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(job.vecBody.size()));
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, pHeaders);
    curl_easy_setopt(pCurl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(pCurl, CURLOPT_USERNAME, strUser.c_str());
    curl_easy_setopt(pCurl, CURLOPT_PASSWORD, m_password.Reveal().c_str());
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(httpSettings.nConnectTimeoutMs));
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, static_cast<long>(httpSettings.nTimeoutMs));
    if (!httpSettings.strCaFile.empty()) curl_easy_setopt(pCurl, CURLOPT_CAINFO, httpSettings.strCaFile.c_str());
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pCurl, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopping);
    curl_easy_setopt(pCurl, CURLOPT_XFERINFODATA, &transfer);

    CURLcode eResult = curl_easy_perform(pCurl);
    long nStatus = 0;
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nStatus);
    outcome.nHttpStatus = nStatus;
    if (eResult != CURLE_OK || transfer.bTooLarge) {
      outcome.eKind = KeyServiceOutcome::Kind::kUnreachable;
      outcome.strDetail = transfer.bTooLarge ? "the answer was too large" : curl_easy_strerror(eResult);
    } else if (nStatus == 200 && !transfer.vecBody.empty() && KeyAnswerReason(transfer.vecBody).empty()) {
      outcome.eKind = KeyServiceOutcome::Kind::kKey;
      bOk = true;
    } else {
      outcome.eKind = KeyServiceOutcome::Kind::kRefused;
      outcome.strDetail = KeyAnswerReason(transfer.vecBody);
      bOk = !transfer.vecBody.empty();
    }
    curl_slist_free_all(pHeaders);
    curl_easy_cleanup(pCurl);
  }
  {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_lastOutcome = outcome;
  }
  job.fnDone(bOk, bOk ? std::move(transfer.vecBody) : std::vector<uint8_t>());
}
