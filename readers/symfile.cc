// The linker symbol file reader: addresses into the segments, public PROCs and public
// symbols that the cross-reference files defined. It never makes a record.

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "readers/readers.h"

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

// The name and address of one line; ends the run when the line is bad.
static void parse_line(const infile *f, sym_layout *layout, std::string_view line,
                       std::string_view *name_out, uint32_t *addr_out) {
  if (std::memchr(line.data(), '\0', line.size()))
    bad_line(f);
  std::string_view name;
  uint32_t addr = 0;
  bool plain = false;
  if (*layout == sym_layout::plain) {
    size_t pos = 0;
    plain = scan_word(line, &pos, &name) && scan_hex(line, &pos, &addr) && !two_spaces(line);
    if (!plain)
      *layout = sym_layout::tagged; // for good: no later line is tried as plain
  }
  if (!plain) {
    size_t pos = 0;
    std::string_view tag;
    if (!scan_word(line, &pos, &tag) || tag.size() < 2 ||
        (tag[1] != 'G' && tag[1] != 'S' && tag[1] != 'Y'))
      bad_line(f);
    if (!scan_word(line, &pos, &name))
      bad_line(f);
    // The linker writes the name at column 6; the address is sought right after where the
    // name would end there, whatever the tag's length.
    size_t at = 6 + name.size();
    if (at >= line.size() || !scan_hex(line, &at, &addr))
      bad_line(f);
  }
  *name_out = name;
  *addr_out = addr;
}

static void set_address(store &st, std::string_view name, uint32_t hash, uint32_t addr) {
  global_names g = srch_globals(st, name, hash);
  if (symrec *r = g.pub ? g.pub : g.seg ? g.seg : g.pproc)
    r->addr = addr;
}

void sym_line(store &st, infile *f, sym_layout *layout, std::string_view line) {
  std::string_view name;
  uint32_t addr;
  parse_line(f, layout, line, &name, &addr);
  set_address(st, name, hash_name(name), addr);
}

// In a big run each line's lookup misses the cache in the name index and then in the
// record: lines are parsed some ahead of their lookup, so that both can be fetched
// early. The line reader may move its buffer, so a waiting name is a copy. Only the
// first bad line matters, and a line read early fails the run just as it would in turn.
void getsyms(store &st, infile *f) {
  line_reader in(f->path ? f->path : f->name, "Can't open input file '%s'\n",
                 "Bad Symbol File: %s", f->name);
  sym_layout layout = sym_layout::plain;
  constexpr size_t ahead = 16;
  struct waiting {
    std::string name;
    uint32_t hash;
    uint32_t addr;
  };
  std::vector<waiting> ring(ahead);
  size_t read = 0, done = 0;
  std::string_view line;
  for (bool more = true; more || done < read;) {
    if (more && (more = in.next(&line))) {
      waiting &w = ring[read++ % ahead];
      std::string_view name;
      parse_line(f, &layout, line, &name, &w.addr);
      w.name.assign(name);
      w.hash = hash_name(name);
      fetch_slot(st, w.hash);
      if (read > ahead / 2)
        fetch_record(st, ring[(read - ahead / 2) % ahead].hash);
      if (read - done < ahead)
        continue;
    }
    if (done == read)
      break;
    const waiting &w = ring[done++ % ahead];
    set_address(st, w.name, w.hash, w.addr);
  }
}

} // namespace telvo
