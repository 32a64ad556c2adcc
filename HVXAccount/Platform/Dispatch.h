// Dispatch: serial work queues, groups and the main queue.
//
// Serial queues run their items one at a time, in the order they were queued (FIFO), on a shared pool
// of worker threads (no thread per queue). A queue can be suspended and resumed by several holders:
// a suspended queue starts no new item (an item already running finishes); it runs again once every
// suspend has been matched by a resume. Resuming more often than suspended is a programming error and
// aborts the process with a message.
//
// The main queue is the host's: nothing runs on it until the host's main thread drains it
// (runMainQueue / drainMainQueue), for example from a GLib or other event loop that watches
// mainQueueFileDescriptor().
//
// Work items must not throw; one that does aborts the process with the exception's message.
//
// Every operation is safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

using WorkItem = std::function<void()>;

class HVX_EXPORT DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // A new serial queue with `label` (a name for logs and debugging).
  static std::shared_ptr<DispatchQueue> createSerial(std::string label);
  // The process's main queue: serial, drained by the host's main thread.
  static std::shared_ptr<DispatchQueue> main();
  // The global concurrent queue: items may run at the same time, on the worker pool.
  static std::shared_ptr<DispatchQueue> global();

  const std::string& label() const { return label_; }

  // Queues `work` and returns at once. An empty function is ignored.
  virtual void async(WorkItem work) = 0;

  // Runs `work` on the caller's thread once every item queued before it has run and the queue is not
  // suspended, with the queue held for it (no other item of a serial queue runs meanwhile), then
  // returns. No worker thread waits while the caller runs. On the global queue it runs at once.
  // REQUIRES: the caller is not itself running work of this serial queue or of the main queue; that
  // would deadlock, so it aborts with a message instead.
  virtual void sync(WorkItem work) = 0;

  // Counted suspension. suspend() takes effect before the next item starts.
  virtual void suspend() = 0;
  // REQUIRES: more suspend() calls than resume() calls so far; aborts otherwise.
  virtual void resume() = 0;

  // True while the calling thread is running an item (or a sync block) of this queue.
  virtual bool isCurrent() const = 0;

 protected:
  explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

 private:
  std::string label_;
};

// A group counts outstanding work; notify() runs a block once the count is back to zero.
class HVX_EXPORT DispatchGroup {
 public:
  static std::shared_ptr<DispatchGroup> create();
  ~DispatchGroup();
  DispatchGroup(const DispatchGroup&) = delete;
  DispatchGroup& operator=(const DispatchGroup&) = delete;

  void enter();
  // REQUIRES: a matching enter(); aborts otherwise.
  void leave();
  // Queues `work` on `queue` as a member of the group (enter before, leave after it has run).
  void async(const std::shared_ptr<DispatchQueue>& queue, WorkItem work);
  // Queues `work` on `queue` as soon as the group is empty: at once when it is empty now, otherwise
  // when the last outstanding member leaves. Each notify fires once.
  void notify(const std::shared_ptr<DispatchQueue>& queue, WorkItem work);
  // Waits until the group is empty or `timeout` has passed; true when it emptied.
  bool wait(std::chrono::steady_clock::duration timeout);

 private:
  struct State;
  DispatchGroup();
  std::shared_ptr<State> state_;
};

// Main queue control for the host's main thread.

// Runs every item waiting on the main queue now (and none queued by them afterwards); answers how
// many ran. Meant for the host's main thread; drains on other threads wait their turn, so main-queue
// items never run at the same time. A nested drain (from a main-queue item) is allowed.
HVX_EXPORT std::size_t drainMainQueue();
// Runs main-queue items on the calling thread until stopMainQueue() is called.
HVX_EXPORT void runMainQueue();
// Makes a runMainQueue() in progress return after its current item; asked for while none runs, it makes
// the next runMainQueue() return at once.
HVX_EXPORT void stopMainQueue();
// A descriptor that is readable while items wait on the main queue (for poll or an event loop).
HVX_EXPORT int mainQueueFileDescriptor();
// True on the thread that is running a main-queue item now.
HVX_EXPORT bool isMainQueueCurrent();

}  // namespace hvx::platform
