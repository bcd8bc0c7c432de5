// What the calling thread sees of its own scheduling, for the idle-priority
// tests; the system headers stay out of the test sources (windows.h would
// clash with the platform layer's names there). Any thread, about itself.
#pragma once

namespace platform_test {

// The nice value (Linux keeps one per thread); Windows: the priority level.
int CurrentThreadPriorityLevel();
// What SetIdlePriority should give: nice 19; Windows: THREAD_PRIORITY_IDLE.
int IdleThreadPriorityLevel();

}  // namespace platform_test
