// The report's UNRESOLVED NAMES section: names that references name but no file defines,
// laid out as the other sections, each name followed by its references.

#include "base/base.h"
#include "output/output.h"
#include "report/report.h"

namespace telvo {

void report_writer::report_unresolved(const settings &cfg, const store &st) {
  static const char cols1[] = "    Symbol Name";
  static const char cols2[] = "--------------------";
  ejpage();
  put_heading("UNRESOLVED NAMES");
  if (st.unknowns.live) {
    printline(cols1);
    printline(cols2);
    printline("");
  } else {
    printline("No Unresolved Names");
  }
  print_entries(cfg, st, &st.unknowns, cols1, cols2, 
                [](std::string &out, const settings &, const symrec *r) { out.append(name_of(r)); });
  ejpage();
}

} // namespace telvo
