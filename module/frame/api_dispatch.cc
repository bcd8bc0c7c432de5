/*
 * Looks up names and cookies in the platform's tables and runs what it finds there. A call takes
 * one lookup and returns its dispatcher's value; results are split by kind between the two cookie
 * tables and the event table. Event handlers may be removed while a dispatch runs, so a reference
 * count and flag bits on each handler defer the deletion. Marking deletes at once only at count
 * zero; otherwise the dispatch that drops the last reference does it.
 */
#include "frame/api_dispatch.h"

#include <cstring>
#include <string>
#include <vector>

#include "zelto/api_buffer.h"

namespace {

constexpr uint32_t kNameSize = 128;
constexpr int32_t kResultKind1 = 1;
constexpr int32_t kResultKind2 = 2;
constexpr int32_t kEventKind = 4;

template <class Source>
std::string FetchName(Source* pSource) {
  char szName[kNameSize];
  std::memset(szName, 0, sizeof(szName));
  pSource->GetName(szName, kNameSize);
  // Zeroed before and terminated after the call, so the string ends inside the buffer whatever
  // GetName wrote; a name keeps at most 127 characters.
  szName[kNameSize - 1] = 0;
  return std::string(szName);
}

void RouteToResultTable(ResultTable* pTable, IZeltoApiResult* pResult) {
  if (!pTable) return;
  auto it = pTable->find(pResult->GetCookie());
  if (it == pTable->end()) return;
  ZeltoCallbackStub* pStub = it->second;
  pStub->OnResult(pResult);
  if (pStub->m_bOneShot) {
    // The stub may have changed the table; find its entry again.
    auto again = pTable->find(pResult->GetCookie());
    if (again != pTable->end() && again->second == pStub) pTable->erase(again);
    // Deleted even when the entry is gone or now holds another stub, which then stays in the
    // table.
    delete pStub;
  }
}

void DispatchEvent(IZeltoPlatform* pPlatform, IZeltoApiResult* pResult) {
  EventTable* pTable = pPlatform->GetEventTable();
  if (!pTable) return;
  std::string strName = FetchName(pResult);
  auto it = pTable->find(strName);
  if (it == pTable->end()) return;

  // A copy, so that handlers may be added or removed during the dispatch.
  std::vector<EventHandler*> handlers(it->second.begin(), it->second.end());
  for (EventHandler* pHandler : handlers) {
    // The count keeps a handler alive until the last loop, even if an earlier handler marks it
    // removed; a nested dispatch of the same event can raise it to 2.
    ++pHandler->m_nRefCount;
    pHandler->m_nFlags |= EventHandler::kFlagDispatching;
  }
  for (EventHandler* pHandler : handlers) {
    if (pHandler->m_nFlags & EventHandler::kFlagRemoved) continue;
    // In a nested dispatch the flag is already set, so the inner pass leaves it for the outer one
    // to clear.
    bool bWasRunning = (pHandler->m_nFlags & EventHandler::kFlagRunning) != 0;
    pHandler->m_nFlags |= EventHandler::kFlagRunning;
    pHandler->OnEvent(pResult);
    if (!bWasRunning) pHandler->m_nFlags &= ~EventHandler::kFlagRunning;
  }
  for (EventHandler* pHandler : handlers) {
    if (--pHandler->m_nRefCount == 0) {
      pHandler->m_nFlags &= ~EventHandler::kFlagDispatching;
      // Does nothing unless the handler was flagged removed meanwhile.
      RemoveEventHandler(pPlatform, strName.c_str(), pHandler);
    }
  }
}

}  // namespace

uintptr_t DispatchApiCallByName(ApiTable* pTable, IZeltoApiCall* pCall) {
  if (!pTable || !pCall) return 0;
  auto it = pTable->find(FetchName(pCall));
  if (it == pTable->end() || !it->second) return 0;
  return it->second->Invoke(pCall);
}

void RouteApiResult(IZeltoPlatform* pPlatform, IZeltoApiResult* pResult) {
  if (!pPlatform || !pResult) return;
  switch (pResult->GetKind()) {
    case kResultKind1:
      RouteToResultTable(pPlatform->GetResultTable1(), pResult);
      break;
    case kResultKind2:
      RouteToResultTable(pPlatform->GetResultTable2(), pResult);
      break;
    case kEventKind:
      DispatchEvent(pPlatform, pResult);
      break;
    default:
      break;
  }
}

void MarkEventHandlerRemoved(IZeltoPlatform* pPlatform, const char* pszEventName, EventHandler* pHandler) {
  if (!pHandler) return;
  pHandler->m_nFlags |= EventHandler::kFlagRemoved;
  if (pHandler->m_nRefCount == 0) RemoveEventHandler(pPlatform, pszEventName, pHandler);
}

void RemoveEventHandler(IZeltoPlatform* pPlatform, const char* pszEventName, EventHandler* pHandler) {
  if (!pPlatform || !pszEventName || !pHandler) return;
  if (!(pHandler->m_nFlags & EventHandler::kFlagRemoved)) return;
  EventTable* pTable = pPlatform->GetEventTable();
  if (!pTable) return;
  auto it = pTable->find(pszEventName);
  if (it == pTable->end()) return;
  for (auto node = it->second.begin(); node != it->second.end(); ++node) {
    if (*node == pHandler) {
      delete pHandler;
      it->second.erase(node);
      break;
    }
  }
  if (!it->second.empty()) return;
  if (IZeltoApiRequest* pRequest = pPlatform->CreateApi("Zelto::EventStub::UnRegisterEvent")) {
    ApiBufferWriter<IZeltoApiRequest>(pRequest).WriteText(pszEventName);
    pRequest->Release();
  }
  // The entry goes even when no request could be created.
  pTable->erase(it);
}
