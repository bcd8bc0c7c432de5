// The embedded host: a RoamHost in this process for one command.
#include <cstdio>
#include <cstring>

#include "host_lock.h"
#include "progress.h"
#include "roam_backend.h"
#include "zelto/zklog.h"

namespace {

// A command calls Start, then its reads and writes, then WaitCloud if it needs the answers, and
// Finish last. The three wait flags carry the result of WaitCloud over to Finish, so that the same
// work is not awaited twice.
class EmbeddedBackend : public IRoamBackend {
 public:
  // pProgress may be null, which turns the progress line off. It is not owned and must outlive
  // this object, since the activity listener keeps using it.
  EmbeddedBackend(const ClientSettings& settings, bool bVerbose, ProgressDisplay* pProgress)
      : m_host(settings), m_pProgress(pProgress) {
    if (m_pProgress) m_host.SetActivityListener([this](const RoamActivity& activity) { m_pProgress->Update(activity); });
    if (bVerbose) {
      m_host.SetStatusListener([](int32_t nStatus) {
        std::fprintf(stderr, "roam: status %d: %s\n", nStatus, RoamStatusName(nStatus));
      });
      // Uploaded, downloaded, conflict, refused: one line each, as they come.
      SetEventListener([](const std::string& strEvent) { std::fprintf(stderr, "roam: %s\n", strEvent.c_str()); });
    }
  }

  bool Open() {
    std::string strError;
    if (m_host.Open(&strError)) return true;
    std::fprintf(stderr, "roam: %s\n", strError.c_str());
    return false;
  }

  // Waits (saying so once) while another roam or host holds the user's
  // folder, then starts.
  RoamState Start() override {
    RoamState state;
    const ClientSettings& settings = m_host.Settings();
    auto fnWaiting = [](uint32_t ulPid) {
      std::fprintf(stderr, "roam: another roam is running for this user (pid %s); waiting\n",
                   ulPid ? std::to_string(ulPid).c_str() : "unknown");
    };
    state.nStatus = StartWhenFolderIsFree(m_host, settings.nStartTimeoutMs, settings.nLockWaitMs, fnWaiting,
                                          &state.bLockTimedOut, &state.ulLockHolder);
    // Ends the progress line before the caller prints anything; Read and WaitCloud do the same
    // after their waits.
    EndWait();
    state.bReachable = m_host.IsReachable();
    state.key = m_host.KeyOutcome();
    return state;
  }

  std::vector<bool> Write(const std::vector<RoamWrite>& vecWrites) override {
    std::vector<bool> vecDone;
    for (const RoamWrite& write : vecWrites) vecDone.push_back(m_host.Write(write.ulAppId, write.strPath, write.vecData));
    // Makes Finish wait again even if WaitCloud already ran before this write. Delete sets it too;
    // Forget does not, as it only drops local files.
    m_bWorkSinceWait = true;
    return vecDone;
  }

  bool Read(const std::vector<RoamReadRequest>& vecReads, std::vector<RoamReadResult>* pvecResults) override {
    bool bAll = m_host.Read(vecReads, pvecResults, m_host.Settings().nSyncTimeoutMs);
    EndWait();
    return bAll;
  }

  bool HeldStoreKey(std::string* pstrOption, std::string* pstrKey) override {
    return m_host.HeldStoreKey(pstrOption, pstrKey);
  }

  std::vector<bool> Forget(const std::vector<RoamDelete>& vecFiles) override {
    std::vector<bool> vecDone;
    for (const RoamDelete& item : vecFiles) vecDone.push_back(m_host.Forget(item.ulAppId, item.strPath));
    return vecDone;
  }

  // The module's user-level log lines (category "user"), from any of its
  // threads, while this backend lives.
  void SetEventListener(std::function<void(const std::string&)> fnListener) override {
    // Stored before the sink is installed, because OnLogLine calls it without a check and may run
    // on another thread at once.
    m_fnEvents = std::move(fnListener);
    ZKPLog_SetLineSink(m_fnEvents ? &EmbeddedBackend::OnLogLine : nullptr, this);
  }
  ~EmbeddedBackend() override {
    // Runs before the members are destroyed, so the log library no longer holds a pointer to this
    // object when they go.
    if (m_fnEvents) ZKPLog_SetLineSink(nullptr, nullptr);
  }

  std::vector<bool> Delete(const std::vector<RoamDelete>& vecDeletes) override {
    std::vector<bool> vecDone;
    for (const RoamDelete& item : vecDeletes) vecDone.push_back(m_host.Delete(item.ulAppId, item.strPath));
    m_bWorkSinceWait = true;
    return vecDone;
  }

  bool WaitCloud() override {
    bool bIdle = m_host.WaitIdle(m_host.Settings().nSyncTimeoutMs);
    EndWait();
    m_bWorkSinceWait = false;
    m_bCloudWaited = true;
    m_bLastWaitIdle = bIdle;
    return bIdle;
  }

  bool Index(const RoamIndexFilter& filter, std::vector<RoamIndexEntry>* pvecEntries) override {
    // Stopped: the index is as the stop saved it.
    bool bRead = m_host.ReadIndex(pvecEntries) || ReadRoamIndex(RoamIndexFile(m_host.Settings().ulUin), pvecEntries);
    // The filter is applied here, after either source has delivered its whole list.
    std::erase_if(*pvecEntries, [&](const RoamIndexEntry& entry) { return !filter.Takes(entry); });
    return bRead;
  }

  bool Finish() override {
    // Uploads the tree merge asked for go too, not only the command's own.
    bool bIdle = m_bWorkSinceWait || !m_bCloudWaited ? WaitCloud() : m_bLastWaitIdle;
    m_host.Close();
    return bIdle;
  }

  bool KeepsRunning() const override { return false; }

 private:
  void EndWait() {
    if (m_pProgress) m_pProgress->Finish();
  }
  // The log library's line sink: runs under its lock, on the logging thread.
  static void OnLogLine(int32_t, const char* pszCategory, const char* pszMessage, void* pUser) {
    // pUser is the pointer given to ZKPLog_SetLineSink. Since the lock is held, the listener must
    // be short and must not log itself.
    auto* pThis = static_cast<EmbeddedBackend*>(pUser);
    if (pszCategory && std::strcmp(pszCategory, "user") == 0 && pszMessage) pThis->m_fnEvents(pszMessage);
  }

  // Declared before m_host and therefore destroyed after it.
  std::function<void(const std::string&)> m_fnEvents;
  RoamHost m_host;
  ProgressDisplay* m_pProgress;
  bool m_bWorkSinceWait = false;
  bool m_bCloudWaited = false;
  bool m_bLastWaitIdle = false;
};

}  // namespace

std::unique_ptr<IRoamBackend> OpenEmbeddedHost(const ClientSettings& settings, bool bVerbose,
                                               ProgressDisplay* pProgress) {
  auto pBackend = std::make_unique<EmbeddedBackend>(settings, bVerbose, pProgress);
  // Open has already printed the reason, so the caller only has to turn the null into an exit
  // code.
  if (!pBackend->Open()) return nullptr;
  return pBackend;
}
