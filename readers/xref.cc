// The cross-reference file reader: the block line reader both readers share, the field
// splitter, and the classification of definitions and references into the store.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.h"
#include "readers/readers.h"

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
bool tokenize(std::string_view line, int nfields, std::string_view *fields) {
  const char *p = line.data();
  const char *e = p + line.size();
  int n = 0;
  while (p != e && n < nfields) {
    while (p != e && *p == ' ')
      p++;
    const char *field = p;
    while (p != e && static_cast<unsigned char>(*p) >= 33 && static_cast<unsigned char>(*p) <= 127)
      p++;
    fields[n++] = std::string_view(field, static_cast<size_t>(p - field));
  }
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

static bool names_none(std::string_view field) { return !field.empty() && field[0] == '%'; }

// A PROC is never added from a definition or a reference: one not yet defined stays empty.
static symrec *find_proc(std::string_view name, const infile *f) {
  if (names_none(name))
    return nullptr;
  uint32_t h = hash_name(name);
  if (symrec *r = srch_table(name, h, &f->procs))
    return r;
  return srch_table(name, h, &publicprocs);
}

static const char *header_file(xref_state *s) {
  if (!s->header_ref)
    s->header_ref = refname(s->header_name);
  return s->header_ref;
}

[[noreturn]] static void bad_line(const xref_state *s) {
  error("Bad Cross Ref File: %s", s->f->name);
}

static void read_definition(xref_state *s, std::string_view line) {
  std::string_view fld[7];
  int want = s->header ? 6 : 7;
  if (!tokenize(line, want, fld))
    bad_line(s);
  std::string_view name = fld[0], file, seg, proc, lineno;
  if (s->header) {
    seg = fld[3], proc = fld[4], lineno = fld[5];
  } else {
    file = fld[3], seg = fld[4], proc = fld[5], lineno = fld[6];
  }
  char kind = fld[1].empty() ? '\0' : fld[1][0];
  char scope = fld[2].empty() ? '\0' : fld[2][0];

  // The order decides: a module's PROC is local before a segment is global, and only
  // then does the scope alone choose.
  symtab *t;
  if (scope == 'M' && kind == 'P')
    t = &s->f->procs;
  else if (kind == 'S')
    t = &segsyms;
  else if (scope == 'M')
    t = &s->f->locals;
  else if (kind == 'P')
    t = &publicprocs;
  else
    t = &publicsyms;

  // Found or made before its fields are set, so a PROC that names itself is its own home.
  uint32_t h = hash_name(name);
  symrec *r = srch_table(name, h, t);
  if (!r)
    r = add_table(name, h, t);

  std::string_view home = s->header ? std::string_view(s->header_name) : file;
  if (home == s->shown)
    r->file = nullptr;
  else
    r->file = s->header ? header_file(s) : refname(file);
  r->line = line_number(lineno);
  r->proc = find_proc(proc, s->f);
  if (scope == 'S' || names_none(seg)) {
    r->seg = nullptr;
  } else {
    r->seg = srch_table(seg, &segsyms);
    if (!r->seg)
      r->seg = add_table(seg, &segsyms);
  }
}

// The module's own PROCs come after the public ones: a name that is both lands on the
// public PROC.
static symrec *find_referenced(std::string_view name, const infile *f) {
  uint32_t h = hash_name(name);
  symrec *r = srch_table(name, h, &f->locals);
  if (!r)
    r = srch_table(name, h, &publicsyms);
  if (!r)
    r = srch_table(name, h, &segsyms);
  if (!r)
    r = srch_table(name, h, &publicprocs);
  if (!r)
    r = srch_table(name, h, &f->procs);
  if (!r)
    r = srch_table(name, h, &unknowns);
  if (!r)
    r = add_table(name, h, &unknowns);
  return r;
}

static void read_reference(xref_state *s, std::string_view line) {
  std::string_view fld[5];
  if (!tokenize(line, s->header ? 4 : 5, fld))
    bad_line(s);
  std::string_view name = fld[0];
  uint16_t at = line_number(fld[1]);
  infile *f = s->f;
  symrec *r = is_named(s->last_name, name) ? s->last_name : find_referenced(name, f);
  s->last_name = r;

  // The definition's own line is not a reference, whichever file it comes from; an
  // undefined name (65535) thus also drops a reference at line 65535 or -1.
  if (r->line == at)
    return;
  // The segment is looked up as it stands: "%" is just a name here.
  if (!is_named(s->last_seg, fld[2]))
    s->last_seg = srch_table(fld[2], &segsyms);
  const symrec *seg = is_named(s->last_seg, fld[2]) ? s->last_seg : nullptr;
  if (!is_named(s->last_proc, fld[3]))
    s->last_proc = find_proc(fld[3], f);
  const symrec *proc = is_named(s->last_proc, fld[3]) ? s->last_proc : nullptr;
  const char *file = s->header ? header_file(s) : refname(fld[4]);
  if (!s->last_ctx || seg != s->ctx.seg || proc != s->ctx.proc || file != s->ctx.file) {
    s->ctx = {seg, proc, file};
    s->last_ctx = ref_context(seg, proc, file);
  }
  add_ref(r, s->last_ctx, static_cast<int16_t>(at));
}

void start_xref(xref_state *s, infile *f) {
  s->f = f;
  s->part = xref_part::first_line;
  s->header = false;
  s->header_name.clear();
  s->header_ref = nullptr;
  s->shown = f->name;
  s->last_name = s->last_seg = s->last_proc = nullptr;
  s->last_ctx = 0;
}

// A NUL is refused anywhere, also in the header and the separator, where the rest of the
// line is otherwise ignored: a line is never taken as shorter than it is.
void xref_line(xref_state *s, std::string_view line) {
  if (std::memchr(line.data(), '\0', line.size()))
    bad_line(s);
  if (s->part == xref_part::first_line) {
    s->part = xref_part::defs;
    if (!line.empty() && line[0] == '#') {
      size_t pos = 1;
      std::string_view word;
      if (!scan_word(line, &pos, &word))
        bad_line(s); // a header must name the file its lines speak of
      s->header = true;
      s->header_name.assign(word);
      return;
    }
  }
  if (s->part == xref_part::defs) {
    if (!line.empty() && line[0] == '%')
      s->part = xref_part::refs;
    else
      read_definition(s, line);
    return;
  }
  read_reference(s, line);
}

void getxref(infile *f) {
  line_reader in(f->path ? f->path : f->name, "Cannot open file %s.", "Bad Cross Ref File: %s",
                 f->name);
  xref_state s;
  start_xref(&s, f);
  std::string_view line;
  while (in.next(&line))
    xref_line(&s, line);
}

} // namespace telvo
