// The cross-reference file reader: the block line reader both readers share, the field
// splitter, and the classification of definitions and references into the store.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "read/read.h"

namespace telvo {

line_reader::line_reader(const char *path, const char *fmt, const char *bad, const char *name)
    : fd(-1), buf(nullptr, std::free), cap(0), start(0), scan(0), end(0), eof(false),
      fail_fmt(fmt), bad_fmt(bad), shown(name) {
  // The file was judged when its name was resolved, but it may have been replaced since:
  // what is opened is checked again, and a FIFO put in its place must not block the open.
  fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0)
    error(fail_fmt, shown);
  // A small file gets a buffer just past its size, so that many small modules do not
  // each cost a big block; should the file grow meanwhile, the buffer grows with it.
  cap = read_block;
  if (st.st_size >= 0 && static_cast<unsigned long long>(st.st_size) < read_block)
    cap = std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 4096);
  // The destructor does not run for a constructor that fails, and a run that ends for
  // want of memory must not leave the file open for the next run in this process.
  try {
    buf.reset(static_cast<char *>(anew(cap)));
  } catch (...) {
    close(fd);
    throw;
  }
}

line_reader::~line_reader() {
  if (fd >= 0)
    close(fd);
}

bool line_reader::next(std::string_view *line) {
  for (;;) {
    char *base = buf.get();
    if (auto *nl = static_cast<char *>(std::memchr(base + scan, '\n', end - scan))) {
      size_t stop = static_cast<size_t>(nl - base) + 1;
      *line = std::string_view(base + start, stop - start);
      start = scan = stop;
      return true;
    }
    scan = end;
    if (eof)
      return false; // what is left has no line break and is not used
    if (start > 0) {
      std::memmove(base, base + start, end - start);
      end -= start;
      scan -= start;
      start = 0;
    }
    if (end == cap) {
      // A line that outgrows the buffer and already holds a NUL is bad whatever follows:
      // refused now, not after a file of NULs has been held whole. (The doubling keeps
      // the scans linear in the line's length.)
      if (std::memchr(base, '\0', end))
        error(bad_fmt, shown);
      auto *bigger = static_cast<char *>(anew(cap * 2));
      std::memcpy(bigger, base, end);
      buf.reset(bigger);
      base = bigger;
      cap *= 2;
    }
    ssize_t n = read(fd, base + end, cap - end);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      error(fail_fmt, shown); // EISDIR for a directory, EIO for a bad disk: never a loop
    }
    if (n == 0)
      eof = true;
    end += static_cast<size_t>(n);
  }
}

// Only spaces separate fields. Any other byte outside 33..127 (a tab, a control code, a
// byte of 128 or more, a NUL) ends a field without being consumed, so the fields run out
// on it and the final test finds it: the line is bad. Missing trailing fields are empty as
// long as something, the line break at least, is left to stand on.
// Past the blanks at p: eight at a time first, as a line may hold megabytes of them.
static const char *skip_blanks(const char *p, const char *e) {
  constexpr uint64_t eight_blanks = 0x2020202020202020ull;
  for (uint64_t w; e - p >= 8; p += 8) {
    std::memcpy(&w, p, 8);
    if (w != eight_blanks)
      break;
  }
  while (p != e && *p == ' ')
    p++;
  return p;
}

bool tokenize(std::string_view line, int nfields, std::string_view *fields) {
  const char *p = line.data();
  const char *e = p + line.size();
  int n = 0;
  while (p != e && n < nfields) {
    p = skip_blanks(p, e);
    const char *field = p;
    while (p != e && static_cast<unsigned char>(*p) >= 33 && static_cast<unsigned char>(*p) <= 127)
      p++;
    fields[n++] = std::string_view(field, static_cast<size_t>(p - field));
  }
  p = skip_blanks(p, e);
  while (p != e && (*p == ' ' || *p == '\r' || *p == '\n'))
    p++;
  return p == e && n == nfields;
}

// The digits wrap as a 16-bit register would hold them, and '-' negates within that width.
uint16_t line_number(std::string_view field) {
  size_t i = 0;
  bool minus = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-'))
    minus = field[i++] == '-';
  uint16_t v = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; i++)
    v = static_cast<uint16_t>(v * 10 + (field[i] - '0'));
  return minus ? static_cast<uint16_t>(0u - v) : v;
}

// The tables that name each distinct name and place of a piece once: open addressing
// over ids + 1, grown at half full, emptied for every piece.
static uint32_t hash_place(std::string_view seg, std::string_view proc, std::string_view file) {
  return hash_name(seg) * 31u + hash_name(proc) * 7u + hash_name(file);
}

template <class Same, class Hash>
static uint32_t intern(std::vector<uint32_t> &slots, uint32_t count, uint32_t h, Same same,
                       Hash rehash, bool *fresh) {
  if (2 * (count + 1) > slots.size()) {
    std::vector<uint32_t> bigger(slots.empty() ? 1024 : 2 * slots.size(), 0);
    size_t mask = bigger.size() - 1;
    for (uint32_t id = 0; id < count; id++) {
      size_t i = rehash(id) & mask;
      while (bigger[i])
        i = (i + 1) & mask;
      bigger[i] = id + 1;
    }
    slots.swap(bigger);
  }
  size_t mask = slots.size() - 1;
  size_t i = h & mask;
  for (; slots[i]; i = (i + 1) & mask)
    if (same(slots[i] - 1)) {
      *fresh = false;
      return slots[i] - 1;
    }
  slots[i] = count + 1;
  *fresh = true;
  return count;
}

void xref_parser::start_piece(xref_piece *p) {
  p->header = header;
  p->header_name = header_name;
  std::fill(name_slots.begin(), name_slots.end(), 0);
  std::fill(place_slots.begin(), place_slots.end(), 0);
}

// A NUL is refused anywhere, also in the header and the separator, where the rest of the
// line is otherwise ignored: a line is never taken as shorter than it is.
bool xref_parser::line(xref_piece *p, std::string_view text) {
  if (std::memchr(text.data(), '\0', text.size()))
    return false;
  if (part == xref_part::first_line) {
    part = xref_part::defs;
    if (!text.empty() && text[0] == '#') {
      size_t pos = 1;
      std::string_view word;
      if (!scan_word(text, &pos, &word))
        return false; // a header must name the file its lines speak of
      header = true;
      header_name.assign(word);
      p->header = true;
      p->header_name = header_name;
      return true;
    }
  }
  std::string_view fld[7];
  if (part == xref_part::defs) {
    if (!text.empty() && text[0] == '%') {
      part = xref_part::refs;
      return true;
    }
    if (!tokenize(text, header ? 6 : 7, fld))
      return false;
    xref_def d;
    d.name = fld[0];
    d.hash = hash_name(d.name);
    d.kind = fld[1].empty() ? '\0' : fld[1][0];
    d.scope = fld[2].empty() ? '\0' : fld[2][0];
    int at = header ? 3 : 4;
    d.file = header ? std::string_view(p->header_name) : fld[3];
    d.seg = fld[at];
    d.proc = fld[at + 1];
    d.seg_hash = hash_name(d.seg);
    d.proc_hash = hash_name(d.proc);
    d.line = line_number(fld[at + 2]);
    d.home = d.file == shown;
    push_at_once(p->defs, d);
    return true;
  }
  if (!tokenize(text, header ? 4 : 5, fld))
    return false;
  std::string_view file = header ? std::string_view(p->header_name) : fld[4];
  bool fresh;
  uint32_t h = hash_name(fld[0]);
  auto &names = p->names;
  uint32_t name = intern(
      name_slots, static_cast<uint32_t>(names.size()), h,
      [&](uint32_t id) { return names[id].hash == h && names[id].text == fld[0]; },
      [&](uint32_t id) { return names[id].hash; }, &fresh);
  if (fresh)
    push_at_once(names, xref_name{fld[0], h});
  auto &places = p->places;
  uint32_t ph = hash_place(fld[2], fld[3], file);
  uint32_t place = intern(
      place_slots, static_cast<uint32_t>(places.size()), ph,
      [&](uint32_t id) {
        return places[id].seg == fld[2] && places[id].proc == fld[3] && places[id].file == file;
      },
      [&](uint32_t id) { return hash_place(places[id].seg, places[id].proc, places[id].file); },
      &fresh);
  if (fresh)
    push_at_once(places, xref_place{fld[2], fld[3], file, static_cast<uint32_t>(p->refs.size())});
  push_at_once(p->refs, xref_ref{name, place, line_number(fld[1])});
  return true;
}

// A line longer than the line buffer that holds a NUL within the part the buffer held is
// bad even without a line break: a file of NULs is refused, not held whole. The buffer is
// one block (less for a smaller file) and doubles whenever a line fills it.
bool xref_source::nul_in_long_line(const char *line, size_t len) const {
  if (len < line_cap)
    return false;
  size_t held = line_cap;
  while (held <= len / 2)
    held *= 2;
  return std::memchr(line, '\0', held) != nullptr;
}

skipped skip_to_line_break(int fd) {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return skipped::read_failed;
    if (n == 0)
      return skipped::to_end;
    if (std::memchr(chunk, '\n', static_cast<size_t>(n)))
      return skipped::to_line_break;
  }
}

xref_source::~xref_source() {
  if (fd >= 0)
    close(fd);
}

// Reads until the piece holds piece_bytes or the file ends, then hands the piece's whole
// lines to the parser; what follows the last line break waits for the next piece, and at
// the end of the file is not used (a cut-off line or an end-of-file mark is not data).
// A line longer than a piece makes its piece as long as the line.
bool xref_source::next(xref_piece *p) {
  if (finished)
    return false;
  auto fail = [&](read_error e) {
    p->error = e;
    finished = true;
    return false;
  };
  if (!opened) {
    opened = true;
    // The file was judged when its name was resolved, but it may have been replaced
    // since: what is opened is checked again, and a FIFO in its place must not block.
    fd = open(f->path ? f->path : f->name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      return fail(read_error::cannot_open);
    line_cap = read_block;
    if (st.st_size >= 0 && static_cast<unsigned long long>(st.st_size) < read_block)
      line_cap = std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 4096);
  }
  size_t cap = piece_cap;
  piece_cap = std::min(piece_bytes, 4 * piece_cap);
  struct stat st;
  if (carry.empty() && fstat(fd, &st) == 0 && st.st_size >= 0) {
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos >= 0 && st.st_size - pos < static_cast<off_t>(cap))
      cap = static_cast<size_t>(st.st_size - pos) + 1; // the +1 sees the end at once
  }
  cap = std::max(cap, carry.size() + 4096);
  if (p->buf_cap < cap) {
    p->buf.reset(); // the old buffer goes before the new one comes
    p->buf.reset(new char[cap]);
    p->buf_cap = cap;
    // Read into page by page, a fresh buffer would take a fault for every page, each far
    // dearer than having them all in one call.
    have_pages(p->buf.get(), p->buf.get() + cap);
  }
  cap = p->buf_cap;
  std::memcpy(p->buf.get(), carry.data(), carry.size());
  size_t end = carry.size();
  carry.clear();
  bool eof = false, read_failed = false;
  size_t last_nl = std::string_view::npos;
  for (;;) {
    while (end < cap) {
      ssize_t n = read(fd, p->buf.get() + end, cap - end);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        read_failed = true; // EISDIR for a directory, EIO for a bad disk
        break;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      end += static_cast<size_t>(n);
    }
    // memrchr, not a loop of our own: a fuzzing build instruments every compare it makes.
    auto *nl = static_cast<const char *>(memrchr(p->buf.get(), '\n', end));
    last_nl = nl ? static_cast<size_t>(nl - p->buf.get()) : std::string_view::npos;
    if (last_nl != std::string_view::npos || eof || read_failed)
      break;
    if (nul_in_long_line(p->buf.get(), end)) {
      // A bad line, unless it is the file's last bytes, which end in no line break and
      // are not used: its end tells, and what comes before it need not be held.
      switch (skip_to_line_break(fd)) {
      case skipped::to_line_break:
        return fail(read_error::bad_line);
      case skipped::to_end:
        eof = true;
        break;
      case skipped::read_failed:
        read_failed = true;
        break;
      }
      end = 0;
      break;
    }
    std::unique_ptr<char[]> bigger(new char[cap * 2]); // one line longer than the piece
    std::memcpy(bigger.get(), p->buf.get(), end);
    p->buf = std::move(bigger);
    cap *= 2;
    p->buf_cap = cap;
  }
  p->size = cap;
  size_t stop = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  if (!eof && !read_failed)
    carry.assign(p->buf.get() + stop, end - stop);
  parser.start_piece(p);
  const char *base = p->buf.get();
  for (size_t at = 0; at < stop;) {
    size_t nl = static_cast<size_t>(
        static_cast<const char *>(std::memchr(base + at, '\n', stop - at)) - base);
    if (!parser.line(p, std::string_view(base + at, nl + 1 - at)))
      return fail(read_error::bad_line);
    while (nl - at >= line_cap)
      line_cap *= 2;
    at = nl + 1;
  }
  p->size += p->defs.capacity() * sizeof(xref_def) + p->names.capacity() * sizeof(xref_name) +
             p->places.capacity() * sizeof(xref_place) + p->refs.capacity() * sizeof(xref_ref);
  if (read_failed)
    return fail(read_error::cannot_open);
  if (eof) {
    finished = true;
    return false;
  }
  return true;
}

void raise_read_error(const infile *f, read_error e) {
  if (e == read_error::bad_line)
    error("Bad Cross Ref File: %s", f->name);
  if (e == read_error::out_of_memory)
    out_of_memory("FATAL ERROR: Out of memory. \n");
  error("Cannot open file %s.", f->name);
}

void getxref(store &st, infile *f) {
  xref_source src(f);
  bool more;
  do {
    xref_piece p;
    more = src.next(&p);
    if (p.error != read_error::none)
      raise_read_error(f, p.error);
    merge_piece(st, f, p);
  } while (more);
  finish_module(st, f);
}

void xref_line(xref_state *s, std::string_view line) {
  xref_piece p;
  s->parser.start_piece(&p);
  if (!s->parser.line(&p, line))
    raise_read_error(s->f, read_error::bad_line);
  merge_piece(*s->st, s->f, p);
}

} // namespace telvo
