// The client-server channel's carrier to the store-key service: each send
// becomes an HTTP POST of the packed request to "<service>/cs/send?cmd=N",
// signed in with the user's number and password (HTTP Basic), made by
// PostKeyRequest (libcurl, or WinHTTP on Windows) on the transport's own
// thread so that Send never blocks its caller.
//
// Any answer that carries a body goes back to the channel as the answer
// (the module reads the result byte, and a refusal's byte is never 0); an
// exchange that brings no body is a failure. The outcome of the last
// exchange is kept for the host to explain a missing key (LastOutcome).
// The password never reaches a log or an outcome text.
//
// Threads: Send and LastOutcome from any thread; completions run on the
// transport thread. m_csLock guards the queue, the stop flag and the last
// outcome; it is not held while a request runs or a completion is called.
// The destructor aborts a request in flight (on Windows: waits for it, within
// the HTTP time-outs) and fails what is queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_settings.h"
#include "cs_channel_host.h"
#include "platform/thread_annotations.h"

struct KeyServiceOutcome {
  enum class Kind { kNone, kKey, kRefused, kUnreachable };
  Kind eKind = Kind::kNone;
  long nHttpStatus = 0;
  // For kRefused: the service's reason (printable text only); for
  // kUnreachable: what the connection attempt reported.
  std::string strDetail;
};

// The outcome's one-word name in the hosts' command languages: "ok",
// "refused", "unreachable" or "none".
const char* KeyOutcomeWord(KeyServiceOutcome::Kind eKind);

class HttpKeyServiceTransport : public IKeyServiceTransport {
 public:
  // strServiceHost is "host:port" or a URL prefix with its scheme.
  HttpKeyServiceTransport(std::string strServiceHost, uint32_t ulUin, SecretText password);
  ~HttpKeyServiceTransport() override;
  HttpKeyServiceTransport(const HttpKeyServiceTransport&) = delete;
  HttpKeyServiceTransport& operator=(const HttpKeyServiceTransport&) = delete;

  bool Send(uint16_t wCmd, std::vector<uint8_t> vecBody, Done fnDone) override;
  KeyServiceOutcome LastOutcome() const;
  // The URL a send with that command goes to.
  std::string UrlFor(uint16_t wCmd) const;

 private:
  struct Job {
    uint16_t wCmd = 0;
    std::vector<uint8_t> vecBody;
    Done fnDone;
  };
  void ThreadMain();
  void RunJob(Job& job);

  const std::string m_strServiceHost;  // set once
  const uint32_t m_ulUin;              // set once
  const SecretText m_password;         // set once

  mutable platform::Mutex m_csLock;
  std::condition_variable m_cvWork;
  std::deque<Job> m_queJobs GUARDED_BY(m_csLock);
  bool m_bStopping GUARDED_BY(m_csLock) = false;  // read by the abort check too
  KeyServiceOutcome m_lastOutcome GUARDED_BY(m_csLock);
  std::thread m_thWorker;            // started by the constructor
};

// The reason text of a packed key answer whose result byte is not 0, with
// anything but printable ASCII replaced; empty when there is none.
std::string KeyAnswerReason(const std::vector<uint8_t>& vecAnswer);
