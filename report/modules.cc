// The module sections: for every cross-reference file in command order, its local PROCs
// and its local symbols, each entry with its references. Modules run on from page to
// page; only the page length breaks them.

#include <cstdlib>
#include <memory>

#include "driver/driver.h"
#include "report/report.h"

namespace telvo {

static std::string_view name_or_none(const char *name) { return name ? name : "None"; }
static std::string_view name_or_none(const symrec *r) { return r ? r->name : "None"; }

// One list of a module: column headings (or the line saying it is empty), the entries,
// and two empty lines. The column headings are repeated by pages begun within the list.
template <class Format>
static void module_list(const symtab *t, const char *cols1, const char *none, Format format) {
  static const char cols2[] = "--------------------  -----  --------------  --------------";
  if (t->live) {
    printline(cols1);
    printline(cols2);
    printline("");
  } else {
    printline(none);
  }
  std::unique_ptr<symrec *[], decltype(&std::free)> a(sort_table(t), &std::free);
  for (size_t i = 0; i < t->live; i++) {
    symrec *r = a[i];
    linebuf.clear();
    append_left(linebuf, r->name, 20, true);
    linebuf.append("  ");
    append_number(linebuf, r->line, 5);
    linebuf.append("  ");
    format(r);
    printline(linebuf);
    if (i == 0) {
      legend1 = cols1;
      legend2 = cols2;
    }
    print_refs(r->refs);
  }
  a.reset();
  legend1.clear();
  legend2.clear();
  printline("");
  printline("");
}

void report_mlocals() {
  for (const infile *f = infiles; f; f = f->next) {
    std::string heading = "PROC SYMBOL REPORT FOR FILE ";
    heading += f->name;
    put_heading(heading);
    module_list(&f->procs, "     PROC Name        Line   Home Filename   Home Segment",
                "No Local PROCs    ", [](const symrec *r) {
                  append_left(linebuf, name_or_none(r->file), 14, true);
                  linebuf.append("  ");
                  append_left(linebuf, name_or_none(r->seg), 14, true);
                });

    heading = "LOCAL SYMBOL REPORT FOR FILE ";
    heading += f->name;
    heading += ' ';
    put_heading(heading);
    module_list(&f->locals, "    Symbol Name       Line   Home Segment      Home PROC",
                "No Local Symbols. ", [](const symrec *r) {
                  append_left(linebuf, name_or_none(r->seg), 14, true);
                  linebuf.append("  ");
                  append_left(linebuf, name_or_none(r->proc), 14, true);
                });
  }
}

} // namespace telvo
