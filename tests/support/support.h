// Shared by the tests: table checks, scratch folders, in-process runs.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"

namespace telvo {
struct injected_fault; // base/base.h
}

namespace telvo::test {

// r's name as a string, for messages and comparisons.
inline std::string name_text(const symrec *r) { return std::string(name_of(r)); }

// Verifies every slot of t: each record is found from its home slot under its own name
// and hash, live matches the slots in use, and count matches live (unless the table counts
// the records taken over from it, as unknowns does).
void check_table(const symtab *t, bool counts_taken_over = false);
// check_table for the four global tables and both tables of every input file of st.
void check_tables(const store &st);

// A fresh store for each test.
class store_fixture : public testing::Test {
protected:
  void fresh(); // a new store for the next row of a table of cases
  store st;
};

// A fresh empty folder under the system's temporary folder, removed with the object.
struct scratch_dir {
  std::filesystem::path path;
  scratch_dir();
  ~scratch_dir();
  void write(const std::string &name, const std::string &bytes) const;
  std::string read(const std::string &name) const;
};

// An argument vector as a program gets one: program, then args, then a null pointer.
// The strings live as long as the object, which therefore is not copied.
struct arg_vector {
  arg_vector(const std::string &program, const std::vector<std::string> &args);
  arg_vector(const arg_vector &) = delete;
  arg_vector &operator=(const arg_vector &) = delete;
  int argc() const { return static_cast<int>(text.size()); }
  char **argv() { return pointers.data(); }
  std::vector<std::string> text;
  std::vector<char *> pointers;
};

std::string read_file(const std::filesystem::path &p);
void write_file(const std::filesystem::path &p, const std::string &bytes);

// Runs the whole program in this process (run_main), in folder dir, and gives back its
// exit status with what it wrote on stdout and stderr.
// With a fault given, its countdown is set to at for run_main alone, so that only the
// program's own events count; fired tells whether it went off.
struct run_result {
  int status;
  std::string out;
  std::string err;
  bool fired = false;
};
run_result run_telvo(const std::filesystem::path &dir, const std::vector<std::string> &args,
                     const std::string &input = "", injected_fault *fault = nullptr,
                     uint64_t at = 0);

// Runs fn, which must end the run with status 1, and gives back what it wrote on stderr.
std::string fatal_stderr(const std::function<void()> &fn);

// Names of the records of t in sorted order (sort_table with cmp).
std::vector<std::string> sorted_names(const symtab *t, compare_fn cmp = compnames);

} // namespace telvo::test
