// The executor: the one place where threads start. Work is shared out by parallel_for,
// by ordered pipelines (parts made anywhere, used in order: in_order by slots, and
// ordered_streams, whole items read as streams of parts, by bytes in flight), by a task
// group, and by a team for many short jobs; a lane is a thread of its own for blocking
// work that must stay off the run's path (paging ahead, writing, syncing, sorting ahead),
// and a serial lane one that uses items handed to it in order (logging).
// Every thread starts with SIGINT, SIGTERM and SIGHUP blocked, so that those reach the
// run's thread, which knows the outputs to drop. How many threads to use comes from the
// processors this process may run on. A failure on any thread travels back as a value
// (failure) and is raised on the run's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace telvo {

// The processors this process may run on (its affinity), at least one; read once.
unsigned cpu_count();
// How many threads a run uses, a setting of the run passed along with its store. A run
// whose inputs are small runs on its own thread alone (one): starting the reading,
// sorting and writing threads would cost it more than they save (a fuzzer makes
// thousands of such runs a second). Set by the run before it reads; false by default.
struct run_threads {
  bool one = false;
  // How many threads work that is shared out may use: cpu_count(), at most eight; 1 for a
  // one-thread run.
  unsigned workers() const;
  // The processors a run's threads may share: cpu_count(), or 1 for a one-thread run.
  unsigned cores() const;
};
// Inputs of at most this many bytes in all make a one-thread run. Tests and fuzzers set
// it to reach the threads with small inputs too.
constexpr uint64_t one_thread_bytes = 1 << 20;
void set_one_thread_limit(uint64_t bytes);
uint64_t one_thread_limit();

// A failure on another thread, kept until the run's thread raises it: the first one only.
// Its message, if any, travels with it, and is printed where the run ends.
class failure {
public:
  // In a catch block, on any thread: keeps the exception being handled, unless one is kept.
  void capture() noexcept;
  bool failed() const { return set_.load(std::memory_order_acquire); }
  // On the run's thread: raises the failure there, as it was thrown.
  [[noreturn]] void raise();
  // raise(), when a failure has been kept.
  void raise_if_failed() {
    if (failed())
      raise();
  }

private:
  std::mutex m_;
  std::exception_ptr e_;
  std::atomic<bool> set_{false};
};

// Runs task(i, worker) for every i below n, on the calling thread and up to threads - 1
// others; worker (below threads) tells apart the scratch memory a task may use, as no two
// tasks with the same worker run at once. Returns once all have run. Out of memory in any
// task ends the run with its message, told once; any other failure is raised here.
void parallel_for(size_t n, unsigned threads, const std::function<void(size_t, unsigned)> &task);

// The ordered pipeline. Parts 0, 1, ... each first prepared by prepare(i, slot) on the
// calling thread, in order, until it returns false (there is no part i); then made by
// make(i, slot) on up to threads - 1 worker threads; then used by use(i, slot) on the
// calling thread in order of i. slot, below in_order_slots(threads), names the caller's
// storage for part i: part i is prepared only once part i - slots has been used, so at
// most that many parts are on hand at once. Where no worker can be had, the calling
// thread makes each part itself. A failure to make a part ends the run as parallel_for's
// do; a failure in prepare or use ends it at once, the workers stopped.
size_t in_order_slots(unsigned threads);
void in_order(unsigned threads, const std::function<bool(size_t, size_t)> &prepare,
              const std::function<void(size_t, size_t)> &make,
              const std::function<void(size_t, size_t)> &use);

// Jobs on the executor's threads while the calling thread goes on. wait() returns once
// every job has run and raises the first failure among them; the destructor waits too
// (without raising), so nothing a job uses may go before its group.
class task_group {
public:
  task_group() = default;
  ~task_group() { join(); }
  task_group(const task_group &) = delete;
  task_group &operator=(const task_group &) = delete;
  // False when no thread could be had: then the job has not run, nor will it.
  bool run(const std::function<void()> &job);
  void wait() {
    join();
    failure_.raise_if_failed();
  }
  void join(); // waits, raising nothing

  // The executor's side: how many of the group's jobs are still running.
  void started();
  void finished();

private:
  std::mutex m_;
  std::condition_variable done_;
  unsigned running_ = 0;
  failure failure_;
};

// A thread of its own for blocking work. start(body) runs body on it; join() (or the
// destructor) waits for body to return. Its failures are body's to hand back.
class lane {
public:
  lane() = default;
  ~lane() { join(); }
  lane(const lane &) = delete;
  lane &operator=(const lane &) = delete;
  // False when no thread can be had, which is no failure: the caller does without.
  bool start(std::function<void()> body);
  bool running() const { return thread_.joinable(); }
  void join() {
    if (thread_.joinable())
      thread_.join();
  }

private:
  std::thread thread_;
};

// The ordered pipeline of streams, bounded by bytes in flight: items 0, 1, ... are each
// read whole by one worker as a stream of parts (a big file, a piece at a time), and the
// calling thread takes the parts in order of items, and within each item in order. So
// whatever depends on order is as if the items were read one after another. Workers stay
// at most `ahead` bytes of parts (Part::size) ahead of the taker, except on the item being
// taken, which never waits. Parts queue through their own link (Part::next): a queue
// that allocates nothing, where a standard one would take a block of its own for each of
// thousands of items before any is read.
//
// Waking a thread is a system call, and with thousands of small items a wake per part
// costs the taker more than the parts: a thread is woken only when it waits and what it
// waits for has come, and each worker waits on a condition of its own, so a wake reaches
// the one thread that may go. Once the bound is reached every worker holds back, and all
// go on again only once the taker has taken half of it: the taker wakes one, and each
// woken worker the next. A worker holds back before it claims its next item, not after:
// an item claimed and held would be one the taker comes to and waits for, while later
// items, read by workers that were not held, fill the bound.
template <class Part> class ordered_streams {
public:
  static constexpr size_t none = SIZE_MAX;
  // A worker's own place to wait; body gets it.
  struct worker {
    std::condition_variable go;
    size_t item = none; // the item it is reading, or none yet
    bool held = false;  // cleared by whoever lets it go
  };

  ordered_streams(size_t items, size_t ahead) : ahead_(ahead), items_(items) {}
  ~ordered_streams() { stop(); }
  ordered_streams(const ordered_streams &) = delete;
  ordered_streams &operator=(const ordered_streams &) = delete;

  // Up to n workers, each running body(w) on an executor thread: fewer, or none, where
  // no thread can be had, which is no failure (the taker reads what none claims).
  void start(unsigned n, std::function<void(worker &)> body) {
    try {
      for (unsigned i = 0; i < n; i++) // before any worker looks at them
        workers_.emplace_back();
    } catch (...) {
      return;
    }
    body_ = std::move(body);
    for (worker &w : workers_)
      if (!group_.run([this, &w] { body_(w); }))
        break;
  }

  // Stops the workers (a held one is let go) and waits for them.
  void stop() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
      for (worker &w : workers_)
        if (w.held)
          let_go(w);
    }
    for (worker &w : workers_)
      w.go.notify_one();
    group_.join();
  }

  // On a worker: the next item for it to read, or none once all are claimed or the
  // pipeline stops. It holds back here first while the bound is reached.
  size_t claim(worker &w) {
    std::unique_lock<std::mutex> lk(m_);
    if (!stop_ && next_claim_ < items_.size() && (holding_ || inflight_ >= ahead_))
      hold(lk, w, none);
    if (stop_ || next_claim_ == items_.size())
      return none;
    size_t i = next_claim_++;
    items_[i].claimed = true;
    return i;
  }
  // On a worker, before each part of item i after its first: holds back while the bound
  // is reached, unless i is being taken. False when the pipeline stops.
  bool go_on(worker &w, size_t i) {
    std::unique_lock<std::mutex> lk(m_);
    if (!stop_ && i > taking_ && (holding_ || inflight_ >= ahead_))
      hold(lk, w, i);
    return !stop_;
  }
  // On a worker: the next part of item i; last, when it is the item's last.
  void hand(size_t i, std::unique_ptr<Part> p, bool last) {
    bool wake;
    {
      std::lock_guard<std::mutex> lk(m_);
      inflight_ += p->size;
      items_[i].ready.push(std::move(p));
      items_[i].done = last;
      wake = taker_waits_ && taking_ == i;
    }
    if (wake)
      ready_.notify_one();
  }

  // On the calling thread, items in order: the next part of item i, or null after its
  // last. Where no worker has claimed item i, it is claimed for the caller, *yours is set
  // and null returned: the caller reads the item itself.
  std::unique_ptr<Part> take(size_t i, bool *yours) {
    std::unique_lock<std::mutex> lk(m_);
    slot &s = items_[i];
    if (taking_ != i) {
      taking_ = i;
      if (s.held) { // the item being taken never waits
        worker &w = *s.held;
        let_go(w);
        lk.unlock();
        w.go.notify_one();
        lk.lock();
      }
    }
    if (!s.claimed && next_claim_ == i) {
      s.claimed = true;
      next_claim_++;
      *yours = true;
      return nullptr;
    }
    if (s.ready.empty() && !s.done) {
      taker_waits_ = true;
      ready_.wait(lk, [&s] { return !s.ready.empty() || s.done; });
      taker_waits_ = false;
    }
    if (s.ready.empty())
      return nullptr;
    std::unique_ptr<Part> p = s.ready.pop();
    inflight_ -= p->size;
    if (holding_ && inflight_ < ahead_ / 2) {
      holding_ = false;
      if (worker *w = let_first_go()) {
        lk.unlock();
        w->go.notify_one();
      }
    }
    return p;
  }

private:
  class part_queue {
  public:
    part_queue() = default;
    part_queue(const part_queue &) = delete;
    part_queue &operator=(const part_queue &) = delete;
    ~part_queue() {
      while (head_) // one at a time: a long chain must not unwind as deep recursion
        head_ = std::move(head_->next);
    }
    bool empty() const { return !head_; }
    void push(std::unique_ptr<Part> p) {
      Part *q = p.get();
      (head_ ? tail_->next : head_) = std::move(p);
      tail_ = q;
    }
    std::unique_ptr<Part> pop() {
      std::unique_ptr<Part> p = std::move(head_);
      head_ = std::move(p->next);
      return p;
    }

  private:
    std::unique_ptr<Part> head_;
    Part *tail_ = nullptr;
  };
  struct slot {
    part_queue ready;
    bool claimed = false;
    bool done = false;      // its last part is in ready (or taken)
    worker *held = nullptr; // its worker, while held back
  };

  // Under the lock; the caller wakes w (after unlocking, so that it does not wake only to
  // wait for the lock).
  void let_go(worker &w) {
    w.held = false;
    if (w.item != none)
      items_[w.item].held = nullptr;
  }
  // The worker of the earliest held item (an item begun before one not yet claimed), let
  // go, or null when none is held.
  worker *let_first_go() {
    worker *first = nullptr;
    for (worker &w : workers_)
      if (w.held && (!first || w.item < first->item))
        first = &w;
    if (first)
      let_go(*first);
    return first;
  }
  // Under the lock: w, reading item (or about to claim one), waits to be let go and then
  // lets the next go, unless the bound was reached again meanwhile.
  void hold(std::unique_lock<std::mutex> &lk, worker &w, size_t item) {
    holding_ = true;
    w.item = item;
    w.held = true;
    if (item != none)
      items_[item].held = &w;
    w.go.wait(lk, [&w] { return !w.held; });
    worker *next = holding_ || stop_ ? nullptr : let_first_go();
    if (next) {
      lk.unlock();
      next->go.notify_one();
      lk.lock();
    }
  }

  size_t ahead_;
  std::function<void(worker &)> body_;
  std::deque<slot> items_;     // never moves a slot
  std::deque<worker> workers_; // one per worker, never moved
  std::mutex m_;
  std::condition_variable ready_; // a part was handed over
  size_t next_claim_ = 0;
  size_t taking_ = 0;
  size_t inflight_ = 0;
  bool holding_ = false;     // the bound was reached: workers hold back until it is half taken
  bool taker_waits_ = false; // the calling thread waits for a part of item taking_
  bool stop_ = false;
  task_group group_; // joined before anything else goes
};

// The serial in-order stage on a lane of its own: items handed over in order are used in
// that order on the lane, while the handing thread goes on. At most max_bytes or
// max_items of them wait (the one being used counts until it is done); a hand-over that
// finds no room waits until half of it is free again. Waking a thread is a system call,
// so the lane is woken only once wake_bytes or wake_items have come, or when someone
// waits for it. A failure of use ends the stage: it is raised by the next hand() or by
// drain(). done(item) follows each use, on the lane.
template <class T> class serial_lane {
public:
  struct limits {
    size_t max_bytes, max_items, wake_bytes, wake_items;
  };
  serial_lane(limits l, std::function<void(T &)> use, std::function<void(T)> done)
      : lim_(l), use_(std::move(use)), done_(std::move(done)) {}
  ~serial_lane() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  serial_lane(const serial_lane &) = delete;
  serial_lane &operator=(const serial_lane &) = delete;

  // False when no thread can be had: the caller then uses each item itself.
  bool start() {
    return thread_.start([this] { work(); });
  }

  // Hands item (of bytes) to the lane; unless idle_too, an item that comes while the lane
  // is idle with nothing waiting is given back instead, for the caller to use itself (a
  // hand-over costs more than using a small item).
  std::optional<T> hand(T item, size_t bytes, bool idle_too = true) {
    bool wake;
    {
      std::unique_lock<std::mutex> lk(m_);
      if (!failed_ && full()) {
        hander_waits_ = true;
        room_.wait(lk, [&] { return failed_ || roomy(); });
        hander_waits_ = false;
      }
      if (failed_) {
        lk.unlock();
        failure_.raise();
      }
      if (!idle_too && queue_.empty() && !busy_)
        return item; // the lane waits for an item and touches nothing until it gets one
      queue_.push_back({std::move(item), bytes});
      queued_ += bytes;
      // Told once: it stays worth waking until the lane takes an item, and a second wake
      // before it runs would be a system call for nothing.
      wake = lane_waits_ && worth_waking();
      if (wake)
        lane_waits_ = false;
    }
    if (wake)
      work_.notify_one();
    return std::nullopt;
  }

  // Returns once every item handed over is used; raises a failure of use here.
  void drain() {
    std::unique_lock<std::mutex> lk(m_);
    draining_ = true;
    if (lane_waits_)
      work_.notify_one();
    if (!failed_ && (busy_ || !queue_.empty())) {
      hander_waits_ = true;
      room_.wait(lk, [&] { return failed_ || (!busy_ && queue_.empty()); });
      hander_waits_ = false;
    }
    draining_ = false;
    if (failed_) {
      lk.unlock();
      failure_.raise();
    }
  }

private:
  struct entry {
    T item;
    size_t bytes;
  };

  void work() {
    for (;;) {
      std::optional<entry> e;
      {
        std::unique_lock<std::mutex> lk(m_);
        busy_ = false;
        if (hander_waits_ && queue_.empty())
          room_.notify_one(); // a drain waits
        if (queue_.empty() && !stop_) {
          lane_waits_ = true;
          work_.wait(lk, [&] {
            return stop_ || (!queue_.empty() && (draining_ || worth_waking() || hander_waits_));
          });
          lane_waits_ = false;
        }
        if (stop_)
          return;
        e.emplace(std::move(queue_.front()));
        queue_.pop_front();
        busy_ = true;
      }
      try {
        use_(e->item);
      } catch (...) {
        failure_.capture();
        std::lock_guard<std::mutex> lk(m_);
        failed_ = true;
        busy_ = false;
        queue_.clear();
        room_.notify_one();
        return;
      }
      {
        std::lock_guard<std::mutex> lk(m_);
        queued_ -= e->bytes;
        if (hander_waits_ && roomy())
          room_.notify_one();
      }
      done_(std::move(e->item));
    }
  }

  // Under the lock. The item being used still counts, in bytes: not yet done.
  bool full() const { return queued_ >= lim_.max_bytes || queue_.size() >= lim_.max_items; }
  bool roomy() const {
    return queued_ < lim_.max_bytes / 2 && queue_.size() <= lim_.max_items / 2;
  }
  bool worth_waking() const {
    return queued_ >= lim_.wake_bytes || queue_.size() >= lim_.wake_items;
  }

  limits lim_;
  std::function<void(T &)> use_;
  std::function<void(T)> done_;
  lane thread_;
  failure failure_;
  std::mutex m_;
  std::condition_variable work_; // items have come for the lane
  std::condition_variable room_; // the lane has made room, drained, or failed
  std::deque<entry> queue_;
  size_t queued_ = 0; // bytes of the items handed over and not yet done
  bool busy_ = false; // the lane is using an item
  bool lane_waits_ = false;
  bool hander_waits_ = false;
  bool draining_ = false;
  bool failed_ = false;
  bool stop_ = false;
};

// team.cc
// A few threads kept for many short jobs, which they share with the calling thread:
// run(n, task, arg) calls task(arg, i) once for every slice i below n, on the caller and
// the team, and returns once all have run. Tasks must not throw or allocate: a job is a
// pure read of memory the caller does not change meanwhile. The threads are had at the
// first job, from a task group; where none can be had, the caller runs every slice
// itself. Only one thread at a time may run jobs.
class thread_team {
public:
  explicit thread_team(unsigned threads) : wanted_(threads) {}
  ~thread_team();
  thread_team(const thread_team &) = delete;
  thread_team &operator=(const thread_team &) = delete;
  void run(size_t slices, void (*task)(void *, size_t), void *arg); // slices below 2^32
  // A job comes soon: the team gets up now, so that the job does not wait for it.
  void wake();
  template <class Fn> void run(size_t slices, Fn &&fn) {
    using F = std::remove_reference_t<Fn>;
    run(slices, [](void *a, size_t i) { (*static_cast<F *>(a))(i); }, &fn);
  }

private:
  void start();
  void work();
  bool claim(); // true when it ran a slice

  // How long a woken thread waits awake for the job: the merging of a piece's definitions.
  static constexpr int expect_us = 200;
  unsigned wanted_;
  unsigned running_ = 0; // threads of the team at work
  bool started_ = false;
  task_group threads_;
  std::atomic<uint32_t> job_{0};    // bumped for each job, and to stop
  std::atomic<uint64_t> ticket_{0}; // the job's slices << 32 | the next slice to claim
  std::atomic<uint32_t> done_{0};   // slices of the job that have run
  std::atomic<bool> stop_{false};
  void (*task_)(void *, size_t) = nullptr;
  void *arg_ = nullptr;
};

} // namespace telvo
