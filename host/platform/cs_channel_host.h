// The host's client-server channel as the host offers it to modules: the
// host APIs "Zelto::Net::CS_GetRegularSender", "Zelto::Net::CS_SendData" and
// "Zelto::Net::CS_CancelSenddata" on a HostPlatform, carried by a
// key-service transport that the host is given.
//
// A send names itself by the module's 32-bit send id. It is accepted only
// from a request that opened its cookie for a kind-2 result, with the
// channel's sender, a non-zero send id and a non-empty body, and only when
// the transport takes it. Its outcome is posted once, later, as a kind-2
// result under that cookie, in five items: nCmd (1 answer, 2 failure), the
// send id, the answer bytes, a text (empty) and a 16-bit value (0). A send
// that was cancelled, replaced by a later send with the same id, or still
// open when the channel goes away gets no result.
//
// Threads: the host APIs run on the module's requesting thread; the
// transport may complete on any thread, also inside Send. The channel's
// state (sends in flight, the closed mark) is shared with the registered
// functions and the transport's completions and guarded by its own lock,
// which is held while a result is posted (a short queue operation) but
// never while the transport runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class HostPlatform;

constexpr char kCsGetRegularSenderApi[] = "Zelto::Net::CS_GetRegularSender";
constexpr char kCsSendDataApi[] = "Zelto::Net::CS_SendData";
constexpr char kCsCancelSenddataApi[] = "Zelto::Net::CS_CancelSenddata";
// nCmd of the posted result.
constexpr int32_t kCsAnswerArrived = 1;
constexpr int32_t kCsSendFailed = 2;
constexpr uint32_t kCsDefaultSender = 1;

// Carries request bodies to the key service and brings the answers back.
class IKeyServiceTransport {
 public:
  // bOk with the answer's bytes, or false when the exchange failed.
  using Done = std::function<void(bool bOk, std::vector<uint8_t> vecAnswer)>;
  virtual ~IKeyServiceTransport() = default;
  // False when the body cannot go out now; fnDone is then never called.
  // Otherwise fnDone is called exactly once, from any thread, possibly
  // before Send returns.
  virtual bool Send(uint16_t wCmd, std::vector<uint8_t> vecBody, Done fnDone) = 0;
};

class CsChannelHost {
 public:
  // Registers the three host APIs on platform, which must outlive this
  // object. Without a transport the sender is 0 and every send is refused.
  CsChannelHost(HostPlatform& platform, std::shared_ptr<IKeyServiceTransport> pTransport,
                uint32_t dwSender = kCsDefaultSender);
  // Unregisters them; outcomes that arrive later are dropped.
  ~CsChannelHost();
  CsChannelHost(const CsChannelHost&) = delete;
  CsChannelHost& operator=(const CsChannelHost&) = delete;

  // The sender that CS_GetRegularSender answers.
  uint32_t Sender() const;
  // Sends waiting for their outcome.
  size_t PendingSendCount() const;

  struct State;

 private:
  HostPlatform& m_platform;
  std::shared_ptr<State> m_pState;  // set once
};
