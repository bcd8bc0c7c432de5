#include "cloud/cs_channel.h"

#include <atomic>
#include <map>

#include "cloud/store_key_requester.h"
#include "common/critical_section.h"
#include "common/fixed_log_texts.h"
#include "common/log.h"
#include "frame/module_globals.h"

namespace {

constexpr uint32_t kHostWaitMs = 4000;
constexpr char kApiGetRegularSender[] = "Zelto::Net::CS_GetRegularSender";
constexpr char kApiSendData[] = "Zelto::Net::CS_SendData";
constexpr char kApiCancelSenddata[] = "Zelto::Net::CS_CancelSenddata";

// Load-time objects: the table exists before any send and outlives the
// singletons, whose tear-down at unload may still cancel a send.
std::map<uint32_t, SendEntry> s_mapSend;
CriticalSection s_csSend;
std::atomic<uint32_t> s_dwLastSendId{0};

using RequestWriter = ApiBufferWriter<IZeltoApiRequest>;

// Invoke and wait, the common tail of every outgoing call. On failure the
// request is given back and null is returned.
IZeltoApiResult* InvokeAndWait(IZeltoApiRequest* pRequest) {
  if (pRequest->Invoke(1) == -1) {
    pRequest->Release();
    return nullptr;
  }
  IZeltoApiResult* pResult = pRequest->WaitResult(kHostWaitMs);
  if (!pResult) pRequest->Release();
  return pResult;
}

void EraseSend(uint32_t dwSendId) {
  CriticalSectionLock lock(s_csSend);
  s_mapSend.erase(dwSendId);
}

// Takes a stub out of the kind-2 table again when the request is given back
// before Invoke: no result can come for its cookie.
void EraseStub(uint32_t dwCookie, ZeltoCallbackStub* pStub) {
  ResultTable* pTable = g_pPlatform ? g_pPlatform->GetResultTable2() : nullptr;
  if (!pTable) return;
  auto it = pTable->find(dwCookie);
  if (it == pTable->end() || it->second != pStub) return;
  pTable->erase(it);
  delete pStub;
}

}  // namespace

void ZeltoCallbackStub5::OnResult(IZeltoApiResult* pResult) {
  // The host writes nCmd, send id, answer, text, value; read from the last.
  ApiBufferReader reader = ApiBufferReader::Over(pResult);
  uint16_t wValue = reader.NextWord();
  std::string strText = reader.NextText();
  ZeltoBuffer buf = reader.NextBuffer();
  uint32_t dwSendId = reader.NextDword();
  int32_t nCmd = static_cast<int32_t>(reader.NextDword());
  // The bytes belong to the host's result object.
  buf.owned = false;
  m_method(nCmd, dwSendId, buf, strText.c_str(), wValue);
}

uint32_t CS_NewSendId() {
  uint32_t dwId;
  do {
    dwId = s_dwLastSendId.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (dwId == 0);
  return dwId;
}

int32_t CS_GetRegularSender(uint32_t* pdwSender) {
  if (!g_pPlatform) return 0;
  IZeltoApiRequest* pRequest = g_pPlatform->CreateApi(kApiGetRegularSender);
  if (!pRequest) return 0;
  RequestWriter writer(pRequest);
  if (!writer.Begin(RequestWriter::TotalSize())) {
    pRequest->Release();
    return 0;
  }
  IZeltoApiResult* pResult = InvokeAndWait(pRequest);
  if (!pResult) return 0;
  uint32_t dwSender = ApiBufferReader::Over(pResult).NextDword();
  if (pdwSender) *pdwSender = dwSender;
  pResult->Release();
  pRequest->Release();
  return 1;
}

int32_t CS_SendData(uint32_t dwSender, uint16_t wCmd, const uint8_t* pbufferSend, uint32_t nLen, uint32_t dwSendId,
                    PFN_OnSendResponse pfnOnResponse, PFN_OnSendFailed pfnOnFailed, void* pUserData, uint16_t wExtra,
                    bool* pbSuc) {
  bool bSucLocal = false;
  bool& bSuc = pbSuc ? *pbSuc : bSucLocal;
  bSuc = false;
  NET_LOG(u"CS_SendData wCmd = %d, pbufferSend = %d", static_cast<int32_t>(wCmd), static_cast<int32_t>(dwSendId));

  bool bDuplicate;
  {
    CriticalSectionLock lock(s_csSend);
    bDuplicate = s_mapSend.count(dwSendId) > 0;
    s_mapSend[dwSendId] = SendEntry{pfnOnResponse, pfnOnFailed, pUserData};
  }
  // A send id used twice: the later send replaces the earlier one's entry.
  if (bDuplicate) NET_LOG_TEXT(fixed_log::kSendIdInUse);

  IZeltoApiRequest* pRequest = g_pPlatform ? g_pPlatform->CreateApi(kApiSendData) : nullptr;
  if (!pRequest) {
    // Nothing went out, so no answer can come for the entry.
    EraseSend(dwSendId);
    return 0;
  }

  pRequest->SetAsyncResult(1);
  pRequest->SetKeepResult(0);
  uint32_t dwCookie = pRequest->GetCookie();
  auto* pStub = new ZeltoCallbackStub5(ZeltoCallbackStub5::Handler(&OnNetWorkCallback));
  if (ResultTable* pTable = g_pPlatform->GetResultTable2()) {
    ZeltoCallbackStub*& pSlot = (*pTable)[dwCookie];
    delete pSlot;
    pSlot = pStub;
  } else {
    delete pStub;
    pStub = nullptr;
  }

  RequestWriter writer(pRequest);
  if (!writer.Begin(RequestWriter::TotalSize(4, 2, api_buffer::BufferPayloadSize(nLen), 4, 2))) {
    EraseStub(dwCookie, pStub);
    EraseSend(dwSendId);
    pRequest->Release();
    return 0;
  }
  writer.PutDword(dwSender);
  writer.PutWord(wCmd);
  writer.PutBuffer(pbufferSend, nLen);
  writer.PutDword(dwSendId);
  writer.PutWord(wExtra);

  // On failure the entry and the stub stay: the send may have gone out, and
  // an answer that still comes is routed.
  IZeltoApiResult* pResult = InvokeAndWait(pRequest);
  if (!pResult) return 0;
  bSuc = ApiBufferReader::Over(pResult).NextBool();
  if (!bSuc) {
    NET_LOG_TEXT(fixed_log::kSendRefused);
    // Its stub stays in the result table: the table may change only
    // before Invoke, while the platform keeps results away from it.
    EraseSend(dwSendId);
  }
  pResult->Release();
  pRequest->Release();
  return 1;
}

int32_t CS_CancelSenddata(uint32_t dwSender, uint32_t dwSendId) {
  if (!g_pPlatform) return 0;
  IZeltoApiRequest* pRequest = g_pPlatform->CreateApi(kApiCancelSenddata);
  if (!pRequest) return 0;
  RequestWriter writer(pRequest);
  if (!writer.Begin(RequestWriter::TotalSize(4, 4))) {
    pRequest->Release();
    return 0;
  }
  writer.PutDword(dwSender);
  writer.PutDword(dwSendId);
  IZeltoApiResult* pResult = InvokeAndWait(pRequest);
  if (!pResult) return 0;
  EraseSend(dwSendId);
  pResult->Release();
  pRequest->Release();
  return 1;
}

void OnNetWorkCallback(int32_t nCmd, uint32_t dwSendId, ZeltoBuffer buf, const char* pszText, uint16_t wValue) {
  NET_LOG(u"OnNetWorkCallback nCmd = %d, pSendBuf = %d", nCmd, static_cast<int32_t>(dwSendId));
  SendEntry entry;
  bool bFound = false;
  {
    CriticalSectionLock lock(s_csSend);
    auto it = s_mapSend.find(dwSendId);
    if (it != s_mapSend.end()) {
      entry = it->second;
      s_mapSend.erase(it);
      bFound = true;
    }
  }
  if (!bFound) {
    NET_LOG_TEXT(fixed_log::kAnswerForUnknownSend);
  } else if (nCmd == 1) {
    if (entry.pfnOnResponse)
      entry.pfnOnResponse(buf.data, buf.data ? buf.size : 0, pszText ? pszText : "", wValue, dwSendId,
                          entry.pUserData);
  } else if (entry.pfnOnFailed) {
    entry.pfnOnFailed(dwSendId, entry.pUserData);
  }
  if (buf.owned) delete[] buf.data;
}

void CS_DropSendsOf(void* pUserData) {
  CriticalSectionLock lock(s_csSend);
  std::erase_if(s_mapSend, [pUserData](const auto& item) { return item.second.pUserData == pUserData; });
}

bool CS_IsSendPending(uint32_t dwSendId) {
  CriticalSectionLock lock(s_csSend);
  return s_mapSend.count(dwSendId) > 0;
}

bool SendByRegularSender(uint16_t wCmd, const uint8_t* pBuf, uint32_t nLen, void* pUserData, uint16_t wExtra,
                         uint32_t dwSendId) {
  if (!pBuf || nLen == 0) return false;
  uint32_t dwSender = 0;
  CS_GetRegularSender(&dwSender);
  bool bSuc = false;
  CS_SendData(dwSender, wCmd, pBuf, nLen, dwSendId, &StoreKeyRequester::OnGetKeyNetResponse,
              &StoreKeyRequester::OnGetKeyNetFailed, pUserData, wExtra, &bSuc);
  return bSuc;
}
