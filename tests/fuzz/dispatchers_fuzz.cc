// The three dispatchers of incoming named-API calls, run with the host's
// real call object over any argument bytes. The handlers read everything
// they are given and answer with it (reply and asynchronous message), so
// that the reader and the writers both see hostile sizes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/zelto_dispatchers.h"
#include "host_api_call.h"

namespace {

volatile uint32_t g_nSink = 0;

void Touch(const char16_t* pszText, const ZeltoBuffer* pBuffer) {
  for (const char16_t* p = pszText; p && *p; ++p) g_nSink = g_nSink + *p;
  for (uint32_t i = 0; pBuffer && pBuffer->data && i < pBuffer->size; ++i) g_nSink = g_nSink + pBuffer->data[i];
}

// Sends one message; a channel kept for more messages is given back after.
void Answer(ZLAPI& api, const char16_t* pszText, const ZeltoBuffer& buffer) {
  if (!api.pAsyncContext) return;
  bool bKept = !api.pAsyncContext->releaseAfterSend;
  SendAsyncReply(api.pAsyncContext, pszText, true, buffer);
  if (bKept) ReleaseAsyncReplyContext(api.pAsyncContext);
}

uintptr_t Handler0(ZLAPI& api) {
  if (api.pAsyncContext) ReleaseAsyncReplyContext(api.pAsyncContext);
  return api.ReplyBool(true);
}

uintptr_t Handler2(ZLAPI& api, uint32_t dwValue, const char16_t* pszText) {
  Touch(pszText, nullptr);
  Answer(api, pszText, ZeltoBuffer());
  std::string strNarrow;
  for (const char16_t* p = pszText; p && *p; ++p) strNarrow.push_back(static_cast<char>(*p & 0x7f ? *p & 0x7f : 'x'));
  return dwValue & 1 ? api.ReplyTexts(strNarrow.c_str(), nullptr) : api.ReplyEmpty();
}

uintptr_t Handler3(ZLAPI& api, uint32_t dwValue, const char16_t* pszText, const ZeltoBuffer& buffer) {
  Touch(pszText, &buffer);
  Answer(api, pszText, buffer);
  return api.ReplyBool(dwValue != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  uint8_t byOptions = pData[0];
  std::vector<uint8_t> vecArgs(pData + 1, pData + nSize);
  HostApiCall call("Zelto::Fuzz::Call", vecArgs, byOptions);
  if (byOptions & 1) call.SetNoReply();
  if (byOptions & 2) call.SetReplyAllocLimit(byOptions & 0x80 ? 16 : 1u << 20);
  if (byOptions & 4) call.EnableAsyncReply((byOptions & 8) != 0);
  if (byOptions & 0x10) call.EnableAsyncReplyWithoutChannel();
  std::unique_ptr<ZeltoApiDispatcher> pDispatcher;
  switch ((byOptions >> 5) % 3) {
    case 0:
      pDispatcher = std::make_unique<ZeltoApiDispatcher0>(ZeltoApiHandler0(&Handler0));
      break;
    case 1:
      pDispatcher = std::make_unique<ZeltoApiDispatcher2>(ZeltoApiHandler2(&Handler2));
      break;
    default:
      pDispatcher = std::make_unique<ZeltoApiDispatcher3>(ZeltoApiHandler3(&Handler3));
      break;
  }
  pDispatcher->Invoke(&call);
  return 0;
}
