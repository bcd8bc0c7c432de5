/*
 * Holds the arguments of one incoming call and the two objects through which a module answers it.
 * The module borrows the reply and the channel through GetReply and GetAsyncReply, while host code
 * reads the outcome from the same shared objects.
 */
#include "host_api_call.h"

#include <utility>

HostApiCall::HostApiCall(std::string strName, std::vector<uint8_t> vecArgs, uint32_t dwCallTag)
    : m_strName(std::move(strName)),
      m_vecArgs(std::move(vecArgs)),
      m_dwCallTag(dwCallTag),
      m_pReply(std::make_shared<HostReply>()) {}

HostApiCall::~HostApiCall() = default;

// Without a reply object the observers fall back to their defaults: not committed, no bytes,
// handle 0 and release count 0.
void HostApiCall::SetNoReply() { m_pReply.reset(); }

void HostApiCall::SetReplyAllocLimit(uint32_t nLimit) {
  if (m_pReply) m_pReply->SetAllocLimit(nLimit);
}

void HostApiCall::EnableAsyncReply(bool bKeep) {
  m_bHasAsync = true;
  m_bKeepAsync = bKeep;
  // Each call makes a new channel with an empty sink, so a sink fetched earlier from AsyncMessages
  // gets nothing from the new one.
  m_pAsync = std::make_shared<HostPushMessage>(std::make_shared<MessageSink>(), 0, 0, m_strName);
}

void HostApiCall::EnableAsyncReplyWithoutChannel() {
  m_bHasAsync = true;
  m_bKeepAsync = false;
  m_pAsync.reset();
}

bool HostApiCall::IsReplyCommitted() const { return m_pReply && m_pReply->IsCommitted(); }

std::vector<uint8_t> HostApiCall::ReplyBytes() const { return m_pReply ? m_pReply->CommittedBytes() : std::vector<uint8_t>(); }

uintptr_t HostApiCall::ReplyHandle() const { return m_pReply ? m_pReply->Handle() : 0; }

int32_t HostApiCall::ReplyReleaseCount() const { return m_pReply ? m_pReply->ReturnCount() : 0; }

std::shared_ptr<MessageSink> HostApiCall::AsyncMessages() const { return m_pAsync ? m_pAsync->Sink() : nullptr; }

int32_t HostApiCall::AsyncReleaseCount() const { return m_pAsync ? m_pAsync->ReturnCount() : 0; }

uint32_t HostApiCall::GetArgSize() { return static_cast<uint32_t>(m_vecArgs.size()); }

const uint8_t* HostApiCall::GetArgBuffer() { return m_vecArgs.empty() ? nullptr : m_vecArgs.data(); }

// Each non-null answer is a separate loan, so a module that asks twice has to call Release twice.
IZeltoReply* HostApiCall::GetReply() { return m_pReply ? m_pReply->Lend() : nullptr; }

IZeltoPushMessage* HostApiCall::GetAsyncReply() { return m_pAsync ? m_pAsync->Lend() : nullptr; }

void HostApiCall::GetName(char* pszName, uint32_t nSize) { CopyNameOut(m_strName, pszName, nSize); }
