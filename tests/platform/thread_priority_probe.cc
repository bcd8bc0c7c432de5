/*
 * Reads the calling thread's current scheduling level from the system and supplies the idle level
 * to compare it with, in one variant per platform.
 */
#include "thread_priority_probe.h"

#ifdef _WIN32
#include "platform/win32_api.h"
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace platform_test {

#ifdef _WIN32
int CurrentThreadPriorityLevel() { return ::GetThreadPriority(::GetCurrentThread()); }
int IdleThreadPriorityLevel() { return THREAD_PRIORITY_IDLE; }
#else
int CurrentThreadPriorityLevel() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }
int IdleThreadPriorityLevel() { return 19; }
#endif

}  // namespace platform_test
