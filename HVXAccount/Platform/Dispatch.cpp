#include "HVXAccount/Platform/Dispatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace hvx::platform {

namespace {

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "HVXAccount dispatch: %s\n", message);
  std::abort();
}

// The queues the calling thread is running work of now (innermost last).
thread_local std::vector<const void*> tCurrentQueues;

struct CurrentQueueScope {
  explicit CurrentQueueScope(const void* queue) { tCurrentQueues.push_back(queue); }
  ~CurrentQueueScope() { tCurrentQueues.pop_back(); }
};

bool runningOn(const void* queue) {
  return std::find(tCurrentQueues.begin(), tCurrentQueues.end(), queue) != tCurrentQueues.end();
}

// A pool of worker threads shared by every queue. It grows whenever work waits and no worker is free,
// so items that block (in host code, in a sync, on the network) never starve other queues; workers
// that stay idle for a while end, down to a core count's worth.
class WorkerPool {
 public:
  static WorkerPool& shared() {
    static WorkerPool* const pool = new WorkerPool();  // never destroyed: workers may outlive main()
    return *pool;
  }

  void submit(WorkItem task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (threads_ - busy_ < tasks_.size() && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { workerLoop(); }).detach();
    } else {
      available_.notify_one();
    }
  }

 private:
  static constexpr std::size_t kMaxThreads = 1024;
  static constexpr auto kIdleTimeout = std::chrono::seconds(20);

  WorkerPool() : keep_(std::max(2u, std::thread::hardware_concurrency())) {}

  void workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!tasks_.empty()) {
        WorkItem task = std::move(tasks_.front());
        tasks_.pop_front();
        ++busy_;
        lock.unlock();
        task();
        task = nullptr;  // destroy captures outside the lock
        lock.lock();
        --busy_;
        continue;
      }
      if (available_.wait_for(lock, kIdleTimeout) == std::cv_status::timeout && tasks_.empty() &&
          threads_ > keep_) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<WorkItem> tasks_;
  std::size_t threads_ = 0;
  std::size_t busy_ = 0;
  const std::size_t keep_;
};

// Hand-off between a sync caller and the queue: the queue reaches the marker, lets the caller run,
// and waits for it to finish before going on.
struct SyncHandoff {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool finished = false;

  void waitFor(bool SyncHandoff::*flag) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return this->*flag; });
  }
  void set(bool SyncHandoff::*flag) {
    std::lock_guard lock(mutex);
    this->*flag = true;
    changed.notify_all();
  }
};

class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::string label) : DispatchQueue(std::move(label)) {}

  void async(WorkItem work) override {
    if (!work) return;
    std::unique_lock lock(mutex_);
    items_.push_back(std::move(work));
    scheduleLocked(lock);
  }

  void sync(WorkItem work) override {
    std::unique_lock lock(mutex_);
    if (!scheduled_ && suspendCount_ == 0 && items_.empty()) {
      // The queue is idle: claim it and run on the caller's thread without a hand-off.
      scheduled_ = true;
      lock.unlock();
      {
        CurrentQueueScope scope(this);
        if (work) work();
      }
      lock.lock();
      scheduled_ = false;
      scheduleLocked(lock);
      return;
    }
    auto handoff = std::make_shared<SyncHandoff>();
    items_.push_back([handoff] {
      handoff->set(&SyncHandoff::started);
      handoff->waitFor(&SyncHandoff::finished);
    });
    scheduleLocked(lock);
    handoff->waitFor(&SyncHandoff::started);
    {
      CurrentQueueScope scope(this);
      if (work) work();
    }
    handoff->set(&SyncHandoff::finished);
  }

  void suspend() override {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
  }

  void resume() override {
    std::unique_lock lock(mutex_);
    if (suspendCount_ == 0) fatal("resume() of a queue that is not suspended (more resumes than suspends)");
    --suspendCount_;
    scheduleLocked(lock);
  }

  bool isCurrent() const override { return runningOn(this); }

 private:
  // Starts a drain on the pool when there is work, the queue is not held and no drain runs.
  void scheduleLocked(std::unique_lock<std::mutex>& lock) {
    if (scheduled_ || suspendCount_ > 0 || items_.empty()) return;
    scheduled_ = true;
    auto self = shared_from_this();
    lock.unlock();
    WorkerPool::shared().submit([self] { self->drain(); });
  }

  void drain() {
    CurrentQueueScope scope(this);
    std::unique_lock lock(mutex_);
    while (suspendCount_ == 0 && !items_.empty()) {
      WorkItem item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      item();
      item = nullptr;
      lock.lock();
    }
    scheduled_ = false;
  }

  std::mutex mutex_;
  std::deque<WorkItem> items_;
  int suspendCount_ = 0;
  bool scheduled_ = false;  // a drain runs or is waiting for a worker, or a sync holds the queue
};

class GlobalQueue final : public DispatchQueue {
 public:
  GlobalQueue() : DispatchQueue("com.apple.root.default-qos") {}
  void async(WorkItem work) override {
    if (!work) return;
    WorkerPool::shared().submit([this, work = std::move(work)] {
      CurrentQueueScope scope(this);
      work();
    });
  }
  void sync(WorkItem work) override {
    CurrentQueueScope scope(this);
    if (work) work();
  }
  void suspend() override {}  // a global queue cannot be held, as in dispatch
  void resume() override {}
  bool isCurrent() const override { return runningOn(this); }
};

// The main queue: items wait until the host's main thread drains them. An eventfd is readable while
// items wait, so an event loop can watch it.
class MainQueue final : public DispatchQueue {
 public:
  MainQueue() : DispatchQueue("com.apple.main-thread"), eventFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (eventFd_ < 0) fatal("cannot create the main queue's eventfd");
  }

  void async(WorkItem work) override {
    if (!work) return;
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(work));
    signalLocked();
  }

  void sync(WorkItem work) override {
    if (isCurrent()) {  // already on the main thread's drain: run in place rather than deadlock
      if (work) work();
      return;
    }
    auto handoff = std::make_shared<SyncHandoff>();
    async([handoff] {
      handoff->set(&SyncHandoff::started);
      handoff->waitFor(&SyncHandoff::finished);
    });
    handoff->waitFor(&SyncHandoff::started);
    {
      CurrentQueueScope scope(this);
      if (work) work();
    }
    handoff->set(&SyncHandoff::finished);
  }

  void suspend() override {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
  }
  void resume() override {
    std::lock_guard lock(mutex_);
    if (suspendCount_ == 0) fatal("resume() of the main queue, which is not suspended");
    if (--suspendCount_ == 0 && !items_.empty()) signalLocked();
  }
  bool isCurrent() const override { return runningOn(this); }

  std::size_t drain() {
    CurrentQueueScope scope(this);
    std::unique_lock lock(mutex_);
    std::size_t batch = items_.size();
    std::size_t ran = 0;
    while (ran < batch && suspendCount_ == 0 && !items_.empty()) {
      WorkItem item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      item();
      item = nullptr;
      ++ran;
      lock.lock();
    }
    if (items_.empty() || suspendCount_ > 0) clearLocked();
    return ran;
  }

  void run() {
    for (;;) {
      drain();
      {
        std::lock_guard lock(mutex_);
        if (stopRequested_) {
          stopRequested_ = false;
          return;
        }
      }
      struct pollfd descriptor{eventFd_, POLLIN, 0};
      ::poll(&descriptor, 1, -1);
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    signalLocked();
  }

  int fileDescriptor() const { return eventFd_; }

 private:
  void signalLocked() {
    std::uint64_t one = 1;
    (void)!::write(eventFd_, &one, sizeof one);
  }
  void clearLocked() {
    std::uint64_t value;
    (void)!::read(eventFd_, &value, sizeof value);
  }

  std::mutex mutex_;
  std::deque<WorkItem> items_;
  int suspendCount_ = 0;
  bool stopRequested_ = false;
  const int eventFd_;
};

MainQueue& mainQueueImpl() {
  static const std::shared_ptr<MainQueue>* const queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
  return **queue;
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static const std::shared_ptr<DispatchQueue>* const queue =
      new std::shared_ptr<DispatchQueue>(std::shared_ptr<DispatchQueue>(std::shared_ptr<DispatchQueue>{}, &mainQueueImpl()));
  return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  static const std::shared_ptr<DispatchQueue>* const queue =
      new std::shared_ptr<DispatchQueue>(std::make_shared<GlobalQueue>());
  return *queue;
}

struct DispatchGroup::State {
  std::mutex mutex;
  std::condition_variable emptied;
  long count = 0;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, WorkItem>> notifications;

  void enter() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void leave() {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, WorkItem>> ready;
    {
      std::lock_guard lock(mutex);
      if (count == 0) fatal("DispatchGroup::leave() without a matching enter()");
      if (--count > 0) return;
      ready.swap(notifications);
      emptied.notify_all();
    }
    for (auto& [queue, work] : ready) queue->async(std::move(work));
  }
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}
DispatchGroup::~DispatchGroup() = default;

std::shared_ptr<DispatchGroup> DispatchGroup::create() {
  return std::shared_ptr<DispatchGroup>(new DispatchGroup());
}

void DispatchGroup::enter() { state_->enter(); }
void DispatchGroup::leave() { state_->leave(); }

void DispatchGroup::async(const std::shared_ptr<DispatchQueue>& queue, WorkItem work) {
  state_->enter();
  queue->async([state = state_, work = std::move(work)] {
    if (work) work();
    state->leave();
  });
}

void DispatchGroup::notify(const std::shared_ptr<DispatchQueue>& queue, WorkItem work) {
  if (!work || !queue) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

bool DispatchGroup::wait(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->emptied.wait_for(lock, timeout, [&] { return state_->count == 0; });
}

std::size_t drainMainQueue() { return mainQueueImpl().drain(); }
void runMainQueue() { mainQueueImpl().run(); }
void stopMainQueue() { mainQueueImpl().stop(); }
int mainQueueFileDescriptor() { return mainQueueImpl().fileDescriptor(); }
bool isMainQueueCurrent() { return mainQueueImpl().isCurrent(); }

}  // namespace hvx::platform
