// The real binary in the situations that cost users their reports: a reader of stdout that
// goes away, closed standard descriptors, signals and a second run while the report is
// written, symlinks, permission bits, and a folder where no temporary file can be made.
//
// A run is held at the point where its temporary report exists by giving it a stdout pipe
// with room for its output up to, but not including, the "Writing report file" line: it
// blocks in that write until the test reads the pipe. inotify tells when the temporary
// file is there, so no test waits on a clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sched.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <functional>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/base.h"
#include "output/output.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using telvo::test::arg_vector;
using telvo::test::read_file;
using telvo::test::scratch_dir;
using telvo::test::write_file;

const char module_a[] = "CODE S S A.ASM % % 3\nSTART P G A.ASM CODE % 10\n%\nSTART 12 CODE % A.ASM\n";
const char module_b[] = "DATA S S B.ASM % % 1\nCOUNT V G B.ASM DATA % 5\n";

struct options {
  int out = -2; // the descriptor to give as stdout; -1: closed; -2: /dev/null
  int err = -2; // the descriptor to give as stderr; -2: /dev/null
  rlim_t fsize = 0;
  rlim_t address_space = 0;
  bool as_nobody = false; // drops root, so that folder permissions hold
};

pid_t spawn(const fs::path &dir, const std::vector<std::string> &args, const options &o = {}) {
  arg_vector argv(TELVO_BIN, args);
  std::string epoch = "SOURCE_DATE_EPOCH=0";
  char *envp[] = {epoch.data(), nullptr};
  std::string where = dir.string();
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(o.err == -2 ? null : o.err, 2);
  if (o.out == -1)
    close(1);
  else
    dup2(o.out == -2 ? null : o.out, 1);
  umask(022);
  if (o.fsize) {
    rlimit rl = {o.fsize, o.fsize};
    setrlimit(RLIMIT_FSIZE, &rl);
  }
  if (o.address_space) {
    rlimit rl = {o.address_space, o.address_space};
    setrlimit(RLIMIT_AS, &rl);
  }
  if (o.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
    _exit(126);
  if (chdir(where.c_str()) != 0)
    _exit(127);
  execve(argv.argv()[0], argv.argv(), envp);
  _exit(127);
}

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

int run(const fs::path &dir, const std::vector<std::string> &args, const options &o = {}) {
  return wait_for(spawn(dir, args, o));
}

bool exited(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A folder holding the two modules, and the report each gives on its own.
struct setup {
  scratch_dir scratch;
  fs::path dir = scratch.path / "work";
  std::string report_a, report_b;
  size_t before_writing; // bytes a run prints before "Writing report file"

  setup() {
    for (const char *which : {"a", "b"}) {
      scratch_dir ref;
      write_file(ref.path / "a.xrf", module_a);
      write_file(ref.path / "b.xrf", module_b);
      int out = open((ref.path / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      EXPECT_TRUE(exited(run(ref.path, {"-NS", "out", "=", which}, {.out = out}), 0));
      close(out);
      (which[0] == 'a' ? report_a : report_b) = ref.read("out.rpt");
      before_writing = ref.read("stdout").find("Writing report file");
    }
    write_file(dir / "a.xrf", module_a);
    write_file(dir / "b.xrf", module_b);
  }
};

// A run of "-NS out = a" in s.dir, stopped in its write of "Writing report file" after
// its temporary report has been made. Reading *pipe_out lets it go on.
pid_t held_run(const setup &s, int *pipe_out) {
  int inotify = inotify_init1(IN_CLOEXEC);
  EXPECT_GE(inotify_add_watch(inotify, s.dir.c_str(), IN_CREATE), 0);
  int p[2];
  EXPECT_EQ(0, pipe2(p, O_CLOEXEC));
  long size = fcntl(p[1], F_SETPIPE_SZ, 4096);
  EXPECT_GT(size, static_cast<long>(s.before_writing));
  std::string fill(static_cast<size_t>(size) - s.before_writing, 'x');
  EXPECT_EQ(static_cast<ssize_t>(fill.size()), write(p[1], fill.data(), fill.size()));
  options o;
  o.out = p[1];
  pid_t pid = spawn(s.dir, {"-NS", "out", "=", "a"}, o);
  close(p[1]);
  // A temporary report is any file made beside the inputs but the report itself.
  bool made = false;
  alignas(inotify_event) char buf[4096];
  while (!made) {
    pollfd pfd = {inotify, POLLIN, 0};
    if (poll(&pfd, 1, 20000) != 1) {
      ADD_FAILURE() << "no temporary report was made";
      break;
    }
    ssize_t n = read(inotify, buf, sizeof buf);
    for (ssize_t i = 0; i < n;) {
      auto *e = reinterpret_cast<inotify_event *>(buf + i);
      std::string name = e->len ? e->name : "";
      if (!name.empty() && name != "out.rpt" && !name.ends_with(".lock"))
        made = true;
      i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  close(inotify);
  *pipe_out = p[0];
  return pid;
}

void drain(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

TEST(safety, lost_stdout_costs_only_progress_lines) {
  setup s;
  int p[2];
  ASSERT_EQ(0, pipe(p));
  close(p[0]); // the reader is gone before the first line
  EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "a"}, {.out = p[1]}), 0));
  close(p[1]);
  EXPECT_EQ(s.report_a, read_file(s.dir / "out.rpt"));

  // Started with stdout closed, the report must not become descriptor 1.
  EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b"}, {.out = -1}), 0));
  EXPECT_EQ(s.report_b, read_file(s.dir / "out.rpt"));
}

TEST(safety, signal_while_writing_keeps_the_old_report) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (bool old : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (old ? ", earlier report" : ", no report"));
      setup s;
      if (old)
        write_file(s.dir / "out.rpt", "earlier report\r\n");
      auto before = names_in(s.dir);
      int out;
      pid_t pid = held_run(s, &out);
      kill(pid, sig);
      int status = wait_for(pid);
      close(out);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_EQ(before, names_in(s.dir)); // no temporary file left behind
      if (old) {
        EXPECT_EQ("earlier report\r\n", read_file(s.dir / "out.rpt"));
      }
    }
  }
}

// Whether run pid waits for a lock (as /proc/locks shows a waiter, "->", of that pid).
bool waits_for_lock(pid_t pid) {
  std::string locks = read_file("/proc/locks"), want = " " + std::to_string(pid) + " ";
  for (size_t pos = 0; pos < locks.size();) {
    size_t nl = locks.find('\n', pos);
    std::string line = locks.substr(pos, nl - pos);
    pos = nl == std::string::npos ? locks.size() : nl + 1;
    if (line.find("->") != std::string::npos && line.find(want) != std::string::npos)
      return true;
  }
  return false;
}

// Two runs of one report at once take turns: the second waits while the first holds its
// outputs, then writes every one of them, and no lock file is left.
TEST(safety, concurrent_runs_take_turns) {
  setup s;
  int out;
  pid_t first = held_run(s, &out);
  pid_t second = spawn(s.dir, {"-NS", "out", "=", "b"});
  bool waiting = false;
  for (int tries = 0; tries < 200000 && !waiting; tries++) {
    waiting = waits_for_lock(second);
    if (!waiting)
      sched_yield();
  }
  EXPECT_TRUE(waiting) << "the second run did not wait for the first";
  EXPECT_EQ(0, waitpid(second, nullptr, WNOHANG));
  drain(out);
  EXPECT_TRUE(exited(wait_for(first), 0));
  EXPECT_TRUE(exited(wait_for(second), 0));
  EXPECT_EQ(s.report_b, read_file(s.dir / "out.rpt"));
  EXPECT_EQ((std::vector<std::string>{"a.xrf", "b.xrf", "out.rpt"}), names_in(s.dir));
}

// The report's bytes go to the file at the end of its symlink, which stays a link; a
// failed run leaves that file as it was, and a device is written in place.
TEST(safety, symlinked_reports) {
  struct {
    const char *what;
    const char *link_to;
    bool target_exists;
    rlim_t fsize;
    int status;
    bool report_in_target;
  } rows[] = {
      {"good run", "notes.txt", true, 0, 0, true},
      {"write error", "notes.txt", true, 300, 1, false},
      {"link to a file yet to be made", "sub/new.txt", false, 0, 0, true},
      {"link to a device", "/dev/null", true, 0, 0, false},
      {"link to a device that refuses writes", "/dev/full", true, 0, 1, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    setup s;
    fs::create_directories(s.dir / "sub");
    fs::path target = r.link_to[0] == '/' ? fs::path(r.link_to) : s.dir / r.link_to;
    if (r.link_to[0] != '/' && r.target_exists)
      write_file(target, "notes\n");
    fs::create_symlink(r.link_to, s.dir / "out.rpt");
    options o;
    o.fsize = r.fsize;
    EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "a"}, o), r.status));
    EXPECT_TRUE(fs::is_symlink(s.dir / "out.rpt"));
    EXPECT_EQ(r.link_to, fs::read_symlink(s.dir / "out.rpt").string());
    if (r.link_to[0] != '/') {
      EXPECT_EQ(r.report_in_target ? s.report_a : "notes\n", read_file(target));
    }
    // Nothing else is left behind, beside the link or beside the file it names.
    std::vector<std::string> here = {"a.xrf", "b.xrf", "out.rpt", "sub"}, in_sub;
    if (std::string(r.link_to) == "notes.txt")
      here.insert(here.begin() + 2, "notes.txt");
    if (r.report_in_target && std::string(r.link_to) == "sub/new.txt")
      in_sub.push_back("new.txt");
    EXPECT_EQ(here, names_in(s.dir));
    EXPECT_EQ(in_sub, names_in(s.dir / "sub"));
  }
}

// A report that is an input under another name is refused before the input is touched.
TEST(safety, report_linked_to_an_input_is_refused) {
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symlink");
    setup s;
    if (hard)
      fs::create_hard_link(s.dir / "a.xrf", s.dir / "out.rpt");
    else
      fs::create_symlink("a.xrf", s.dir / "out.rpt");
    EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "a"}), 1));
    EXPECT_EQ(module_a, read_file(s.dir / "a.xrf"));
    EXPECT_EQ((std::vector<std::string>{"a.xrf", "b.xrf", "out.rpt"}), names_in(s.dir));
  }
}

TEST(safety, report_keeps_its_permission_bits) {
  setup s;
  EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "a"}), 0));
  EXPECT_EQ(fs::perms(0644), fs::status(s.dir / "out.rpt").permissions());
  fs::permissions(s.dir / "out.rpt", fs::perms(0640));
  EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b"}), 0));
  EXPECT_EQ(fs::perms(0640), fs::status(s.dir / "out.rpt").permissions());
  EXPECT_EQ(s.report_b, read_file(s.dir / "out.rpt"));
}

// A report of many megabytes whose file reaches the size limit long after its first
// bytes went to the disk: the run fails and leaves the earlier report, and nothing else.
TEST(safety, write_error_deep_into_a_big_report) {
  setup s;
  std::string defs = "CODE S G A.ASM % % 1\r\nMAIN P G A.ASM CODE % 2\r\n", refs = "%\r\n";
  for (int i = 0; i < 150000; i++) {
    std::string name = "VARIABLE_WITH_A_LONG_NAME_" + std::to_string(i);
    defs += name + " V M A.ASM CODE MAIN " + std::to_string(3 + i % 60000) + "\r\n";
    refs += name + " 5 CODE MAIN A.ASM\r\n";
  }
  write_file(s.dir / "big.xrf", defs + refs);
  write_file(s.dir / "out.rpt", "earlier report\r\n");
  options o;
  o.fsize = 12 << 20;
  EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "big"}, o), 1));
  EXPECT_EQ("earlier report\r\n", read_file(s.dir / "out.rpt"));
  EXPECT_EQ((std::vector<std::string>{"a.xrf", "b.xrf", "big.xrf", "out.rpt"}), names_in(s.dir));
}

// A folder the user may not write to, holding a report they may: written in place, and
// left empty rather than half written when the run fails.
TEST(safety, unwritable_folder_writes_in_place) {
  setup s;
  write_file(s.dir / "out.rpt", "earlier report\r\n");
  fs::permissions(s.scratch.path, fs::perms(0755));
  fs::permissions(s.dir / "out.rpt", fs::perms(0666));
  fs::permissions(s.dir, fs::perms(0555));
  options o;
  o.as_nobody = true;
  EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "a"}, o), 0));
  EXPECT_EQ(s.report_a, read_file(s.dir / "out.rpt"));
  o.fsize = 300;
  EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b"}, o), 1));
  EXPECT_EQ("", read_file(s.dir / "out.rpt"));
  EXPECT_EQ((std::vector<std::string>{"a.xrf", "b.xrf", "out.rpt"}), names_in(s.dir));
  fs::permissions(s.dir, fs::perms(0755)); // so that the scratch folder can be removed
}

// Every file under dir, with its bytes and its permission bits: what a run must leave
// as it was.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
  std::map<std::string, std::string> all;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(e.path(), dir).string();
    std::string bits = std::to_string(static_cast<unsigned>(e.symlink_status().permissions()));
    if (e.is_symlink())
      all[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      all[name] = bits + ":" + read_file(e.path());
    else
      all[name] = bits + "/";
  }
  return all;
}

// The names whose files differ between two snapshots, for a short message.
std::string changes(const std::map<std::string, std::string> &before,
                    const std::map<std::string, std::string> &after) {
  std::string names;
  for (const auto &[name, bytes] : before)
    if (!after.count(name) || after.at(name) != bytes)
      names += name + (after.count(name) ? " changed\n" : " gone\n");
  for (const auto &[name, bytes] : after)
    if (!before.count(name))
      names += name + " made\n";
  return names;
}

// Runs args in a folder of its own holding files, and gives back what it printed.
std::string printed_by(const std::vector<std::string> &args,
                       const std::vector<std::pair<std::string, std::string>> &files) {
  scratch_dir ref;
  for (const auto &[name, bytes] : files)
    write_file(ref.path / name, bytes);
  int out = open((ref.path / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_TRUE(exited(run(ref.path, args, {.out = out}), 0));
  close(out);
  return ref.read("stdout");
}

// Whether every thread of pid but its first blocks SIGINT, SIGTERM and SIGHUP; *threads
// receives how many threads it has.
bool helpers_block_signals(pid_t pid, int *threads) {
  *threads = 0;
  bool all = true;
  for (const auto &t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++*threads;
    if (t.path().filename() == std::to_string(pid))
      continue;
    std::string status = read_file(t.path() / "status");
    size_t at = status.find("SigBlk:");
    if (at == std::string::npos)
      return false;
    unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      all = all && (mask >> (sig - 1) & 1);
  }
  return all;
}

// A run with -JSON -HTML held in its write of the progress line before `line`, once the
// file or folder whose name begins with `made` exists beside the report.
pid_t held_outputs_run(const fs::path &dir, const std::vector<std::string> &args,
                       size_t before, const std::string &made, const char *inside,
                       int *pipe_out) {
  int inotify = inotify_init1(IN_CLOEXEC);
  EXPECT_GE(inotify_add_watch(inotify, dir.c_str(), IN_CREATE), 0);
  int p[2];
  EXPECT_EQ(0, pipe2(p, O_CLOEXEC));
  long size = fcntl(p[1], F_SETPIPE_SZ, 4096);
  EXPECT_GT(size, static_cast<long>(before));
  std::string fill(static_cast<size_t>(size) - before, 'x');
  EXPECT_EQ(static_cast<ssize_t>(fill.size()), write(p[1], fill.data(), fill.size()));
  pid_t pid = spawn(dir, args, {.out = p[1]});
  close(p[1]);
  fs::path seen;
  alignas(inotify_event) char buf[4096];
  while (seen.empty()) {
    pollfd pfd = {inotify, POLLIN, 0};
    if (poll(&pfd, 1, 20000) != 1) {
      ADD_FAILURE() << "nothing named " << made << "... was made";
      break;
    }
    ssize_t n = read(inotify, buf, sizeof buf);
    for (ssize_t i = 0; i < n;) {
      auto *e = reinterpret_cast<inotify_event *>(buf + i);
      if (e->len && std::string(e->name).rfind(made, 0) == 0)
        seen = dir / e->name;
      i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  // The run blocks on its progress line once the named file is in the folder made: watched
  // before it is looked for, so that its writing is seen however early it comes.
  if (inside && !seen.empty()) {
    int in_folder = inotify_init1(IN_CLOEXEC);
    EXPECT_GE(inotify_add_watch(in_folder, seen.c_str(), IN_CLOSE_WRITE), 0);
    while (!fs::exists(seen / inside)) {
      pollfd pfd = {in_folder, POLLIN, 0};
      if (poll(&pfd, 1, 20000) != 1) {
        ADD_FAILURE() << inside << " was never written";
        break;
      }
      ssize_t n = read(in_folder, buf, sizeof buf);
      (void)n;
    }
    close(in_folder);
  }
  close(inotify);
  *pipe_out = p[0];
  return pid;
}

// A run stopped by a signal while it builds the site, or while a big report is written
// with its helper threads at work, leaves the outputs of the run before, whole, and no
// temporary file or folder: the signal reaches the run's thread only, whichever thread
// the kernel would have picked.
TEST(safety, signal_while_writing_keeps_the_old_outputs) {
  std::string big = "CODE S G A.ASM % % 1\r\nMAIN P G A.ASM CODE % 2\r\n", refs = "%\r\n";
  for (int i = 0; i < 150000; i++) {
    std::string name = "VARIABLE_WITH_A_LONG_NAME_" + std::to_string(i);
    big += name + " V M A.ASM CODE MAIN " + std::to_string(3 + i % 60000) + "\r\n";
    refs += name + " 5 CODE MAIN A.ASM\r\n";
  }
  big += refs;
  struct {
    const char *what;
    const char *module;
    const char *line; // the progress line the run is held at
    const char *made; // ... once a file or folder of this name is made
    const char *inside;
  } rows[] = {
      {"building the site", "a", "Writing HTML site", "out.html.tmp", "style.css"},
      {"writing a big report", "big", "Writing report file", ".out.rpt.", nullptr},
  };
  for (const auto &r : rows) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(r.what) + ", " + strsignal(sig));
      setup s;
      write_file(s.dir / "big.xrf", big);
      const std::vector<std::string> args = {"-NS", "out", "=", r.module, "-JSON", "-HTML"};
      size_t before = printed_by(args, {{"a.xrf", module_a}, {"big.xrf", big}}).find(r.line);
      ASSERT_NE(std::string::npos, before);
      // The outputs of an earlier run, which the stopped one must leave as they are.
      EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b", "-JSON", "-HTML"}), 0));
      auto earlier = snapshot(s.dir);
      int out;
      pid_t pid = held_outputs_run(s.dir, args, before, r.made, r.inside, &out);
      int threads;
      EXPECT_TRUE(helpers_block_signals(pid, &threads));
      if (std::string(r.module) == "big") {
        EXPECT_GT(threads, 1) << "no helper thread at work";
      }
      kill(pid, sig);
      int status = wait_for(pid);
      close(out);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_EQ("", changes(earlier, snapshot(s.dir)));
    }
  }
}

// A run that fails on the JSON document or on a page of the site (a file-size limit that
// the report stays under, and the document too in the second row) changes no output.
TEST(safety, failed_outputs_leave_the_old_ones) {
  for (rlim_t limit : {600, 1800}) {
    SCOPED_TRACE(limit);
    setup s;
    EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b", "-JSON", "-HTML"}), 0));
    auto earlier = snapshot(s.dir);
    EXPECT_TRUE(
        exited(run(s.dir, {"-NS", "out", "=", "a", "-JSON", "-HTML"}, {.fsize = limit}), 1));
    EXPECT_EQ("", changes(earlier, snapshot(s.dir)));
  }
}

// A write that fails at any point of a run with all three outputs, the renames that put
// them in place included, leaves the outputs before it whole and nothing else: what was
// already put in place is put back. The message names the output that failed.
TEST(safety, every_write_fault_leaves_the_old_outputs) {
  setenv("SOURCE_DATE_EPOCH", "0", 1);
  setup s;
  EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b", "-JSON", "-HTML"}), 0));
  auto earlier = snapshot(s.dir);
  bool json_named = false, site_named = false;
  uint64_t at = 1;
  for (;; at++) {
    SCOPED_TRACE(at);
    auto r = telvo::test::run_telvo(s.dir, {"-NS", "out", "=", "a", "-JSON", "-HTML", "-QU"},
                                    "", &telvo::write_fault, at);
    if (!r.fired) {
      EXPECT_EQ(0, r.status);
      break;
    }
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", changes(earlier, snapshot(s.dir)));
    json_named = json_named || r.err == "ERROR: Cannot Write JSON File, out.json\n";
    site_named = site_named || r.err.find("out.html") != std::string::npos;
  }
  EXPECT_GT(at, 10u);
  EXPECT_TRUE(json_named);
  EXPECT_TRUE(site_named);
  EXPECT_EQ(s.report_a, read_file(s.dir / "out.rpt"));
}

// A disk that fills up while the site's pages are written on several threads: from some
// write on, every write fails, on every thread at once. The run tells it once, in one
// line that names the output, and leaves the old outputs as they were.
TEST(safety, failing_disk_while_pages_are_written_tells_it_once) {
  setenv("SOURCE_DATE_EPOCH", "0", 1);
  setup s;
  EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b", "-JSON", "-HTML"}), 0));
  auto earlier = snapshot(s.dir);
  telvo::set_one_thread_limit(0); // the pages on several threads, small as they are
  telvo::write_fault.stays = true;
  uint64_t at = 1;
  for (;; at++) {
    SCOPED_TRACE(at);
    auto r = telvo::test::run_telvo(s.dir, {"-NS", "out", "=", "a", "-JSON", "-HTML", "-QU"},
                                    "", &telvo::write_fault, at);
    if (!r.fired) {
      EXPECT_EQ(0, r.status);
      break;
    }
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("ERROR: Cannot Write ")) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_EQ("", changes(earlier, snapshot(s.dir)));
  }
  telvo::write_fault.stays = false;
  telvo::set_one_thread_limit(telvo::one_thread_bytes);
  EXPECT_GT(at, 10u);
}

// Runs the program on a's module with -HTML in s.dir, the sources named by src.xrf: which
// names got a page, and which the index lists as not shown.
struct site_sources {
  std::vector<std::string> shown, not_shown;
  std::string all_pages; // every page of the site, one after the other
};

site_sources sources_of_site(const fs::path &dir, const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args = {"-NS", "out", "=", "src", "-HTML"};
  args.insert(args.end(), extra.begin(), extra.end());
  EXPECT_TRUE(exited(run(dir, args), 0));
  site_sources got;
  std::string index = read_file(dir / "out.html" / "index.html");
  auto items = [&](const std::string &heading, const std::string &end) {
    std::vector<std::string> names;
    size_t at = index.find(heading);
    for (size_t pos = at; at != std::string::npos;) {
      pos = index.find("<li>", pos);
      if (pos == std::string::npos || pos > index.find("</ul>", at))
        break;
      pos += 4;
      if (index.compare(pos, 9, "<a href=\"") == 0)
        pos = index.find('>', pos) + 1;
      names.push_back(index.substr(pos, index.find(end, pos) - pos));
    }
    return names;
  };
  got.shown = items("<h2 id=\"sources\">", "</a>");
  got.not_shown = items("<h2 id=\"not-shown\">", ": not found or outside the source folder");
  for (const auto &e : fs::directory_iterator(dir / "out.html"))
    got.all_pages += read_file(e.path());
  return got;
}

// A site is safe to publish: a source page only for a regular file found by a relative
// name below the source folder, never through ".." or a symlink out of it, never a FIFO
// or a device; every other name is listed as not shown.
TEST(safety, site_shows_only_sources_inside_the_source_folder) {
  setup s;
  fs::create_directories(s.dir / "sub");
  write_file(s.dir / "sub" / "in.asm", "inside\n");
  write_file(s.dir / "sub" / "big.asm", std::string(65 << 20, 'x') + "\n");
  write_file(s.scratch.path / "notes.txt", "SECRET NOTES\n");
  fs::create_symlink("../notes.txt", s.dir / "out-link.asm");
  fs::create_symlink("sub/in.asm", s.dir / "in-link.asm");
  fs::create_symlink("/dev/zero", s.dir / "zero.asm");
  ASSERT_EQ(0, mkfifo((s.dir / "fifo.asm").c_str(), 0644));
  setenv("TELVO_SAFETY_TOKEN", "TOKEN-THAT-MUST-NOT-SHOW", 1);
  std::string xrf = "CODE S S sub/in.asm % % 1\n";
  const char *names[] = {"../notes.txt", "../work/sub/in.asm", "/etc/passwd", "/proc/self/environ",
                         "out-link.asm", "in-link.asm", "zero.asm", "fifo.asm",
                         "sub\\..\\sub\\in.asm", "sub/big.asm", "missing.asm"};
  for (int i = 0; const char *n : names)
    xrf += "V" + std::to_string(i++) + " V G " + n + " CODE % 1\n";
  write_file(s.dir / "src.xrf", xrf);
  site_sources got = sources_of_site(s.dir);
  EXPECT_EQ((std::vector<std::string>{"in-link.asm", "sub/in.asm", "sub\\..\\sub\\in.asm"}),
            got.shown);
  EXPECT_EQ((std::vector<std::string>{"../notes.txt", "../work/sub/in.asm", "/etc/passwd",
                                      "/proc/self/environ", "fifo.asm", "missing.asm",
                                      "out-link.asm", "sub/big.asm", "zero.asm"}),
            got.not_shown);
  EXPECT_EQ(std::string::npos, got.all_pages.find("SECRET NOTES"));
  EXPECT_EQ(std::string::npos, got.all_pages.find("root:"));
  EXPECT_EQ(std::string::npos, got.all_pages.find("TOKEN-THAT-MUST-NOT-SHOW"));
  // The lines of a source not shown are plain numbers: no link to a page without them.
  std::string sym = read_file(s.dir / "out.html" / "sym-V.html");
  EXPECT_NE(std::string::npos, sym.find("<td>missing.asm<td>1</tr>")) << sym;

  // -SOURCEDIR is the folder then, and the same rules hold below it.
  site_sources from_sub = sources_of_site(s.dir, {"-SD(sub)"});
  EXPECT_EQ((std::vector<std::string>{"in-link.asm", "sub/in.asm", "sub\\..\\sub\\in.asm"}),
            from_sub.shown);
}

// Whether a folder at the site's name is replaced: only a site this program wrote, with
// its marker and nothing the marker does not list; an empty folder too. Anything else is
// refused before anything is read or written, and so is a site that holds an input or
// the source folder.
TEST(safety, only_a_site_of_its_own_is_replaced) {
  struct row {
    const char *what;
    std::function<void(const fs::path &site, const fs::path &dir)> make;
    std::vector<std::string> extra;
    int status;
    const char *message;
  };
  const char *not_a_site = "ERROR: Not a TELVO HTML report, not replaced: out.html\n";
  const char *holds_input = "ERROR: HTML Folder holds an input file, out.html\n";
  auto fifo = [](const fs::path &p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0644)); };
  std::vector<row> rows = {
      {"a site of its own", [](const fs::path &, const fs::path &) {}, {}, 0, ""},
      {"an empty folder",
       [](const fs::path &site, const fs::path &) {
         fs::remove_all(site);
         fs::create_directory(site);
       },
       {}, 0, ""},
      {"a hand-made page that says TELVO",
       [](const fs::path &site, const fs::path &) {
         fs::remove_all(site);
         fs::create_directory(site);
         write_file(site / "index.html", "<meta name=\"generator\" content=\"TELVO 3.0\">mine");
       },
       {}, 1, not_a_site},
      {"a user's file beside the site",
       [](const fs::path &site, const fs::path &) { write_file(site / "notes.txt", "mine"); },
       {}, 1, not_a_site},
      {"a user's folder inside the site",
       [](const fs::path &site, const fs::path &) { fs::create_directory(site / "img"); },
       {}, 1, not_a_site},
      {"a page that is a FIFO",
       [&](const fs::path &site, const fs::path &) {
         fs::remove(site / "index.html");
         fifo(site / "index.html");
       },
       {}, 1, not_a_site},
      {"a marker that is a FIFO",
       [&](const fs::path &site, const fs::path &) {
         fs::remove(site / ".telvo-site");
         fifo(site / ".telvo-site");
       },
       {}, 1, not_a_site},
      {"a marker that links to /dev/zero",
       [](const fs::path &site, const fs::path &) {
         fs::remove(site / ".telvo-site");
         fs::create_symlink("/dev/zero", site / ".telvo-site");
       },
       {}, 1, not_a_site},
      {"a page that links to /dev/zero",
       [](const fs::path &site, const fs::path &) {
         fs::remove(site / "index.html");
         fs::create_symlink("/dev/zero", site / "index.html");
       },
       {}, 1, not_a_site},
      {"an input hard-linked as a page",
       [](const fs::path &site, const fs::path &dir) {
         fs::remove(site / "index.html");
         fs::create_hard_link(dir / "a.xrf", site / "index.html");
       },
       {}, 1, holds_input},
      {"the source folder inside the site", [](const fs::path &, const fs::path &) {},
       {"-SD(out.html)"}, 1, holds_input},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    setup s;
    std::vector<std::string> args = {"-NS", "out", "=", "a", "-JSON", "-HTML"};
    EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b", "-JSON", "-HTML"}), 0));
    r.make(s.dir / "out.html", s.dir);
    auto before = snapshot(s.dir);
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    args.push_back("-QU");
    auto got = telvo::test::run_telvo(s.dir, args);
    EXPECT_EQ(r.status, got.status);
    EXPECT_EQ(r.message, got.err);
    if (r.status != 0) {
      EXPECT_EQ("", changes(before, snapshot(s.dir)));
    } else {
      EXPECT_NE(std::string::npos, read_file(s.dir / "out.html" / "index.html").find("A.xrf"));
      EXPECT_EQ((std::vector<std::string>{"a.xrf", "b.xrf", "out.html", "out.json", "out.rpt"}),
                names_in(s.dir));
    }
  }

  // An input inside the site's folder is refused before it is read, whatever the folder.
  setup s;
  fs::create_directory(s.dir / "out.html");
  write_file(s.dir / "out.html" / "b.xrf", module_b);
  auto before = snapshot(s.dir);
  auto got = telvo::test::run_telvo(s.dir, {"out", "=", "-NS", "a", "out.html\\b", "-HTML", "-QU"});
  EXPECT_EQ(1, got.status);
  EXPECT_EQ("", changes(before, snapshot(s.dir)));
}

// A site behind a symlink: the link stays, the folder it names gets the new site. A
// private site stays private. A report name near the file system's limit still gets its
// site, whose temporary folder's name must fit too.
TEST(safety, site_keeps_its_link_its_bits_and_long_names) {
  {
    setup s;
    fs::create_directories(s.dir / "sites" / "real.html");
    fs::create_directory_symlink("sites/real.html", s.dir / "out.html");
    for (const char *m : {"b", "a"})
      EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", m, "-HTML"}), 0));
    EXPECT_TRUE(fs::is_symlink(s.dir / "out.html"));
    EXPECT_NE(std::string::npos,
              read_file(s.dir / "sites" / "real.html" / "index.html").find("A.xrf"));
    EXPECT_EQ(std::vector<std::string>{"real.html"}, names_in(s.dir / "sites"));
  }
  {
    setup s;
    EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b", "-HTML"}), 0));
    fs::permissions(s.dir / "out.html", fs::perms(0700));
    for (const auto &e : fs::directory_iterator(s.dir / "out.html"))
      fs::permissions(e.path(), fs::perms(0600));
    EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "a", "-HTML"}), 0));
    EXPECT_EQ(fs::perms(0700), fs::status(s.dir / "out.html").permissions());
    for (const auto &e : fs::directory_iterator(s.dir / "out.html"))
      EXPECT_EQ(fs::perms(0600), fs::status(e.path()).permissions()) << e.path();
  }
  for (size_t length : {241, 245, 250}) {
    SCOPED_TRACE(length);
    setup s;
    std::string name(length - 4, 'r'); // and ".rpt"
    for (const char *m : {"b", "a"})
      EXPECT_TRUE(exited(run(s.dir, {"-NS", name, "=", m, "-JSON", "-HTML"}), 0));
    EXPECT_TRUE(fs::is_regular_file(s.dir / (name + ".html") / "index.html"));
    EXPECT_EQ(5u, names_in(s.dir).size()); // the inputs and the three outputs
  }
}

// A folder where a new site cannot be swapped in is refused before any output changes: a
// mount point, and another user's folder in a sticky folder.
TEST(safety, site_that_cannot_be_swapped_in_changes_nothing) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a file system and changing users need root";
  {
    setup s;
    EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b", "-JSON", "-HTML"}), 0));
    fs::remove_all(s.dir / "out.html");
    fs::create_directory(s.dir / "out.html");
    ASSERT_EQ(0, mount("tmpfs", (s.dir / "out.html").c_str(), "tmpfs", 0, "size=1m"));
    auto before = snapshot(s.dir);
    int status = run(s.dir, {"-NS", "out", "=", "a", "-JSON", "-HTML"});
    auto after = snapshot(s.dir);
    umount((s.dir / "out.html").c_str());
    EXPECT_TRUE(exited(status, 1));
    EXPECT_EQ("", changes(before, after));
  }
  {
    setup s;
    fs::permissions(s.scratch.path, fs::perms(0755));
    EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b", "-HTML"}), 0));
    fs::permissions(s.dir, fs::perms(01777));
    auto before = snapshot(s.dir);
    EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "a", "-HTML"}, {.as_nobody = true}), 1));
    EXPECT_EQ("", changes(before, snapshot(s.dir)));
    fs::permissions(s.dir, fs::perms(0755));
  }
}

// A full disk where the temporary file cannot be made (no inode left) or written (no
// block left) fails the run and leaves the old outputs as they were.
TEST(safety, full_disk_keeps_the_old_outputs) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a small file system of its own needs root to mount";
  for (bool inodes : {true, false}) {
    SCOPED_TRACE(inodes ? "no inode left" : "no block left");
    setup s;
    fs::path disk = s.scratch.path / "disk";
    fs::create_directory(disk);
    ASSERT_EQ(0, mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k,nr_inodes=64"));
    write_file(disk / "a.xrf", module_a);
    write_file(disk / "b.xrf", module_b);
    EXPECT_TRUE(exited(run(disk, {"-NS", "out", "=", "b", "-JSON"}), 0));
    // Filled up: files until no inode is left, or one file until no block is.
    if (inodes) {
      for (int i = 0;; i++) {
        int fd = open((disk / ("fill" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
          break;
        close(fd);
      }
    } else {
      int fd = open((disk / "fill").c_str(), O_CREAT | O_WRONLY, 0644);
      std::string block(4096, 'x');
      while (write(fd, block.data(), block.size()) > 0) {
      }
      close(fd);
    }
    auto before = snapshot(disk);
    int status = run(disk, {"-NS", "out", "=", "a", "-JSON"});
    auto after = snapshot(disk);
    umount(disk.c_str());
    EXPECT_TRUE(exited(status, 1));
    EXPECT_EQ("", changes(before, after));
  }
}

// A disk that is full when the site's pages are written, inputs big enough that they are
// written on several threads, which fail at once: the message comes once, the status is
// 1, and the old outputs stay as they were.
TEST(safety, full_disk_under_the_site_tells_it_once) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a small file system of its own needs root to mount";
  setup s;
  {
    // Many definitions of long names, each on a line of the source the site shows.
    std::string xrf = "CODE S G BIG.ASM % % 1\n", source;
    for (int i = 0; xrf.size() < 2 * telvo::one_thread_bytes; i++) {
      std::string name = "A_RATHER_LONG_NAME_OF_A_PROCEDURE_NUMBER_" + std::to_string(i);
      xrf += name + " P G BIG.ASM CODE % " + std::to_string(i + 1) + "\n";
      source += name + ": CALL " + name + " ; and a comment to make the line longer\n";
    }
    write_file(s.dir / "big.xrf", xrf);
    write_file(s.dir / "BIG.ASM", source);
  }
  for (bool inodes : {false, true}) {
    SCOPED_TRACE(inodes ? "no inode left" : "no block left");
    fs::path disk = s.dir / "disk";
    fs::create_directory(disk);
    ASSERT_EQ(0, mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64m"));
    for (const char *input : {"big.xrf", "BIG.ASM"}) // the inputs off the small disk
      fs::create_symlink(s.dir / input, disk / input);
    EXPECT_TRUE(exited(run(disk, {"-NS", "out", "=", "big", "-HTML"}), 0));
    // Filled up but for room for the new report and a little of the site: a few of its
    // files, or a quarter of its bytes.
    uintmax_t room = fs::file_size(disk / "out.rpt"), site = 0, files = 0;
    for (const auto &e : fs::directory_iterator(disk / "out.html")) {
      site += e.file_size();
      files++;
    }
    ASSERT_GT(site, 4 * room); // else the run fails before the site
    ASSERT_GT(files, 12u);
    if (inodes) {
      struct statvfs v;
      for (int i = 0; statvfs(disk.c_str(), &v) == 0 && v.f_favail > 6; i++) {
        int fd = open((disk / ("fill" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
          break;
        close(fd);
      }
    } else {
      int fd = open((disk / "fill").c_str(), O_CREAT | O_WRONLY, 0644);
      std::string block(4096, 'x');
      while (fs::space(disk).available > room + site / 4 &&
             write(fd, block.data(), block.size()) > 0) {
      }
      close(fd);
    }
    auto before = snapshot(disk);
    fs::path err = s.scratch.path / "stderr";
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int status = run(disk, {"-NS", "out", "=", "big", "-HTML"}, {.err = fd});
    close(fd);
    auto after = snapshot(disk);
    umount(disk.c_str());
    fs::remove_all(disk);
    EXPECT_TRUE(exited(status, 1));
    EXPECT_EQ("", changes(before, after));
    std::string message = read_file(err);
    EXPECT_EQ(0u, message.find("ERROR: Cannot Write Report File, out.html/")) << message;
    EXPECT_EQ(1, std::count(message.begin(), message.end(), '\n')) << message;
  }
}

// Under an address-space limit (ulimit -v) a run of many modules, read on several
// threads, fits in what it needs: nothing reserves space by the hundred megabytes per
// thread. A sanitizer's own reservations do not fit any such limit.
TEST(safety, address_space_limit_fits_a_threaded_run) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
#endif
  scratch_dir scratch;
  std::string cmd = "-NS -QU out =";
  for (int m = 0; m < 300; m++) {
    std::string x = "SEG" + std::to_string(m) + " S G M.ASM % % 1\n", refs = "%\n";
    for (int d = 0; d < 60; d++) {
      std::string name = "V" + std::to_string(m) + "_" + std::to_string(d);
      x += name + " V G M.ASM SEG" + std::to_string(m) + " % " + std::to_string(d + 2) + "\n";
      for (int r = 0; r < 7; r++)
        refs += "V" + std::to_string((m + r) % 300) + "_" + std::to_string(d) + " " +
                std::to_string(r + 100) + " SEG" + std::to_string(m) + " % M.ASM\n";
    }
    write_file(scratch.path / ("m" + std::to_string(m) + ".xrf"), x + refs);
    cmd += " m" + std::to_string(m);
  }
  write_file(scratch.path / "cmd", cmd + ";\n");
  EXPECT_TRUE(exited(run(scratch.path, {"@cmd"}, {.address_space = rlim_t{380} << 20}), 0));
  EXPECT_TRUE(fs::file_size(scratch.path / "out.rpt") > 1000000);
}

// A source found and then swapped, for a FIFO or for another file, is not read: the file
// opened must still be the regular file found, and a FIFO must not hold the run up.
TEST(safety, source_swapped_after_it_was_found_is_not_read) {
  scratch_dir scratch;
  fs::path src = scratch.path / "m.asm";
  write_file(src, "line\n");
  struct stat found;
  ASSERT_EQ(0, stat(src.c_str(), &found));
  telvo::site_source s{"M.ASM", src.string(), found.st_dev, found.st_ino};
  std::string bytes;
  EXPECT_TRUE(telvo::read_source(s, &bytes));
  EXPECT_EQ("line\n", bytes);
  fs::rename(src, scratch.path / "kept"); // kept, so that no new file gets its inode
  ASSERT_EQ(0, mkfifo(src.c_str(), 0644));
  EXPECT_FALSE(telvo::read_source(s, &bytes));
  fs::remove(src);
  write_file(src, "another file\n");
  EXPECT_FALSE(telvo::read_source(s, &bytes));
}

} // namespace
