// The merging half of reading a cross-reference file: a parsed piece applied to the
// store on the run's thread, in command order, definitions first, as the file has them.

#include <algorithm>

#include "base/base.h"
#include "read/read.h"

namespace telvo {

static bool names_none(std::string_view field) { return !field.empty() && field[0] == '%'; }

// A PROC is never added from a definition or a reference: one not yet defined stays empty.
static symrec *find_proc(const store &st, std::string_view name, uint32_t h, const infile *f) {
  if (names_none(name))
    return nullptr;
  if (symrec *r = srch_table(name, h, &f->procs))
    return r;
  return srch_table(name, h, &st.publicprocs);
}

// A file with a header names one file for all its lines: interned once, at first use.
static const char *header_file(store &st, const xref_piece &p, const char **header_ref) {
  if (!*header_ref)
    *header_ref = refname(st, p.header_name);
  return *header_ref;
}

static void merge_definition(store &st, infile *f, const xref_def &d, const char **header_ref,
                             const xref_piece &p) {
  // The order decides: a module's PROC is local before a segment is global, and only
  // then does the scope alone choose.
  symtab *t;
  if (d.scope == 'M' && d.kind == 'P')
    t = &f->procs;
  else if (d.kind == 'S')
    t = &st.segsyms;
  else if (d.scope == 'M')
    t = &f->locals;
  else if (d.kind == 'P')
    t = &st.publicprocs;
  else
    t = &st.publicsyms;

  // Found or made before its fields are set, so a PROC that names itself is its own home.
  symrec *r = srch_table(d.name, d.hash, t);
  if (!r)
    r = add_table(st, d.name, d.hash, t);

  const char *file = nullptr; // the module itself
  if (!d.home)
    file = p.header ? header_file(st, p, header_ref) : refname(st, d.file);
  r->line = d.line;
  if (d.line == undefined_line)
    st.read_at_65535.push_back(ref_of(st.range, r));
  if (st.refs.keep_modules && t->index)
    st.defined_in.push_back({ref_of(st.range, r), f});
  const symrec *proc = find_proc(st, d.proc, d.proc_hash, f);
  const symrec *seg = nullptr;
  if (d.scope != 'S' && !names_none(d.seg)) {
    seg = srch_table(d.seg, d.seg_hash, &st.segsyms);
    if (!seg)
      seg = add_table(st, d.seg, d.seg_hash, &st.segsyms);
  }
  set_home(st, r, seg, proc, file);
}

// The module's own PROCs come after the public ones: a name that is both lands on the
// public PROC. The global tables answer together, from one probe of the name index.
// Reads the tables only: null for a name that none holds.
static symrec *srch_referenced(const store &st, const xref_name &n, const infile *f) {
  std::string_view name = n.text;
  uint32_t h = n.hash;
  if (symrec *r = srch_table(name, h, &f->locals))
    return r;
  global_names g = srch_globals(st, name, h);
  if (g.pub)
    return g.pub;
  if (g.seg)
    return g.seg;
  if (g.pproc)
    return g.pproc;
  if (symrec *r = srch_table(name, h, &f->procs))
    return r;
  return g.unknown;
}

static symrec *find_referenced(store &st, const xref_name &n, const infile *f) {
  if (symrec *r = srch_referenced(st, n, f))
    return r;
  return add_table(st, n.text, n.hash, &st.unknowns);
}

void finish_module(store &st, infile *f) {
  end_homes(st);
  freeze_table(st, &f->procs);
  freeze_table(st, &f->locals);
}

// How many names ahead a piece's lookups ask for slots (fetch_slot); records come half
// as far ahead.
constexpr size_t fetch_ahead = 16;

// A place's context: the segment is looked up as it stands ("%" is just a name here).
// Reads the tables only.
static void find_place(const store &st, const infile *f, const xref_place &pl, refctx *at) {
  at->seg = srch_table(pl.seg, &st.segsyms);
  at->proc = find_proc(st, pl.proc, hash_name(pl.proc), f);
}

static const char *place_file(store &st, const xref_piece &p, const xref_place &pl,
                              const char **header_ref) {
  return p.header ? header_file(st, p, header_ref) : refname(st, pl.file);
}

// Names or places a thread of the team looks up at a time: small enough that a thread
// that comes late still finds work, large enough that claiming costs little.
constexpr size_t team_slice = 128;

// Every lookup of a name or a place only reads the tables, and nothing changes them
// until all are done: the team finds each name's record (0 where no table holds it)
// and definition line as they stand, and each place's segment and PROC.
static void find_on_team(thread_team &team, const store &st, const infile *f, xref_piece &p) {
  size_t nnames = p.names.size();
  size_t nplaces = p.places.size();
  size_t name_slices = (nnames + team_slice - 1) / team_slice;
  size_t place_slices = (nplaces + team_slice - 1) / team_slice;
  team.run(name_slices + place_slices, [&](size_t s) {
    if (s >= name_slices) {
      size_t from = (s - name_slices) * team_slice;
      size_t to = std::min(nplaces, from + team_slice);
      for (size_t k = from; k < to; k++)
        find_place(st, f, p.places[k], &p.at[k]);
      return;
    }
    size_t from = s * team_slice;
    size_t to = std::min(nnames, from + team_slice);
    for (size_t k = from; k < to && k < from + fetch_ahead; k++)
      fetch_slot(st, p.names[k].hash);
    for (size_t k = from; k < to; k++) {
      if (k + fetch_ahead < to) {
        fetch_slot(st, p.names[k + fetch_ahead].hash);
        fetch_record(st, p.names[k + fetch_ahead / 2].hash);
      }
      const symrec *r = srch_referenced(st, p.names[k], f);
      p.ids[k] = r ? ref_id(st, r) : 0;
      p.def_lines[k] = r ? r->line : undefined_line;
    }
  });
}

// The definition's own line is not a reference, whichever file it comes from; an
// undefined name (65535) thus also drops a reference at line 65535 or -1.
static bool logged(const xref_piece &p, const xref_ref &x) { return p.def_lines[x.name] != x.line; }

// In the reference section only unknowns grows, and only by names no table holds, so a
// name or place once looked up keeps its answer for the rest of the file: each distinct
// one of a piece is looked up once. A piece's names are distinct, so adding one to
// unknowns changes no other's answer: a big piece's lookups may all be made first, on
// the team, and the names no table holds added afterwards, in order.
void merge_names(store &st, infile *f, xref_piece &p, thread_team *team) {
  const char *header_ref = nullptr;
  p.module = f;
  if (team && p.names.size() >= team_names && !p.refs.empty())
    team->wake(); // gets up while the definitions are merged
  size_t ndefs = p.defs.size();
  for (size_t k = 0; k < ndefs; k++) {
    if (k + fetch_ahead < ndefs) {
      fetch_slot(st, p.defs[k + fetch_ahead].hash);
      fetch_record(st, p.defs[k + fetch_ahead / 2].hash);
    }
    merge_definition(st, f, p.defs[k], &header_ref, p);
  }
  if (p.refs.empty())
    return;
  // Names no table holds join the unknowns in order of first reference, so looking them
  // all up first, in that order, finds what looking each up at its first reference would,
  // and lets the lookups overlap. Each name's record and definition line are kept beside
  // the piece, so that the references themselves touch no record.
  size_t nnames = p.names.size();
  size_t nplaces = p.places.size();
  p.ids.resize(nnames);
  p.def_lines.resize(nnames);
  p.at.assign(nplaces, refctx{});
  bool on_team = team && nnames >= team_names;
  if (on_team) {
    find_on_team(*team, st, f, p);
    for (size_t k = 0; k < nnames; k++)
      if (!p.ids[k])
        p.ids[k] = ref_id(st, add_table(st, p.names[k].text, p.names[k].hash, &st.unknowns));
  } else {
    for (size_t k = 0; k < nnames; k++) {
      if (k + fetch_ahead < nnames) {
        fetch_slot(st, p.names[k + fetch_ahead].hash);
        fetch_record(st, p.names[k + fetch_ahead / 2].hash);
      }
      symrec *r = find_referenced(st, p.names[k], f);
      p.ids[k] = ref_id(st, r);
      p.def_lines[k] = r->line;
    }
  }
  // A place's file is interned at its first logged reference, so new file names join the
  // list in that order. Places are numbered by first reference; when each one's first
  // reference is logged, that is the order of their numbers, and the references need not
  // be walked.
  auto resolve = [&](size_t k) {
    if (!on_team)
      find_place(st, f, p.places[k], &p.at[k]);
    p.at[k].file = place_file(st, p, p.places[k], &header_ref);
  };
  bool firsts_logged = true;
  for (const xref_place &pl : p.places)
    firsts_logged = firsts_logged && logged(p, p.refs[pl.first_ref]);
  if (firsts_logged) {
    for (size_t k = 0; k < nplaces; k++)
      resolve(k);
    return;
  }
  for (const xref_ref &x : p.refs)
    if (logged(p, x) && !p.at[x.place].file) // a context's file is never null
      resolve(x.place);
  // Only the places of logged references have a context, as when each is found at its
  // first logged reference.
  if (on_team)
    for (refctx &a : p.at)
      if (!a.file)
        a = refctx{};
}

void log_refs(store &st, xref_piece &p) {
  if (p.refs.empty())
    return;
  take_log_blocks(st, p.log_blocks);
  p.ctx.assign(p.places.size(), 0);
  std::vector<refstore::module_run> &runs = st.refs.module_runs;
  if (st.refs.keep_modules && (runs.empty() || runs.back().module != p.module))
    runs.push_back({st.refs.logged_count, p.module});
  for (const xref_ref &x : p.refs) {
    if (!logged(p, x))
      continue;
    uint32_t &c = p.ctx[x.place];
    if (!c) {
      const refctx &a = p.at[x.place];
      c = ref_context(st, a.seg, a.proc, a.file);
    }
    add_ref(st, p.ids[x.name], c, static_cast<int16_t>(x.line));
  }
}

void merge_piece(store &st, infile *f, xref_piece &p, thread_team *team) {
  merge_names(st, f, p, team);
  log_refs(st, p);
}

} // namespace telvo
