/*
 * Carries key requests over HTTP one at a time on a single worker thread. A send queues a job and
 * wakes the worker, which takes jobs in order, makes the exchange, sorts the result into key,
 * refused or unreachable, stores that outcome and then calls the job's completion. Destruction
 * sets the stop flag, wakes the worker and joins it, after the jobs still queued have been failed
 * through their completions.
 */
#include "key_service_transport.h"

#include <mutex>
#include <utility>

#include "http_settings.h"
#include "http_url.h"
#include "key_service_exchange.h"

namespace {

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
  // A length byte that claims more than arrived is cut back: 12 bytes in all with a length of 10
  // leave 12 - 7 = 5 bytes of text.
  if (vecAnswer.size() < 7 + nLen) nLen = vecAnswer.size() - 7;
  return PrintableText(vecAnswer.data() + 7, nLen);
}

HttpKeyServiceTransport::HttpKeyServiceTransport(std::string strServiceHost, uint32_t ulUin, SecretText password)
    : m_strServiceHost(std::move(strServiceHost)), m_ulUin(ulUin), m_password(std::move(password)) {
  // Started in the body, when the lock, queue and flag that the thread uses are already
  // constructed.
  m_thWorker = std::thread([this] { ThreadMain(); });
}

HttpKeyServiceTransport::~HttpKeyServiceTransport() {
  {
    platform::MutexLock lock(m_csLock);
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
    platform::MutexLock lock(m_csLock);
    if (m_bStopping) return false;
    m_queJobs.push_back(Job{wCmd, std::move(vecBody), std::move(fnDone)});
  }
  m_cvWork.notify_one();
  return true;
}

KeyServiceOutcome HttpKeyServiceTransport::LastOutcome() const {
  platform::MutexLock lock(m_csLock);
  return m_lastOutcome;
}

void HttpKeyServiceTransport::ThreadMain() {
  for (;;) {
    Job job;
    {
      platform::MutexLock lock(m_csLock);
      m_cvWork.wait(lock.Native(), [this]() REQUIRES(m_csLock) { return m_bStopping || !m_queJobs.empty(); });
      // An empty queue here means a stop. Testing the queue and not the flag keeps the loop going
      // until the leftover jobs have been failed.
      if (m_queJobs.empty()) return;
      job = std::move(m_queJobs.front());
      m_queJobs.pop_front();
      if (m_bStopping) {
        // The completion may call Send or LastOutcome, which take this same lock.
        lock.Unlock();
        job.fnDone(false, {});
        continue;
      }
    }
    RunJob(job);
  }
}

void HttpKeyServiceTransport::RunJob(Job& job) {
  // Takes the lock at each poll, so the exchange must run without it held.
  auto fnStopping = [this] {
    platform::MutexLock lock(m_csLock);
    return m_bStopping;
  };
  KeyExchangeResult exchange =
      PostKeyRequest(UrlFor(job.wCmd), std::to_string(m_ulUin), m_password, job.vecBody, fnStopping);
  KeyServiceOutcome outcome;
  outcome.nHttpStatus = exchange.nHttpStatus;
  bool bOk = false;
  if (!exchange.bAnswered) {
    outcome.eKind = KeyServiceOutcome::Kind::kUnreachable;
    outcome.strDetail = exchange.strError;
  } else if (exchange.nHttpStatus == 200 && !exchange.vecBody.empty() && KeyAnswerReason(exchange.vecBody).empty()) {
    outcome.eKind = KeyServiceOutcome::Kind::kKey;
    bOk = true;
  } else {
    outcome.eKind = KeyServiceOutcome::Kind::kRefused;
    outcome.strDetail = KeyAnswerReason(exchange.vecBody);
    // A refusal with a body still counts as an answer, so that the channel can read its result
    // byte; a 401 with an empty body is a failed send.
    bOk = !exchange.vecBody.empty();
  }
  {
    // Stored before the completion runs, so that LastOutcome called from there already describes
    // this exchange.
    platform::MutexLock lock(m_csLock);
    m_lastOutcome = outcome;
  }
  job.fnDone(bOk, bOk ? std::move(exchange.vecBody) : std::vector<uint8_t>());
}

const char* KeyOutcomeWord(KeyServiceOutcome::Kind eKind) {
  switch (eKind) {
    case KeyServiceOutcome::Kind::kKey:
      return "ok";
    case KeyServiceOutcome::Kind::kRefused:
      return "refused";
    case KeyServiceOutcome::Kind::kUnreachable:
      return "unreachable";
    default:
      return "none";
  }
}
