// telvo-scan as a whole run, against the binary: the command it prints for output folders
// that telvo's command language cannot name, hostile trees (FIFOs, devices, include
// chains that double), quiet runs, memory limits and interruption.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

#if defined(__SANITIZE_ADDRESS__)
#define TELVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TELVO_TEST_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;

struct ran {
  int status;
  std::string err;
};

// Runs telvo-scan in dir with args; memory, when given, limits its address space.
ran scan_in(const fs::path &dir, const std::vector<std::string> &args, rlim_t memory = 0) {
  fs::path err = dir / ".stderr";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    FILE *e = std::freopen(err.c_str(), "w", stderr);
    (void)e;
    if (memory) {
      rlimit rl = {memory, memory};
      setrlimit(RLIMIT_AS, &rl);
    }
    std::vector<char *> argv = {const_cast<char *>(TELVO_SCAN_BIN)};
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(TELVO_SCAN_BIN, argv.data());
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  ran r{WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws), telvo::test::read_file(err)};
  fs::remove(err);
  return r;
}

int shell(const fs::path &dir, const std::string &cmd) {
  std::string full = "PATH='" + fs::path(TELVO_BIN).parent_path().string() +
                     "':\"$PATH\"; cd '" + dir.string() + "' && " + cmd + " >/dev/null 2>&1";
  return std::system(full.c_str());
}

const char *masm_source = "CODE SEGMENT\nSTART PROC NEAR\n RET\nSTART ENDP\nCODE ENDS\n END\n";

// Whatever the output folder is called, the command file works: named from the folder the
// scan ran in, or, when telvo's command language cannot carry the folder's name, through
// the command telvo-scan prints, which a POSIX shell runs as it stands.
TEST(scan_run, the_next_command_works_for_any_output_folder) {
  struct {
    const char *dir;
    bool printed; // the folder cannot be named: a cd command is printed
  } rows[] = {
      {"out", false},      {"MiXed", false},      {"a/b", false},   {"my-out", true},
      {"a.b", true},       {"with space", true},  {"it's", false},   {"-dash", true},
      {"../up.d", true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.dir);
    telvo::test::scratch_dir scratch;
    fs::path work = scratch.path / "w";
    fs::create_directories(work);
    telvo::test::write_file(work / "m.asm", masm_source);
    ran got = scan_in(work, {"-o", r.dir, "m.asm"});
    EXPECT_EQ(0, got.status);
    std::string marker = "run telvo there: ";
    size_t at = got.err.find(marker);
    EXPECT_EQ(r.printed, at != std::string::npos) << got.err;
    std::string cmd;
    if (at != std::string::npos) {
      cmd = got.err.substr(at + marker.size());
      cmd = cmd.substr(0, cmd.find('\n'));
    } else {
      std::string d;
      for (char c : std::string(r.dir))
        d += c == '/' ? std::string("\\") : c == '\'' ? std::string("'\\''") : std::string(1, c);
      cmd = "telvo -QU '@" + d + "\\telvo.cmd'";
    }
    EXPECT_EQ(0, shell(work, cmd)) << cmd;
    EXPECT_TRUE(fs::exists(work / r.dir / "telvo.rpt")) << cmd;
  }
}

// Sources that share a base name take as many of their folders' names as tell them apart;
// the same file named twice is one module; a folder gives its .asm files, and with -r those
// below it, less the files another one includes.
TEST(scan_run, module_names_and_folders) {
  struct {
    const char *name;
    std::vector<std::string> files, args;
    const char *cmd;
  } rows[] = {
      {"equal_base_names", {"a/main.asm", "b/main.asm", "main.asm"},
       {"a/main.asm", "b/main.asm", "main.asm"}, "A_MAIN\nB_MAIN\nW_MAIN\n"},
      {"folders_alike_near", {"x/a/m.asm", "y/a/m.asm"}, {"x/a/m.asm", "y/a/m.asm"},
       "X_A_M\nY_A_M\n"},
      {"named_twice", {"m.asm"}, {"m.asm", "./m.asm"}, "M\n"},
      {"clash_left", {"a/b.asm", "a_b.asm", "c/b.asm"}, {"a_b.asm", "a/b.asm", "c/b.asm"},
       "A_B\nA_B_2\nC_B\n"},
      {"folder", {"src/one.asm", "src/sub/two.asm", "src/notes.txt"}, {"src"}, "ONE\n"},
      {"folder_recursive", {"src/one.asm", "src/sub/two.asm", "src/Three.ASM"}, {"-r", "src"},
       "THREE\nONE\nTWO\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    telvo::test::scratch_dir scratch;
    fs::path w = scratch.path / "w";
    for (const auto &f : r.files) {
      fs::create_directories((w / f).parent_path());
      telvo::test::write_file(w / f, masm_source);
    }
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    ran got = scan_in(w, args);
    EXPECT_EQ(0, got.status) << got.err;
    EXPECT_EQ(std::string("telvo = -NS\n") + r.cmd + ";\n",
              telvo::test::read_file(w / "telvo.cmd"));
  }
}

// Hostile trees end in bounded time with a warning, and the module is still written.
TEST(scan_run, hostile_includes_are_refused_or_cut_short) {
  telvo::test::scratch_dir scratch;
  fs::path w = scratch.path;
  ASSERT_EQ(0, mkfifo((w / "pipe.inc").c_str(), 0600));
  // Each file includes the next twice: 2^40 inclusions if nothing stopped it.
  for (int i = 0; i < 40; i++) {
    std::string next = "c" + std::to_string(i + 1) + ".inc";
    telvo::test::write_file(w / ("c" + std::to_string(i) + ".inc"),
                            "%include \"" + next + "\"\n%include \"" + next + "\"\nx" +
                                std::to_string(i) + "_%+1: nop\n");
  }
  telvo::test::write_file(w / "c40.inc", "nop\n");
  telvo::test::write_file(w / "self.inc", "%include \"self.inc\"\n");
  struct {
    const char *name, *source, *warning;
  } rows[] = {
      {"fifo", "%include \"pipe.inc\"\nx: nop\n", "not a regular file"},
      {"device", "%include \"/dev/zero\"\nx: nop\n", "not a regular file"},
      {"doubling_chain", "%include \"c0.inc\"\nx: nop\n", "the limit is"},
      {"self", "%include \"self.inc\"\nx: nop\n", "nested more than"},
  };
  for (bool preprocess : {false, true}) {
    for (const auto &r : rows) {
      SCOPED_TRACE(std::string(r.name) + (preprocess ? " through nasm" : " raw"));
      telvo::test::write_file(w / "m.asm", r.source);
      std::vector<std::string> args = {"--syntax=nasm", "-o", "out", "m.asm"};
      if (!preprocess)
        args.insert(args.begin(), "--no-preprocess");
      auto start = std::chrono::steady_clock::now();
      ran got = scan_in(w, args);
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(0, got.status) << got.err;
      EXPECT_NE(std::string::npos, got.err.find(r.warning)) << got.err;
      EXPECT_LT(took, 15.0);
      std::string xrf = telvo::test::read_file(w / "out" / "M.xrf");
      EXPECT_NE(std::string::npos, xrf.find("\nx L M m.asm .text % 2\r\n")) << xrf;
    }
  }
  // The same trees in MASM's words.
  for (int i = 0; i < 40; i++) {
    std::string next = "d" + std::to_string(i + 1) + ".inc";
    telvo::test::write_file(w / ("d" + std::to_string(i) + ".inc"),
                            "INCLUDE " + next + "\nINCLUDE " + next + "\n");
  }
  telvo::test::write_file(w / "d40.inc", "NOP\n");
  telvo::test::write_file(w / "mself.inc", "INCLUDE mself.inc\n");
  struct {
    const char *name, *source, *warning;
  } masm_rows[] = {
      {"fifo", "INCLUDE pipe.inc\nX DB 1\n", "not a regular file"},
      {"device", "INCLUDE /dev/zero\nX DB 1\n", "not a regular file"},
      {"doubling_chain", "INCLUDE d0.inc\nX DB 1\n", "the limit is"},
      {"self", "INCLUDE mself.inc\nX DB 1\n", "nested more than"},
  };
  for (const auto &r : masm_rows) {
    SCOPED_TRACE(std::string(r.name) + " in MASM");
    telvo::test::write_file(w / "m.asm", r.source);
    auto start = std::chrono::steady_clock::now();
    ran got = scan_in(w, {"--syntax=masm", "-o", "out", "m.asm"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, got.status) << got.err;
    EXPECT_NE(std::string::npos, got.err.find(r.warning)) << got.err;
    EXPECT_LT(took, 15.0);
    std::string xrf = telvo::test::read_file(w / "out" / "M.xrf");
    EXPECT_NE(std::string::npos, xrf.find("X V M m.asm % % 2\r\n")) << xrf;
  }
}

// -q keeps the counts only; a source that cannot be read at all is still named, and makes
// the status 1 while the other modules and the command file are written.
TEST(scan_run, quiet_runs_give_counts_only) {
  telvo::test::scratch_dir scratch;
  telvo::test::write_file(scratch.path / "a.asm", "x: nop\n%include \"gone.inc\"\n%if 1\n");
  ran got = scan_in(scratch.path, {"-q", "--syntax=nasm", "--no-preprocess", "a.asm", "b.asm"});
  EXPECT_EQ(1, got.status);
  EXPECT_EQ("b.asm: cannot open: No such file or directory\n"
            "telvo-scan: 2 warnings, 0 lines skipped\n",
            got.err);
  EXPECT_EQ("telvo = -NS\nA\n;\n", telvo::test::read_file(scratch.path / "telvo.cmd"));
  fs::create_directories(scratch.path / "none");
  got = scan_in(scratch.path, {"-q", "none"});
  EXPECT_EQ(1, got.status);
  EXPECT_EQ("telvo-scan: none: no .asm files in this folder (-r reads its subfolders)\n"
            "telvo-scan: no source files found\n",
            got.err);
}

// A line of a hundred megabytes of punctuation or NUL bytes takes memory near its size,
// and running out of memory is a message and status 1, not an abort.
TEST(scan_run, memory_stays_near_the_size_of_a_line) {
#ifdef TELVO_TEST_ASAN
  GTEST_SKIP() << "address-space limits do not mix with the address sanitizer";
#else
  telvo::test::scratch_dir scratch;
  std::string line(size_t(100) << 20, '+');
  for (size_t i = 0; i < line.size(); i += 2)
    line[i] = i % 4 ? '\0' : ',';
  telvo::test::write_file(scratch.path / "p.asm", "x: db 1," + line + "\n");
  for (const char *syntax : {"--syntax=nasm", "--syntax=masm"}) {
    SCOPED_TRACE(syntax);
    ran got = scan_in(scratch.path, {syntax, "--no-preprocess", "-q", "p.asm"}, rlim_t(300) << 20);
    EXPECT_EQ(0, got.status) << got.err;
  }
  ran got = scan_in(scratch.path, {"--syntax=nasm", "--no-preprocess", "p.asm"}, rlim_t(60) << 20);
  EXPECT_EQ(1, got.status);
  EXPECT_NE(std::string::npos, got.err.find("telvo-scan: out of memory\n")) << got.err;
#endif
}

// A map line of no known layout is a warning, and the map's other lines are written.
TEST(scan_run, a_bad_map_line_is_left_out) {
  telvo::test::scratch_dir scratch;
  telvo::test::write_file(scratch.path / "m.asm", masm_source);
  telvo::test::write_file(scratch.path / "m.nm", "START T 10\nno address here\nEND T 20\n");
  ran got = scan_in(scratch.path, {"--map=m.nm", "m.asm"});
  EXPECT_EQ(0, got.status);
  EXPECT_EQ("m.nm:2: not a line of a NASM map or of nm -P; skipped\n"
            "telvo-scan: 1 line skipped\n",
            got.err);
  EXPECT_EQ("START 10\r\nEND 20\r\n", telvo::test::read_file(scratch.path / "PROG.sym"));
  EXPECT_EQ("telvo =\nPROG\nM\n;\n", telvo::test::read_file(scratch.path / "telvo.cmd"));
}

// A run again over the same tree rewrites nothing; a changed module replaces its file.
TEST(scan_run, unchanged_files_are_not_rewritten) {
  telvo::test::scratch_dir scratch;
  telvo::test::write_file(scratch.path / "m.asm", masm_source);
  ASSERT_EQ(0, scan_in(scratch.path, {"-o", "out", "m.asm"}).status);
  struct stat before, after;
  ASSERT_EQ(0, stat((scratch.path / "out/M.xrf").c_str(), &before));
  usleep(20000);
  ASSERT_EQ(0, scan_in(scratch.path, {"-o", "out", "m.asm"}).status);
  ASSERT_EQ(0, stat((scratch.path / "out/M.xrf").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  telvo::test::write_file(scratch.path / "m.asm", "CODE SEGMENT\nX DB 1\nCODE ENDS\n");
  ASSERT_EQ(0, scan_in(scratch.path, {"-o", "out", "m.asm"}).status);
  EXPECT_NE(std::string::npos,
            telvo::test::read_file(scratch.path / "out/M.xrf").find("X V M m.asm CODE % 2"));
  for (const auto &e : fs::directory_iterator(scratch.path / "out"))
    EXPECT_NE('.', e.path().filename().string()[0]) << e.path();
}

// A run stopped by a signal at any moment leaves no temporary file behind.
TEST(scan_run, an_interrupted_scan_leaves_no_temporary_file) {
  telvo::test::scratch_dir scratch;
  std::string big;
  for (int i = 0; i < 200000; i++)
    big += "L" + std::to_string(i) + ": dw L" + std::to_string(i) + "\n";
  std::vector<std::string> args = {"--syntax=nasm", "--no-preprocess", "-q", "-o", "out"};
  for (int m = 0; m < 4; m++) {
    std::string name = "m" + std::to_string(m) + ".asm";
    telvo::test::write_file(scratch.path / name, big);
    args.push_back(name);
  }
  for (int delay_ms = 0; delay_ms < 400; delay_ms += 20) {
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(scratch.path.c_str()) != 0)
        _exit(127);
      std::vector<char *> argv = {const_cast<char *>(TELVO_SCAN_BIN)};
      for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(TELVO_SCAN_BIN, argv.data());
      _exit(127);
    }
    usleep(useconds_t(delay_ms) * 1000);
    kill(pid, SIGINT);
    int ws;
    waitpid(pid, &ws, 0);
  }
  for (const auto &e : fs::recursive_directory_iterator(scratch.path))
    EXPECT_NE('.', e.path().filename().string()[0]) << e.path();
}

} // namespace
