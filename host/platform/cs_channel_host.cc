/*
 * Passes a module's sends to a key-service transport and posts each outcome back under the cookie
 * of the request that made it. SendData checks the arguments, enters the send in mapPending with a
 * fresh serial, and then hands the body to the transport. OnTransportDone looks that entry up
 * again and posts when both id and serial still match. Cancelling, replacing or closing merely
 * removes or overwrites the entry, so a late completion finds nothing to report.
 */
#include "cs_channel_host.h"

#include <map>
#include <mutex>
#include <utility>

#include "host_call_buffer.h"
#include "host_platform.h"
#include "zelto/api_buffer.h"

// The channel object and the registered functions hold this strongly, the transport's completions
// weakly, so a slow transport does not keep a closed channel's state alive.
struct CsChannelHost::State {
  struct Pending {
    uint32_t dwCookie = 0;
    uint64_t nSerial = 0;  // tells a resend under the same id apart
  };

  mutable platform::Mutex csLock;
  HostPlatform* pPlatform GUARDED_BY(csLock) = nullptr;  // null once closed
  std::shared_ptr<IKeyServiceTransport> pTransport;  // set once
  uint32_t dwSender = 0;                             // set once
  std::map<uint32_t, Pending> mapPending GUARDED_BY(csLock);
  uint64_t nLastSerial GUARDED_BY(csLock) = 0;
};

namespace {

using State = CsChannelHost::State;

std::vector<uint8_t> BoolResult(bool bValue) { return CallBufferBuilder().Bool(bValue).Build(); }

void OnTransportDone(const std::weak_ptr<State>& wpState, uint32_t dwSendId, uint64_t nSerial, bool bOk,
                     const std::vector<uint8_t>& vecAnswer) {
  std::shared_ptr<State> pState = wpState.lock();
  if (!pState) return;
  platform::MutexLock lock(pState->csLock);
  auto it = pState->mapPending.find(dwSendId);
  // Suppose send id 7 got serial 1 and was then resent with serial 2. The completion for serial 1
  // finds 2 in the entry and returns, which leaves the entry to the second send.
  if (!pState->pPlatform || it == pState->mapPending.end() || it->second.nSerial != nSerial) return;
  uint32_t dwCookie = it->second.dwCookie;
  pState->mapPending.erase(it);
  std::vector<uint8_t> vecResult = CallBufferBuilder()
                                       .Dword(static_cast<uint32_t>(bOk ? kCsAnswerArrived : kCsSendFailed))
                                       .Dword(dwSendId)
                                       .Buffer(bOk && !vecAnswer.empty() ? vecAnswer.data() : nullptr,
                                               bOk ? static_cast<uint32_t>(vecAnswer.size()) : 0)
                                       .Text("")
                                       .Word(0)
                                       .Build();
  // Posting under csLock keeps the destructor from finishing while the platform is in use. The
  // platform takes its own lock inside, so the order is csLock first, then the platform's.
  pState->pPlatform->PostAsyncResult(dwCookie, std::move(vecResult));
}

HostApiOutcome SendData(const std::shared_ptr<State>& pState, const HostApiInvocation& invocation) {
  ApiBufferReader reader(invocation.vecArgs.empty() ? nullptr : invocation.vecArgs.data(),
                         static_cast<uint32_t>(invocation.vecArgs.size()));
  reader.NextWord();  // wExtra: not used by this channel
  uint32_t dwSendId = reader.NextDword();
  ZeltoBuffer body = reader.NextBuffer();
  uint16_t wCmd = reader.NextWord();
  uint32_t dwSender = reader.NextDword();
  // Checked before any state changes, so a refused call leaves an earlier send with the same id in
  // flight.
  if (!pState->pTransport || dwSender != pState->dwSender || dwSendId == 0 || !body.data || body.size == 0 ||
      !invocation.bAsyncResult)
    return HostApiOutcome::Result(BoolResult(false));

  uint64_t nSerial;
  {
    platform::MutexLock lock(pState->csLock);
    if (!pState->pPlatform) return HostApiOutcome::Result(BoolResult(false));
    nSerial = ++pState->nLastSerial;
    // Entered before Send because the transport may complete inside it. The lock is released first
    // for the same reason, since the completion takes csLock too.
    pState->mapPending[dwSendId] = State::Pending{invocation.dwCookie, nSerial};
  }
  std::weak_ptr<State> wpState = pState;
  bool bSent = pState->pTransport->Send(
      wCmd, std::vector<uint8_t>(body.data, body.data + body.size),
      [wpState, dwSendId, nSerial](bool bOk, std::vector<uint8_t> vecAnswer) {
        OnTransportDone(wpState, dwSendId, nSerial, bOk, vecAnswer);
      });
  if (!bSent) {
    platform::MutexLock lock(pState->csLock);
    auto it = pState->mapPending.find(dwSendId);
    // The lock was free during Send, so another send may have taken over this id; the serial check
    // spares its entry.
    if (it != pState->mapPending.end() && it->second.nSerial == nSerial) pState->mapPending.erase(it);
  }
  return HostApiOutcome::Result(BoolResult(bSent));
}

HostApiOutcome CancelSenddata(const std::shared_ptr<State>& pState, const HostApiInvocation& invocation) {
  ApiBufferReader reader(invocation.vecArgs.empty() ? nullptr : invocation.vecArgs.data(),
                         static_cast<uint32_t>(invocation.vecArgs.size()));
  uint32_t dwSendId = reader.NextDword();
  platform::MutexLock lock(pState->csLock);
  // The transport is not told; its answer is dropped on arrival because the entry is gone. An
  // unknown or already completed id answers false.
  bool bFound = pState->mapPending.erase(dwSendId) > 0;
  return HostApiOutcome::Result(BoolResult(bFound));
}

}  // namespace

CsChannelHost::CsChannelHost(HostPlatform& platform, std::shared_ptr<IKeyServiceTransport> pTransport,
                             uint32_t dwSender)
    : m_platform(platform), m_pState(std::make_shared<State>()) {
  m_pState->pPlatform = &platform;
  // Must read pTransport before the next line moves it away.
  m_pState->dwSender = pTransport ? dwSender : 0;
  m_pState->pTransport = std::move(pTransport);
  // The registered functions share the state, so that one still running
  // when this object goes away finds the channel closed.
  std::shared_ptr<State> pState = m_pState;
  platform.RegisterHostApi(kCsGetRegularSenderApi, [pState](const HostApiInvocation&) {
    return HostApiOutcome::Result(CallBufferBuilder().Dword(pState->dwSender).Build());
  });
  platform.RegisterHostApi(kCsSendDataApi,
                           [pState](const HostApiInvocation& invocation) { return SendData(pState, invocation); });
  platform.RegisterHostApi(kCsCancelSenddataApi, [pState](const HostApiInvocation& invocation) {
    return CancelSenddata(pState, invocation);
  });
}

CsChannelHost::~CsChannelHost() {
  m_platform.UnregisterHostApi(kCsGetRegularSenderApi);
  m_platform.UnregisterHostApi(kCsSendDataApi);
  m_platform.UnregisterHostApi(kCsCancelSenddataApi);
  // Waits for a completion that is just posting. Afterwards calls and completions still running
  // see a null pPlatform and leave the platform alone.
  platform::MutexLock lock(m_pState->csLock);
  m_pState->pPlatform = nullptr;
  m_pState->mapPending.clear();
}

uint32_t CsChannelHost::Sender() const { return m_pState->dwSender; }

size_t CsChannelHost::PendingSendCount() const {
  platform::MutexLock lock(m_pState->csLock);
  return m_pState->mapPending.size();
}
