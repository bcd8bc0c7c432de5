// Links between the threads and the message queues of the platform layer.
//
// StartThread gives each new thread its id and its message queue before the
// thread runs, so that other threads can post to it as soon as they know the
// id; the thread closes its queue itself right after its procedure returns.
// Threads the layer did not start get both lazily on first use, and their
// queue is closed when the thread ends. Internal to libzeltoplatform.
#pragma once

#include <cstdint>
#include <memory>

namespace platform::detail {

struct MessageQueue;

// A fresh thread id (never 0, never reused while the counter lasts).
uint32_t AllocateThreadId();
// Called first thing in a thread started by StartThread.
void SetCurrentThreadId(uint32_t nThreadId);

// Creates and registers the queue of the thread with that id.
std::shared_ptr<MessageQueue> CreateThreadQueue(uint32_t nThreadId);
// Makes pQueue the calling thread's queue.
void AdoptThreadQueue(std::shared_ptr<MessageQueue> pQueue);
// Closes the calling thread's queue: its windows are destroyed and its
// queued messages dropped. Later queue calls of this thread fail.
void EndThreadQueue();
// Closes a queue that no thread has adopted (thread creation failed).
void DiscardThreadQueue(const std::shared_ptr<MessageQueue>& pQueue);

}  // namespace platform::detail
