// The per-call object handed to named-API handlers, and the ways a handler
// answers: a synchronous reply through the call's reply object, and
// asynchronous messages through the call's push channel.
//
// A dispatcher builds one ZLAPI per incoming call. The ZLAPI itself frees
// nothing: the reply holder is freed by the handler's reply (one reply per
// call), the AsyncReplyContext after the message that gives its channel back
// (releaseAfterSend) or by ReleaseAsyncReplyContext. The reply runs on the
// thread that handles the call; asynchronous messages may be sent from any
// thread, but one context from one thread at a time. No lock: each record
// belongs to the call that created it.
#pragma once

#include <cstdint>

#include "zelto/api_buffer.h"

class IZeltoReply;
class IZeltoPushMessage;

// The call's reply object; always created, the reply inside may be null.
struct ZeltoReplyHolder {
  IZeltoReply* pReply = nullptr;
};

// The asynchronous channel of a call. releaseAfterSend is the negation of
// the call's KeepsAsyncReply: the channel is given back after one message.
struct AsyncReplyContext {
  bool releaseAfterSend = true;
  IZeltoPushMessage* pChannel = nullptr;
};

struct ZLAPI {
  uint32_t dwCallTag = 0;
  ZeltoReplyHolder* pReplyHolder = nullptr;
  // Null when the call has no asynchronous channel.
  AsyncReplyContext* pAsyncContext = nullptr;

  // Each reply writes its items, commits, gives the reply object back and
  // frees the holder; the result is the value of Commit, 0 when the call has
  // no reply object (or was answered already). A failed Alloc writes no
  // items but still commits.
  uintptr_t ReplyBool(bool bValue);
  uintptr_t ReplyTexts(const char* pszFirst, const char* pszSecond);
  uintptr_t ReplyEmpty();
};

// Sends one message of a UTF-16 text, a bool and a byte block through the
// context's channel, allocated with its exact size. Nothing happens without
// a context or channel. When releaseAfterSend is set the channel is given
// back and the context freed: the caller must not use it afterwards.
void SendAsyncReply(AsyncReplyContext* pContext, const char16_t* pszText, bool bValue, const ZeltoBuffer& buffer);

// Gives back a channel kept open for further messages, and frees its context.
void ReleaseAsyncReplyContext(AsyncReplyContext* pContext);
