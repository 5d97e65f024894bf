// The linker symbol file reader: addresses into the segments, public PROCs and public
// symbols that the cross-reference files defined. It never makes a record.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/base.h"
#include "read/read.h"

namespace telvo {

static bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool scan_word(std::string_view text, size_t *pos, std::string_view *word) {
  size_t i = *pos;
  while (i < text.size() && is_white(text[i]))
    i++;
  size_t from = i;
  while (i < text.size() && !is_white(text[i]))
    i++;
  *pos = i;
  if (i == from)
    return false;
  *word = text.substr(from, i - from);
  return true;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Leading white space, an optional sign, an optional 0x, then hex digits. The value wraps
// as a 32-bit register would hold it and '-' negates within that width; a "0x" with no
// digit after it is the number 0, its "0" being a digit.
bool scan_hex(std::string_view text, size_t *pos, uint32_t *value) {
  size_t i = *pos;
  while (i < text.size() && is_white(text[i]))
    i++;
  bool minus = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    minus = text[i++] == '-';
  bool any = false;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    any = true;
    i += 2;
  }
  uint32_t v = 0;
  for (int d; i < text.size() && (d = hex_digit(text[i])) >= 0; i++) {
    v = v * 16 + static_cast<uint32_t>(d);
    any = true;
  }
  if (!any)
    return false;
  *pos = i;
  *value = minus ? 0u - v : v;
  return true;
}

bool two_spaces(std::string_view line) {
  const char *first = static_cast<const char *>(std::memchr(line.data(), ' ', line.size()));
  if (!first)
    return false;
  size_t rest = line.size() - static_cast<size_t>(first - line.data()) - 1;
  return std::memchr(first + 1, ' ', rest) != nullptr;
}

[[noreturn]] static void bad_line(const infile *f) { error("Bad Symbol File: %s", f->name); }

// A line under each layout: false when it is no line of that layout. A line holding a NUL
// is none of either.
static bool plain_line(std::string_view line, std::string_view *name, uint32_t *addr) {
  if (std::memchr(line.data(), '\0', line.size()))
    return false;
  size_t pos = 0;
  return scan_word(line, &pos, name) && scan_hex(line, &pos, addr) && !two_spaces(line);
}

static bool tagged_line(std::string_view line, std::string_view *name, uint32_t *addr) {
  if (std::memchr(line.data(), '\0', line.size()))
    return false;
  size_t pos = 0;
  std::string_view tag;
  if (!scan_word(line, &pos, &tag) || tag.size() < 2 ||
      (tag[1] != 'G' && tag[1] != 'S' && tag[1] != 'Y'))
    return false;
  if (!scan_word(line, &pos, name))
    return false;
  // The linker writes the name at column 6; the address is sought right after where the
  // name would end there, whatever the tag's length.
  size_t at = 6 + name->size();
  return at < line.size() && scan_hex(line, &at, addr);
}

// The name and address of one line; ends the run when the line is bad.
static void parse_line(const infile *f, sym_layout *layout, std::string_view line,
                       std::string_view *name_out, uint32_t *addr_out) {
  if (*layout == sym_layout::plain && plain_line(line, name_out, addr_out))
    return;
  *layout = sym_layout::tagged; // for good: no later line is tried as plain
  if (!tagged_line(line, name_out, addr_out))
    bad_line(f);
}

static void set_address(store &st, std::string_view name, uint32_t hash, uint32_t addr) {
  global_names g = srch_globals(st, name, hash);
  if (symrec *r = g.pub ? g.pub : g.seg ? g.seg : g.pproc)
    r->set_addr(addr);
}

void sym_line(store &st, infile *f, sym_layout *layout, std::string_view line) {
  std::string_view name;
  uint32_t addr;
  parse_line(f, layout, line, &name, &addr);
  set_address(st, name, hash_name(name), addr);
}

namespace {

// One line as one layout reads it. bad: it is no line of that layout.
struct sym_entry {
  std::string_view name; // in the chunk's bytes
  uint32_t hash;
  uint32_t addr;
  bool bad;
};

enum class chunk_end : uint8_t { lines, read_failed, bad_long_line, out_of_memory };

// Whole lines of the file, as the line reader would hand them out, and what follows them.
struct sym_chunk {
  std::unique_ptr<char, void (*)(void *)> buf{nullptr, std::free};
  size_t cap = 0;
  size_t lines_end = 0;             // the lines, each with its line break
  chunk_end end = chunk_end::lines; // the next chunk, or a failure met after the lines
};

// A slice of a chunk's lines as one worker read them. A worker cannot know the layout
// that the lines before its slice leave, so it reads each line as the layout would that
// starts plain at the slice: lines as plain lines up to the first that is not one
// (plain_lines of them), that one and the rest as tagged lines. Where the layout turns
// out to have turned tagged before the slice, its leading plain lines are read again as
// tagged lines (retag_slice): a file the linker wrote has no line that is both, so a
// plain file's lines are read once, not also as tagged lines on the chance.
struct sym_slice {
  const char *from, *to;
  std::vector<sym_entry> as_read; // stops at the first bad line
  size_t plain_lines = 0;
  bool turns() const { return as_read.size() > plain_lines; } // to tagged, within the slice
};

// Bytes read in one go, and the size a chunk aims at. The line reader's own limit on a
// line that holds a NUL is checked as that reader checks it, which needs single reads no
// longer than its first buffer.
// A chunk's lines, parsed and listed, take up to seven times its bytes while a big store
// is whole and the report's lists are sorted: half a megabyte keeps every worker busy,
// where a megabyte of short lines made the run's peak there, a few megabytes above the
// reading's.
constexpr size_t read_bytes = 256 * 1024;
constexpr size_t chunk_bytes = 512 * 1024;
constexpr size_t slice_min = 64 * 1024; // below this, a slice is not worth a thread

static sym_entry tagged_entry(std::string_view line) {
  sym_entry e{};
  e.bad = !tagged_line(line, &e.name, &e.addr);
  if (!e.bad)
    e.hash = hash_name(e.name);
  return e;
}

// The slice's line that starts at p, with its line break; p moves past it.
static std::string_view next_line(const sym_slice &sl, const char *&p) {
  auto *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(sl.to - p)));
  std::string_view line(p, static_cast<size_t>(nl - p) + 1);
  p = nl + 1;
  return line;
}

void parse_slice(sym_slice &sl) {
  sl.as_read.clear();
  sl.plain_lines = 0;
  const char *p = sl.from;
  bool plain = true;
  while (p < sl.to) {
    std::string_view line = next_line(sl, p);
    if (plain) {
      sym_entry e{};
      if (plain_line(line, &e.name, &e.addr)) {
        e.hash = hash_name(e.name);
        push_at_once(sl.as_read, e);
        continue;
      }
      plain = false;
      sl.plain_lines = sl.as_read.size();
    }
    push_at_once(sl.as_read, tagged_entry(line));
    if (sl.as_read.back().bad)
      break; // nothing after the first bad line matters
  }
  if (plain)
    sl.plain_lines = sl.as_read.size();
}

// The slice's leading plain lines read as tagged lines, the layout having turned before
// them; it ends at the first bad one, as reading one by one would.
void retag_slice(sym_slice &sl) {
  const char *p = sl.from;
  for (size_t i = 0; i < sl.plain_lines; i++) {
    sl.as_read[i] = tagged_entry(next_line(sl, p));
    if (sl.as_read[i].bad) {
      sl.as_read.resize(i + 1);
      break;
    }
  }
  sl.plain_lines = 0;
}

// Reads the file into chunks of whole lines, as the line reader would hand them out: a
// last line without a line break is never used, and a line that outgrows the reader's
// buffer while holding a NUL is refused at that point. A failure ends the chunk that
// meets it, to be told once the lines before it have been applied.
class sym_source {
public:
  sym_source(int fd, size_t reader_cap) : fd_(fd), reader_cap_(reader_cap) {}

  bool fill(sym_chunk &c) {
    if (done_)
      return false;
    c.lines_end = 0;
    c.end = chunk_end::lines;
    if (!room(c, carry_.size() + chunk_bytes + read_bytes, 0))
      return true;
    std::memcpy(c.buf.get(), carry_.data(), carry_.size());
    size_t size = carry_.size();
    size_t partial = carry_.size(); // bytes since the last line break
    carry_.clear();
    for (;;) {
      if (c.lines_end && size >= chunk_bytes)
        break;
      if (!room(c, size + read_bytes, size))
        return true;
      ssize_t n = read(fd_, c.buf.get() + size, read_bytes);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        c.end = chunk_end::read_failed;
        done_ = true;
        return true;
      }
      if (n == 0) {
        done_ = true; // what is left has no line break and is not used
        return c.lines_end > 0;
      }
      const char *from = c.buf.get() + size;
      size += static_cast<size_t>(n);
      // The line the read began in ends at its first line break, or goes on.
      auto *nl = static_cast<const char *>(std::memchr(from, '\n', static_cast<size_t>(n)));
      size_t line_len = partial + static_cast<size_t>(nl ? nl - from : n);
      const char *line_start = from - partial;
      while (line_len >= reader_cap_) {
        if (std::memchr(line_start, '\0', reader_cap_)) {
          c.lines_end = static_cast<size_t>(line_start - c.buf.get());
          done_ = true;
          // A line that goes on past this read may be the file's last bytes, which end
          // in no line break and are not used: its end tells.
          skipped rest = nl ? skipped::to_line_break : skip_to_line_break(fd_);
          if (rest == skipped::to_end)
            return c.lines_end > 0;
          c.end = rest == skipped::read_failed ? chunk_end::read_failed : chunk_end::bad_long_line;
          return true;
        }
        reader_cap_ *= 2;
      }
      if (nl) {
        auto *last = static_cast<const char *>(memrchr(from, '\n', static_cast<size_t>(n)));
        c.lines_end = static_cast<size_t>(last - c.buf.get()) + 1;
        partial = size - c.lines_end;
      } else {
        partial += static_cast<size_t>(n);
      }
    }
    carry_.assign(c.buf.get() + c.lines_end, size - c.lines_end);
    return true;
  }

private:
  // A buffer of at least want bytes that keeps the first `keep` it holds; false (the
  // chunk ending in want of memory) when there is none.
  bool room(sym_chunk &c, size_t want, size_t keep) {
    if (c.cap >= want)
      return true;
    size_t cap = std::max(want, c.cap * 2);
    auto *bigger = static_cast<char *>(sys_alloc(cap, false));
    if (!bigger) {
      c.end = chunk_end::out_of_memory;
      done_ = true;
      return false;
    }
    have_pages(bigger, bigger + cap);
    if (keep)
      std::memcpy(bigger, c.buf.get(), keep);
    c.buf.reset(bigger);
    c.cap = cap;
    return true;
  }

  int fd_;
  size_t reader_cap_; // the line reader's buffer as it would have grown by now
  std::string carry_; // the start of a line that the next chunk ends
  bool done_ = false;
};

// The lines of a chunk cut into up to n slices, each of whole lines.
void cut_slices(const sym_chunk &c, size_t n, std::vector<sym_slice> &slices) {
  const char *p = c.buf.get(), *end = p + c.lines_end;
  size_t want = std::max<size_t>(1, std::min(n, c.lines_end / slice_min));
  slices.resize(std::max(slices.size(), want));
  size_t used = 0;
  while (p < end && used < want) {
    const char *to = end;
    if (used + 1 < want) {
      const char *at = p + static_cast<size_t>(end - p) / (want - used);
      auto *nl = static_cast<const char *>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      to = nl + 1; // the chunk ends in a line break, so there is one
    }
    slices[used].from = p;
    slices[used].to = to;
    used++;
    p = to;
  }
  for (size_t i = used; i < slices.size(); i++)
    slices[i].from = slices[i].to = end;
}

} // namespace

// A big symbol file has a line per public name, over a million in a big program. The
// file is read in chunks of whole lines. Workers parse and hash the slices of a chunk;
// then the layout is followed through the chunk in file order, so it turns tagged at the
// same line as ever and the first bad line fails the run as it always did; then workers
// look the names up, each those whose hash falls in its share, in file order, so the
// last line of a name still gives its address. A name's records are its alone, so no two
// workers write one record. The lookups miss the cache in the name index and then in the
// record: both are asked for some lines ahead.
void getsyms(store &st, infile *f) {
  line_reader in(f->path ? f->path : f->name, "Can't open input file '%s'\n",
                 "Bad Symbol File: %s", f->name);
  sym_source source(in.fd, in.cap);
  unsigned threads = st.threads.workers();
  sym_chunk chunk;
  std::vector<sym_slice> slices;
  std::vector<const sym_entry *> lines; // the chunk's lines as the layout reads them
  std::vector<std::vector<const sym_entry *>> shares(threads);
  sym_layout layout = sym_layout::plain;
  while (source.fill(chunk)) {
    cut_slices(chunk, threads, slices);
    parallel_for(slices.size(), threads, [&](size_t i, unsigned) { parse_slice(slices[i]); });
    // Past the first slice that turns (or from the first, when an earlier chunk has), every
    // slice begins tagged: those that were read as beginning plain have their plain lines
    // read again, as tagged lines.
    size_t tagged_from = 0;
    if (layout == sym_layout::plain) {
      while (tagged_from < slices.size() && !slices[tagged_from].turns())
        tagged_from++;
      tagged_from++;
    }
    size_t retag_from = tagged_from;
    while (retag_from < slices.size() && !slices[retag_from].plain_lines)
      retag_from++; // in a file the linker wrote, every slice: it has no line that is both
    if (retag_from < slices.size())
      parallel_for(slices.size() - retag_from, threads, [&](size_t i, unsigned) {
        if (slices[retag_from + i].plain_lines)
          retag_slice(slices[retag_from + i]);
      });
    lines.clear();
    size_t parsed = 0;
    for (const sym_slice &sl : slices)
      parsed += sl.as_read.size();
    reserve_at_once(lines, parsed);
    bool bad = false;
    for (const sym_slice &sl : slices) {
      for (size_t i = 0; i < sl.as_read.size() && !bad; i++) {
        const sym_entry *e = &sl.as_read[i];
        if (i >= sl.plain_lines)
          layout = sym_layout::tagged;
        bad = e->bad;
        if (!bad)
          lines.push_back(e);
      }
    }
    unsigned share_count = lines.size() < slice_min / 16 ? 1 : threads;
    parallel_for(share_count, share_count, [&](size_t w, unsigned) {
      std::vector<const sym_entry *> &mine = shares[w];
      mine.clear();
      for (const sym_entry *e : lines)
        if ((uint64_t{e->hash} * share_count) >> 32 == w)
          mine.push_back(e);
      size_t n = mine.size();
      constexpr size_t ahead = 16;
      for (size_t i = 0; i < n && i < ahead; i++)
        fetch_slot(st, mine[i]->hash);
      for (size_t i = 0; i < n; i++) {
        if (i + ahead < n)
          fetch_slot(st, mine[i + ahead]->hash);
        if (i + ahead / 2 < n)
          fetch_record(st, mine[i + ahead / 2]->hash);
        set_address(st, mine[i]->name, mine[i]->hash, mine[i]->addr);
      }
    });
    if (bad)
      bad_line(f);
    switch (chunk.end) {
    case chunk_end::lines: break;
    case chunk_end::read_failed: error("Can't open input file '%s'\n", f->name);
    case chunk_end::bad_long_line: bad_line(f);
    case chunk_end::out_of_memory: out_of_memory("FATAL ERROR: Out of memory. \n");
    }
  }
}

} // namespace telvo
