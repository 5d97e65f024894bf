// The report file on disk, and the JSON document beside it, each in a slot of its own. A
// report that is (or will be) a regular file is written to a
// temporary file in its own folder and renamed over the report's name only once it is
// complete, flushed and closed: a run that fails or is interrupted at any point leaves the
// previous report as it was. Anything else (a device, a FIFO) is written in place, as is a
// report in a folder that forbids new files; such a regular file is emptied on failure. A
// full disk, a quota or a read-only file system that stops the temporary file fails the
// run instead. Runs of one report take turns, by a lock file beside it.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "output/output.h"

namespace telvo {

namespace {

constexpr int caught_signals[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

// The system calls that copy a big output into the file cost as much time as making the
// output: a thread of its own makes them, in order, while the run goes on. The stream
// hands it whole buffers, which it copies into chunks of its own; a failed write is kept
// and told at the stream's next write, or when the output is drained at its end. It
// starts the disk's writeback every writeback_step bytes, as the writers do for a file
// written directly. Started writeback need not reach the disk itself, only its cache:
// the fsync at the end then pays for all of it (a tenth of a run that writes a 200 MB
// report). So every sync_step bytes a third thread makes the file's data durable so far,
// while the writes go on; the fsync at the end finds only the tail.
class async_writer {
public:
  explicit async_writer(int fd) : fd_(fd) {}

  ~async_writer() {
    stop();
    for (char *c : chunk_)
      std::free(c);
  }

  // False when its memory or its thread cannot be had: then the stream writes itself.
  bool start() {
    for (char *&c : chunk_) {
      if (!(c = static_cast<char *>(std::malloc(chunk_bytes))))
        return false;
      have_pages(c, c + chunk_bytes); // at once, not a fault a page while the report waits
    }
    try {
      writer_.emplace(writer_limits, [this](size_t &chunk) { write_chunk(chunk); },
                      [](size_t) {});
    } catch (const std::bad_alloc &) {
      return false;
    }
    if (writer_->start())
      return true;
    writer_.reset();
    return false;
  }

  ssize_t write(const char *data, size_t n) {
    if (failed())
      return -1;
    for (size_t left = n; left;) {
      size_t take = std::min(left, chunk_bytes - filling_);
      std::memcpy(chunk_[head_ % chunks] + filling_, data, take);
      filling_ += take;
      data += take;
      left -= take;
      if (filling_ == chunk_bytes)
        hand_over();
    }
    return static_cast<ssize_t>(n);
  }

  // Waits until every byte handed over is in the file; false when a write failed.
  bool drain() {
    if (filling_)
      hand_over();
    writer_->drain();
    take_sync_error();
    return !error_.load(std::memory_order_acquire);
  }

  void abandon() { abandoned_.store(true, std::memory_order_release); }

  int close() {
    bool abandoned = abandoned_.load(std::memory_order_acquire);
    bool ok = abandoned || drain();
    stop();
    ok = ok && (abandoned || !error_.load()); // a sync may have failed since the drain
    return ::close(fd_) == 0 && ok ? 0 : -1;
  }

  // Ends the lanes once what was handed over is written (or skipped, when abandoned); a
  // sync under way is waited for, the rest left to the fsync at the end.
  void stop() {
    if (writer_) {
      writer_->drain();
      writer_.reset();
    }
    syncer_.reset(); // after the writer, the one that hands it work
    take_sync_error();
  }

private:
  static constexpr size_t chunk_bytes = 256 * 1024;
  static constexpr size_t chunks = 8;
  static constexpr off_t sync_step = off_t{4} << 20;
  // The chunk being filled must not be one the lane has yet to write: at most chunks - 2
  // wait, beside the one being written. The lane is woken for every chunk.
  static constexpr serial_lane<size_t>::limits writer_limits{SIZE_MAX, chunks - 2, 0, 1};
  // A sync asked for never waits: the writer asks one every sync_step bytes.
  static constexpr serial_lane<off_t>::limits syncer_limits{SIZE_MAX, SIZE_MAX, 0, 1};

  bool failed() {
    take_sync_error();
    int err = error_.load(std::memory_order_acquire);
    if (err)
      errno = err;
    return err != 0;
  }

  // A failed sync is a failed write, told as one.
  void take_sync_error() {
    int expected = 0;
    if (int e = sync_error_.load(std::memory_order_acquire))
      error_.compare_exchange_strong(expected, e);
  }

  // The chunk being filled goes to the lane; waits while every chunk is taken.
  void hand_over() {
    size_[head_ % chunks] = filling_;
    try {
      writer_->hand(head_ % chunks, filling_);
    } catch (const std::bad_alloc &) { // told as a failed write, at the next
      int expected = 0;
      error_.compare_exchange_strong(expected, ENOMEM);
    }
    head_++;
    filling_ = 0;
  }

  // On the writing lane.
  void write_chunk(size_t chunk) {
    if (error_.load(std::memory_order_acquire) || abandoned_.load(std::memory_order_acquire))
      return;
    int expected = 0;
    if (int err = write_all(chunk_[chunk], size_[chunk]))
      error_.compare_exchange_strong(expected, err);
  }

  // 0, or the errno of the failed write. Runs on the writing lane alone.
  int write_all(const char *data, size_t n) {
    while (n) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR)
          continue;
        return errno;
      }
      if (w == 0)
        return EIO;
      data += w;
      n -= static_cast<size_t>(w);
      written_ += static_cast<off_t>(w);
    }
    if (writeback_ && written_ - written_back_ >= static_cast<off_t>(writeback_step)) {
      if (sync_file_range(fd_, written_back_, written_ - written_back_,
                          SYNC_FILE_RANGE_WRITE) == 0)
        written_back_ = written_;
      else
        writeback_ = false; // refused: the fsync at the end does it all
    }
    if (writeback_ && written_ - sync_asked_ >= sync_step)
      ask_sync();
    return 0;
  }

  // Has the syncing lane make the file durable up to what is written now; runs on the
  // writing lane, which starts the syncer at the first call. Where it cannot be had, the
  // fsync at the end does it all.
  void ask_sync() {
    sync_asked_ = written_;
    if (no_syncer_)
      return;
    if (!syncer_) {
      try {
        syncer_.emplace(syncer_limits, [this](off_t &upto) { sync_to(upto); }, [](off_t) {});
      } catch (const std::bad_alloc &) {
        no_syncer_ = true;
        return;
      }
      if (!syncer_->start()) {
        syncer_.reset();
        no_syncer_ = true;
        return;
      }
    }
    asked_.store(written_, std::memory_order_release);
    try {
      syncer_->hand(written_, 0);
    } catch (const std::bad_alloc &) {
      // a sync skipped: the next, or the fsync at the end, does it
    }
  }

  // On the syncing lane. Syncs asked for while one was under way are covered by the next.
  void sync_to(off_t upto) {
    if (sync_off_ || upto <= synced_)
      return;
    upto = std::max(upto, asked_.load(std::memory_order_acquire)); // written by now
    int err = fdatasync(fd_) == 0 ? 0 : errno;
    if (err == EINVAL || err == EROFS || err == ENOTSUP) {
      sync_off_ = true; // a file system that cannot sync: no write error, as at the end
      return;
    }
    if (err) {
      sync_error_.store(err, std::memory_order_release);
      sync_off_ = true;
      return;
    }
    synced_ = upto;
  }

  int fd_;
  char *chunk_[chunks] = {};
  size_t size_[chunks] = {};
  size_t filling_ = 0; // bytes in chunk head_ % chunks, not yet handed over
  size_t head_ = 0;    // chunks handed over
  std::atomic<int> error_{0};
  std::atomic<bool> abandoned_{false};
  off_t written_ = 0; // by the writing lane alone, as are the four below
  off_t written_back_ = 0;
  bool writeback_ = true;
  off_t sync_asked_ = 0;
  bool no_syncer_ = false;
  off_t synced_ = 0; // by the syncing lane alone, as is sync_off_
  bool sync_off_ = false;
  std::atomic<int> sync_error_{0};
  std::atomic<off_t> asked_{0}; // the latest sync asked for
  std::optional<serial_lane<off_t>> syncer_; // started by the writing lane; goes after it
  std::optional<serial_lane<size_t>> writer_;
};

namespace {

ssize_t async_write(void *cookie, const char *data, size_t n) {
  return static_cast<async_writer *>(cookie)->write(data, n);
}

int async_close(void *cookie) {
  auto *w = static_cast<async_writer *>(cookie);
  int r = w->close();
  delete w;
  return r;
}

// A stream on fd whose writes go through an async_writer, or null (fd left open) when
// none can be had.
FILE *open_async(int fd, async_writer **writer) {
  auto *w = new (std::nothrow) async_writer(fd);
  if (!w)
    return nullptr;
  if (!w->start()) {
    delete w; // its thread never started
    return nullptr;
  }
  cookie_io_functions_t io{};
  io.write = async_write;
  io.close = async_close;
  FILE *fp = fopencookie(w, "wb", io);
  if (!fp) {
    w->abandon();
    w->stop();
    delete w;
    return nullptr;
  }
  *writer = w;
  return fp;
}

using slot_state = outputs::slot_state;

// What the signal handler reaches: the slots of the live set of outputs, the function it
// calls after them, the report's lock, and the actions it replaced.
std::atomic<slot_state *> sig_slots{nullptr};
std::atomic<void (*)()> sig_also{nullptr};
std::atomic<const char *> sig_lock{nullptr};
struct sigaction old_actions[3];
bool handlers_set;

extern "C" void on_signal(int sig) {
  int saved = errno;
  if (slot_state *slots = sig_slots.load()) {
    for (int i = 0; i < 3; i++) {
      if (const char *p = slots[i].sig_unlink.load())
        unlink(p);
      int fd = slots[i].sig_truncate.load();
      if (fd >= 0 && ftruncate(fd, 0) != 0) {
        // Nothing more can be done from here.
      }
    }
  }
  if (void (*also)() = sig_also.load())
    also();
  if (const char *p = sig_lock.load())
    unlink(p); // held by this process, which the lock leaves with

  errno = saved;
  // Ends the process as the signal would have, so the parent sees how the run ended.
  signal(sig, SIG_DFL);
  raise(sig);
}

sigset_t caught_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : caught_signals)
    sigaddset(&set, s);
  return set;
}

// A signal that the caller ignores (nohup, a background job) stays ignored.
void set_handlers() {
  if (handlers_set)
    return; // set for another output: old_actions holds the caller's
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_mask = caught_set();
  for (int i = 0; i < 3; i++) {
    sigaction(caught_signals[i], nullptr, &old_actions[i]);
    if (old_actions[i].sa_handler != SIG_IGN)
      sigaction(caught_signals[i], &sa, nullptr);
  }
  handlers_set = true;
}

} // namespace

outputs::outputs() {
  slot_state *none = nullptr;
  sig_slots.compare_exchange_strong(none, slots);
}

outputs::~outputs() {
  abandon_outputs();
  signals_blocked blocked;
  slot_state *mine = slots;
  sig_slots.compare_exchange_strong(mine, nullptr);
}

void outputs::restore_handlers() {
  if (!handlers_set || sig_also.load() || lock_fd >= 0)
    return;
  for (const slot_state &sl : slots)
    if (sl.out_fp || !sl.target_path.empty())
      return; // another output is still open
  for (int i = 0; i < 3; i++)
    sigaction(caught_signals[i], &old_actions[i], nullptr);
  handlers_set = false;
}

namespace {

std::string folder_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the report goes through a temporary file: *target receives the file to replace.
// False for a device or a FIFO, and for anything whose place cannot be told for sure.
bool replaceable(const std::string &path, std::string *target, struct stat *old, bool *exists) {
  if (stat(path.c_str(), old) == 0) {
    if (!S_ISREG(old->st_mode))
      return false;
    // A link that the system resolves by itself (/dev/stdout on a file) may name
    // something else than its text says: the file found must be the one opened.
    struct stat found;
    if (!follow_links(path, target) || stat(target->c_str(), &found) != 0 ||
        found.st_dev != old->st_dev || found.st_ino != old->st_ino)
      return false;
    *exists = true;
    return true;
  }
  *exists = false;
  return errno == ENOENT && follow_links(path, target);
}

// A temporary file beside target with the permission bits (and, where allowed, the owner)
// of the file it will replace, or those a new file would get. -1 when none can be made.
} // namespace

int outputs::make_temp(const std::string &target, const struct stat *old, bool exists) {
  std::string folder = folder_of(target);
  size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > 100) // the name may be long; the temporary file's must stay valid
    base.resize(100);
  // The slot knows the name before the file exists: nothing that may fail comes between.
  cur->temp_path = folder + "/." + base + ".XXXXXX";
  int fd = mkostemp(cur->temp_path.data(), O_CLOEXEC);
  if (fd < 0) {
    cur->temp_path.clear();
    return -1;
  }
  mode_t mode;
  if (exists) {
    mode = old->st_mode & 07777;
    if ((old->st_uid != geteuid() || old->st_gid != getegid()) &&
        fchown(fd, old->st_uid, old->st_gid) != 0) {
      // Not allowed to give the file away: it stays ours, with the old bits.
    }
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fd, mode);
  return fd;
}

static bool sync_ok(int fd) {
  if (fsync(fd) == 0)
    return true;
  // Some file systems cannot sync; that is no write error.
  return errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

void outputs::forget() {
  cur->out_fp = nullptr;
  cur->temp_path.clear();
  cur->target_path.clear();
  cur->in_place_regular = cur->in_place_created = false;
  cur->finished = cur->swapped = cur->moved_in = false;
  cur->fd = -1;
  cur->writer = nullptr;
  cur->written_back = 0;
  cur->no_writeback = false;
  restore_handlers();
}

// What a failed output leaves: no temporary file, no file this run made from nothing, and
// a report written in place emptied rather than half written.
void outputs::discard_output() {
  if (!cur->temp_path.empty())
    unlink(cur->temp_path.c_str());
  else if (cur->in_place_created)
    unlink(cur->target_path.c_str());
  else if (cur->in_place_regular && truncate(cur->target_path.c_str(), 0) != 0) {
    // The file is as good as it gets; the run's message says it failed.
  }
}

bool follow_links(const std::string &path, std::string *file) {
  std::string p = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      *file = p;
      return errno == ENOENT; // a dangling link: the report is made where it points
    }
    if (!S_ISLNK(st.st_mode)) {
      *file = p;
      return true;
    }
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = readlink(p.c_str(), to.data(), to.size());
    if (n < 0 || static_cast<size_t>(n) >= to.size())
      return false;
    to.resize(static_cast<size_t>(n));
    if (to.empty())
      return false;
    p = to[0] == '/' ? to : folder_of(p) + "/" + to;
  }
  return false;
}

void outputs::lock_outputs(const std::string &report_path) {
  unlock_outputs();
  std::string target;
  struct stat old;
  bool exists;
  if (!replaceable(report_path, &target, &old, &exists))
    return; // a device or a FIFO: nothing is renamed, so there is nothing to take turns at
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > 100) // any file system takes the lock's name
    base.resize(100);
  // Known before the file is made, so that a failure to allocate leaves none unknown.
  lock_path = folder + "." + base + ".lock";
  const std::string &path = lock_path;
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno == EACCES)
      fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY); // another user's
    if (fd < 0) {
      lock_path.clear();
      return; // a folder that takes no new file: the report is written in place anyway
    }
    int r;
    while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // The run before may have removed the file once it was done: then the lock is on a
    // name that is gone, and the next file made under it is the one to lock.
    struct stat held, named;
    if (r == 0 && fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      signals_blocked blocked;
      lock_fd = fd;
      sig_lock = lock_path.c_str();
      set_handlers();
      return;
    }
    close(fd);
    if (r != 0) {
      lock_path.clear();
      return; // a file system without locks
    }
  }
}

void outputs::unlock_outputs() {
  if (lock_fd < 0)
    return;
  signals_blocked blocked;
  sig_lock = nullptr;
  unlink(lock_path.c_str()); // while still held, so that no run locks a file about to go
  close(lock_fd);
  lock_fd = -1;
  lock_path.clear();
  restore_handlers();
}

void outputs::set_signal_cleanup(void (*fn)()) {
  signals_blocked blocked;
  sig_also = fn;
  if (fn)
    set_handlers();
  else
    restore_handlers();
}

FILE *outputs::open_outfile(const std::string &path, outfile_slot which) {
  abandon_outfile(which);
  cur = &slots[static_cast<int>(which)];
  struct stat old {};
  bool exists = false;
  std::string target;
  if (replaceable(path, &target, &old, &exists)) {
    signals_blocked blocked; // the temporary file is never left unknown to the handler
    set_handlers();
    int fd = make_temp(target, &old, exists);
    if (fd >= 0) {
      cur->fd = fd;
      // A small run's report is written sooner than a thread to write it starts.
      cur->out_fp = threads.one ? nullptr : open_async(fd, &cur->writer);
      if (!cur->out_fp)
        cur->out_fp = fdopen(fd, "wb");
      if (!cur->out_fp) {
        close(fd);
        unlink(cur->temp_path.c_str());
        forget();
        return nullptr;
      }
      cur->target_path = target;
      cur->sig_unlink = cur->temp_path.c_str();
      return cur->out_fp;
    }
    int why = errno;
    forget();
    // Only a folder that forbids new files sends the report to its place; a full disk,
    // a quota or a read-only file system would cost the old report there.
    if (why != EACCES && why != EPERM) {
      errno = why;
      return nullptr;
    }
  }
  // In place. Only a name that was nothing at all before is removed after a failure: a
  // link, a device or someone else's file never is.
  struct stat before;
  bool was_nothing = lstat(path.c_str(), &before) != 0 && errno == ENOENT;
  // Known before the file may be made: nothing that may fail comes between.
  cur->target_path = path;
  // Signals stay deliverable here: opening a FIFO waits for its reader.
  cur->out_fp = std::fopen(path.c_str(), "wb");
  if (!cur->out_fp) {
    cur->target_path.clear();
    return nullptr;
  }
  cur->fd = fileno(cur->out_fp);
  struct stat st;
  if (fstat(fileno(cur->out_fp), &st) == 0 && S_ISREG(st.st_mode)) {
    signals_blocked blocked;
    set_handlers();
    cur->in_place_regular = true;
    cur->in_place_created = was_nothing;
    if (cur->in_place_created)
      cur->sig_unlink = cur->target_path.c_str();
    else
      cur->sig_truncate = fileno(cur->out_fp);
  } else {
    cur->target_path.clear(); // a device or a FIFO: nothing to undo
  }
  return cur->out_fp;
}

// Only for a file that commit_outfile will fsync; a file system that refuses the call
// leaves the whole work to that fsync, as it always did.
void outputs::start_writeback(outfile_slot which) {
  slot_state &sl = slots[static_cast<int>(which)];
  if (!sl.out_fp || sl.writer || sl.no_writeback ||
      (sl.temp_path.empty() && !sl.in_place_regular))
    return; // an async_writer starts the writeback itself
  int fd = sl.fd;
  off_t end = lseek(fd, 0, SEEK_CUR); // what has left the stream's buffer
  if (end < 0 || (end > sl.written_back &&
                  sync_file_range(fd, sl.written_back, end - sl.written_back,
                                  SYNC_FILE_RANGE_WRITE) != 0)) {
    sl.no_writeback = true;
    return;
  }
  sl.written_back = end;
}

bool outputs::drain_outfile(outfile_slot which) {
  slot_state &sl = slots[static_cast<int>(which)];
  return !sl.writer || sl.writer->drain();
}

bool outputs::finish_outfile(outfile_slot which) {
  cur = &slots[static_cast<int>(which)];
  if (!cur->out_fp)
    return true;
  FILE *fp = cur->out_fp;
  bool ok = !write_fault.now() && std::fflush(fp) == 0 && !std::ferror(fp);
  if (ok && cur->writer)
    ok = cur->writer->drain();
  if (ok && (!cur->temp_path.empty() || cur->in_place_regular))
    ok = sync_ok(cur->fd);
  if (!ok) {
    abandon_outfile(which);
    return false;
  }
  signals_blocked blocked;
  cur->sig_truncate = -1;
  cur->out_fp = nullptr;
  ok = std::fclose(fp) == 0 && !write_fault.now();
  if (!ok) {
    discard_output();
    cur->sig_unlink = nullptr;
    forget();
    return false;
  }
  if (cur->temp_path.empty()) {
    forget(); // written in place: nothing more to do
    return true;
  }
  cur->finished = true; // the handler still removes the temporary file
  return true;
}

bool outputs::place_outfile(outfile_slot which) {
  cur = &slots[static_cast<int>(which)];
  if (!cur->finished)
    return true;
  signals_blocked blocked;
  if (write_fault.now())
    return false;
  const char *temp = cur->temp_path.c_str(), *target = cur->target_path.c_str();
  // Swapped, so that the old file can be put back while another output fails.
  if (renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_EXCHANGE) == 0) {
    cur->swapped = true;
    return true;
  }
  if (errno == ENOENT || errno == EINVAL || errno == ENOSYS) {
    // Nothing there yet, or a file system that cannot swap: the old file is gone.
    bool none = errno == ENOENT;
    if (std::rename(temp, target) == 0) {
      cur->moved_in = none;
      cur->finished = false;
      cur->temp_path.clear();
      cur->sig_unlink = nullptr;
      if (!none)
        forget();
      return true;
    }
  }
  return false;
}

void outputs::settle_outfile(outfile_slot which) {
  cur = &slots[static_cast<int>(which)];
  signals_blocked blocked;
  if (cur->swapped)
    unlink(cur->temp_path.c_str()); // the file it replaced
  cur->sig_unlink = nullptr;
  forget();
}

void outputs::abandon_outfile(outfile_slot which) {
  cur = &slots[static_cast<int>(which)];
  signals_blocked blocked;
  if (cur->swapped) {
    // Put in place while another output failed: the old file goes back.
    if (renameat2(AT_FDCWD, cur->temp_path.c_str(), AT_FDCWD, cur->target_path.c_str(),
                  RENAME_EXCHANGE) == 0)
      unlink(cur->temp_path.c_str());
  } else if (cur->moved_in) {
    unlink(cur->target_path.c_str());
  } else if (cur->finished) {
    discard_output();
  }
  if (cur->out_fp) {
    cur->sig_truncate = -1;
    if (cur->writer)
      cur->writer->abandon(); // nothing more need reach a file that goes
    std::fclose(cur->out_fp); // writes out what the stream still holds: emptied below
    cur->out_fp = nullptr;
    discard_output();
  }
  cur->sig_unlink = nullptr;
  forget();
}

} // namespace telvo
