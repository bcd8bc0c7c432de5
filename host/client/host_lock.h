// The host lock of a user's folder as a client host sees it. The module
// takes the lock file "host.lock" of the user's appdata folder when its
// roaming system starts and gives it up at the stop (one host per user
// and folder); a second host's start is refused. A command line that
// starts a host of its own waits here first, until no other process holds
// the lock, instead of having its start refused.
//
// The probe takes the lock for an instant when it is free: a host that
// starts meanwhile may then be refused once, and its caller probes and
// waits again. The lock file holds the holder's process id as text. Any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class RoamHost;

// "<appdata folder>/host.lock" (the module's name for it); empty when the
// Documents folder cannot be named.
std::string RoamHostLockFile(uint32_t ulUin);

// True when another process holds ulUin's host lock; *pulPid (when given)
// is its process id from the lock file (0 when it wrote none yet). A lock
// held by this process (its module's) is not another's.
bool IsHostLockHeldElsewhere(uint32_t ulUin, uint32_t* pulPid = nullptr);

// Waits until no other process holds ulUin's host lock, looking every few
// milliseconds, for at most nTimeoutMs. fnWaiting(pid) runs once, when the
// wait begins (with the holder's pid once it is known). False on time-out.
bool WaitForHostLock(uint32_t ulUin, uint32_t nTimeoutMs, const std::function<void(uint32_t ulPid)>& fnWaiting);

// RoamHost::Start(nStartTimeoutMs) once no other process holds the user's
// folder: waits for the lock first (fnWaiting as above, once in all), and
// again whenever a start is refused (status 3 without a start: another
// host took the folder meanwhile), for at most nLockWaitMs in all. Its status; on time-out
// ROAM_STATUS_NONE with *pbLockTimedOut set and *pulHolderPid the holder.
int32_t StartWhenFolderIsFree(RoamHost& host, uint32_t nStartTimeoutMs, uint32_t nLockWaitMs,
                              const std::function<void(uint32_t ulPid)>& fnWaiting, bool* pbLockTimedOut,
                              uint32_t* pulHolderPid);
