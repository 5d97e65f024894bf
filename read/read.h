// The input readers: cross-reference files and the linker symbol file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace telvo {

class thread_team; // base/base.h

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

// Reading a cross-reference file has two halves. Parsing (any thread, no store) splits
// the file into pieces of whole lines and each piece into plain lists; merging (the
// run's thread, in command order) applies the lists to the store, so that everything
// that depends on order comes out as if the lines were read one by one.

enum class read_error : uint8_t { none, cannot_open, bad_line, out_of_memory };
// Reads fd on to the end of the line it is in, holding nothing: whether a line break, the
// end of the file or a read error came first. Both readers judge a long bad line by it,
// as the final bytes of a file, without a line break, are no line at all.
enum class skipped { to_line_break, to_end, read_failed };
skipped skip_to_line_break(int fd);

struct xref_def {
  std::string_view name, file, seg, proc; // file: the header's word in a file with one
  uint32_t hash;                          // of name
  uint32_t seg_hash, proc_hash;           // hashed by the parser, off the merging thread
  uint16_t line;
  char kind, scope; // first bytes of their fields, or 0
  bool home;        // the file is the module itself
};
struct xref_name {
  std::string_view text;
  uint32_t hash;
};
struct xref_place {
  std::string_view seg, proc, file;
  uint32_t first_ref; // the piece's first reference at this place
};
// Reference lines, by indices into the piece's names and places: a piece names each
// distinct name and place once, so merging looks each up once.
struct xref_ref {
  uint32_t name;
  uint32_t place;
  uint16_t line;
};

struct xref_piece {
  std::unique_ptr<char[]> buf; // the lines; every view of the lists points here or into header_name
  size_t buf_cap = 0;
  size_t size = 0; // bytes held, for the bound on reading ahead
  bool header = false;
  std::string header_name;
  std::vector<xref_def> defs; // all before any reference of the piece, as in the file
  std::vector<xref_name> names;
  std::vector<xref_place> places;
  std::vector<xref_ref> refs;
  read_error error = read_error::none; // the file's first failure; nothing of the piece counts

  // The merge's answers, with which the references are logged (log_refs), on another
  // thread if need be: by name, its symbol (ref_id) and definition line; by place, its
  // context's segment, PROC and file (filled only for the places of logged references);
  // and blocks for the log, made ahead.
  std::vector<uint32_t> ids;
  std::vector<uint16_t> def_lines;
  std::vector<refctx> at;
  std::vector<char *> log_blocks;
  std::vector<uint32_t> ctx; // by place: its context's number, once logged; 0 before
  const infile *module = nullptr; // the file the piece is of, for refstore::module_runs
  std::unique_ptr<xref_piece> next; // the piece after it in a queue of the reading pool

  // Empties the piece for another file or piece, keeping its memory.
  void reuse() {
    size = 0;
    header = false;
    defs.clear();
    names.clear();
    places.clear();
    refs.clear();
    log_blocks.clear();
    error = read_error::none;
  }
};

// What parsing carries from line to line of one file, and its own tables for naming each
// name and place of a piece once.
struct xref_parser {
  std::string_view shown; // the file's shown name, for the home-file test
  xref_part part = xref_part::first_line;
  bool header = false;
  std::string header_name;
  std::vector<uint32_t> name_slots; // id + 1; 0 is empty
  std::vector<uint32_t> place_slots;

  explicit xref_parser(std::string_view name) : shown(name) {}
  void start_piece(xref_piece *p);
  bool line(xref_piece *p, std::string_view text); // false: the line is bad
};

// One file read piece by piece: pieces of at most about piece_bytes, each of whole lines.
constexpr size_t piece_bytes = 4 << 20;
// The run's first file comes in a small piece first: the merge, which waits for it, can
// begin once that is parsed, not the whole file.
constexpr size_t first_piece_bytes = 64 << 10;
// The first piece's bytes at most for file i of the command.
constexpr size_t first_piece_of(size_t i) { return i == 0 ? first_piece_bytes : piece_bytes; }

struct xref_source {
  int fd = -1;
  bool opened = false, finished = false;
  const infile *f;
  xref_parser parser;
  std::string carry; // a line begun at the end of the last piece
  size_t line_cap = 0; // see nul_in_long_line
  size_t piece_cap;    // the next piece's bytes at most: piece_bytes, or less for a first
  bool nul_in_long_line(const char *line, size_t len) const;

  // first_piece: the first piece's bytes at most; the pieces after it grow four times
  // over up to piece_bytes.
  explicit xref_source(const infile *file, size_t first_piece = piece_bytes)
      : f(file), parser(file->name), piece_cap(first_piece) {}
  ~xref_source();
  xref_source(const xref_source &) = delete;
  xref_source &operator=(const xref_source &) = delete;
  // Fills *p with the next piece; false when it was the last (or failed).
  bool next(xref_piece *p);
};

// The merging half: the store's side of a piece, raised errors included. It is two
// steps, which may run on two threads, log_refs a piece behind merge_names: merge_names
// applies the definitions and finds the answers (ids, def_lines, at) with the tables as
// they stand at the piece; log_refs then logs the references from those answers alone,
// touching no table or record, pieces in order.
// A piece of at least team_names distinct names has its lookups made on team, when one is
// given, with the same answers.
void merge_piece(store &st, infile *f, xref_piece &p, thread_team *team = nullptr);
void merge_names(store &st, infile *f, xref_piece &p, thread_team *team = nullptr);
constexpr size_t team_names = 1024;
void log_refs(store &st, xref_piece &p);
// After f's last piece: its own tables are only listed from now on, and freeze.
void finish_module(store &st, infile *f);
[[noreturn]] void raise_read_error(const infile *f, read_error e);

// Reads the cross-reference files of st.infiles, in command order, on worker threads;
// calls before(f) on the run's thread as file f's turn comes, before its first failure.
void read_xrefs(store &st, void (*before)(const infile *));
// One file, on this thread.
void getxref(store &st, infile *f);
// One line, line break included, on this thread: for tests.
struct xref_state {
  store *st;
  infile *f;
  xref_parser parser;
  xref_state(store &s, infile *file) : st(&s), f(file), parser(file->name) {}
};
void xref_line(xref_state *s, std::string_view line);
// Splits line into exactly nfields fields (views into line). False when the line is bad:
// it holds a byte outside 33..127 other than separating spaces or a trailing run of
// spaces, CRs and LFs, or more fields than nfields, or ends before nfields fields.
bool tokenize(std::string_view line, int nfields, std::string_view *fields);
// A line field: optional sign and decimal digits, wrapped to 16 bits; no digit gives 0.
uint16_t line_number(std::string_view field);

// symfile.cc
void getsyms(store &st, infile *f);
bool two_spaces(std::string_view line);

enum class sym_layout { plain, tagged };

// One line of the symbol file, line break included; layout starts plain and turns tagged
// at the first line that is not a plain line. Ends the run when the line is bad.
void sym_line(store &st, infile *f, sym_layout *layout, std::string_view line);

// Scanning as C's "%s" and "%lx" do, over views: white space is ' ', \t, \n, \v, \f, \r.
// Each advances *pos past what it took and returns false when nothing matched.
bool scan_word(std::string_view text, size_t *pos, std::string_view *word);
bool scan_hex(std::string_view text, size_t *pos, uint32_t *value);

} // namespace telvo
