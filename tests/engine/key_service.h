// The store-key service behind the host's client-server channel, as the
// engine tests drive it: every send is kept until the test answers it.
//
// Send runs on the module's requesting thread; the test answers from its
// own thread, and the channel then posts the outcome to the module's result
// thread. m_mutex guards the sends and the refusal switch; no answer is
// given while it is held.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cs_channel_host.h"

namespace enginetest {

class KeyService : public IKeyServiceTransport {
 public:
  bool Send(uint16_t wCmd, std::vector<uint8_t> vecBody, Done fnDone) override;

  // Answers the latest send: a key (possibly empty, which the module turns
  // into "no key"), a refusal of the service, or a failed exchange. False
  // when nothing was sent yet.
  bool AnswerKey(const std::string& strKey);
  bool AnswerRefused();
  bool AnswerFailed();

  size_t SendCount();
  // The option string of send nIndex: its 16 characters, without the NUL.
  std::string OptionOf(size_t nIndex);
  void SetRefuse(bool bRefuse);

 private:
  struct Sent {
    std::vector<uint8_t> vecBody;
    Done fnDone;
  };
  bool AnswerLatest(bool bOk, std::vector<uint8_t> vecAnswer);

  std::mutex m_mutex;
  std::vector<Sent> m_vecSent;
  bool m_bRefuse = false;
};

}  // namespace enginetest
