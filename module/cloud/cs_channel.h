// The host's client-server channel ("regular sender"), reached through the
// host APIs "Zelto::Net::CS_GetRegularSender", "Zelto::Net::CS_SendData" and
// "Zelto::Net::CS_CancelSenddata".
//
// A send is named by a 32-bit send id, on the wire and in s_mapSend: the id
// travels in the request, comes back with the answer, and names the send to
// cancel. Ids come from CS_NewSendId, are never 0 and are not reused before
// the counter wraps, so an answer for a send that was cancelled or answered
// can never be mistaken for a later one that happens to reuse its buffer.
//
// s_mapSend (the sends still waiting for their answer) is guarded by its own
// module-wide lock, which is held only while the table is read or changed:
// never while a host API call, an answer function or a log call runs. The
// table is a load-time object of the library. Every function may be called
// on any thread; the host API calls block for at most 4000 ms each.
#pragma once

#include <cstdint>
#include <utility>

#include "frame/callback_stubs.h"
#include "zelto/api_buffer.h"
#include "zelto/method.h"
#include "zelto/zelto_platform.h"

// The answer of a send: its bytes (valid only during the call), their
// length, the host's text (never null) and value, the send id and the
// sender's user pointer.
using PFN_OnSendResponse = void (*)(const uint8_t* pData, uint32_t nLen, const char* pszText, uint16_t wValue,
                                    uint32_t dwSendId, void* pUserData);
// The send failed after the host accepted it.
using PFN_OnSendFailed = void (*)(uint32_t dwSendId, void* pUserData);

struct SendEntry {
  PFN_OnSendResponse pfnOnResponse = nullptr;
  PFN_OnSendFailed pfnOnFailed = nullptr;
  void* pUserData = nullptr;
};

// The route of a send's answer in the kind-2 result table: one-shot; turns
// the result's five items (nCmd, send id, answer, text, value) into a call
// of its handle. The handle is set once at construction.
class ZeltoCallbackStub5
    : public ZeltoMethodCallbackStub<void(int32_t, uint32_t, ZeltoBuffer, const char*, uint16_t)> {
 public:
  using Handler = Method<void(int32_t, uint32_t, ZeltoBuffer, const char*, uint16_t)>;

  explicit ZeltoCallbackStub5(Handler handler) : ZeltoMethodCallbackStub(std::move(handler), true) {}
  void OnResult(IZeltoApiResult* pResult) override;
};

// A fresh send id, never 0. Any thread.
uint32_t CS_NewSendId();

// Asks the host for its sender. 1 when the host answered (*pdwSender holds
// its sender, 0 for none), 0 when the call could not be made. The caller
// sets *pdwSender to 0 first.
int32_t CS_GetRegularSender(uint32_t* pdwSender);

// Sends nLen bytes under dwSendId and registers the answer functions. 1 when
// the host answered the call (*pbSuc is its verdict; a refused send is taken
// out of the table again), 0 when the call could not be made (the entry then
// stays, so that an answer that still comes is routed). The host copies the
// bytes; they are not read after the call.
int32_t CS_SendData(uint32_t dwSender, uint16_t wCmd, const uint8_t* pbufferSend, uint32_t nLen, uint32_t dwSendId,
                    PFN_OnSendResponse pfnOnResponse, PFN_OnSendFailed pfnOnFailed, void* pUserData, uint16_t wExtra,
                    bool* pbSuc);

// Cancels the send dwSendId (0 names no send; the host is asked all the
// same). 1 when the host answered: the entry is then removed, so a late
// answer is dropped. 0 when the call could not be made; the entry stays.
int32_t CS_CancelSenddata(uint32_t dwSender, uint32_t dwSendId);

// The answer route of every send: nCmd 1 brings an answer, any other value
// a failure. Calls the entry's function once and removes the entry; an
// answer for an id that is not in the table is dropped. Owned answer bytes
// are freed here.
void OnNetWorkCallback(int32_t nCmd, uint32_t pSendBuf, ZeltoBuffer buf, const char* pszText, uint16_t wValue);

// Removes every send whose answer would go to pUserData, so that an object
// that goes away is never called for an older send it no longer tracks.
void CS_DropSendsOf(void* pUserData);

// True while dwSendId waits for its answer.
bool CS_IsSendPending(uint32_t dwSendId);

// Sends a store-key request over the regular sender (0 when there is none)
// with the key requester's answer functions. False for an empty buffer or
// when the send was not accepted.
bool SendByRegularSender(uint16_t wCmd, const uint8_t* pBuf, uint32_t nLen, void* pUserData, uint16_t wExtra,
                         uint32_t dwSendId);
