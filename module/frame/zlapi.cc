#include "frame/zlapi.h"

#include "zelto/zelto_platform.h"

namespace {

// Takes the reply out of the holder and frees the holder (also when it holds
// no reply), so that a second reply on the same call answers 0 instead of
// touching freed memory.
IZeltoReply* TakeReply(ZLAPI& api) {
  ZeltoReplyHolder* pHolder = api.pReplyHolder;
  if (!pHolder) return nullptr;
  IZeltoReply* pReply = pHolder->pReply;
  api.pReplyHolder = nullptr;
  delete pHolder;
  return pReply;
}

uintptr_t CommitAndRelease(IZeltoReply* pReply) {
  uintptr_t nResult = pReply->Commit();
  pReply->Release();
  return nResult;
}

}  // namespace

uintptr_t ZLAPI::ReplyBool(bool bValue) {
  IZeltoReply* pReply = TakeReply(*this);
  if (!pReply) return 0;
  ApiBufferWriter<IZeltoReply>(pReply).WriteBool(bValue);
  return CommitAndRelease(pReply);
}

uintptr_t ZLAPI::ReplyTexts(const char* pszFirst, const char* pszSecond) {
  IZeltoReply* pReply = TakeReply(*this);
  if (!pReply) return 0;
  ApiBufferWriter<IZeltoReply>(pReply).WriteTexts(pszFirst, pszSecond);
  return CommitAndRelease(pReply);
}

uintptr_t ZLAPI::ReplyEmpty() {
  IZeltoReply* pReply = TakeReply(*this);
  if (!pReply) return 0;
  return CommitAndRelease(pReply);
}

void SendAsyncReply(AsyncReplyContext* pContext, const char16_t* pszText, bool bValue, const ZeltoBuffer& buffer) {
  if (!pContext) return;
  if (IZeltoPushMessage* pChannel = pContext->pChannel) {
    ApiBufferWriter<IZeltoPushMessage>(pChannel).WriteWideTextBoolBuffer(pszText, bValue, buffer.data, buffer.size);
    pChannel->Send();
  }
  // A one-message context is done after its message, also when it had no
  // channel to send through; freeing it then avoids a leak per call.
  if (pContext->releaseAfterSend) ReleaseAsyncReplyContext(pContext);
}

void ReleaseAsyncReplyContext(AsyncReplyContext* pContext) {
  if (!pContext) return;
  if (pContext->pChannel) pContext->pChannel->Release();
  delete pContext;
}
