// Reference lists: under every entry, the places that refer to its symbol, in reading
// order, grouped by the segment, PROC and file in which they lie.

#include <charconv>

#include "driver/driver.h"
#include "report/report.h"

namespace telvo {

// A line is ended once it is longer than this, so a long group goes on under its legend
// on a further line; at most one number more than this stands on a line.
constexpr size_t refs_line_limit = 1014;

// The chain is kept newest first while reading; the list is printed oldest first.
static refrec *reverse_refs(refrec *r) {
  refrec *prev = nullptr;
  while (r) {
    refrec *next = r->next;
    r->next = prev;
    prev = r;
    r = next;
  }
  return prev;
}

static void append_legend(std::string &out, const refrec *r) {
  out.append("(SEG=");
  out.append(r->seg ? name_of(r->seg) : "None");
  if (r->proc) {
    out.append(", PROC=");
    out.append(name_of(r->proc));
  }
  out.append(", FILE=");
  out.append(r->file ? r->file : "None");
  out.append(")");
}

// Groups are runs of equal segment, PROC and file, compared as the very same records and
// interned names: a combination that comes back after another starts a group of its own.
static bool same_group(const refrec *a, const refrec *b) {
  return a->seg == b->seg && a->proc == b->proc && a->file == b->file;
}

void print_refs(refrec *chain) {
  if (norefs || !chain)
    return;
  refrec *head = reverse_refs(chain);
  linebuf.assign("           -refs- ");
  append_legend(linebuf, head);
  const refrec *group = head;
  for (const refrec *r = head; r; r = r->next) {
    if (r != head && (!same_group(r, group) || linebuf.size() > refs_line_limit)) {
      printline(linebuf);
      linebuf.assign(18, ' ');
      append_legend(linebuf, r);
      group = r;
    }
    char num[8];
    num[0] = ' ';
    auto res = std::to_chars(num + 1, num + sizeof num, static_cast<int>(r->line));
    linebuf.append(num, static_cast<size_t>(res.ptr - num));
  }
  printline(linebuf);
}

} // namespace telvo
