// How the directory manager starts its tree request, and how its answer
// comes back.
//
// ITreeRequester is the manager's seam to the cloud: the engine installs
// one that goes through the cloud client, tests install their own, and
// without one no tree request starts. A requester must answer through
// pSink's OnTreeAnswer (on any thread) exactly when it returns true with a
// non-zero request id. Implementations must be safe to call from the
// engine's worker thread.
#pragma once

#include <cstdint>
#include <string>

// Receives the answer of a started tree request: the tree document when
// bFailed is false. The bytes are valid only during the call.
class ITreeAnswerSink {
 public:
  virtual void OnTreeAnswer(uint32_t nRequestId, bool bFailed, const uint8_t* pData, uint32_t ulDataLen) = 0;

 protected:
  ~ITreeAnswerSink() = default;
};

class ITreeRequester {
 public:
  // Starts the request of the signed-in user's tree from strHost; false
  // when it could not be started.
  virtual bool StoreUserGetTree(std::string strHost, ITreeAnswerSink* pSink, uint32_t* pnRequestId) = 0;

 protected:
  ~ITreeRequester() = default;
};
