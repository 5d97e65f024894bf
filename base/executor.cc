// The executor: every thread of the program starts here, with the interrupt signals
// blocked. Work shared out (parallel_for, the ordered pipeline, task groups, the team)
// runs on helpers kept for the whole process and lent to it; the calling thread does
// whatever share no helper takes, so the result never depends on how many threads there
// were or which ran what. A lane is a thread of its own, started and joined by its owner.
// A failure on any thread is kept as a value (failure) and raised on the calling thread.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <sched.h>
#include <thread>
#include <vector>

#include "base/base.h"

namespace telvo {

constexpr unsigned max_threads = 8;

unsigned cpu_count() {
  static const unsigned n = [] { // asking the system is a system call each time
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      cpus = static_cast<unsigned>(CPU_COUNT(&set));
    else
      cpus = std::thread::hardware_concurrency(); // more processors than the set holds
    return cpus < 1 ? 1 : cpus;
  }();
  return n;
}

static std::atomic<uint64_t> one_thread_max{one_thread_bytes};

void set_one_thread_limit(uint64_t bytes) { one_thread_max.store(bytes); }

uint64_t one_thread_limit() { return one_thread_max.load(); }

unsigned run_threads::cores() const { return one ? 1 : cpu_count(); }

unsigned run_threads::workers() const {
  return one ? 1 : cpu_count() > max_threads ? max_threads : cpu_count();
}

void failure::capture() noexcept {
  std::lock_guard<std::mutex> lk(m_);
  if (e_)
    return;
  e_ = std::current_exception();
  set_.store(true, std::memory_order_release);
}

void failure::raise() {
  std::exception_ptr e;
  {
    std::lock_guard<std::mutex> lk(m_);
    e = e_;
  }
  std::rethrow_exception(e);
}

// A thread running body, started with SIGINT, SIGTERM and SIGHUP blocked (a thread keeps
// the mask it starts with): they reach the run's thread, whose handler drops the outputs.
// False where no thread can be had, which is no failure of the run.
static bool start_thread(std::thread *t, std::function<void()> body) {
  signals_blocked blocked; // the new thread inherits the mask
  try {
    *t = std::thread(std::move(body));
  } catch (...) {
    return false;
  }
  return true;
}

bool lane::start(std::function<void()> body) {
  join();
  return start_thread(&thread_, std::move(body));
}

void task_group::started() {
  std::lock_guard<std::mutex> lk(m_);
  running_++;
}

void task_group::finished() {
  std::lock_guard<std::mutex> lk(m_);
  running_--;
  done_.notify_all();
}

void task_group::join() {
  std::unique_lock<std::mutex> lk(m_);
  done_.wait(lk, [this] { return running_ == 0; });
}

namespace {

// Threads kept for the whole process and lent to shared work: a run shares work out a
// hundred times or so, and starting and ending a thread costs about as much as a small
// task (its stack and its first pages come anew each time). A helper waits for a job,
// runs it, and waits again. None is ever needed: the caller of shared work does all of it
// that no helper takes, so work runs on however many there are, from any thread at once.
class helpers {
public:
  // Lends up to n helpers to job, counted in g; returns how many took it.
  unsigned lend(unsigned n, const std::function<void()> &job, task_group &g) {
    unsigned lent = 0;
    std::lock_guard<std::mutex> lk(m_);
    while (lent < n) {
      helper *h = nullptr;
      if (!idle_.empty()) {
        h = idle_.back();
        idle_.pop_back();
      } else if (all_.size() < max_helpers) {
        h = start_helper();
      }
      if (!h)
        break;
      try {
        h->job = job;
      } catch (...) {
        idle_.push_back(h); // room for every helper is kept
        break;
      }
      h->g = &g;
      g.started();
      lent++;
      h->wake.notify_one();
    }
    return lent;
  }

private:
  // Work of two threads at once (the report's and the sorting thread's) may each want
  // all the helpers one could use; the reading's workers and lookup team take eleven.
  static constexpr size_t max_helpers = 2 * max_threads;

  struct helper {
    std::condition_variable wake;
    std::function<void()> job; // empty while idle
    task_group *g = nullptr;
  };

  // A new helper, or null where none can be had; with m_ held.
  helper *start_helper() {
    try {
      all_.reserve(all_.size() + 1);
      idle_.reserve(all_.size() + 1); // a helper's return never allocates
      auto h = std::make_unique<helper>();
      std::thread t;
      if (!start_thread(&t, [this, q = h.get()] { serve(q); }))
        return nullptr;
      t.detach();
      all_.push_back(std::move(h));
      return all_.back().get();
    } catch (...) {
      return nullptr;
    }
  }

  void serve(helper *h) {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      h->wake.wait(lk, [h] { return static_cast<bool>(h->job); });
      std::function<void()> job = std::move(h->job);
      h->job = nullptr;
      task_group *g = h->g;
      lk.unlock();
      try {
        job();
      } catch (...) {
        // The jobs keep their failures for their callers; nothing is left to get here.
      }
      job = nullptr; // what it holds goes before its caller may go on
      lk.lock();
      idle_.push_back(h);
      g->finished();
    }
  }

  std::mutex m_;
  std::vector<std::unique_ptr<helper>> all_;
  std::vector<helper *> idle_;
};

// Never destroyed: helpers wait for jobs until the process ends, and a static pool would
// be torn down under them at exit. Made in place, as having it must not fail.
helpers &the_helpers() {
  alignas(helpers) static unsigned char room[sizeof(helpers)];
  static helpers *h = new (room) helpers;
  return *h;
}

} // namespace

bool task_group::run(const std::function<void()> &job) {
  try { // a thread that cannot be had is no failure
    std::function<void()> wrapped = [this, job] {
      try {
        job();
      } catch (...) {
        failure_.capture();
      }
    };
    return the_helpers().lend(1, wrapped, *this) == 1;
  } catch (...) {
    return false;
  }
}

void parallel_for(size_t n, unsigned threads, const std::function<void(size_t, unsigned)> &task) {
  if (n == 0)
    return;
  if (threads > n)
    threads = static_cast<unsigned>(n);
  std::atomic<size_t> next{0};
  failure failed;
  auto work = [&](unsigned worker) {
    try {
      for (size_t i; !failed.failed() && (i = next.fetch_add(1)) < n;)
        task(i, worker);
    } catch (...) {
      failed.capture();
    }
  };
  {
    std::atomic<unsigned> next_worker{1}; // outlives g, whose end waits for the helpers
    task_group g;
    if (threads > 1)
      the_helpers().lend(threads - 1, [&] { work(next_worker.fetch_add(1)); }, g);
    work(0);
  }
  failed.raise_if_failed();
}

namespace {

// What in_order's workers and its calling thread share.
class ordered_work {
public:
  ordered_work(size_t slots, const std::function<void(size_t, size_t)> &make)
      : slots_(slots), made_(slots, 0), make_(make) {}

  // Joins the workers however the calling thread leaves, a write error included.
  ~ordered_work() { stop(); }

  // Fewer workers, or none: then the calling thread makes each part itself.
  void start(unsigned workers) {
    workers_ = the_helpers().lend(workers, [this] { work(); }, group_);
  }

  // Parts below n are ready to be made; last: there are no others. A worker is woken for
  // each part that came, mostly one a part: waking them all would send all but one back
  // to sleep, a system call each, on the thread that prints.
  void prepared(size_t n, bool last) {
    size_t came;
    bool ends;
    {
      std::lock_guard<std::mutex> lk(m_);
      came = n - prepared_;
      ends = last && !last_;
      prepared_ = n;
      last_ = last;
    }
    if (ends) {
      room_.notify_all(); // those with nothing left to make go
      return;
    }
    for (size_t k = 0; k < came && k < workers_; k++)
      room_.notify_one();
  }

  // Waits until part i is made, or makes it when no worker could be had. False when a
  // worker has failed.
  bool wait_made(size_t i) {
    if (!workers_) {
      make_(i, i % slots_);
      return true;
    }
    std::unique_lock<std::mutex> lk(m_);
    made_cv_.wait(lk, [&] { return failure_.failed() || made_[i % slots_] == i + 1; });
    return !failure_.failed();
  }

  // Stops the workers and waits for them.
  void stop() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    room_.notify_all();
    group_.join();
    workers_ = 0;
  }

  // Stops the workers and raises the first failure of one.
  [[noreturn]] void raise() {
    stop();
    failure_.raise();
  }

private:
  void work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lk(m_);
        room_.wait(lk, [&] { return stop_ || next_ < prepared_ || last_; });
        if (stop_ || next_ >= prepared_)
          return;
        i = next_++;
      }
      try {
        make_(i, i % slots_);
      } catch (...) {
        failure_.capture();
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
        made_cv_.notify_all();
        room_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lk(m_);
        made_[i % slots_] = i + 1;
      }
      made_cv_.notify_all();
    }
  }

  size_t slots_;
  std::vector<size_t> made_; // per slot: 1 + the part in it, once made
  const std::function<void(size_t, size_t)> &make_;
  task_group group_;
  unsigned workers_ = 0; // lent to this work
  std::mutex m_;
  std::condition_variable made_cv_;
  std::condition_variable room_;
  size_t next_ = 0;     // the next part to make
  size_t prepared_ = 0; // parts that may be made
  bool last_ = false;   // prepared_ is all there are
  bool stop_ = false;
  failure failure_;
};

} // namespace

size_t in_order_slots(unsigned threads) { return threads < 2 ? 1 : size_t{threads} + 2; }

void in_order(unsigned threads, const std::function<bool(size_t, size_t)> &prepare,
              const std::function<void(size_t, size_t)> &make,
              const std::function<void(size_t, size_t)> &use) {
  size_t slots = in_order_slots(threads);
  ordered_work work(slots, make);
  size_t n = 0; // parts prepared
  bool last = false;
  auto prepare_upto = [&](size_t limit) {
    while (!last && n < limit) {
      if (prepare(n, n % slots))
        n++;
      else
        last = true;
    }
    work.prepared(n, last);
  };
  prepare_upto(slots);
  if (threads > 1 && n > 1)
    work.start(threads - 1);
  for (size_t i = 0; i < n; i++) {
    if (!work.wait_made(i))
      work.raise();
    use(i, i % slots);
    prepare_upto(i + 1 + slots);
  }
}

} // namespace telvo
