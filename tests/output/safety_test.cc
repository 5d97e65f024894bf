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
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  rlim_t fsize = 0;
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
  dup2(null, 2);
  if (o.out == -1)
    close(1);
  else
    dup2(o.out == -2 ? null : o.out, 1);
  umask(022);
  if (o.fsize) {
    rlimit rl = {o.fsize, o.fsize};
    setrlimit(RLIMIT_FSIZE, &rl);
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
      if (e->len && std::string(e->name) != "out.rpt")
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

// Two runs of one report at once: each report seen is whole, and the last to finish wins.
TEST(safety, concurrent_runs_leave_one_whole_report) {
  setup s;
  int out;
  pid_t first = held_run(s, &out);
  EXPECT_TRUE(exited(run(s.dir, {"-NS", "out", "=", "b"}), 0));
  EXPECT_EQ(s.report_b, read_file(s.dir / "out.rpt"));
  drain(out);
  EXPECT_TRUE(exited(wait_for(first), 0));
  EXPECT_EQ(s.report_a, read_file(s.dir / "out.rpt"));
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

} // namespace

// The JSON document and the site beside the report: a run stopped by a signal while it
// builds the site (its stylesheet written, the JSON document complete) leaves the outputs
// of the run before, and no temporary file or folder.
TEST(safety, signal_while_writing_the_site_keeps_the_old_outputs) {
  const std::vector<std::string> args = {"-NS", "out", "=", "a", "-JSON", "-HTML"};
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    setup s;
    size_t before_site;
    {
      scratch_dir ref;
      write_file(ref.path / "a.xrf", module_a);
      int out = open((ref.path / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      EXPECT_TRUE(exited(run(ref.path, args, {.out = out}), 0));
      close(out);
      before_site = ref.read("stdout").find("Writing HTML site");
      ASSERT_NE(std::string::npos, before_site);
    }
    write_file(s.dir / "out.rpt", "earlier report\r\n");
    write_file(s.dir / "out.json", "earlier json\n");
    fs::create_directories(s.dir / "out.html");
    const std::string index = "<meta name=\"generator\" content=\"TELVO 3.0\">earlier site\n";
    write_file(s.dir / "out.html" / "index.html", index);
    auto before = names_in(s.dir);

    int inotify = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(inotify, s.dir.c_str(), IN_CREATE), 0);
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    long size = fcntl(p[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(size, static_cast<long>(before_site));
    std::string fill(static_cast<size_t>(size) - before_site, 'x');
    ASSERT_EQ(static_cast<ssize_t>(fill.size()), write(p[1], fill.data(), fill.size()));
    pid_t pid = spawn(s.dir, args, {.out = p[1]});
    close(p[1]);
    // The site's temporary folder appears; the run then blocks on its progress line once
    // the stylesheet is in the folder.
    fs::path site;
    alignas(inotify_event) char buf[4096];
    while (site.empty()) {
      pollfd pfd = {inotify, POLLIN, 0};
      ASSERT_EQ(1, poll(&pfd, 1, 20000)) << "no temporary site was made";
      ssize_t n = read(inotify, buf, sizeof buf);
      for (ssize_t i = 0; i < n;) {
        auto *e = reinterpret_cast<inotify_event *>(buf + i);
        if (e->len && std::string(e->name).rfind("out.html.tmp", 0) == 0)
          site = s.dir / e->name;
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    close(inotify);
    for (int tries = 0; tries < 2000 && !fs::exists(site / "style.css"); tries++)
      usleep(10000);
    EXPECT_TRUE(fs::exists(site / "style.css"));
    kill(pid, sig);
    int status = wait_for(pid);
    close(p[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(before, names_in(s.dir));
    EXPECT_EQ("earlier report\r\n", read_file(s.dir / "out.rpt"));
    EXPECT_EQ("earlier json\n", read_file(s.dir / "out.json"));
    EXPECT_EQ(std::vector<std::string>{"index.html"}, names_in(s.dir / "out.html"));
    EXPECT_EQ(index, read_file(s.dir / "out.html" / "index.html"));
  }
}

// A run that fails on the JSON document or on a page of the site (a file-size limit that
// the report stays under, and the document too in the second row) changes no output.
TEST(safety, failed_outputs_leave_the_old_ones) {
  for (rlim_t limit : {600, 1800}) {
    SCOPED_TRACE(limit);
    setup s;
    write_file(s.dir / "out.json", "earlier json\n");
    fs::create_directories(s.dir / "out.html");
    write_file(s.dir / "out.html" / "index.html", "<meta name=\"generator\" content=\"TELVO\">");
    auto before = names_in(s.dir);
    EXPECT_TRUE(
        exited(run(s.dir, {"-NS", "out", "=", "a", "-JSON", "-HTML"}, {.fsize = limit}), 1));
    EXPECT_EQ(before, names_in(s.dir));
    EXPECT_EQ("earlier json\n", read_file(s.dir / "out.json"));
    EXPECT_EQ(std::vector<std::string>{"index.html"}, names_in(s.dir / "out.html"));
  }
}
