// The run, step by step: command parsed, banner, inputs read, report written; and
// run_main, which makes the run's settings and store and turns a fatal exit into the
// process's exit status.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/app.h"
#include "read/read.h"
#include "output/output.h"
#include "report/report.h"

namespace telvo {

// Inputs this small are read, sorted and written sooner on the run's own thread than
// threads to share the work could start (paired: 2.0 ms against 4.3 ms for three small
// modules, 7.9 against 10.2 ms at a megabyte).
static bool inputs_are_small(const settings &cfg, const store &st) {
  uint64_t total = 0, limit = one_thread_limit();
  auto add = [&](const infile *f) {
    struct stat seen;
    if (f && stat(f->path ? f->path : f->name, &seen) == 0 && S_ISREG(seen.st_mode))
      total += static_cast<uint64_t>(seen.st_size);
  };
  add(cfg.symfile);
  for (const infile *f = st.infiles; f && total <= limit; f = f->next)
    add(f);
  return total <= limit;
}

static void banner() {
  static const char rule[] =
      "-------------------------------------------------------------------------------\n";
  std::fputs(rule, stdout);
  std::fputs("TELVO " TELVO_VERSION "    Cross-reference reporter for assembler code bases\n",
             stdout);
  std::fputs(rule, stdout);
  std::fputs("\n", stdout);
}

static const char usage[] =
    "Usage: telvo [options] report = [options] symfile xreffile ... [options]\n"
    "       telvo [options] @cmdfile [items ...]\n"
    "       telvo              (the command is read from the console, up to ';')\n"
    "\n"
    "The first input name is the linker symbol file (default extension .sym), unless\n"
    "-NOSYMFILE comes first; the others are cross-reference files (.xrf). The report\n"
    "gets the extension .rpt. Names are separated by blanks or ','; '\\' separates\n"
    "folders. A command file holds one command, ended by ';' or its end.\n"
    "\n"
    "Options (case-blind; values in parentheses):\n"
    "  -QUIET       -QU     no banner and no progress lines\n"
    "  -NOSYMFILE   -NS     no symbol file: every input name is a cross-reference file\n"
    "  -NOSEGS      -NG     no SEGMENT INFORMATION section\n"
    "  -NOPUBLICS   -NP     no GLOBAL PROC and PUBLIC SYMBOL sections\n"
    "  -NOMODULES   -NM     no module sections\n"
    "  -SORTBYLINE  -SL     sort by line instead of by name\n"
    "  -NOREFS      -NR     no reference lists\n"
    "  -PAGEWIDTH   -PW(n)  page width (default 79); n decimal, nnH hex or nnO octal\n"
    "  -PAGELENGTH  -PL(n)  page length (default 60)\n"
    "  -ADDRFORMAT  -AF(x)  addresses: W word (default), L long, H high:word\n"
    "  -UNRESOLVED  -UR     add the UNRESOLVED NAMES section: names referenced where no\n"
    "                       definition reaches them (defined nowhere, or only locally in\n"
    "                       a module read before the reference)\n"
    "  -JSON        -JS     also write REPORT.json\n"
    "  -HTML        -HT     also write the static site REPORT.html/\n"
    "  -DATABASE    -DB     also write the SQLite database REPORT.db\n"
    "  -SOURCEDIR   -SD(d)  the site looks for source files in folder d first\n"
    "\n"
    "telvo --help shows this text; telvo --version shows the version.\n";

void read_command(run_context &ctx, int argc, char **argv) {
  settings &cfg = ctx.cfg;
  store &st = ctx.st;
  ctx.parser.set_args(argc, argv);
  if (argc > 1) {
    ctx.parser.parse_command(cfg, st);
    check_output_paths(cfg);
    ctx.sqlite = check_database(cfg);
  }
  if (!cfg.quiet || argc <= 1)
    banner();
  if (argc <= 1) {
    std::fputs("TELVO (';' ends input)  :", stdout);
    ctx.parser.console_command(cfg, st, stdin);
    check_output_paths(cfg);
    ctx.sqlite = check_database(cfg);
  }
}

void run(run_context &ctx, int argc, char **argv) {
  settings &cfg = ctx.cfg;
  store &st = ctx.st;
  report_writer &rp = ctx.report;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Only as the sole argument: anywhere else "--" is an ordinary (bad) option.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage, stdout);
    return;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("TELVO " TELVO_VERSION "\n", stdout);
    return;
  }
  read_command(ctx, argc, argv);
  const settings &run = cfg; // read-only from here on

  if (!st.infiles) {
    std::fputs("No input files specified. \n", stdout);
    quit(1);
  }
  st.infiles = reverse_infiles(st.infiles);
  refuse_report_as_input(run, st);
  refuse_outputs_as_inputs(run, st);
  st.threads.one = inputs_are_small(run, st);
  ctx.outs.threads = st.threads;
  st.refs.keep_modules = run.dohtml; // the site shows each reference's module
  if (run.dojson || run.dodb)
    st.refs.keep_modules = true; // and so do the outputs for scripts
  if (run.quiet)
    read_xrefs(st, [](const infile *) {});
  else
    read_xrefs(st, [](const infile *f) { std::printf("Reading symbols from:  %s\n", f->name); });
  stop_paging(st);
  std::sort(st.read_at_65535.begin(), st.read_at_65535.end());
  std::stable_sort(
      st.defined_in.begin(), st.defined_in.end(),
      [](const store::defined_at &a, const store::defined_at &b) { return a.rec < b.rec; });
#ifdef __GLIBC__
  // The reading threads' pieces are freed by now, but the allocator keeps what they held
  // in each thread's own heap, where nothing later asks for it again: given back here, it
  // no longer adds to the memory the report's sorting and the symbol file take on top.
  malloc_trim(0);
#endif
  group_refs(st);
  // The thread that sorts the report's lists ahead reads the store: it stops with the
  // report, which the run's context ends before the store, however the run ends. It
  // begins while the symbol file is read, which sets addresses only, and sorting reads
  // names and lines.
  rp.start_sorting(run, st);
  if (run.symfile) {
    if (!run.quiet)
      std::printf("Reading linker output: %s\n", run.symfile->name);
    getsyms(st, run.symfile);
#ifdef __GLIBC__
    // The symbol file's chunk and parsed lines are freed, but kept in the heaps of the
    // threads that parsed them, where the report's parts would not fit them all.
    malloc_trim(0);
#endif
  }

  // No name is looked up from here on: the global tables' lists take the name index's
  // place, a big part of a big store, before the report's own memory comes on top.
  rp.while_not_sorting_globals([&st] { list_globals(st); });
  // The database is built beside the report and the other outputs, which it only reads
  // the store for, as they do: at 1M references it takes longer than the report. It is
  // written out in its turn below.
  database_ptr db;
  task_group beside;
  if (run.dodb && !beside.run([&] { db = build_database(run, st, *ctx.sqlite); }))
    db = build_database(run, st, *ctx.sqlite);
  site_plan_ptr site;
  task_group planning;
  if (run.dohtml && !planning.run([&] { site = plan_site(run, st); }))
    site = plan_site(run, st);
  rp.start_report(run);
  if (run.dosegs)
    rp.report_segs(run, st);
  if (st.publicprocs.count && run.dopublics)
    rp.report_pubprocs(run, st);
  if (st.publicsyms.count && run.dopublics)
    rp.report_publics(run, st);
  if (run.domodules)
    rp.report_mlocals(run, st);
  if (run.dounresolved)
    rp.report_unresolved(run, st);
  // The other outputs are complete before the report is put in place, so that a run that
  // fails on any of them leaves every output as the last good run left it.
  // The document's links into the site take the site's own pages, planned by now.
  if (run.dohtml)
    planning.wait();
  if (run.dojson)
    write_json(run, st, site.get());
  if (run.dohtml)
    write_html(run, st, std::move(site));
  beside.wait();
  if (run.dodb)
    write_database(run, std::move(db));
  rp.end_report();
  ctx.outs.commit_outputs(run.rptname);
}

// A new-handler may leave only by std::bad_alloc; run_main takes that as the fatal exit.
// It says nothing: an allocation that may fail without failing the run (a thread that
// cannot be had) is common, and a failure is told where the run ends.
static void new_failed() { throw std::bad_alloc(); }

int run_main(int argc, char **argv) {
  std::set_new_handler(new_failed);
#ifdef __GLIBC__
  // Under an address-space limit (ulimit -v) the heap that malloc makes for each thread
  // reserves 64 to 128 MB of it up front, so that eight threads leave the store nothing:
  // one heap for all, which the store's own range does not need.
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
    mallopt(M_ARENA_MAX, 1);
#endif
  // Past a file-size limit the system would end the process by a signal, leaving half a
  // report and no message; ignored, the write fails and the run ends as for a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader of stdout that goes away (telvo ... | head) must not cost the report: the
  // progress lines it would have read are dropped instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Started with a standard descriptor closed, the report would open as that descriptor
  // and the progress lines or messages would land in it.
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
      return 1;
  int status;
  try {
    run_context ctx;
    run(ctx, argc, argv);
    return 0;
  } catch (const fatal_exit &e) {
    print_fatal(e);
    status = e.status;
  } catch (const std::bad_alloc &) {
    std::fputs(no_memory_message, stdout);
    status = 1;
  }

  std::fflush(stdout);
  return status;
}

} // namespace telvo
