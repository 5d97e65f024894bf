// Reference lists: under every entry, the places that refer to its symbol, in reading
// order, grouped by the segment, PROC and file in which they lie.

#include <charconv>

#include "driver/driver.h"
#include "report/report.h"

namespace telvo {

// A line is ended once it is longer than this, so a long group goes on under its legend
// on a further line; at most one number more than this stands on a line.
constexpr size_t refs_line_limit = 1014;

static void append_legend(std::string &out, const ref_group &g) {
  out.append("(SEG=");
  out.append(g.seg ? name_of(g.seg) : "None");
  if (g.proc) {
    out.append(", PROC=");
    out.append(name_of(g.proc));
  }
  out.append(", FILE=");
  out.append(g.file ? g.file : "None");
  out.append(")");
}

// Each group starts a line under its legend; a line that has grown past the limit ends
// before its next number, which goes on under the same legend. The first number of a
// group always stands on the group's line, however long its legend.
void print_refs(const settings &cfg, const store &st, const symrec *r) {
  if (cfg.norefs)
    return;
  bool first = true;
  for (const ref_group &g : grouped_refs(st, r)) {
    if (first)
      linebuf.assign("           -refs- ");
    else
      linebuf.assign(18, ' ');
    first = false;
    append_legend(linebuf, g);
    size_t legend_end = linebuf.size();
    for (int16_t line : g.lines) {
      if (linebuf.size() > refs_line_limit && linebuf.size() != legend_end) {
        printline(linebuf);
        linebuf.assign(18, ' ');
        append_legend(linebuf, g);
        legend_end = linebuf.size();
      }
      char num[8];
      num[0] = ' ';
      auto res = std::to_chars(num + 1, num + sizeof num, static_cast<int>(line));
      linebuf.append(num, static_cast<size_t>(res.ptr - num));
    }
    printline(linebuf);
  }
}

} // namespace telvo
