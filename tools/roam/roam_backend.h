// What a roam command needs from the roaming system, and its two forms: the
// embedded host (a RoamHost in this process, started for the command and
// stopped after it, the way every command ran before) and the running host
// (zelto-host serve, reached over its control socket). A command is written
// once against IRoamBackend; OpenRoamBackend picks the form: the running
// host when its socket answers for the same user, else the embedded one.
//
// Threads: one object, one thread (the embedded host makes that thread the
// module's window thread). Batches keep their order: result i belongs to
// item i.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_settings.h"
#include "key_service_transport.h"
#include "roam_host.h"
#include "roam_index.h"

class ProgressDisplay;

// The roaming system as a command finds it after its start.
struct RoamState {
  int32_t nStatus = ROAM_STATUS_NONE;
  bool bReachable = false;
  KeyServiceOutcome key;
  // Embedded host: another process held the user's folder for longer than
  // the lock wait (ZeltoLockWaitMs); nothing was started.
  bool bLockTimedOut = false;
  uint32_t ulLockHolder = 0;
};

struct RoamWrite {
  uint32_t ulAppId = 0;
  std::string strPath;
  std::vector<uint8_t> vecData;
};

// Which entries an index look-up wants: all, one app's (ulAppId), or one
// file (ulAppId and strPath).
struct RoamIndexFilter {
  uint32_t ulAppId = 0;
  std::string strPath;
  bool Takes(const RoamIndexEntry& entry) const {
    return (!ulAppId || entry.ulAppId == ulAppId) && (strPath.empty() || entry.strPath == strPath);
  }
};

struct RoamDelete {
  uint32_t ulAppId = 0;
  std::string strPath;
};
using RoamFile = RoamDelete;

class IRoamBackend {
 public:
  virtual ~IRoamBackend() = default;
  // Starts the roaming system (embedded) or asks the running host how it is.
  virtual RoamState Start() = 0;
  // Each: true when the write is durable on this machine (the module's
  // write call returned true; its upload is queued).
  virtual std::vector<bool> Write(const std::vector<RoamWrite>& vecWrites) = 0;
  // False when not every read was answered in time.
  virtual bool Read(const std::vector<RoamReadRequest>& vecReads, std::vector<RoamReadResult>* pvecResults) = 0;
  // Each: true when the cloud delete was queued.
  virtual std::vector<bool> Delete(const std::vector<RoamDelete>& vecDeletes) = 0;
  // Waits until the cloud has answered the work queued so far (or the
  // machine is offline); false on time-out.
  virtual bool WaitCloud() = 0;
  // The index as the module has it now, its entries that the filter
  // takes; false when it cannot be read.
  virtual bool Index(const RoamIndexFilter& filter, std::vector<RoamIndexEntry>* pvecEntries) = 0;
  // Ends the command's use. Embedded: lets the cloud work finish and stops
  // (which saves the index); false when that work did not finish in time.
  virtual bool Finish() = 0;
  // True for the running host: the work goes on after the command.
  virtual bool KeepsRunning() const = 0;
  // Each: true when the file's change not yet in the cloud was dropped
  // (ForgetAppDataRoamChange): a queued delete, or a dirty or refused
  // write; the local side is the cloud's again (or gone), nothing is sent.
  virtual std::vector<bool> Forget(const std::vector<RoamFile>& vecFiles) = 0;
  // The store key the roaming system holds now, so that a command's own
  // request to the store needs no key fetch of its own; false when it
  // holds none (not started, no key yet, an older running host).
  virtual bool HeldStoreKey(std::string* pstrOption, std::string* pstrKey) = 0;
  // The module's user-level events ("uploaded /APP/PATH", "downloaded ...",
  // "conflict ... (...)", "refused ... (REASON)"), each as it happens, on
  // whichever thread of the module logs it: the listener must be quick and
  // must not log itself. Embedded host only: the running host's events stay
  // in its own log, and this does nothing there. Empty: no more events.
  virtual void SetEventListener(std::function<void(const std::string& strEvent)> fnListener) { (void)fnListener; }
};

// The running host for settings.ulUin when one answers on its socket (null
// otherwise; *pstrError says why when one answered but cannot be used),
// else null and the embedded host is for the caller to open.
std::unique_ptr<IRoamBackend> ConnectRunningHost(const ClientSettings& settings, std::string* pstrError);
// The embedded host; null (reason said on stderr) when it cannot open.
// pProgress (may be null) shows its waits.
std::unique_ptr<IRoamBackend> OpenEmbeddedHost(const ClientSettings& settings, bool bVerbose,
                                               ProgressDisplay* pProgress);
