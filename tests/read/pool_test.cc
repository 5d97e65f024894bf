// Reading many files on worker threads: the store, the errors and the progress come out
// exactly as when the files are read one after another in command order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "read/read.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

using test::name_text;
using test::fatal_stderr;
using test::scratch_dir;

// Every table, sorted, with each record's fields and grouped references, and the module
// each reference was read from where the store keeps it.
std::string dump_store(store &st) {
  group_refs(st);
  std::string out;
  auto text = [](const char *s) { return std::string(s ? s : "-"); };
  auto dump = [&](const char *what, const symtab *t) {
    out += what;
    out += ":\n";
    for (const std::string &n : test::sorted_names(t)) {
      const symrec *r = srch_table(n, t);
      out += n + " " + text(r->file()) + " " + std::to_string(r->line) + " " +
             (r->seg() ? name_text(r->seg()) : "-") + " " + (r->proc() ? name_text(r->proc()) : "-");
      for (const ref_group &g : grouped_refs(st, r)) {
        out += " (" + std::string(g.seg ? name_text(g.seg) : "-") + "," +
               (g.proc ? name_text(g.proc) : "-") + "," + text(g.file) + ")";
        for (size_t i = 0; i < g.lines.size(); i++) {
          out += " " + std::to_string(g.lines[i]);
          size_t k = static_cast<size_t>(g.lines.data() - st.refs.line) + i;
          if (const infile *m = ref_module(st, k))
            out += std::string("@") + m->name;
        }
      }
      out += "\n";
    }
  };
  dump("seg", &st.segsyms);
  dump("pub", &st.publicsyms);
  dump("pproc", &st.publicprocs);
  dump("unk", &st.unknowns);
  for (const infile *f = st.infiles; f; f = f->next) {
    dump(f->name, &f->procs);
    dump(f->name, &f->locals);
  }
  out += "files:";
  for (const fnode *n = file_names(st); n; n = n->next)
    out += std::string(" ") + n->name;
  return out + "\n";
}

class pool : public test::store_fixture {
protected:
  // Writes the modules and lists them in command order as the store's input list.
  void modules(const std::vector<std::string> &bytes) {
    infile **tail = &st.infiles;
    for (size_t i = 0; i < bytes.size(); i++) {
      std::string name = "M" + std::to_string(i) + ".xrf";
      dir.write(name, bytes[i]);
      auto *f = store_new<infile>(st);
      f->name = makename(st, name);
      f->path = makename(st, (dir.path / name).string());
      *tail = f;
      tail = &f->next;
    }
  }

  std::vector<std::string> seen; // the files before() was called for, in order
  scratch_dir dir;
};

std::vector<std::string> *progress;

void note(const infile *f) { progress->push_back(f->name); }

// Modules that use each other's names before and after their definitions, some with a
// header line: the same store as reading them one by one. Small files, and files that
// together pass the bound on reading ahead, so that workers wait for room and are woken
// again as the merge takes their pieces. Big and small modules in turn, so that small
// pieces come both while the logging thread is busy and while it is idle; big ones of
// several pieces, whose workers wait in the middle of a file until the merge comes to it
// or has taken half the bound; and modules that use thousands of names, whose lookups the
// merge shares with other threads.
TEST_F(pool, same_store_as_one_file_after_another) {
  struct shape {
    int modules, refs;
    bool alternate; // every other module has a fortieth of the references
    int spread = 9; // names Xn
  };
  for (shape sh : {shape{40, 200, false}, shape{30, 60000, false}, shape{60, 6000, true},
                   shape{6, 500000, true}, shape{12, 12000, true, 6000}}) {
    SCOPED_TRACE(sh.modules);
    fresh();
    progress = nullptr;
    seen.clear();
    std::vector<std::string> files;
    for (int m = 0; m < sh.modules; m++) {
      std::string x = m % 3 == 0 ? "#MOD" + std::to_string(m) + ".ASM\n" : "";
      std::string src = m % 3 == 0 ? "" : "MOD" + std::to_string(m) + ".ASM ";
      x += "CODE S G " + src + "% % 1\n";
      x += "P" + std::to_string(m) + " P G " + src + "CODE % 5\n";
      x += "L" + std::to_string(m) + " L M " + src + "CODE P" + std::to_string(m) + " 6\n";
      x += "%\n";
      int nrefs = sh.alternate && m % 2 ? sh.refs / 40 : sh.refs;
      for (int r = 0; r < nrefs; r++) {
        int other = (m * 7 + r) % sh.modules;
        std::string name = r % 4 == 0   ? "L" + std::to_string(m)
                           : r % 4 == 1 ? "P" + std::to_string(other)
                           : r % 4 == 2 ? "X" + std::to_string(r % sh.spread)
                                        : "L" + std::to_string(other);
        x += name + " " + std::to_string(r % 50 + 5) + " CODE " +
             (r % 5 ? "P" + std::to_string(m) : "%") + (m % 3 == 0 ? "" : " F" + std::to_string(r % 3)) +
             "\n";
      }
      files.push_back(x);
    }
    modules(files);
    st.refs.keep_modules = true;
    for (infile *f = st.infiles; f; f = f->next)
      getxref(st, f);
    std::string one_by_one = dump_store(st);
    // Every reference tells its module, the first's and the last's among them.
    EXPECT_NE(std::string::npos, one_by_one.find("@M0.xrf"));
    EXPECT_NE(std::string::npos, one_by_one.find("@M" + std::to_string(sh.modules - 1) + ".xrf"));

    fresh();
    modules(files);
    st.refs.keep_modules = true;
    progress = &seen;
    read_xrefs(st, note);
    EXPECT_EQ(one_by_one, dump_store(st));
    EXPECT_EQ(static_cast<size_t>(sh.modules), seen.size());
    test::check_tables(st);
  }
}

// The first failing file in command order ends the run with its message, whatever later
// files hold; the progress reaches that file and no further.
TEST_F(pool, first_failure_in_command_order) {
  std::string good = "X V G A.ASM % % 1\n%\nX 2 % % A.ASM\n";
  struct {
    const char *what;
    std::vector<std::string> files;
    const char *missing; // a module removed after listing, or null
    std::string err;
    size_t reached;
  } rows[] = {
      {"bad line before a missing file", {good, good, "BAD\tLINE\n", good, "ALSO BAD\t\n"},
       "M3.xrf", "ERROR: Bad Cross Ref File: M2.xrf\n", 3},
      {"missing file before a bad line", {good, "X V G\n", good, "BAD\t\n"}, "M1.xrf",
       "ERROR: Cannot open file M1.xrf.\n", 2},
      {"the last file", {good, good, good, good, good, good, "%\nX\t1\n"}, nullptr,
       "ERROR: Bad Cross Ref File: M6.xrf\n", 7},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    seen.clear();
    modules(r.files);
    if (r.missing)
      std::filesystem::remove(dir.path / r.missing);
    progress = &seen;
    EXPECT_EQ(r.err, fatal_stderr([this] { read_xrefs(st, note); }));
    EXPECT_EQ(r.reached, seen.size());
  }
}

// A reference at its name's definition line is dropped, and its place counts from its
// first reference that is logged: the files of places join the file list in that order,
// and a file named only by dropped references not at all.
TEST_F(pool, files_are_listed_in_order_of_first_logged_reference) {
  std::string x = "CODE S G A.ASM % % 1\nX V G A.ASM CODE % 7\nY V G A.ASM CODE % 9\n%\n"
                  "X 7 CODE % F1.ASM\n"  // dropped: the first reference at F1
                  "Y 9 CODE % F3.ASM\n"  // dropped: F3's only one
                  "Y 3 CODE % F2.ASM\n"
                  "X 8 CODE % F1.ASM\n"
                  "X 7 CODE % F4.ASM\n"; // dropped, and no other at F4
  std::string y = "%\nX 2 CODE % F5.ASM\nX 7 CODE % F6.ASM\nY 4 CODE % F6.ASM\n";
  const char *files = "files: F6.ASM F5.ASM F1.ASM F2.ASM A.ASM\n";
  modules({x, y});
  for (infile *f = st.infiles; f; f = f->next)
    getxref(st, f);
  std::string one_by_one = dump_store(st);
  EXPECT_NE(std::string::npos, one_by_one.find(files)) << one_by_one;

  fresh();
  modules({x, y});
  progress = &seen;
  read_xrefs(st, note);
  EXPECT_EQ(one_by_one, dump_store(st));
}

// A failure to log a reference, out of memory on whichever thread logs, ends the run as
// out of memory before any later file's error. The log is made all but full: a run may
// log fewer than four billion references, and the second reference of M0 is one too many.
TEST_F(pool, a_failure_to_log_comes_before_a_later_files_error) {
  std::string refs = "%\n";
  for (int i = 0; i < 2000; i++)
    refs += "N" + std::to_string(i % 300) + " " + std::to_string(i + 10) + " % %  F.ASM\n";
  modules({refs, refs, "%\nBAD\t\n"});
  add_ref(st, make_record(st, "PRIMER"), ref_context(st, nullptr, nullptr, nullptr), 1);
  st.refs.logged_count = UINT32_MAX - 2;
  progress = &seen;
  testing::internal::CaptureStdout();
  EXPECT_EQ("", fatal_stderr([this] { read_xrefs(st, note); }));
  EXPECT_EQ("FATAL ERROR: Out of memory. \n", testing::internal::GetCapturedStdout());
  EXPECT_FALSE(seen.empty());
}

// A file of several pieces: lines cut at a piece's end go on in the next piece, a line
// longer than a piece comes whole, and a last line without a line break is not used.
TEST_F(pool, pieces_keep_every_line_whole) {
  std::string x = "#BIG.ASM\nCODE S G % % 1\nA V G CODE % 7\n";
  std::string huge(piece_bytes + 100, 'H');
  x += huge + " V G CODE % 8\n%\n";
  int n = 0;
  while (x.size() < 3 * piece_bytes) {
    x += "A " + std::to_string(n % 30000 + 10) + " CODE %\n";
    n++;
  }
  x += huge + " 9 CODE %\nA 12345 CODE %"; // the last line has no line break
  modules({x, "%\nA 3 CODE %  M1.ASM\n"});
  progress = &seen;
  read_xrefs(st, note);
  group_refs(st);
  const symrec *a = srch_table("A", &st.publicsyms);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(static_cast<uint32_t>(n + 1), ref_count(st, a));
  std::vector<int> lines;
  for (const ref_group &g : grouped_refs(st, a))
    lines.insert(lines.end(), g.lines.begin(), g.lines.end());
  ASSERT_EQ(static_cast<size_t>(n + 1), lines.size());
  EXPECT_EQ((n - 1) % 30000 + 10, lines[static_cast<size_t>(n - 1)]);
  EXPECT_EQ(3, lines.back());
  const symrec *h = srch_table(huge, &st.publicsyms);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(1u, ref_count(st, h));
  test::check_tables(st);
}

} // namespace
} // namespace telvo
