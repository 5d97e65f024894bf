// Golden runs: every folder under tests/data is one case, run against the real binary.
//
// A case folder holds:
//   args     the arguments, one per line (an empty file: no arguments)
//   scan-args  optional; arguments of telvo-scan, run first in the same folder, with
//            scan-stdout, scan-stderr and scan-status for what it must print and end with;
//            telvo runs after it when args is there too
//   stdin    optional; what the program reads on standard input (else nothing)
//   env      optional; NAME=VALUE lines added to the environment. SOURCE_DATE_EPOCH is 0
//            unless env sets it; a line "SOURCE_DATE_EPOCH=" removes it.
//   fsize    optional; a file-size limit in bytes for the run
//   in/      the files the run starts with, copied into a fresh folder it runs in
//   stdout, stderr, status   what the run must print and end with (a missing file: empty, 0)
//   out/     every file that the run creates or changes, byte for byte; any other file
//            created or changed is a failure, and so is one of these that is missing

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/support.h"

namespace fs = std::filesystem;
using telvo::test::read_file;

namespace {

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  if (fs::is_directory(TELVO_DATA))
    for (const auto &e : fs::directory_iterator(TELVO_DATA))
      if (e.is_directory() && (fs::exists(e.path() / "args") || fs::exists(e.path() / "scan-args")))
        names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string read_if(const fs::path &p, const std::string &missing = "") {
  return fs::exists(p) ? read_file(p) : missing;
}

// Every regular file under root, by relative path, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path &root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root))
    return files;
  for (const auto &e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      files[fs::relative(e.path(), root).string()] = read_file(e.path());
  return files;
}

struct outcome {
  int status;
  std::string out, err;
};

outcome run_binary(const fs::path &dir, const fs::path &case_dir, const char *bin = TELVO_BIN,
                   const char *args_name = "args") {
  std::vector<std::string> args = {bin};
  for (auto &a : lines_of(read_file(case_dir / args_name)))
    args.push_back(a);
  std::vector<std::string> env_lines;
  bool epoch_set = false;
  for (auto &line : lines_of(read_if(case_dir / "env"))) {
    if (line.rfind("SOURCE_DATE_EPOCH=", 0) == 0)
      epoch_set = true;
    if (line != "SOURCE_DATE_EPOCH=")
      env_lines.push_back(line);
  }
  if (!epoch_set)
    env_lines.push_back("SOURCE_DATE_EPOCH=0");
  std::string fsize = read_if(case_dir / "fsize");

  fs::path io = dir.parent_path();
  fs::path in_path = fs::exists(case_dir / "stdin") ? case_dir / "stdin" : fs::path("/dev/null");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open((io / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((io / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    if (!fsize.empty()) {
      rlim_t limit = std::stoull(fsize);
      rlimit rl = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      // As a user's shell leaves it: the program itself must survive the limit.
      signal(SIGXFSZ, SIG_DFL);
    }
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char **e = environ; *e; e++)
      if (std::string(*e).rfind("SOURCE_DATE_EPOCH=", 0) != 0)
        envp.push_back(*e);
    for (auto &e : env_lines)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return {status, read_file(io / "stdout"), read_file(io / "stderr")};
}

class golden : public testing::TestWithParam<std::string> {};

TEST_P(golden, run) {
  fs::path case_dir = fs::path(TELVO_DATA) / GetParam();
  telvo::test::scratch_dir scratch;
  fs::path work = scratch.path / "work";
  fs::create_directories(work);
  if (fs::exists(case_dir / "in"))
    fs::copy(case_dir / "in", work, fs::copy_options::recursive);
  auto before = snapshot(work);

  if (fs::exists(case_dir / "scan-args")) {
    outcome scanned = run_binary(work, case_dir, TELVO_SCAN_BIN, "scan-args");
    EXPECT_EQ(std::stoi(read_if(case_dir / "scan-status", "0")), scanned.status);
    EXPECT_EQ(read_if(case_dir / "scan-stdout"), scanned.out);
    EXPECT_EQ(read_if(case_dir / "scan-stderr"), scanned.err);
  }
  if (fs::exists(case_dir / "args")) {
    outcome got = run_binary(work, case_dir);
    EXPECT_EQ(std::stoi(read_if(case_dir / "status", "0")), got.status);
    EXPECT_EQ(read_if(case_dir / "stdout"), got.out);
    EXPECT_EQ(read_if(case_dir / "stderr"), got.err);
  }

  auto after = snapshot(work);
  auto expected = snapshot(case_dir / "out");
  for (const auto &[name, bytes] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.count(name)) << "not written";
    EXPECT_TRUE(after[name] == bytes) << "differs; first difference at byte "
                                      << (std::mismatch(bytes.begin(), bytes.end(),
                                                        after[name].begin(), after[name].end())
                                              .first -
                                          bytes.begin());
  }
  for (const auto &[name, bytes] : after)
    if (!expected.count(name) && (!before.count(name) || before[name] != bytes))
      ADD_FAILURE() << name << " was created or changed";
}

std::string case_label(const testing::TestParamInfo<std::string> &info) {
  std::string s = info.param;
  for (char &c : s)
    if (!isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(cases, golden, testing::ValuesIn(case_names()), case_label);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(golden);

} // namespace
