// Input names to paths (default extensions, case-blind matching, the name limit), the
// report path, and the input-file list.

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "app/app.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;
using test::scratch_dir;

// Runs in a folder for the life of the object.
struct in_dir {
  fs::path old = fs::current_path();
  explicit in_dir(const fs::path &p) { fs::current_path(p); }
  ~in_dir() { fs::current_path(old); }
};

// The message f ends the run with, or "" when it returns.
template <class F> std::string message_of(F f) {
  testing::internal::CaptureStderr();
  try {
    f();
  } catch (const fatal_exit &e) {
    print_fatal(e);
    return testing::internal::GetCapturedStderr();
  }
  testing::internal::GetCapturedStderr();
  return "";
}

// Files are made under the scratch folder; the name is resolved in its folder "w".
TEST(make_input_name, extensions_case_and_limits) {
  std::string n60(60, 'N'), f60(60, 'n');
  struct {
    std::vector<std::string> files; // a trailing '/' makes a folder
    std::string name;
    bool symfile_done;
    std::string shown, path, err;
  } rows[] = {
      {{"w/main.xrf"}, "MAIN", true, "MAIN.xrf", "main.xrf", ""},
      {{"w/main"}, "MAIN", true, "MAIN", "main", ""},
      {{"w/main.xrf", "w/main"}, "MAIN", true, "MAIN.xrf", "main.xrf", ""},
      {{}, "MAIN", true, "", "", "ERROR: Cannot open:MAIN \n"},
      {{"w/main.obj"}, "MAIN.OBJ", true, "MAIN.OBJ", "main.obj", ""},
      {{"w/main.obj.xrf"}, "MAIN.OBJ", true, "", "", "ERROR: Cannot open:MAIN.OBJ \n"},
      {{"w/prog.sym"}, "PROG", false, "PROG.sym", "prog.sym", ""},
      {{"w/prog.sym"}, "PROG", true, "", "", "ERROR: Cannot open:PROG \n"},
      {{"w/prog.xrf"}, "PROG", false, "", "", "ERROR: Cannot open:PROG \n"},
      // The '.' of ".." suppresses the default extension.
      {{"src/main"}, "..\\SRC\\MAIN", true, "..\\SRC\\MAIN", "../src/main", ""},
      {{"src/main.xrf"}, "..\\SRC\\MAIN", true, "", "", "ERROR: Cannot open:..\\SRC\\MAIN \n"},
      {{"w/Sub/Dir/Main.Xrf"},
       "SUB\\DIR\\MAIN",
       true,
       "SUB\\DIR\\MAIN.xrf",
       "Sub/Dir/Main.Xrf",
       ""},
      // A folder that exists exactly is tried first, then its case variants in byte order.
      {{"w/SUB/x", "w/sub/main.xrf"}, "SUB\\MAIN", true, "SUB\\MAIN.xrf", "sub/main.xrf", ""},
      {{"w/Sub/x", "w/sub/main.xrf", "w/sUB/main.xrf"},
       "SUB\\MAIN",
       true,
       "SUB\\MAIN.xrf",
       "sUB/main.xrf",
       ""},
      {{"w/Lib/x", "w/lib/b.xrf"}, "LIB\\B", true, "LIB\\B.xrf", "lib/b.xrf", ""},
      {{"w/Lib/b.xrf", "w/lib/b.xrf"}, "LIB\\B", true, "LIB\\B.xrf", "Lib/b.xrf", ""},
      {{"w/A/x/", "w/a/X/c.xrf", "w/a/y/"}, "A\\X\\C", true, "A\\X\\C.xrf", "a/X/c.xrf", ""},
      {{"w/Lib/x", "w/lib/y"}, "LIB\\B", true, "", "", "ERROR: Cannot open:LIB\\B \n"},
      // An exact match wins; among case-blind ones, the first in byte order.
      {{"w/main.xrf", "w/MAIN.xrf"}, "MAIN", true, "MAIN.xrf", "MAIN.xrf", ""},
      {{"w/main.XRF", "w/Main.xrf"}, "MAIN", true, "MAIN.xrf", "Main.xrf", ""},
      // A folder is not an input file.
      {{"w/main.xrf/", "w/main"}, "MAIN", true, "MAIN", "main", ""},
      {{"w/main.xrf/", "w/Main/"}, "MAIN", true, "", "", "ERROR: Cannot open:MAIN \n"},
      {{"w/MAIN.xrf/", "w/main.xrf"}, "MAIN", true, "MAIN.xrf", "main.xrf", ""},
      {{"w/" + f60 + ".xrf"}, n60 + ".XRF", true, n60 + ".XRF", f60 + ".xrf", ""},
      {{"w/" + f60 + "x.xrf"},
       n60 + "X.XRF",
       true,
       "",
       "",
       "ERROR: Name too long: " + n60 + "X.XRF \n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    scratch_dir dir;
    fs::create_directories(dir.path / "w");
    for (const auto &f : r.files)
      if (f.back() == '/')
        fs::create_directories(dir.path / f);
      else
        dir.write(f, "x");
    in_dir here(dir.path / "w");
    run_context ctx;
    settings &cfg = ctx.cfg;
    cfg.symfile_done = r.symfile_done;
    std::string shown, path;
    EXPECT_EQ(r.err, message_of([&] { shown = make_input_name(cfg, r.name, &path); }));
    EXPECT_EQ(r.shown, shown);
    EXPECT_EQ(r.path, path);
  }
}

TEST(add_infile, first_name_is_the_symbol_file_then_modules_in_order) {
  scratch_dir dir;
  for (const char *f : {"prog.sym", "a.xrf", "b.xrf", "c.xrf"})
    dir.write(f, "");
  in_dir here(dir.path);
  run_context ctx;
  settings &cfg = ctx.cfg;
  store &st = ctx.st;
  for (const char *n : {"PROG", "A", "B", "C"})
    add_infile(cfg, st, n);
  ASSERT_NE(nullptr, cfg.symfile);
  EXPECT_STREQ("PROG.sym", cfg.symfile->name);
  EXPECT_EQ(nullptr, cfg.symfile->next);
  std::string order;
  for (infile *f = reverse_infiles(st.infiles); f; f = f->next)
    order += std::string(f->name) + " ";
  EXPECT_EQ("A.xrf B.xrf C.xrf ", order);
}

TEST(make_output_name, rpt_at_the_first_dot) {
  struct {
    const char *name, *want;
  } rows[] = {
      {"out", "out.rpt"},
      {"out.lst", "out.rpt"},
      {"Out.Lst.X", "Out.rpt"},
      {"..\\out", ".rpt"},
      {"c:\\rep.d\\out", "c:\\rep.rpt"},
      {"nodir\\out", "nodir\\out.rpt"}, // a missing folder is no existing file
  };
  scratch_dir dir;
  in_dir here(dir.path);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string got;
    EXPECT_EQ("", message_of([&] { make_output_name(&got, r.name, ".rpt"); }));
    EXPECT_EQ(r.want, got);
  }
}

TEST(make_output_name, refuses_what_cannot_be_written) {
  scratch_dir dir;
  in_dir here(dir.path);
  dir.write("old.rpt", "kept");
  fs::create_directories(dir.path / "dir.rpt");
  fs::create_directories(dir.path / "sub" / "out.rpt");
  struct {
    const char *name, *err;
  } rows[] = {
      {"old", ""}, // exists and may be written
      {"dir", "ERROR: Cannot Open: dir.rpt \n"},
      {"sub\\out.x", "ERROR: Cannot Open: sub\\out.rpt \n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string got;
    EXPECT_EQ(r.err, message_of([&] { make_output_name(&got, r.name, ".rpt"); }));
  }
  EXPECT_EQ("kept", dir.read("old.rpt"));
}

TEST(make_output_name, refuses_a_read_only_report) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root may write any file";
  scratch_dir dir;
  in_dir here(dir.path);
  dir.write("ro.rpt", "kept");
  fs::permissions(dir.path / "ro.rpt", fs::perms::owner_read);
  std::string got;
  EXPECT_EQ("ERROR: Cannot Open: ro.rpt \n",
            message_of([&] { make_output_name(&got, "ro.lst", ".rpt"); }));
}

// Each folder of the path, and then the file, is matched without regard to case; the
// name keeps its typed form and the path found on disk is what gets opened.
TEST(make_input_name, matches_folders_and_file_without_regard_to_case) {
  scratch_dir dir;
  dir.write("Sub/Main.XRF", "data");
  in_dir here(dir.path);
  std::string found;
  settings cfg;
  EXPECT_EQ("SUB\\MAIN.XRF", make_input_name(cfg, "SUB\\MAIN.XRF", &found));
  EXPECT_EQ("Sub/Main.XRF", found);
  EXPECT_EQ("ERROR: Cannot open:SUB\\OTHER.XRF \n",
            message_of([&] { make_input_name(cfg, "SUB\\OTHER.XRF", &found); }));
}

// Once a miss has listed the folder, names found only in other letter cases are taken
// from the listing without asking for them as typed; a name that is there as typed still
// wins over its case variants, and one added after the listing is still found as typed.
TEST(make_input_name, a_listed_folder_keeps_the_same_choices) {
  scratch_dir dir;
  dir.write("first.xrf", "x");
  dir.write("main.xrf", "x");
  dir.write("MAIN.xrf", "x");
  dir.write("low.xrf", "x");
  in_dir here(dir.path);
  run_context ctx;
  settings &cfg = ctx.cfg;
  cfg.symfile_done = true;
  std::string found;
  make_input_name(cfg, "FIRST", &found); // a miss as typed: the folder is listed
  EXPECT_EQ("first.xrf", found);
  make_input_name(cfg, "MAIN", &found);
  EXPECT_EQ("MAIN.xrf", found);
  make_input_name(cfg, "LOW", &found);
  EXPECT_EQ("low.xrf", found);
  dir.write("LATE.xrf", "x");
  make_input_name(cfg, "LATE", &found);
  EXPECT_EQ("LATE.xrf", found);
}

} // namespace
} // namespace telvo
