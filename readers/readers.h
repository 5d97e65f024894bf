// The input readers: cross-reference files and the linker symbol file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "symbols/symbols.h"

namespace telvo {

// xref.cc

// Hands out the lines of one input file, each with its line break, straight from a big
// buffer it owns: no line is copied. The file is read in blocks of read_block bytes; a
// line longer than the buffer grows it, so lines of any length come whole. A last line
// without a line break is never handed out (a cut-off line or an end-of-file mark must
// not become data). Failing to open or to read the file, or a file that is not a regular
// file, ends the run with fail_fmt and the shown name. A line too long for the buffer
// that holds a NUL ends the run with bad_fmt before the buffer grows, so a file of NULs
// with no line break is refused after one block instead of being held whole.
struct line_reader {
  int fd;
  std::unique_ptr<char, void (*)(void *)> buf;
  size_t cap;   // bytes at buf
  size_t start; // first byte not yet handed out
  size_t scan;  // bytes before this hold no line feed after start
  size_t end;   // bytes read so far into buf
  bool eof;
  const char *fail_fmt;
  const char *bad_fmt;
  const char *shown;

  line_reader(const char *path, const char *fmt, const char *bad, const char *name);
  ~line_reader();
  line_reader(const line_reader &) = delete;
  line_reader &operator=(const line_reader &) = delete;
  bool next(std::string_view *line); // false at the end of the file
};

constexpr size_t read_block = 1 << 20;

enum class xref_part { first_line, defs, refs };

// What reading one cross-reference file carries from line to line.
struct xref_state {
  infile *f;
  xref_part part;
  bool header;            // the file began with a "#" line
  std::string header_name; // its first word: the file of every later line
  const char *header_ref; // header_name interned, once a line has needed it
  std::string_view shown; // f->name, for the home-file test
  // The records the last reference line found for its name, segment and PROC. In the
  // reference section only unknowns grows, and only by names no table holds, so a
  // record once found stays the answer for its name until the file ends.
  symrec *last_name;
  symrec *last_seg;
  symrec *last_proc;
  refctx ctx;        // the place of the last reference line, and its context id
  uint32_t last_ctx; // 0: none yet
};

void getxref(infile *f);
void start_xref(xref_state *s, infile *f);
// One line of the file, line break included; ends the run when the line is bad.
void xref_line(xref_state *s, std::string_view line);
// Splits line into exactly nfields fields (views into line). False when the line is bad:
// it holds a byte outside 33..127 other than separating spaces or a trailing run of
// spaces, CRs and LFs, or more fields than nfields, or ends before nfields fields.
bool tokenize(std::string_view line, int nfields, std::string_view *fields);
// A line field: optional sign and decimal digits, wrapped to 16 bits; no digit gives 0.
uint16_t line_number(std::string_view field);

// symfile.cc
void getsyms(infile *f);
bool two_spaces(std::string_view line);

enum class sym_layout { plain, tagged };

// One line of the symbol file, line break included; layout starts plain and turns tagged
// at the first line that is not a plain line. Ends the run when the line is bad.
void sym_line(infile *f, sym_layout *layout, std::string_view line);

// Scanning as C's "%s" and "%lx" do, over views: white space is ' ', \t, \n, \v, \f, \r.
// Each advances *pos past what it took and returns false when nothing matched.
bool scan_word(std::string_view text, size_t *pos, std::string_view *word);
bool scan_hex(std::string_view text, size_t *pos, uint32_t *value);

} // namespace telvo
