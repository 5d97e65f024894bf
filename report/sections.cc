// The report's stream (its buffer, write errors, its end and its abandonment) and the
// three sections about the linked program as a whole: segments, global PROCs, publics.

#include <charconv>
#include <cstdlib>
#include <memory>

#include "driver/driver.h"
#include "report/report.h"

namespace telvo {

// Big writes keep the disk busy with few system calls when a report runs to millions of
// reference lines.
constexpr size_t report_bufsize = 256 * 1024;

static FILE *report_file;
static std::unique_ptr<char[]> report_buf; // the stream's buffer: freed only after fclose


void append_left(std::string &out, std::string_view text, size_t width, bool cut) {
  if (cut && text.size() > width)
    text = text.substr(0, width);
  out.append(text);
  if (text.size() < width)
    out.append(width - text.size(), ' ');
}

void append_number(std::string &out, unsigned value, size_t width) {
  char digits[16];
  auto n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
  if (n < width)
    out.append(width - n, ' ');
  out.append(digits, n);
}

// "%8.8s" of the address text.
static void append_addr(std::string &out, uint32_t addr) {
  std::string_view text = hexaddr(addr);
  if (text.size() > 8)
    text = text.substr(0, 8);
  out.append(8 - text.size(), ' ');
  out.append(text);
}

std::string_view name_or_none(const char *name) { return name ? name : "None"; }
std::string_view name_or_none(const symrec *r) { return r ? name_of(r) : "None"; }

void start_report(const settings &cfg) {
  abandon_report(); // a report left open by an earlier run in this process
  const std::string &name = cfg.rptname;
  report_file = open_outfile(os_path(name));
  if (!report_file)
    error("Cannot Open Report File, %s", name.c_str());
  report_buf.reset(new char[report_bufsize]);
  std::setvbuf(report_file, report_buf.get(), _IOFBF, report_bufsize);
  if (!cfg.quiet) {
    std::string shown = name;
    upper(&shown);
    std::printf("Writing report file:   %s\n", shown.c_str());
  }
  initprint(report_file, cfg);
}

void end_report() {
  if (!report_file)
    return;
  report_file = nullptr;
  bool ok = commit_outfile(); // closes the file whatever happens
  report_buf.reset();
  if (!ok)
    report_write_failed();
}

void abandon_report() {
  report_file = nullptr;
  abandon_outfile();
  report_buf.reset();
}

// The entries of a section in report order, each with its references; from the first
// entry on, pages begun within the list repeat its column headings.
void print_entries(const settings &cfg, const store &st, const symtab *t, const char *cols1,
                   const char *cols2, entry_format format) {
  std::unique_ptr<symrec *[], decltype(&std::free)> a(
      sort_table(t, cfg.sortbyline ? complines : compnames), &std::free);
  for (size_t i = 0; i < t->live; i++) {
    symrec *r = a[i];
    linebuf.clear();
    format(r);
    printline(linebuf);
    if (i == 0) {
      legend1 = cols1;
      legend2 = cols2;
    }
    print_refs(cfg, st, r);
  }
  legend1.clear();
  legend2.clear();
}

// The frame shared by the three sections: heading, column headings, the entries, and a
// new page for whatever follows.
static void global_section(const settings &cfg, const store &st, const symtab *t, const char *heading, const char *cols1,
                           const char *cols2, bool gap, entry_format format) {
  put_heading(heading);
  printline(cols1);
  printline(cols2);
  if (gap)
    printline("");
  print_entries(cfg, st, t, cols1, cols2, format);
  ejpage();
}

void report_segs(const settings &cfg, const store &st) {
  global_section(cfg, st, &st.segsyms, "SEGMENT INFORMATION", "    Segment Name      Address",
                 "--------------------  --------", false, [](const symrec *r) {
                   append_left(linebuf, name_of(r), 20, true);
                   linebuf.append("  ");
                   append_addr(linebuf, r->addr);
                 });
}

void report_pubprocs(const settings &cfg, const store &st) {
  global_section(cfg, st, &st.publicprocs, "GLOBAL PROC INFORMATION",
                 "     PROC Name          Addr    Home filename   Line   Home Segment",
                 "--------------------  --------  --------------  ----- --------------", true,
                 [](const symrec *r) {
                   append_left(linebuf, name_of(r), 20, true);
                   linebuf.append("  ");
                   append_addr(linebuf, r->addr);
                   linebuf.append("  ");
                   append_left(linebuf, name_or_none(r->file), 14, true);
                   linebuf.append("  ");
                   append_number(linebuf, r->line, 5);
                   linebuf.append("  ");
                   append_left(linebuf, name_or_none(r->seg), 15, true);
                 });
}

void report_publics(const settings &cfg, const store &st) {
  global_section(cfg, st, &st.publicsyms, "PUBLIC SYMBOL INFORMATION",
                 "    Symbol Name         Addr        Segment        Defined In    Line",
                 "--------------------  --------  ---------------  --------------  -----", true,
                 [](const symrec *r) {
                   append_left(linebuf, name_of(r), 20, false); // long names pushed, not cut
                   linebuf.append("  ");
                   append_addr(linebuf, r->addr);
                   linebuf.append("  ");
                   append_left(linebuf, name_or_none(r->seg), 15, true);
                   linebuf.append("  ");
                   append_left(linebuf, name_or_none(r->file), 14, true);
                   linebuf.append("  ");
                   append_number(linebuf, r->line, 5);
                 });
}

} // namespace telvo
