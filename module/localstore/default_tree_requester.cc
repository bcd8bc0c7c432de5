#include "localstore/tree_requester.h"

// The cloud client joins the build on its own; until its header is there,
// there is no default requester and tree requests are not started.
#if __has_include("cloud/rfs_api.h")
#include <utility>

#include "cloud/rfs_api.h"

namespace {

class RfsApiTreeRequester final : public ITreeRequester {
 public:
  bool StoreUserGetTree(std::string strHost, IRfsApiCallback* pCallback, uint32_t* pnRequestId) override {
    return Singlton<RfsApi>::Instance()->StoreUserGetTree(std::move(strHost), pCallback, pnRequestId);
  }
};

}  // namespace

ITreeRequester* GetDefaultTreeRequester() {
  static RfsApiTreeRequester s_oRequester;
  return &s_oRequester;
}
#else
ITreeRequester* GetDefaultTreeRequester() { return nullptr; }
#endif
