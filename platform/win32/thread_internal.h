// Links between the threads and the message queues of the Win32 backend.
//
// A thread started by StartThread gets its message queue before StartThread
// returns, so other threads can post to it as soon as they know its id; it
// ends its queue itself right after its procedure returns (its windows are
// destroyed and what their undelivered messages own is freed). Other
// threads that create windows end their queue when they exit. Internal to
// the platform library.
#pragma once

namespace platform::detail {

// Makes the calling thread's message queue exist.
void CreateOwnQueue();
// Destroys the calling thread's windows and drops its queued messages;
// later windows of this thread cannot be created.
void EndThreadQueue();

}  // namespace platform::detail
