#include "HVXAccount/Platform/Dispatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace hvx::platform {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "HVXAccount dispatch: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Work items must not throw: an exception has no one to go to. Abort with what it said rather than
// unwinding through the worker pool or the host's event loop.
void runItem(WorkItem& item) {
  try {
    item();
  } catch (const std::exception& exception) {
    fatal(std::string("a work item threw an exception: ") + exception.what());
  } catch (...) {
    fatal("a work item threw an exception");
  }
}

// The queues the calling thread is running work of now: a list through the scopes on its stack,
// innermost first. A thread keeps no heap for it, so a pool worker that is still alive at exit leaves
// nothing for a leak check to report.
struct CurrentQueueScope;
thread_local const CurrentQueueScope* tInnermostScope = nullptr;

struct CurrentQueueScope {
  explicit CurrentQueueScope(const void* queue) : queue(queue), outer(tInnermostScope) {
    tInnermostScope = this;
  }
  ~CurrentQueueScope() { tInnermostScope = outer; }
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

  const void* const queue;
  const CurrentQueueScope* const outer;
};

bool runningOn(const void* queue) {
  for (const CurrentQueueScope* scope = tInnermostScope; scope; scope = scope->outer) {
    if (scope->queue == queue) return true;
  }
  return false;
}

class SerialQueue;

// One unit of pool work: either a drain of a serial queue, or one item of the global queue.
struct PoolTask {
  std::shared_ptr<SerialQueue> queue;
  WorkItem work;
  const void* scope = nullptr;  // the queue `work` belongs to, for isCurrent()
};

// A pool of worker threads shared by every queue. It grows whenever work waits and no worker is free,
// so items that block (in host code, on the network) never starve other queues; workers that stay idle
// for a while end, down to a core count's worth. A worker that has just run a task polls for the next
// one for a short while before it sleeps (one worker at a time), so work that comes in steps (an async,
// its answer, the next async) needs no wake-up; an idle pool still sleeps.
class WorkerPool {
 public:
  static WorkerPool& shared() {
    static WorkerPool* const pool = new WorkerPool();  // never destroyed: workers may outlive main()
    return *pool;
  }

  void submit(PoolTask task) {
    bool spawn = false;
    bool notify = true;
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      queued_.store(tasks_.size(), std::memory_order_release);
      // Workers that are not running a task (polling, waiting, or started and not yet waiting) will
      // each take one; spawn another when there are fewer of them than tasks.
      if (spinning_ && !spinnerTaken_) {
        spinnerTaken_ = true;  // the polling worker takes this one: nothing to wake
        notify = false;
      } else if (threads_ - busy_ < tasks_.size() && threads_ < kMaxThreads) {
        ++threads_;
        spawn = true;
      }
    }
    if (!spawn) {
      if (notify) available_.notify_one();
      return;
    }
    try {
      std::thread([this] { workerLoop(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: the task waits for a worker that is already running.
      {
        std::lock_guard lock(mutex_);
        if (--threads_ == 0) fatal("cannot start a worker thread");
      }
      available_.notify_one();
    }
  }

 private:
  static constexpr std::size_t kMaxThreads = 1024;
  static constexpr auto kIdleTimeout = std::chrono::seconds(20);
  // How long a worker that ran out of tasks polls for the next one before it sleeps: about what a
  // thread woken by that task's answer takes to queue the next.
  static constexpr auto kPollBeforeSleeping = std::chrono::microseconds(50);

  WorkerPool() : keep_(std::max(2u, std::thread::hardware_concurrency())) {}

  void workerLoop();
  void pollForTask(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<PoolTask> tasks_;
  std::atomic<std::size_t> queued_{0};  // tasks_.size(), for the polling worker, which holds no lock
  std::size_t threads_ = 0;
  std::size_t busy_ = 0;
  bool spinning_ = false;      // a worker polls for tasks
  bool spinnerTaken_ = false;  // a task was queued for it, without a wake-up
  const std::size_t keep_;
};

// A sync() caller waiting for its turn on a serial queue. The queue hands itself over when it reaches
// the caller's place: the caller runs its block and then releases the queue, so no worker waits for it.
struct SyncTurn {
  std::mutex mutex;
  std::condition_variable arrived;
  bool ready = false;

  void give() {
    std::lock_guard lock(mutex);
    ready = true;
    arrived.notify_one();
  }
  void await() {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [this] { return ready; });
  }
};

class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::string label) : DispatchQueue(std::move(label)) {}

  void async(WorkItem work) override {
    if (!work) return;
    std::unique_lock lock(mutex_);
    items_.push_back(Item{std::move(work), nullptr});
    scheduleLocked(lock);
  }

  void sync(WorkItem work) override {
    if (isCurrent()) fatal("sync() on queue \"" + label() + "\" from work of that queue would deadlock");
    std::unique_lock lock(mutex_);
    if (!owned_ && suspendCount_ == 0 && items_.empty()) {
      owned_ = true;  // idle: take the queue at once
    } else {
      auto turn = std::make_shared<SyncTurn>();
      items_.push_back(Item{nullptr, turn});
      scheduleLocked(lock);
      if (lock.owns_lock()) lock.unlock();
      turn->await();  // on return the queue is owned for this caller
    }
    if (lock.owns_lock()) lock.unlock();
    {
      CurrentQueueScope scope(this);
      if (work) runItem(work);
    }
    work = nullptr;
    lock.lock();
    owned_ = false;
    scheduleLocked(lock);
  }

  void suspend() override {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
  }

  void resume() override {
    std::unique_lock lock(mutex_);
    if (suspendCount_ == 0)
      fatal("resume() of queue \"" + label() +
            "\" without a matching suspend() (resumed more often than suspended)");
    --suspendCount_;
    scheduleLocked(lock);
  }

  bool isCurrent() const override { return runningOn(this); }

  // Runs items until the queue is empty or suspended, or hands it to a waiting sync() caller. It takes
  // every waiting item at once, so that work queued meanwhile seldom meets the drain at the lock.
  void drain() {
    CurrentQueueScope scope(this);
    std::unique_lock lock(mutex_);
    while (suspendCount_ == 0 && !items_.empty()) {
      taken_.swap(items_);
      lock.unlock();
      while (!taken_.empty() && !taken_.front().turn && suspendCount_ == 0) {
        WorkItem work = std::move(taken_.front().work);
        taken_.pop_front();
        runItem(work);  // its captures go at the end of this round, outside the lock
      }
      lock.lock();
      if (taken_.empty()) continue;
      // A sync() caller's turn, or a suspension: what was not run goes back before anything queued since.
      std::shared_ptr<SyncTurn> turn;
      if (suspendCount_ == 0 && taken_.front().turn) {
        turn = std::move(taken_.front().turn);
        taken_.pop_front();
      }
      items_.insert(items_.begin(), std::make_move_iterator(taken_.begin()),
                    std::make_move_iterator(taken_.end()));
      taken_.clear();
      if (turn) {
        lock.unlock();
        turn->give();  // `owned_` stays set: the sync caller releases the queue
        return;
      }
    }
    owned_ = false;
  }

 private:
  struct Item {
    WorkItem work;
    std::shared_ptr<SyncTurn> turn;  // a sync() caller's place in the queue when set
  };

  // Starts a drain on the pool when there is work, the queue is not held and no one owns it.
  void scheduleLocked(std::unique_lock<std::mutex>& lock) {
    if (owned_ || suspendCount_ > 0 || items_.empty()) return;
    owned_ = true;
    auto self = shared_from_this();
    lock.unlock();
    WorkerPool::shared().submit(PoolTask{std::move(self), nullptr, nullptr});
  }

  std::mutex mutex_;
  std::deque<Item> items_;
  std::deque<Item> taken_;  // the items a drain has taken and not run yet; the drain's alone
  // Changed under mutex_; the drain reads it without the lock before each item, so that a suspension
  // takes effect before the next item starts.
  std::atomic<int> suspendCount_{0};
  bool owned_ = false;  // a drain runs or waits for a worker, or a sync() caller holds the queue
};

void WorkerPool::workerLoop() {
  std::unique_lock lock(mutex_);
  bool ranTask = false;
  for (;;) {
    if (!tasks_.empty()) {
      PoolTask task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_relaxed);
      ++busy_;
      lock.unlock();
      if (task.queue) {
        task.queue->drain();
      } else {
        CurrentQueueScope scope(task.scope);
        runItem(task.work);
      }
      task = PoolTask{};  // destroy captures outside the lock
      lock.lock();
      --busy_;
      ranTask = true;
      continue;
    }
    if (ranTask && !spinning_) {
      ranTask = false;
      pollForTask(lock);
      continue;
    }
    ranTask = false;
    if (available_.wait_for(lock, kIdleTimeout) == std::cv_status::timeout && tasks_.empty() &&
        threads_ > keep_) {
      --threads_;
      return;
    }
  }
}

// Polls for a task without the lock for up to kPollBeforeSleeping, as the pool's one polling worker.
// REQUIRES: mutex_ held through `lock`; held again on return.
void WorkerPool::pollForTask(std::unique_lock<std::mutex>& lock) {
  spinning_ = true;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kPollBeforeSleeping;
  while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
  spinning_ = false;
  spinnerTaken_ = false;
}

class GlobalQueue final : public DispatchQueue {
 public:
  GlobalQueue() : DispatchQueue("com.apple.root.default-qos") {}
  void async(WorkItem work) override {
    if (!work) return;
    WorkerPool::shared().submit(PoolTask{nullptr, std::move(work), this});
  }
  void sync(WorkItem work) override {
    CurrentQueueScope scope(this);
    if (work) runItem(work);
  }
  void suspend() override {}  // a global queue cannot be held, as in dispatch
  void resume() override {}
  bool isCurrent() const override { return runningOn(this); }
};

// Hand-off between a sync() caller and the main thread: the main thread reaches the marker and waits
// there, so nothing else runs on the main queue while the caller's block runs on the caller's thread.
struct MainSyncHandoff {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool finished = false;

  void waitFor(bool MainSyncHandoff::*flag) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return this->*flag; });
  }
  void set(bool MainSyncHandoff::*flag) {
    std::lock_guard lock(mutex);
    this->*flag = true;
    changed.notify_all();
  }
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
    if (suspendCount_ == 0) signalLocked();
  }

  void sync(WorkItem work) override {
    if (isCurrent()) fatal("sync() on the main queue from main-queue work would deadlock");
    auto handoff = std::make_shared<MainSyncHandoff>();
    async([handoff] {
      handoff->set(&MainSyncHandoff::started);
      handoff->waitFor(&MainSyncHandoff::finished);
    });
    handoff->waitFor(&MainSyncHandoff::started);
    {
      CurrentQueueScope scope(this);
      if (work) runItem(work);
    }
    handoff->set(&MainSyncHandoff::finished);
  }

  void suspend() override {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
  }
  void resume() override {
    std::lock_guard lock(mutex_);
    if (suspendCount_ == 0)
      fatal("resume() of the main queue without a matching suspend() (resumed more often than suspended)");
    if (--suspendCount_ == 0 && !items_.empty()) signalLocked();
  }
  bool isCurrent() const override { return runningOn(this); }

  // Runs the items waiting now, in order; with `untilStopped`, stops early once stop() is asked for.
  std::size_t drain(bool untilStopped) {
    // Drains on different threads take turns, so the main queue stays serial; a nested drain (an
    // item that runs a nested event loop) goes on where the outer one stands.
    std::lock_guard turn(drainMutex_);
    CurrentQueueScope scope(this);
    std::unique_lock lock(mutex_);
    const std::size_t batch = items_.size();
    std::size_t ran = 0;
    while (ran < batch && suspendCount_ == 0 && !items_.empty() && !(untilStopped && stopRequested_)) {
      WorkItem item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      runItem(item);
      item = nullptr;
      ++ran;
      lock.lock();
    }
    if (items_.empty() || suspendCount_ > 0) clearLocked();
    return ran;
  }

  void run() {
    for (;;) {
      drain(true);
      {
        std::lock_guard lock(mutex_);
        if (stopRequested_) {
          stopRequested_ = false;
          return;
        }
      }
      struct pollfd descriptor {
        eventFd_, POLLIN, 0
      };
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

  std::recursive_mutex drainMutex_;
  std::mutex mutex_;
  std::deque<WorkItem> items_;
  int suspendCount_ = 0;
  bool stopRequested_ = false;
  const int eventFd_;
};

const std::shared_ptr<MainQueue>& mainQueueImpl() {
  static const std::shared_ptr<MainQueue>* const queue =
      new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
  return *queue;
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::createSerial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() { return mainQueueImpl(); }

std::shared_ptr<DispatchQueue> DispatchQueue::global() {
  static const std::shared_ptr<DispatchQueue>* const queue =
      new std::shared_ptr<DispatchQueue>(std::make_shared<GlobalQueue>());
  return *queue;
}

// The count is an atomic so that entering and leaving a non-empty group takes no lock; only the leave
// that empties the group takes the mutex, to hand out the notifications and wake waiters.
struct DispatchGroup::State {
  std::atomic<long> count{0};
  std::mutex mutex;
  std::condition_variable emptied;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, WorkItem>> notifications;  // guarded by mutex

  void enter() { count.fetch_add(1, std::memory_order_relaxed); }
  void leave() {
    const long before = count.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0) fatal("DispatchGroup::leave() without a matching enter()");
    if (before > 1) return;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, WorkItem>> ready;
    {
      std::lock_guard lock(mutex);
      // A member that entered after the count reached zero owns the notifications now: its leave
      // hands them out.
      if (count.load(std::memory_order_acquire) != 0) return;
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
  queue->async([state = state_, work = std::move(work)]() mutable {
    if (work) work();
    work = nullptr;  // the item's captures go before the group can report empty
    state->leave();
  });
}

void DispatchGroup::notify(const std::shared_ptr<DispatchQueue>& queue, WorkItem work) {
  if (!work || !queue) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count.load(std::memory_order_acquire) > 0) {
      state_->notifications.emplace_back(queue, std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

bool DispatchGroup::wait(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->emptied.wait_for(lock, timeout,
                                  [&] { return state_->count.load(std::memory_order_acquire) == 0; });
}

std::size_t drainMainQueue() { return mainQueueImpl()->drain(false); }
void runMainQueue() { mainQueueImpl()->run(); }
void stopMainQueue() { mainQueueImpl()->stop(); }
int mainQueueFileDescriptor() { return mainQueueImpl()->fileDescriptor(); }
bool isMainQueueCurrent() { return mainQueueImpl()->isCurrent(); }

}  // namespace hvx::platform
