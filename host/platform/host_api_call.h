// An incoming call that host code builds and hands to a module's OnCallAPI
// or to one of its in-process proxies, and whose answers it then reads.
//
// Build the argument buffer with CallBufferBuilder (or any bytes), choose the
// reply and asynchronous-channel options, make the call, then read the
// committed reply and the messages that arrive in AsyncMessages(), which the
// module may send from any thread, also after the call has returned and
// after this object is gone (the channel keeps the sink alive).
//
// Options are set before the call, by the thread that makes it; the module
// reads the call during the dispatch. The reply and the channel are shared
// objects with their own locks (host_objects.h), so the observers may be
// used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_message_sink.h"
#include "host_objects.h"
#include "zelto/zelto_platform.h"

class HostApiCall : public IZeltoApiCall {
 public:
  HostApiCall(std::string strName, std::vector<uint8_t> vecArgs, uint32_t dwCallTag = 0);
  ~HostApiCall();
  HostApiCall(const HostApiCall&) = delete;
  HostApiCall& operator=(const HostApiCall&) = delete;

  // --- Options ---
  // GetReply answers null: the call wants no synchronous reply.
  void SetNoReply();
  // The reply's Alloc refuses sizes above nLimit.
  void SetReplyAllocLimit(uint32_t nLimit);
  // Gives the call an asynchronous channel; bKeep: the module keeps it for
  // more than one message.
  void EnableAsyncReply(bool bKeep);
  // HasAsyncReply answers true but GetAsyncReply null.
  void EnableAsyncReplyWithoutChannel();

  // --- What the module answered ---
  bool IsReplyCommitted() const;
  std::vector<uint8_t> ReplyBytes() const;
  uintptr_t ReplyHandle() const;       // the value Commit gave, 0 before
  int32_t ReplyReleaseCount() const;   // Release calls on the reply
  // Null without an asynchronous channel.
  std::shared_ptr<MessageSink> AsyncMessages() const;
  int32_t AsyncReleaseCount() const;   // Release calls on the channel

  // --- IZeltoApiCall ---
  uint32_t GetArgSize() override;
  const uint8_t* GetArgBuffer() override;
  IZeltoReply* GetReply() override;
  IZeltoPushMessage* GetAsyncReply() override;
  uint32_t GetCallTag() override { return m_dwCallTag; }
  void GetName(char* pszName, uint32_t nSize) override;
  bool HasAsyncReply() override { return m_bHasAsync; }
  bool KeepsAsyncReply() override { return m_bKeepAsync; }

 private:
  const std::string m_strName;
  const std::vector<uint8_t> m_vecArgs;
  const uint32_t m_dwCallTag;
  std::shared_ptr<HostReply> m_pReply;             // null with SetNoReply
  std::shared_ptr<HostPushMessage> m_pAsync;       // null without a channel
  bool m_bHasAsync = false;
  bool m_bKeepAsync = false;
};
