// Reference lists: under every entry, the places that refer to its symbol, in reading
// order, grouped by the segment, PROC and file in which they lie.

#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/base.h"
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

// Every context's legend, made once a report: a legend then costs the copy of a few dozen
// bytes, where making it reads three records and their names from all over the store.
// Blocks of contexts are shared out among threads, each block's text a string of its own.
bool make_legends(legend_texts &out, const store &st) {
  const std::vector<refctx> &ctxs = st.refs.ctxs;
  size_t n = ctxs.size();
  size_t blocks = (n + legend_block - 1) / legend_block;
  out.blocks.assign(blocks, std::string());
  out.at.reset(new legend_texts::place[n]); // each filled by its block's thread
  std::atomic<bool> too_long{false};
  parallel_for(blocks, blocks > 1 ? st.threads.workers() : 1, [&](size_t b, unsigned) {
    std::string &text = out.blocks[b];
    for (size_t c = b * legend_block; c < std::min(n, (b + 1) * legend_block); c++) {
      size_t from = text.size();
      append_legend(text, ref_group{ctxs[c].seg, ctxs[c].proc, ctxs[c].file, {}});
      if (text.size() > UINT32_MAX) {
        too_long = true; // names of gigabytes: legends are made where they are used
        return;
      }
      out.at[c] = {static_cast<uint32_t>(from), static_cast<uint32_t>(text.size() - from)};
    }
  });
  return !too_long;
}

// Each group starts a line under its legend; a line that has grown past the limit ends
// before its next number, which goes on under the same legend. The first number of a
// group always stands on the group's line, however long its legend. The legend is made
// once a group and copied to the lines that go on.
void format_refs(text_lines &out, const store &st, const symrec *r, size_t from, size_t to,
                 const legend_texts *legends) {
  static const char first[] = "           -refs- ";
  std::string &t = out.text;
  const int16_t *first_ref = st.refs.line + ref_begin(st, r); // where "-refs-" stands
  for (const ref_group &g : ref_groups(&st.refs, from, to - from)) {
    size_t start = t.size();
    if (g.lines.data() == first_ref)
      t.append(first, sizeof first - 1);
    else
      t.append(18, ' ');
    if (legends) {
      uint32_t c = st.refs.ctx[g.lines.data() - st.refs.line];
      const legend_texts::place &p = legends->at[c];
      t.append(legends->blocks[c / legend_block], p.from, p.len);
    } else {
      append_legend(t, g);
    }
    size_t legend_at = start + 18;
    size_t legend_len = t.size() - legend_at;
    size_t line_start = start;
    size_t legend_end = t.size();
    for (int16_t line : g.lines) {
      if (t.size() - line_start > refs_line_limit && t.size() != legend_end) {
        std::string legend = t.substr(legend_at, legend_len); // a long group only
        out.end_line();
        line_start = t.size();
        t.append(18, ' ');
        t.append(legend);
        legend_end = t.size();
      }
      char num[8];
      num[0] = ' ';
      auto res = std::to_chars(num + 1, num + sizeof num, static_cast<int>(line));
      t.append(num, static_cast<size_t>(res.ptr - num));
    }
    out.end_line();
  }
}

void report_writer::print_refs(const settings &cfg, const store &st, const symrec *r) {
  ref_span refs = refs_of(st, r);
  if (cfg.norefs || !refs.count())
    return;
  text_lines lines;
  format_refs(lines, st, r, refs.begin, refs.end);
  size_t at = 0;
  for (size_t end : lines.ends) {
    printline(std::string_view(lines.text).substr(at, end - at));
    at = end;
  }
}

} // namespace telvo
