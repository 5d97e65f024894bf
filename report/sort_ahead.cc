// The report's lists sorted ahead of their printing, on a thread of their own: the report
// prints its lists in a known order, so while one is printed the next ones are sorted.
// One thread sorts them all, one after another, so that at most one of them can fail.

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "base/base.h"
#include "report/report.h"

namespace telvo {

static sorted_list sort_and_cut(const settings &cfg, const store &st, const symtab *t,
                                const std::function<void()> &gathered = {}, unsigned threads = 1);

namespace {

// Sorted lists waiting to be printed: at most this many, and this many entries in all
// beyond the first, so that memory stays bounded however the lists are sized. Enough
// (16 MB of lists) that a big program's global lists are sorted while the symbol file is
// read, before the report asks for them.
constexpr size_t ahead_lists = 64;
constexpr size_t ahead_entries = 1 << 21;
// A big global table's sort may wait for the name index to go (hold_for_index).
constexpr size_t hold_min = 64 * 1024;

} // namespace

class sort_ahead {
public:
  sort_ahead(const settings &cfg, const store &st) : cfg_(cfg), st_(st) {
    // The order in which the report prints its lists.
    if (cfg.dosegs)
      plan_.push_back(&st.segsyms);
    if (st.publicprocs.count && cfg.dopublics)
      plan_.push_back(&st.publicprocs);
    if (st.publicsyms.count && cfg.dopublics)
      plan_.push_back(&st.publicsyms);
    if (cfg.domodules)
      for (const infile *f = st.infiles; f; f = f->next) {
        plan_.push_back(&f->procs);
        plan_.push_back(&f->locals);
      }
    if (cfg.dounresolved)
      plan_.push_back(&st.unknowns);
    sorted_.resize(plan_.size());
    if (!st.threads.one) // a small run sorts its lists as asked, sooner than a lane starts
      thread_.start([this] { work(); }); // without it, the lists are sorted as asked
  }

  ~sort_ahead() { stop(); }

  sorted_list take(const symtab *t) {
    if (!thread_.running() || taken_ >= plan_.size() || plan_[taken_] != t)
      return sort_and_cut(cfg_, st_, t);
    std::unique_lock<std::mutex> lk(m_);
    done_.wait(lk, [&] { return failure_.failed() || done_count_ > taken_; });
    if (failure_.failed()) {
      lk.unlock();
      failure_.raise();
    }
    sorted_list a = std::move(sorted_[taken_]);
    waiting_entries_ -= plan_[taken_]->live;
    taken_++;
    lk.unlock();
    room_.notify_all();
    return a;
  }

  bool for_settings(const settings *cfg) const { return &cfg_ == cfg; }

  // Runs fn once the thread reads no table through the name index, and keeps it from
  // beginning another list meanwhile.
  void outside_index(const std::function<void()> &fn) {
    {
      std::unique_lock<std::mutex> lk(m_);
      done_.wait(lk, [&] { return !in_index_; });
      fn();
      index_gone_ = true;
    }
    room_.notify_all(); // a big global table held back may be sorted now
  }

  // A failure of the sorter ends the run even where no list it failed on is asked for.
  void finish() {
    stop();
    failure_.raise_if_failed();
  }

private:
  void work() {
    // Sorting may begin before the report is open: a failure waits for the report's
    // thread to ask for the list, where it has always come.
    try {
      for (size_t i = 0; i < plan_.size(); i++) {
        unsigned threads = 1;
        {
          std::unique_lock<std::mutex> lk(m_);
          // A sort held for the index is waited for by then: it is shared out. So is any
          // begun once the index has gone: reading is over, and the report waits for it
          // soon, while one begun during the symbol file leaves the cores to the reading.
          if (hold_for_index(plan_[i]) || index_gone_)
            threads = st_.threads.workers();
          room_.wait(lk, [&] {
            if (!stop_ && hold_for_index(plan_[i]))
              return false;
            return stop_ || i == taken_ ||
                   (i - taken_ < ahead_lists && waiting_entries_ < ahead_entries);
          });
          if (stop_)
            return;
          in_index_ = in_name_index(plan_[i]);
        }
        // The name index may go once the table's records are gathered, long before
        // a big list is sorted.
        sorted_list a = sort_and_cut(cfg_, st_, plan_[i], [this] { out_of_index(); }, threads);
        {
          std::lock_guard<std::mutex> lk(m_);
          sorted_[i] = std::move(a);
          waiting_entries_ += plan_[i]->live;
          done_count_ = i + 1;
        }
        done_.notify_all();
      }
    } catch (...) {
      out_of_index();
      failure_.capture();
      std::lock_guard<std::mutex> lk(m_);
      done_.notify_all();
    }
  }

  // While names are looked up (the symbol file), the name index is whole. A big global
  // table's sort entries beside it would make the run's peak where they outgrow what the
  // grouping of the references took (8 bytes a reference): in a code base of many
  // definitions and few references. Such a sort waits until the index has gone.
  bool hold_for_index(const symtab *t) const {
    if (!in_name_index(t) || t->live < hold_min)
      return false;
    size_t beside = st_.names.cap * sizeof(symslot) + t->live * 2 * sizeof(rec_ref);
    return beside > st_.refs.logged_count * 8;
  }

  void out_of_index() {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (!in_index_)
        return;
      in_index_ = false;
    }
    done_.notify_all();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    room_.notify_all();
    thread_.join();
  }

  const settings &cfg_;
  const store &st_;
  std::vector<const symtab *> plan_;
  std::vector<sorted_list> sorted_; // by place in plan_; empty until sorted
  lane thread_;
  std::mutex m_;
  std::condition_variable done_; // a list is sorted
  std::condition_variable room_; // a list is taken
  size_t done_count_ = 0;
  size_t taken_ = 0;
  size_t waiting_entries_ = 0;
  bool stop_ = false;
  bool in_index_ = false; // the list being sorted is of a table the name index holds
  bool index_gone_ = false; // the global tables are listed: no name is looked up again
  failure failure_; // with what it would have printed: told by the report's thread
};

report_writer::report_writer() = default;
report_writer::~report_writer() { abandon_report(); }

static sorted_list sort_and_cut(const settings &cfg, const store &st, const symtab *t,
                                const std::function<void()> &gathered, unsigned threads) {
  sorted_list out;
  out.entries = sort_table(t, cfg.sortbyline ? complines : compnames, gathered, threads);
  out.cuts = cut_parts(cfg, st, out.entries, t->live, &out.sizes);
  return out;
}

sorted_list report_writer::sorted_entries(const settings &cfg, const store &st, const symtab *t) {
  if (!sorter) {
    if (!report_open())
      return sort_and_cut(cfg, st, t);
    sorter = std::make_unique<sort_ahead>(cfg, st);
  }
  return sorter->take(t);
}

void report_writer::start_sorting(const settings &cfg, const store &st) {
  if (!sorter)
    sorter = std::make_unique<sort_ahead>(cfg, st);
}

bool report_writer::sorting_for(const settings &cfg) { return sorter && sorter->for_settings(&cfg); }

void report_writer::finish_sorting() {
  std::unique_ptr<sort_ahead> s = std::move(sorter);
  if (s)
    s->finish();
}

void report_writer::abandon_sorting() { sorter.reset(); }

void report_writer::while_not_sorting_globals(const std::function<void()> &fn) {
  if (sorter)
    sorter->outside_index(fn);
  else
    fn();
}

} // namespace telvo
