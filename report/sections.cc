// The report's stream (its buffer, write errors, its end and its abandonment) and the
// three sections about the linked program as a whole: segments, global PROCs, publics.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "base/base.h"
#include "report/report.h"

namespace telvo {

// What the open report keeps for its lists goes with it.
void report_writer::forget_lists() {
  open_legends.reset();
  no_legends = false;
  kept_texts.clear();
}

// A part's text is up to about this long (4,096 reference lines of some seventy bytes);
// a fresh text has the room at once.
constexpr size_t part_text_bytes = 320 * 1024;

std::vector<text_lines> report_writer::take_part_texts(size_t n) {
  std::vector<text_lines> texts(n);
  for (text_lines &t : texts) {
    if (!kept_texts.empty()) {
      t = std::move(kept_texts.back());
      kept_texts.pop_back();
      continue;
    }
    t.text.reserve(part_text_bytes);
    have_pages(t.text.data(), t.text.data() + part_text_bytes);
  }
  return texts;
}

void report_writer::keep_part_texts(std::vector<text_lines> &texts) {
  for (text_lines &t : texts) {
    t.clear();
    kept_texts.push_back(std::move(t));
  }
  texts.clear();
}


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

// "%8.8s" of the address text, which is never longer than 8.
static void append_addr(std::string &out, uint32_t addr, char fmt) {
  size_t at = out.size();
  append_hexaddr(out, addr, fmt);
  size_t n = out.size() - at;
  if (n < 8)
    out.insert(at, 8 - n, ' ');
}

std::string_view name_or_none(const char *name) { return name ? name : "None"; }
std::string_view name_or_none(const symrec *r) { return r ? name_of(r) : "None"; }

void report_writer::start_report(const settings &cfg) {
  // A report left open by an earlier run in this process; lists this run began to sort
  // stay.
  if (sorting_for(cfg)) {
    forget_lists();
    report_file = nullptr;
    if (outs)
      outs->abandon_outfile();
  } else {
    abandon_report();
  }
  outs = cfg.outs;
  const std::string &name = cfg.rptname;
  outs->lock_outputs(os_path(name)); // until every output of this run is in place
  report_file = outs->open_outfile(os_path(name));
  if (!report_file) {
    if (errno == ENOSPC || errno == EDQUOT)
      error("Cannot Write Report File, %s", name.c_str());
    error("Cannot Open Report File, %s", name.c_str());
  }
  // The page formatter hands the stream big writes of its own: a buffer of the stream's
  // would only copy them once more.
  std::setvbuf(report_file, nullptr, _IONBF, 0);
  if (!cfg.quiet) {
    std::string shown = name;
    upper(&shown);
    std::printf("Writing report file:   %s\n", shown.c_str());
  }
  initprint(report_file, cfg);
}

bool report_writer::report_open() { return report_file != nullptr; }

const legend_texts *report_writer::report_legends(const settings &cfg, const store &st) {
  if (!report_file || cfg.norefs || !st.refs.grouped || no_legends)
    return nullptr;
  if (!open_legends) {
    auto made = std::make_unique<legend_texts>();
    if (!make_legends(*made, st)) {
      no_legends = true;
      return nullptr;
    }
    open_legends = std::move(made);
  }
  return open_legends.get();
}

void report_writer::end_report() {
  forget_lists();
  if (!report_file)
    return;
  finish_sorting();
  flushprint();
  report_file = nullptr;
  bool ok = outs->finish_outfile(); // closes the file whatever happens; commit_outputs places it
  if (!ok)
    report_write_failed();
}

void report_writer::abandon_report() {
  abandon_sorting();
  forget_lists();
  report_file = nullptr;
  if (outs)
    outs->abandon_outfile();
}

// r's references as the report shows them: none under -NOREFS.
static ref_span shown_refs(const settings &cfg, const store &st, const symrec *r) {
  return cfg.norefs ? ref_span{} : refs_of(st, r);
}

// Where the parts of the entries a[0 .. n) begin, and where the last ends. A long list of
// references is cut too, at a group's start.
std::vector<entry_cursor> cut_parts(const settings &cfg, const store &st, const rec_list &a,
                                    size_t n, std::vector<size_t> *sizes) {
  std::vector<entry_cursor> cuts{{0, no_ref}};
  size_t size = 0;
  size_t limit = first_part_refs;
  auto cut_at = [&](entry_cursor c, size_t part_size) {
    cuts.push_back(c);
    if (sizes)
      sizes->push_back(part_size);
    limit = std::min(2 * limit, part_refs);
  };
  for (size_t e = 0; e < n; e++) {
    size++;
    ref_span refs = shown_refs(cfg, st, a[e]);
    size_t at = refs.begin, end = refs.end;
    while (size + (end - at) > limit) {
      size_t cut = at + std::max<size_t>(limit > size ? limit - size : 0, 1);
      while (cut < end && st.refs.ctx[cut] == st.refs.ctx[cut - 1])
        cut++;
      if (cut >= end)
        break; // the rest is one group
      cut_at({e, cut}, size + (cut - at));
      at = cut;
      size = 0;
    }
    size += end - at;
    if (size >= limit && e + 1 < n) {
      cut_at({e + 1, no_ref}, size);
      size = 0;
    }
  }
  cut_at({n, no_ref}, size);
  return cuts;
}

void format_part(text_lines &out, const settings &cfg, const store &st, const rec_list &a,
                 entry_cursor at, entry_cursor stop, entry_format format,
                 const legend_texts *legends) {
  while (at.e != stop.e || at.ref != stop.ref) {
    const symrec *r = a[at.e];
    ref_span refs = shown_refs(cfg, st, r);
    if (at.ref == no_ref) {
      format(out.text, cfg, r);
      out.end_line();
      if (refs.count())
        at.ref = refs.begin;
      else
        at = {at.e + 1, no_ref};
      continue;
    }
    size_t end = refs.end;
    if (stop.e == at.e && stop.ref != no_ref)
      end = stop.ref;
    format_refs(out, st, r, at.ref, end, legends);
    at.ref = end;
    if (end == refs.end)
      at = {at.e + 1, no_ref};
  }
}

// The entries of a section in report order, each with its references; from the first
// entry on, pages begun within the list repeat its column headings.
void report_writer::print_entries(const settings &cfg, const store &st, const symtab *t, const char *cols1,
                   const char *cols2, entry_format format) {
  sorted_list sorted = sorted_entries(cfg, st, t);
  const rec_list &a = sorted.entries;
  const std::vector<entry_cursor> &cuts = sorted.cuts;
  const legend_texts *legends = report_legends(cfg, st);
  size_t parts = cuts.size() - 1;
  auto threads = static_cast<unsigned>(std::min<size_t>(st.threads.workers(), parts));
  std::vector<text_lines> slots = take_part_texts(in_order_slots(threads));
  in_order(
      threads, [&](size_t i, size_t) { return i < parts; },
      [&](size_t i, size_t slot) {
        slots[slot].clear();
        format_part(slots[slot], cfg, st, a, cuts[i], cuts[i + 1], format, legends);
      },
      [&](size_t i, size_t slot) {
        const text_lines &part = slots[slot];
        std::string_view text = part.text;
        size_t at = 0;
        for (size_t end : part.ends) {
          printline(text.substr(at, end - at));
          at = end;
          if (i == 0 && end == part.ends[0]) {
            legend1 = cols1;
            legend2 = cols2;
          }
        }
      });
  keep_part_texts(slots);
  legend1.clear();
  legend2.clear();
}

// The frame shared by the three sections: heading, column headings, the entries, and a
// new page for whatever follows.
void report_writer::global_section(const settings &cfg, const store &st, const symtab *t, const char *heading, const char *cols1,
                           const char *cols2, bool gap, entry_format format) {
  put_heading(heading);
  printline(cols1);
  printline(cols2);
  if (gap)
    printline("");
  print_entries(cfg, st, t, cols1, cols2, format);
  ejpage();
}

void report_writer::report_segs(const settings &cfg, const store &st) {
  global_section(cfg, st, &st.segsyms, "SEGMENT INFORMATION", "    Segment Name      Address",
                 "--------------------  --------", false,
                 [](std::string &out, const settings &c, const symrec *r) {
                   append_left(out, name_of(r), 20, true);
                   out.append("  ");
                   append_addr(out, r->addr(), c.addr_fmt);
                 });
}

void report_writer::report_pubprocs(const settings &cfg, const store &st) {
  global_section(cfg, st, &st.publicprocs, "GLOBAL PROC INFORMATION",
                 "     PROC Name          Addr    Home filename   Line   Home Segment",
                 "--------------------  --------  --------------  ----- --------------", true,
                 [](std::string &out, const settings &c, const symrec *r) {
                   append_left(out, name_of(r), 20, true);
                   out.append("  ");
                   append_addr(out, r->addr(), c.addr_fmt);
                   out.append("  ");
                   append_left(out, name_or_none(r->file()), 14, true);
                   out.append("  ");
                   append_number(out, r->line, 5);
                   out.append("  ");
                   append_left(out, name_or_none(r->seg()), 15, true);
                 });
}

void report_writer::report_publics(const settings &cfg, const store &st) {
  global_section(cfg, st, &st.publicsyms, "PUBLIC SYMBOL INFORMATION",
                 "    Symbol Name         Addr        Segment        Defined In    Line",
                 "--------------------  --------  ---------------  --------------  -----", true,
                 [](std::string &out, const settings &c, const symrec *r) {
                   append_left(out, name_of(r), 20, false); // long names pushed, not cut
                   out.append("  ");
                   append_addr(out, r->addr(), c.addr_fmt);
                   out.append("  ");
                   append_left(out, name_or_none(r->seg()), 15, true);
                   out.append("  ");
                   append_left(out, name_or_none(r->file()), 14, true);
                   out.append("  ");
                   append_number(out, r->line, 5);
                 });
}

} // namespace telvo
