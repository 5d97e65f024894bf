// Test helpers shared by every folder of tests.

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "app/app.h"

namespace telvo::test {

namespace fs = std::filesystem;

void store_fixture::fresh() {
  st.~store();
  new (&st) store();
}

void check_table(const symtab *t, bool counts_taken_over) {
  if (t->frozen) {
    EXPECT_EQ(nullptr, t->slots);
    std::set<std::string_view> seen;
    for (size_t i = 0; i < t->live; i++) {
      const symrec *r = rec_at(t->base, t->frozen[i]);
      SCOPED_TRACE(name_text(r));
      EXPECT_EQ(r, srch_table(name_text(r), t));
      EXPECT_TRUE(seen.insert(name_of(r)).second) << "listed twice";
    }
    if (!counts_taken_over) {
      EXPECT_EQ(t->count, t->live);
    }
    return;
  }
  const symtab *held = held_in(t); // the global tables share the name index
  size_t n = 0;
  for (size_t i = 0; i < held->cap; i++) {
    const symslot &s = held->slots[i];
    if (!s.rec || key_tag(s.key) != t->tag)
      continue;
    n++;
    const symrec *r = rec_at(held->base, s.rec);
    SCOPED_TRACE(name_text(r));
    EXPECT_EQ(s.key, slot_key(hash_name(name_text(r)), t->tag));
    EXPECT_EQ(std::min<size_t>(r->len, name_len_max),
              std::min<size_t>(name_of(r).size(), name_len_max));
    // Linear probing: no empty slot between the record's home slot and the record.
    size_t mask = held->cap - 1;
    for (size_t j = s.key & slot_hash_bits & mask; j != i; j = (j + 1) & mask)
      ASSERT_NE(0u, held->slots[j].rec) << "unreachable from its home slot";
    EXPECT_EQ(r, srch_table(name_text(r), t));
  }
  EXPECT_EQ(n, t->live);
  EXPECT_LE(4 * held->live, 3 * held->cap);
  if (!counts_taken_over) {
    EXPECT_EQ(t->count, t->live);
  }
}

void check_tables(const store &st) {
  for (const symtab *t : {&st.segsyms, &st.publicsyms, &st.publicprocs})
    check_table(t);
  check_table(&st.unknowns, true);
  EXPECT_EQ(st.names.live,
            st.segsyms.live + st.publicsyms.live + st.publicprocs.live + st.unknowns.live);
  for (infile *f = st.infiles; f; f = f->next) {
    check_table(&f->procs);
    check_table(&f->locals);
  }
}

scratch_dir::scratch_dir() {
  std::string templ = (fs::temp_directory_path() / "telvo-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path = templ;
}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

void scratch_dir::write(const std::string &name, const std::string &bytes) const {
  write_file(path / name, bytes);
}

std::string scratch_dir::read(const std::string &name) const { return read_file(path / name); }

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path &p, const std::string &bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

arg_vector::arg_vector(const std::string &program, const std::vector<std::string> &args)
    : text{program} {
  text.insert(text.end(), args.begin(), args.end());
  for (std::string &a : text)
    pointers.push_back(a.data());
  pointers.push_back(nullptr);
}

// stdout and stderr are sent to files for the run, then put back.
run_result run_telvo(const fs::path &dir, const std::vector<std::string> &args,
                     const std::string &input, injected_fault *fault, uint64_t at) {
  scratch_dir io;
  io.write("in", input);
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir);

  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = dup(1), saved_err = dup(2), saved_in = dup(0);
  FILE *out = std::fopen((io.path / "out").c_str(), "wb");
  FILE *err = std::fopen((io.path / "err").c_str(), "wb");
  FILE *in = std::fopen((io.path / "in").c_str(), "rb");
  dup2(fileno(out), 1);
  dup2(fileno(err), 2);
  dup2(fileno(in), 0);
  clearerr(stdin);

  arg_vector argv("telvo", args);
  if (fault)
    fault->countdown = at;
  int status = run_main(argv.argc(), argv.argv());
  bool fired = fault && fault->countdown == 0;
  if (fault) {
    fault->countdown = 0;
    fault->failing = false;
  }

  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  dup2(saved_in, 0);
  clearerr(stdin);
  close(saved_out);
  close(saved_err);
  close(saved_in);
  std::fclose(out);
  std::fclose(err);
  std::fclose(in);
  fs::current_path(old_cwd);
  return {status, io.read("out"), io.read("err"), fired};
}

std::string fatal_stderr(const std::function<void()> &fn) {
  testing::internal::CaptureStderr();
  bool ended = false;
  try {
    fn();
  } catch (const fatal_exit &e) {
    ended = true;
    EXPECT_EQ(1, e.status);
    print_fatal(e); // as the run's end prints it
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended) << "the run went on";
  return err;
}

std::vector<std::string> sorted_names(const symtab *t, compare_fn cmp) {
  rec_list a = sort_table(t, cmp);
  std::vector<std::string> names;
  for (size_t i = 0; i < a.size; i++)
    names.push_back(name_text(a[i]));
  return names;
}

} // namespace telvo::test
