/*
 * Sends tree requests to RfsApi with one shared object as callback, and relays answers unchanged
 * to the sink stored last.
 */
#include "engine/cloud_tree_requester.h"

#include <atomic>
#include <utility>

#include "cloud/rfs_api.h"
#include "cloud/rfs_api_callback.h"

namespace {

class CloudTreeRequester final : public ITreeRequester, private IRfsApiCallback {
 public:
  bool StoreUserGetTree(std::string strHost, ITreeAnswerSink* pSink, uint32_t* pnRequestId) override {
    // Set before the request starts: its answer may come before the call returns.
    m_pSink.store(pSink);
    return Singlton<RfsApi>::Instance()->StoreUserGetTree(std::move(strHost), this, pnRequestId);
  }

 private:
  void OnRfsApiResult(uint32_t nRequestId, bool bFailed, const uint8_t* pData, uint32_t ulDataLen) override {
    // One load, so the null check and the call use the same pointer even if a new request swaps
    // the sink.
    if (ITreeAnswerSink* pSink = m_pSink.load()) pSink->OnTreeAnswer(nRequestId, bFailed, pData, ulDataLen);
  }

  // Not kept per request: a late answer to an earlier request goes to the newer sink.
  std::atomic<ITreeAnswerSink*> m_pSink{nullptr};
};

}  // namespace

ITreeRequester* GetCloudTreeRequester() {
  static CloudTreeRequester s_oRequester;
  return &s_oRequester;
}
