// The module sections: for every cross-reference file in command order, its local PROCs
// and its local symbols, each entry with its references. Modules run on from page to
// page; only the page length breaks them.
// Most modules are small, so the section is printed as one stream: the calling thread
// sorts each module's lists and lays out its lines as steps, worker threads format the
// steps a part at a time, and printline prints the parts in order.

#include <cstdlib>
#include <deque>
#include <memory>

#include "base/base.h"
#include "report/report.h"

namespace telvo {

namespace {

void name_and_line(std::string &out, const symrec *r) {
  append_left(out, name_of(r), 20, true);
  out.append("  ");
  append_number(out, r->line, 5);
  out.append("  ");
}

void format_proc(std::string &out, const settings &, const symrec *r) {
  name_and_line(out, r);
  append_left(out, name_or_none(r->file()), 14, true);
  out.append("  ");
  append_left(out, name_or_none(r->seg()), 14, true);
}

void format_local(std::string &out, const settings &, const symrec *r) {
  name_and_line(out, r);
  append_left(out, name_or_none(r->seg()), 14, true);
  out.append("  ");
  append_left(out, name_or_none(r->proc()), 14, true);
}

const char cols2[] = "--------------------  -----  --------------  --------------";

using shared_list = std::shared_ptr<const rec_list>;

// One step of the section: a line, or a part of a list of entries. The column headings
// that pages repeat change from the first entry's line on, and back at the list's end.
struct step {
  std::string line; // when list is null
  shared_list list;
  entry_cursor from{}, to{};
  entry_format format = nullptr;
  const char *legend = nullptr; // the list's first part: its column headings
  bool list_end = false;        // after this step the pages repeat no headings
  size_t size = 1;              // as counted for cutting parts
};

enum class legend_change { set, clear };

// What a part holds: its steps (from the calling thread), then its lines and the places
// among them where the column headings change (from a worker).
struct part {
  std::vector<step> steps;
  text_lines lines;
  std::vector<std::pair<size_t, std::pair<legend_change, const char *>>> changes;
};

// The section's steps, made a module at a time as parts ask for them.
class module_steps {
public:
  module_steps(report_writer &w, const settings &cfg, const store &st)
      : w_(w), cfg_(cfg), st_(st), next_(st.infiles) {}

  // The steps of the next part into out; false after the last.
  bool next_part(std::vector<step> &out) {
    out.clear();
    size_t size = 0;
    size_t limit = limit_;
    limit_ = std::min(2 * limit_, part_refs);
    while (size < limit) {
      if (pending_.empty() && !add_module())
        break;
      size += pending_.front().size;
      out.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    return !out.empty();
  }

private:
  void line(std::string text) {
    pending_.emplace_back();
    pending_.back().line = std::move(text);
  }

  void heading(const std::string &text) {
    std::string rule(text.size(), '-');
    line(rule);
    line(text);
    line(rule);
    line("");
  }

  // One list of a module: column headings (or the line saying it is empty), the entries,
  // and two empty lines.
  void list(const symtab *t, const char *cols1, const char *none, entry_format format) {
    if (t->live) {
      line(cols1);
      line(cols2);
      line("");
    } else {
      line(none);
    }
    sorted_list parts = w_.sorted_entries(cfg_, st_, t);
    shared_list sorted = std::make_shared<const rec_list>(std::move(parts.entries));
    const std::vector<entry_cursor> &cuts = parts.cuts;
    const std::vector<size_t> &sizes = parts.sizes;
    for (size_t k = 0; k + 1 < cuts.size(); k++) {
      step &s = pending_.emplace_back();
      s.list = sorted;
      s.from = cuts[k];
      s.to = cuts[k + 1];
      s.format = format;
      s.legend = k == 0 ? cols1 : nullptr;
      s.list_end = k + 2 == cuts.size();
      s.size = sizes[k];
    }
    line("");
    line("");
  }

  bool add_module() {
    const infile *f = next_;
    if (!f)
      return false;
    next_ = f->next;
    heading(std::string("PROC SYMBOL REPORT FOR FILE ") + f->name);
    list(&f->procs, "     PROC Name        Line   Home Filename   Home Segment",
         "No Local PROCs    ", format_proc);
    heading(std::string("LOCAL SYMBOL REPORT FOR FILE ") + f->name + ' ');
    list(&f->locals, "    Symbol Name       Line   Home Segment      Home PROC",
         "No Local Symbols. ", format_local);
    return true;
  }

  report_writer &w_;
  const settings &cfg_;
  const store &st_;
  const infile *next_;
  size_t limit_ = first_part_refs; // the next part's size
  std::deque<step> pending_;
};

void make_part(part &p, const settings &cfg, const store &st, const legend_texts *legends) {
  p.lines.clear();
  p.changes.clear();
  for (const step &s : p.steps) {
    if (!s.list) {
      p.lines.text.append(s.line);
      p.lines.end_line();
      continue;
    }
    size_t first = p.lines.ends.size();
    format_part(p.lines, cfg, st, *s.list, s.from, s.to, s.format, legends);
    if (s.legend && p.lines.ends.size() > first)
      p.changes.push_back({first + 1, {legend_change::set, s.legend}});
    if (s.list_end)
      p.changes.push_back({p.lines.ends.size(), {legend_change::clear, nullptr}});
  }
  p.steps.clear(); // the sorted lists go as soon as no part needs them
}

void apply(report_writer &w, const std::pair<legend_change, const char *> &c) {
  if (c.first == legend_change::set) {
    w.legend1 = c.second;
    w.legend2 = cols2;
  } else {
    w.legend1.clear();
    w.legend2.clear();
  }
}

void print_part(report_writer &w, const part &p) {
  std::string_view text = p.lines.text;
  size_t at = 0, next_change = 0;
  for (size_t i = 0; i <= p.lines.ends.size(); i++) {
    for (; next_change < p.changes.size() && p.changes[next_change].first == i; next_change++)
      apply(w, p.changes[next_change].second);
    if (i == p.lines.ends.size())
      break;
    size_t end = p.lines.ends[i];
    w.printline(text.substr(at, end - at));
    at = end;
  }
}

} // namespace

void report_writer::report_mlocals(const settings &cfg, const store &st) {
  module_steps steps(*this, cfg, st);
  const legend_texts *legends = report_legends(cfg, st);
  unsigned threads = st.threads.workers();
  std::vector<part> parts(in_order_slots(threads));
  std::vector<text_lines> texts = take_part_texts(parts.size());
  for (size_t i = 0; i < parts.size(); i++)
    parts[i].lines = std::move(texts[i]);
  in_order(
      threads, [&](size_t, size_t slot) { return steps.next_part(parts[slot].steps); },
      [&](size_t, size_t slot) { make_part(parts[slot], cfg, st, legends); },
      [&](size_t, size_t slot) { print_part(*this, parts[slot]); });
  for (size_t i = 0; i < parts.size(); i++)
    texts[i] = std::move(parts[i].lines);
  keep_part_texts(texts);
}

} // namespace telvo
