/*
 * Turns a host call into a handler call: Invoke checks that the handler can run, unpacks the
 * arguments, builds the ZLAPI and returns what the handler returns. The ZLAPI's records are freed
 * through the handler's reply and asynchronous answer, not here, so nothing may return between
 * MakeZLAPI and the handler.
 */
#include "frame/zelto_dispatchers.h"

#include <string>

namespace {

// True when the handler would run. Checked before the ZLAPI is built, so a
// call that no handler answers leaves no reply holder or context behind.
template <class Handler>
bool CanRun(const Handler& handler) {
  return !handler.IsEmpty() && handler.Get()->IsValid();
}

// Also reached with a null call and a valid handler, which then gives its DefaultResult without
// running.
template <class Handler>
uintptr_t NotRun(const Handler& handler) {
  return handler.IsEmpty() ? 0 : handler.Get()->DefaultResult();
}

}  // namespace

ZLAPI MakeZLAPI(IZeltoApiCall* pCall) {
  ZLAPI api;
  api.dwCallTag = pCall->GetCallTag();
  api.pReplyHolder = new ZeltoReplyHolder{pCall->GetReply()};
  if (pCall->HasAsyncReply()) api.pAsyncContext = new AsyncReplyContext{!pCall->KeepsAsyncReply(), pCall->GetAsyncReply()};
  return api;
}

uintptr_t ZeltoApiDispatcher0::Invoke(IZeltoApiCall* pCall) {
  if (!pCall || !CanRun(m_handler)) return NotRun(m_handler);
  ZLAPI api = MakeZLAPI(pCall);
  return m_handler(api);
}

uintptr_t ZeltoApiDispatcher2::Invoke(IZeltoApiCall* pCall) {
  if (!pCall || !CanRun(m_handler)) return NotRun(m_handler);
  ApiBufferReader reader = ApiBufferReader::Over(pCall);
  std::u16string strText = reader.NextWideText();
  uint32_t dwValue = reader.NextDword();
  ZLAPI api = MakeZLAPI(pCall);
  return m_handler(api, dwValue, strText.c_str());
}

uintptr_t ZeltoApiDispatcher3::Invoke(IZeltoApiCall* pCall) {
  if (!pCall || !CanRun(m_handler)) return NotRun(m_handler);
  ApiBufferReader reader = ApiBufferReader::Over(pCall);
  // Each Next call steps the reader one item back, so these three statements must stay in this
  // order; as arguments of the handler call their order would be unspecified.
  ZeltoBuffer buffer = reader.NextBuffer();
  std::u16string strText = reader.NextWideText();
  uint32_t dwValue = reader.NextDword();
  ZLAPI api = MakeZLAPI(pCall);
  return m_handler(api, dwValue, strText.c_str(), buffer);
}
