// The module sections: for every cross-reference file in command order, its local PROCs
// and its local symbols, each entry with its references. Modules run on from page to
// page; only the page length breaks them.

#include "driver/driver.h"
#include "report/report.h"

namespace telvo {

static void name_and_line(std::string &out, const symrec *r) {
  append_left(out, name_of(r), 20, true);
  out.append("  ");
  append_number(out, r->line, 5);
  out.append("  ");
}

// One list of a module: column headings (or the line saying it is empty), the entries,
// and two empty lines.
static void module_list(const settings &cfg, const store &st, const symtab *t, const char *cols1, const char *none,
                        entry_format format) {
  static const char cols2[] = "--------------------  -----  --------------  --------------";
  if (t->live) {
    printline(cols1);
    printline(cols2);
    printline("");
  } else {
    printline(none);
  }
  print_entries(cfg, st, t, cols1, cols2, format);
  printline("");
  printline("");
}

void report_mlocals(const settings &cfg, const store &st) {
  for (const infile *f = st.infiles; f; f = f->next) {
    std::string heading = "PROC SYMBOL REPORT FOR FILE ";
    heading += f->name;
    put_heading(heading);
    module_list(cfg, st, &f->procs, "     PROC Name        Line   Home Filename   Home Segment",
                "No Local PROCs    ", [](std::string &out, const settings &, const symrec *r) {
                  name_and_line(out, r);
                  append_left(out, name_or_none(r->file), 14, true);
                  out.append("  ");
                  append_left(out, name_or_none(r->seg), 14, true);
                });

    heading = "LOCAL SYMBOL REPORT FOR FILE ";
    heading += f->name;
    heading += ' ';
    put_heading(heading);
    module_list(cfg, st, &f->locals, "    Symbol Name       Line   Home Segment      Home PROC",
                "No Local Symbols. ", [](std::string &out, const settings &, const symrec *r) {
                  name_and_line(out, r);
                  append_left(out, name_or_none(r->seg), 14, true);
                  out.append("  ");
                  append_left(out, name_or_none(r->proc), 14, true);
                });
  }
}

} // namespace telvo
