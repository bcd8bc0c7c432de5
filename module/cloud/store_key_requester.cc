/*
 * Keeps a store key fresh: RequestKey packs a request, makes its send id current and sends it, and
 * the outcome comes back through the static channel functions to OnKeyResponse or OnKeyFailed.
 * Both go through DeliverKey, which calls the callback, sets or erases the retry timer and stores
 * the outcome; after that the request is cleared. The two timers only lead back into RequestKey.
 * The send id ties these steps together: code that has dropped the lock compares it again before
 * it changes the request's state.
 */
#include "cloud/store_key_requester.h"

#include <cstdlib>
#include <string>

#include "cloud/cs_channel.h"
#include "common/engine_wrapper.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "zelto/base.h"

namespace {

constexpr uint8_t kKeyRequestHeadA = 13;
constexpr char kOptionAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz123456789";
// Leaves out the terminating zero that sizeof counts: 26 + 26 + 9 = 61, so std::rand() % 61 gives
// an index from 0 to 60 and never picks that zero.
constexpr int kOptionAlphabetSize = sizeof(kOptionAlphabet) - 1;
constexpr size_t kOptionLetters = 16;

}  // namespace

StoreKeyRequester::~StoreKeyRequester() {
  StopTimerAndSend();
  // Taken only after StopTimerAndSend, which calls the host and must run unlocked.
  CriticalSectionLock lock(m_csLock);
  delete[] m_pSendBuf;
  m_pSendBuf = nullptr;
}

bool StoreKeyRequester::StartRefresh(IKeyCallback* pKeyCallback) {
  {
    CriticalSectionLock lock(m_csLock);
    m_pKeyCallback = pKeyCallback;
  }
  // No request is sent here; unless RequestKey is called separately, the first one comes with the
  // first tick. The callback stays kept whatever SetInterval returns.
  return SetInterval(KEY_REFRESH_INTERVAL, &StoreKeyRequester::OnRefreshTimer, this, KEY_REFRESH_TIMER_ID);
}

bool StoreKeyRequester::RequestKey() {
  GetKeyRequest request;
  FillRequestHead(request, kKeyRequestHeadA, 0);
  request.strNonce = MakeRandomString();
  Buffer buf;
  GetKeyCodec codec;
  if (!codec.Encode(&request, buf) || buf.IsEmpty()) return false;

  // The new send is the current one before it goes out: its answer may
  // arrive on the result thread before SendByRegularSender returns. A
  // refused send puts the previous one back.
  uint32_t dwSendId = CS_NewSendId();
  uint32_t dwOldSendId;
  std::string strOldOption;
  {
    CriticalSectionLock lock(m_csLock);
    dwOldSendId = m_dwSendId;
    strOldOption = m_strOption;
    m_dwSendId = dwSendId;
    m_strOption = request.strNonce;
  }
  bool bSent = SendByRegularSender(CMD_GET_STORE_KEY, buf.GetNativeBuf(), buf.GetSize(), this, 0, dwSendId);

  CriticalSectionLock lock(m_csLock);
  // Example: request 7 is replaced by 8 and the answer to 7 arrives during the send. OnKeyResponse
  // sees the mismatch and sets the id to 0, so 0 != 8 here and no buffer is kept for a request
  // that is over.
  if (m_dwSendId != dwSendId) {
    // An answer (or a stale one) already ended this request.
    return bSent;
  }
  if (!bSent) {
    m_dwSendId = dwOldSendId;
    m_strOption = strOldOption;
    return false;
  }
  // Reached only for an accepted send. A refused one leaves m_pSendBuf untouched, so the restored
  // id still belongs to its own buffer.
  delete[] m_pSendBuf;
  m_pSendBuf = buf.Detach();
  return true;
}

void StoreKeyRequester::Cancel() {
  StopTimerAndSend();
  CriticalSectionLock lock(m_csLock);
  m_pKeyCallback = nullptr;
  EndRequestLocked();
}

void StoreKeyRequester::StopTimerAndSend() {
  EraseTimerCallback(&StoreKeyRequester::OnRefreshTimer, KEY_REFRESH_TIMER_ID);
  EraseTimerCallback(&StoreKeyRequester::OnRetryTimer, KEY_RETRY_TIMER_ID);
  uint32_t dwSendId;
  {
    CriticalSectionLock lock(m_csLock);
    dwSendId = m_dwSendId;
  }
  uint32_t dwSender = 0;
  CS_GetRegularSender(&dwSender);
  // Also without a request in flight (send id 0): the host decides.
  CS_CancelSenddata(dwSender, dwSendId);
  // Older sends replaced by a refresh still name this object.
  CS_DropSendsOf(this);
}

void StoreKeyRequester::FillRequestHead(GetKeyRequest& request, uint8_t byHeadA, uint32_t dwHeadF) {
  request.byHeadA = byHeadA;
  request.byHeadB = 1;
  // The signed number keeps its bits: -1 would go out as 4294967295.
  request.dwUin = static_cast<uint32_t>(EngineGetUin());
  request.byHeadC = 0;
  request.byHeadD = 1;
  request.wHeadE = 0;
  request.dwHeadF = dwHeadF;
}

std::string StoreKeyRequester::MakeRandomString() {
  std::srand(static_cast<unsigned>(platform::TimeNow()));
  // The zero byte stays part of the string: the key service gets 17 bytes.
  std::string str(kOptionLetters + 1, '\0');
  for (size_t i = 0; i < kOptionLetters; ++i) str[i] = kOptionAlphabet[std::rand() % kOptionAlphabetSize];
  return str;
}

void StoreKeyRequester::OnRefreshTimer(uint32_t nTimerId, void* pUser) {
  if (!pUser || nTimerId != KEY_REFRESH_TIMER_ID) return;
  static_cast<StoreKeyRequester*>(pUser)->RequestKey();
}

void StoreKeyRequester::OnRetryTimer(uint32_t nTimerId, void* pUser) {
  if (!pUser || nTimerId != KEY_RETRY_TIMER_ID) return;
  static_cast<StoreKeyRequester*>(pUser)->RequestKey();
}

uint32_t StoreKeyRequester::RetryIntervalMs() {
  // The lambda has no declared return type, so each return must be exactly uint32_t.
  static const uint32_t s_nRetryMs = [] {
    std::string strValue;
    if (!platform::GetEnvironmentVariable("ZeltoKeyRetryMs", &strValue)) return KEY_RETRY_DEFAULT_MS;
    char* pEnd = nullptr;
    unsigned long ulValue = std::strtoul(strValue.c_str(), &pEnd, 10);
    // The whole text must be a number: "250" gives 250, but "250ms" stops at the "m", so *pEnd is
    // not zero and the default is used.
    if (strValue.empty() || *pEnd || ulValue == 0 || ulValue > UINT32_MAX) return KEY_RETRY_DEFAULT_MS;
    return static_cast<uint32_t>(ulValue);
  }();
  return s_nRetryMs;
}

void StoreKeyRequester::OnGetKeyNetResponse(const uint8_t* pData, uint32_t nLen, const char* /*pszText*/,
                                            uint16_t /*wValue*/, uint32_t dwSendId, void* pUserData) {
  if (pUserData) static_cast<StoreKeyRequester*>(pUserData)->OnKeyResponse(pData, nLen, dwSendId);
}

void StoreKeyRequester::OnGetKeyNetFailed(uint32_t /*dwSendId*/, void* pUserData) {
  if (pUserData) static_cast<StoreKeyRequester*>(pUserData)->OnKeyFailed();
}

void StoreKeyRequester::OnKeyResponse(const uint8_t* pData, uint32_t nLen, uint32_t dwSendId) {
  {
    CriticalSectionLock lock(m_csLock);
    // When idle the id is 0, and ending again merely deletes null. Nothing is delivered on this
    // path, so the retry timer stays as it was.
    if (dwSendId != m_dwSendId) {
      EndRequestLocked();
      return;
    }
  }
  GetKeyResponse response;
  GetKeyCodec codec;
  std::string strKey;
  // An answer that cannot be decoded, a non-zero result and an empty key all leave strKey empty,
  // which DeliverKey treats as "no key".
  if (codec.Decode(pData, nLen, &response, 0) && response.byResult == 0 && !response.bufKey.IsEmpty())
    strKey.assign(reinterpret_cast<const char*>(response.bufKey.GetNativeBuf()), response.bufKey.GetSize());
  DeliverKey(strKey);
  CriticalSectionLock lock(m_csLock);
  // A request made while the key was delivered is not ended by this one.
  if (m_dwSendId == dwSendId) EndRequestLocked();
}

void StoreKeyRequester::OnKeyFailed() {
  uint32_t dwSendId;
  {
    CriticalSectionLock lock(m_csLock);
    dwSendId = m_dwSendId;
  }
  DeliverKey(std::string());
  CriticalSectionLock lock(m_csLock);
  if (m_dwSendId == dwSendId) EndRequestLocked();
}

void StoreKeyRequester::DeliverKey(const std::string& strKey) {
  IKeyCallback* pKeyCallback;
  std::string strOption;
  {
    CriticalSectionLock lock(m_csLock);
    // Copied under the lock and used outside it, so OnGetKey may call RequestKey or Cancel. The
    // callback object must stay valid until a delivery already under way has returned.
    pKeyCallback = m_pKeyCallback;
    strOption = m_strOption;
  }
  if (pKeyCallback) pKeyCallback->OnGetKey(strOption, strKey);
  // Only while the refresh runs (a callback is kept): Cancel ends both.
  if (strKey.empty() && pKeyCallback) {
    SetInterval(RetryIntervalMs(), &StoreKeyRequester::OnRetryTimer, this, KEY_RETRY_TIMER_ID);
  } else if (!strKey.empty()) {
    EraseTimerCallback(&StoreKeyRequester::OnRetryTimer, KEY_RETRY_TIMER_ID);
  }
  CriticalSectionLock lock(m_csLock);
  // An empty outcome overwrites an earlier key too. This happens after the callback, so m_strKey
  // still holds the previous value while OnGetKey runs.
  m_strKey = strKey;
}

// Leaves m_strOption and m_strKey as they are; only the buffer and the send id describe a request
// in flight.
void StoreKeyRequester::EndRequestLocked() {
  m_csLock.AssertHeld();
  delete[] m_pSendBuf;
  m_pSendBuf = nullptr;
  m_dwSendId = 0;
}
