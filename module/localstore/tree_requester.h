// How the directory manager starts its tree request.
//
// ITreeRequester is the manager's seam to the cloud client: the default
// forwards to RfsApi's "store_user_get_tree" command, and tests install a
// requester of their own. A requester must answer through pCallback's
// OnRfsApiResult (on any thread) exactly when it returns true with a
// non-zero request id. Implementations must be safe to call from the
// engine's worker thread.
#pragma once

#include <cstdint>
#include <string>

class IRfsApiCallback;

class ITreeRequester {
 public:
  // Starts the request of the signed-in user's tree from strHost; false
  // when it could not be started.
  virtual bool StoreUserGetTree(std::string strHost, IRfsApiCallback* pCallback, uint32_t* pnRequestId) = 0;

 protected:
  ~ITreeRequester() = default;
};

// The requester that goes through RfsApi; null in a build without the
// cloud client.
ITreeRequester* GetDefaultTreeRequester();
