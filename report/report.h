// The report writer: page formatter, global and module sections, reference lists.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "output/output.h"
#include "store/settings.h"
#include "store/store.h"

namespace telvo {

// page.cc
// Where printline may fold text under the given limit: a position from 1 to limit that
// holds a space, the highest such; -1 when the text fits or has no such space.
long find_break(int16_t limit, std::string_view text);

// Lines of text one after another, as built before printing: line i is
// text[ends[i-1] .. ends[i]) (from 0 for the first).
struct text_lines {
  std::string text;
  std::vector<size_t> ends;
  void end_line() { ends.push_back(text.size()); }
  void clear() {
    text.clear();
    ends.clear();
  }
};
// Every context's legend text, "(SEG=..., FILE=...)": that of context c is at[c] in
// blocks[c / legend_block].
constexpr size_t legend_block = 4096;
struct legend_texts {
  struct place {
    uint32_t from, len;
  };
  std::vector<std::string> blocks;
  std::unique_ptr<place[]> at;
};
// False when the legends are too long to be kept so.
bool make_legends(legend_texts &out, const store &st);

// sections.cc
// Field helpers shared by the section writers: printf's "%-W.Ps" and "%Wu", for text
// of any length.
void append_left(std::string &out, std::string_view text, size_t width, bool cut);
void append_number(std::string &out, unsigned value, size_t width);
std::string_view name_or_none(const char *name);
std::string_view name_or_none(const symrec *r);
// Formats one entry line of a section, appending it to out. Runs on worker threads: it
// may read only its arguments.
using entry_format = void (*)(std::string &out, const settings &cfg, const symrec *r);

// Where formatting a list of entries stands: at entry e's own line (ref == no_ref), or at
// the group of its references that starts at reference position ref.
struct entry_cursor {
  size_t e;
  size_t ref;
};
constexpr size_t no_ref = SIZE_MAX;
// A list of entries is cut into parts of about this many references (an entry line counts
// as one), each cut at a group's start; worker threads format the parts, and printline
// prints them in order. A small part keeps the text waiting to be printed small.
constexpr size_t part_refs = 4096;
// A list's first part is smaller, and each next one twice as big up to part_refs: the
// report's thread prints the first part as soon as it is made, not once a whole part of
// each worker is.
constexpr size_t first_part_refs = part_refs / 16;
// Where the parts of the entries a[0 .. n) begin, and where the last ends ({n, no_ref});
// sizes, unless null, receives each part's size as counted for cutting.
std::vector<entry_cursor> cut_parts(const settings &cfg, const store &st, const rec_list &a,
                                    size_t n, std::vector<size_t> *sizes = nullptr);
// Appends the lines from one cut to the next: entry lines and reference lines. Safe on any
// thread.
void format_part(text_lines &out, const settings &cfg, const store &st, const rec_list &a,
                 entry_cursor at, entry_cursor stop, entry_format format,
                 const legend_texts *legends = nullptr);

// sort_ahead.cc
// A list's entries in report order, from sort_table, and its parts from cut_parts.
struct sorted_list {
  rec_list entries;
  std::vector<entry_cursor> cuts;
  std::vector<size_t> sizes;
};

// refs.cc
// The reference lines of the groups that start at reference positions from to to, a group
// boundary, of r's references; each line ended once it has grown past refs_line_limit
// characters. legends, when not null, are st's. Safe on any thread.
void format_refs(text_lines &out, const store &st, const symrec *r, size_t from, size_t to,
                 const legend_texts *legends = nullptr);

class sort_ahead; // sort_ahead.cc

// The paginated report of one run: its file, the page formatter's place in it, what its
// lists keep between them, and the thread that sorts its lists ahead. Made per run (a
// run's context holds one); whatever is open when it goes is dropped as a failed run's.
// Writers only read the settings and the store; printing never changes what it prints.
class report_writer {
public:
  report_writer();
  ~report_writer();
  report_writer(const report_writer &) = delete;
  report_writer &operator=(const report_writer &) = delete;

  // page.cc: the one road by which text reaches the report.
  std::string legend1; // column headings repeated in every page header
  std::string legend2;
  // Starts a report on fp, with the page size and address form of cfg.
  void initprint(FILE *fp, const settings &cfg);
  void flushprint(); // what the page formatter holds goes to its stream: before it is closed
  void printline(std::string_view text);
  void ejpage();
  void put_heading(std::string_view text);
  const char *hexaddr(uint32_t addr); // valid until the next call

  // sections.cc
  void start_report(const settings &cfg); // the report cfg.rptname
  void report_segs(const settings &cfg, const store &st);
  void report_pubprocs(const settings &cfg, const store &st);
  void report_publics(const settings &cfg, const store &st);
  void end_report();
  void abandon_report(); // after a fatal error: the partly written report is dropped
  bool report_open();
  [[noreturn]] void report_write_failed();
  void print_entries(const settings &cfg, const store &st, const symtab *t, const char *cols1,
                     const char *cols2, entry_format format);
  // n texts for parts, empty: their memory is kept from one list of the open report to the
  // next (fresh memory costs a fault a page as it is written), and given back with
  // keep_part_texts once the list is printed. The report's thread only.
  std::vector<text_lines> take_part_texts(size_t n);
  void keep_part_texts(std::vector<text_lines> &texts);
  // The legends of st's contexts, made on first use while a report is open (null when none
  // is, or under -NOREFS): the report's lists are all of one store.
  const legend_texts *report_legends(const settings &cfg, const store &st);

  // sort_ahead.cc
  // t's sorted list. While a report is open, the lists that it prints later are sorted
  // meanwhile on a thread of their own, in the order the report prints them.
  sorted_list sorted_entries(const settings &cfg, const store &st, const symtab *t);
  void finish_sorting();  // at the report's end: a failure of the sorting thread ends the run
  void abandon_sorting(); // the sorting thread stopped, its lists freed
  // Begins sorting the report's lists before the report is open; start_report keeps them.
  void start_sorting(const settings &cfg, const store &st);
  bool sorting_for(const settings &cfg); // the lists being sorted are for cfg's report
  // Runs fn while the sorting thread, if any, reads no table through the name index: fn may
  // give the index back (list_globals).
  void while_not_sorting_globals(const std::function<void()> &fn);

  // unresolved.cc: the report's section of names referenced but defined nowhere.
  void report_unresolved(const settings &cfg, const store &st);
  // modules.cc
  void report_mlocals(const settings &cfg, const store &st);
  // refs.cc: all the reference lines under r's entry, printed; none under -NOREFS.
  void print_refs(const settings &cfg, const store &st, const symrec *r);

private:
  void count_written(size_t n);
  void put_bytes(const char *data, size_t n);
  void write_bytes(const char *data, size_t n);
  void set_date(const settings &cfg);
  void page_header();
  void put_line(std::string_view text, int tabs);
  void forget_lists();
  void global_section(const settings &cfg, const store &st, const symtab *t, const char *heading,
                      const char *cols1, const char *cols2, bool gap, entry_format format);

  // The page formatter.
  std::string date;           // the stamp of every page; made once per report
  std::string subtitle = " "; // may be cut by a narrow page, and stays cut
  FILE *report_fp = nullptr;
  uint16_t pagewidth = 0; // the report's settings, kept for the report's length
  uint16_t pagelength = 0;
  char addr_fmt = 0;
  std::string report_name; // as typed, for messages
  uint16_t linecount = 0;
  uint16_t pageno = 0;
  bool ejectpending = false;
  char addrbuf[16] = {};   // hexaddr's result: at most "ffffffff" or "ff:ffff"
  std::string outbuf;      // one physical line on its way out; reused, never shrinks
  uint64_t written = 0;    // bytes handed to the stream
  uint64_t next_writeback = 0;
  // The report's bytes gather here and go to the stream in big writes.
  std::unique_ptr<char[]> pending;
  size_t pending_len = 0;

  // The open report and what its lists keep.
  FILE *report_file = nullptr;
  outputs *outs = nullptr; // the run's, from the settings the report was begun with
  std::unique_ptr<legend_texts> open_legends; // of the open report's store, once made
  bool no_legends = false; // the open report's store has legends too long to be kept
  std::vector<text_lines> kept_texts; // part texts between lists of the open report
  std::unique_ptr<sort_ahead> sorter; // for the open report
};

} // namespace telvo
