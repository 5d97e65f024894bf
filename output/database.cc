// The SQLite database beside the report, for scripts: modules, files, definitions and
// references as tables, with the indexes and views that the usual questions need (where
// is a name defined, who refers to it, what does a module define, which names nothing
// refers to). The schema is described in docs/formats.md.
//
// The library is loaded only for a run that asks for the database: linked in, loading it
// cost every run about 6% of a small run's time (paired runs of the demo). The database is
// built in memory, beside the report and the other outputs, and written out as one file
// through the same safe write as the JSON document, so it is put in place only when the
// whole run succeeds.

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/base.h"
#include "output/output.h"

namespace telvo {

namespace {

// Bumped whenever a script written for the old schema could misread a newer database.
constexpr int database_format_version = 1;
constexpr const char *sqlite_library_name = "libsqlite3.so.0";
// What the database is handed to the file in.
constexpr size_t db_write_chunk = 1 << 20;

// The few parts of the library's C interface the database uses, as the library's stable
// interface defines them: declared here, so that building needs no header of SQLite's and
// only a run that writes a database needs the library at all.
struct sqlite3;
struct sqlite3_stmt;
using sqlite3_int64 = long long;
constexpr int SQLITE_OK = 0;
constexpr int SQLITE_NOMEM = 7;
constexpr int SQLITE_TOOBIG = 18;
constexpr int SQLITE_ROW = 100;
constexpr int SQLITE_DONE = 101;
constexpr int SQLITE_OPEN_READWRITE = 0x2;
constexpr int SQLITE_OPEN_CREATE = 0x4;
constexpr int SQLITE_OPEN_NOMUTEX = 0x8000;
constexpr unsigned SQLITE_DESERIALIZE_FREEONCLOSE = 1;
constexpr unsigned SQLITE_DESERIALIZE_RESIZEABLE = 2;
constexpr unsigned SQLITE_SERIALIZE_NOCOPY = 1;
constexpr int SQLITE_FCNTL_SIZE_LIMIT = 36;
using sqlite3_destructor = void (*)(void *);
const sqlite3_destructor SQLITE_STATIC = nullptr; // the bytes outlive the statement's use

} // namespace

// The library's functions, found when a run that writes the database loads it.
struct sqlite_api {
  int (*open_v2)(const char *name, sqlite3 **db, int flags, const char *vfs);
  int (*close)(sqlite3 *db);
  int (*exec)(sqlite3 *db, const char *sql, int (*row)(void *, int, char **, char **),
              void *arg, char **message);
  int (*prepare_v2)(sqlite3 *db, const char *sql, int bytes, sqlite3_stmt **s,
                    const char **tail);
  int (*bind_int64)(sqlite3_stmt *s, int col, sqlite3_int64 v);
  int (*bind_text)(sqlite3_stmt *s, int col, const char *v, int bytes, sqlite3_destructor d);
  int (*bind_null)(sqlite3_stmt *s, int col);
  int (*step)(sqlite3_stmt *s);
  int (*reset)(sqlite3_stmt *s);
  int (*finalize)(sqlite3_stmt *s);
  int (*errcode)(sqlite3 *db);
  int (*deserialize)(sqlite3 *db, const char *schema, unsigned char *data, sqlite3_int64 size,
                     sqlite3_int64 room, unsigned flags);
  unsigned char *(*serialize)(sqlite3 *db, const char *schema, sqlite3_int64 *size,
                              unsigned flags);
  int (*file_control)(sqlite3 *db, const char *name, int op, void *arg);
};

// The loaded library, held by the run that writes the database and closed with it.
class sqlite_library {
public:
  explicit sqlite_library(void *lib) : lib_(lib) {}
  ~sqlite_library() { dlclose(lib_); }
  sqlite_library(const sqlite_library &) = delete;
  sqlite_library &operator=(const sqlite_library &) = delete;
  sqlite_api api{};

private:
  void *lib_;
};

void sqlite_library_done::operator()(sqlite_library *l) const { delete l; }

namespace {

template <class F> bool find(void *lib, const char *name, F *fn) {
  *fn = reinterpret_cast<F>(dlsym(lib, name));
  return *fn != nullptr;
}

const char schema[] = R"(
CREATE TABLE run(key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE modules(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL
);
CREATE TABLE files(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL
);
CREATE TABLE definitions(
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT,
  scope TEXT NOT NULL,
  module INTEGER REFERENCES modules,
  file INTEGER REFERENCES files,
  line INTEGER,
  segment INTEGER REFERENCES definitions,
  proc INTEGER REFERENCES definitions,
  address INTEGER,
  address_text TEXT,
  ref_count INTEGER NOT NULL
);
CREATE TABLE places(
  id INTEGER PRIMARY KEY,
  file INTEGER REFERENCES files,
  segment INTEGER REFERENCES definitions,
  proc INTEGER REFERENCES definitions
);
CREATE TABLE refs(
  definition INTEGER NOT NULL REFERENCES definitions,
  seq INTEGER NOT NULL,
  module INTEGER NOT NULL REFERENCES modules,
  place INTEGER NOT NULL REFERENCES places,
  line INTEGER NOT NULL,
  PRIMARY KEY(definition, seq)
) WITHOUT ROWID;
)";

// Built once the rows are in: one sort each rather than an index kept up row by row.
const char indexes[] = R"(
CREATE INDEX definitions_name ON definitions(name);
CREATE INDEX definitions_key ON definitions(key);
CREATE INDEX definitions_module ON definitions(module);
CREATE INDEX definitions_unreferenced ON definitions(module)
  WHERE ref_count = 0 AND scope <> 'unresolved';
CREATE INDEX modules_name ON modules(name);
CREATE VIEW defined_where AS
  SELECT d.name, d.key, d.kind, d.scope, m.name AS module, f.name AS file, d.line,
         d.address, d.address_text
  FROM definitions d
  LEFT JOIN modules m ON m.id = d.module
  LEFT JOIN files f ON f.id = d.file
  WHERE d.scope <> 'unresolved';
CREATE VIEW referred_from AS
  SELECT d.name, d.key, r.seq, m.name AS module, f.name AS file, r.line,
         s.name AS segment, p.name AS proc
  FROM definitions d
  JOIN refs r ON r.definition = d.id
  JOIN places pl ON pl.id = r.place
  LEFT JOIN modules m ON m.id = r.module
  LEFT JOIN files f ON f.id = pl.file
  LEFT JOIN definitions s ON s.id = pl.segment
  LEFT JOIN definitions p ON p.id = pl.proc;
CREATE VIEW module_defines AS
  SELECT m.name AS module, d.name, d.key, d.kind, d.scope, f.name AS file, d.line
  FROM modules m
  JOIN definitions d ON d.module = m.id
  LEFT JOIN files f ON f.id = d.file;
CREATE VIEW unreferenced AS
  SELECT d.name, d.key, d.kind, d.scope, m.name AS module, f.name AS file, d.line
  FROM definitions d
  LEFT JOIN modules m ON m.id = d.module
  LEFT JOIN files f ON f.id = d.file
  WHERE d.ref_count = 0 AND d.scope <> 'unresolved';
)";

// One table's records as the database numbers them: by name, whatever the report's order.
struct def_list {
  char table;
  const infile *module; // for a module's tables
  const char *kind;     // null for unresolved names
  const char *scope;
  rec_list recs;
};

// Builds one database in memory; lives for one call of write_database.
struct db_writer {
  db_writer(const settings &c, const store &s, const sqlite_api &a)
      : cfg(c), st(s), api(a), path(database_path(c)) {}
  db_writer(const db_writer &) = delete;
  db_writer &operator=(const db_writer &) = delete;
  const settings &cfg;
  const store &st;
  const sqlite_api &api;
  std::string path; // as the user sees it
  sqlite3 *db = nullptr;
  std::unordered_map<const symrec *, int64_t> def_id;
  std::unordered_map<const char *, int64_t> file_id;
  std::unordered_map<const infile *, int64_t> module_id;
  std::vector<def_list> lists; // every definition, in the database's order

  ~db_writer() {
    if (db)
      api.close(db);
  }

  [[noreturn]] void failed(int rc) {
    if (rc == SQLITE_NOMEM)
      out_of_memory("FATAL ERROR: Out of memory. \n");
    error("Cannot Write Report File, %s", path.c_str());
  }
  void check(int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
      failed(rc);
  }
  void exec(const char *sql) { check(api.exec(db, sql, nullptr, nullptr, nullptr)); }

  // A prepared statement, finalized with its owner.
  struct stmt {
    db_writer *w;
    sqlite3_stmt *s = nullptr;
    int col = 0;
    stmt(db_writer *owner, const char *sql) : w(owner) {
      w->check(w->api.prepare_v2(w->db, sql, -1, &s, nullptr));
    }
    ~stmt() { w->api.finalize(s); }
    stmt(const stmt &) = delete;
    stmt &operator=(const stmt &) = delete;
    stmt &i64(int64_t v) {
      w->check(w->api.bind_int64(s, ++col, v));
      return *this;
    }
    stmt &id_or_null(int64_t v) { return v ? i64(v) : null(); }
    stmt &null() {
      w->check(w->api.bind_null(s, ++col));
      return *this;
    }
    // Bytes as they were read: names need not be UTF-8, and none holds a NUL. Not copied:
    // the bytes must stay until run().
    stmt &text(std::string_view v) {
      if (v.size() > INT_MAX) // the library takes an int; far past its own limit anyway
        w->failed(SQLITE_TOOBIG);
      w->check(w->api.bind_text(s, ++col, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
      return *this;
    }
    stmt &text_or_null(const char *v) { return v ? text(v) : null(); }
    void run() {
      int rc = w->api.step(s);
      if (rc != SQLITE_DONE)
        w->failed(rc);
      w->check(w->api.reset(s));
      col = 0;
    }
  };

  // Rows put in many to a statement: a statement's step costs more than its rows'
  // values. The number of rows is known ahead, so the last statement is made for the
  // rows left. Bind a row's columns to row(), then call end_row(); bytes bound as text
  // must stay until the statement runs, which is after slot() reaches per_statement.
  struct batch {
    static constexpr size_t per_statement = 128;
    db_writer *w;
    std::string head;    // "INSERT INTO t(a, b) VALUES "
    std::string one_row; // "(?, ?)"
    size_t left;         // rows not yet run
    std::unique_ptr<stmt> full, tail;
    stmt *cur = nullptr;
    size_t bound = 0, size = 0; // rows of cur bound, rows cur takes

    batch(db_writer *owner, std::string h, size_t columns, size_t rows)
        : w(owner), head(std::move(h)), left(rows) {
      one_row = "(?";
      for (size_t c = 1; c < columns; c++)
        one_row += ", ?";
      one_row += ")";
    }
    std::unique_ptr<stmt> make(size_t n) {
      std::string sql = head;
      for (size_t i = 0; i < n; i++)
        sql += i ? ", " + one_row : one_row;
      return std::make_unique<stmt>(w, sql.c_str());
    }
    size_t slot() const { return bound; }
    stmt &row() {
      if (!cur) {
        size = std::min(left, per_statement);
        if (size == per_statement) {
          if (!full)
            full = make(size);
          cur = full.get();
        } else {
          tail = make(size);
          cur = tail.get();
        }
        bound = 0;
      }
      return *cur;
    }
    void end_row() {
      if (++bound == size) {
        cur->run();
        left -= size;
        cur = nullptr;
      }
    }
  };

  int64_t id_of(const symrec *r) const {
    if (!r)
      return 0;
    auto it = def_id.find(r);
    return it == def_id.end() ? 0 : it->second;
  }
  int64_t id_of(const char *file) const {
    if (!file)
      return 0;
    auto it = file_id.find(file);
    return it == file_id.end() ? 0 : it->second;
  }
  int64_t id_of(const infile *m) const {
    if (!m)
      return 0;
    auto it = module_id.find(m);
    return it == module_id.end() ? 0 : it->second;
  }

  void open();
  void run_rows();
  void files_and_modules();
  void definitions();
  void places();
  void references();
  void write_out();
};

std::vector<def_list> all_definitions(const store &st) {
  std::vector<def_list> lists;
  lists.push_back({'S', nullptr, "segment", "public", sort_table(&st.segsyms, compnames)});
  lists.push_back({'g', nullptr, "proc", "public", sort_table(&st.publicprocs, compnames)});
  lists.push_back({'s', nullptr, "symbol", "public", sort_table(&st.publicsyms, compnames)});
  for (const infile *f = st.infiles; f; f = f->next) {
    lists.push_back({'p', f, "proc", "module", sort_table(&f->procs, compnames)});
    lists.push_back({'l', f, "symbol", "module", sort_table(&f->locals, compnames)});
  }
  lists.push_back({'u', nullptr, nullptr, "unresolved", sort_table(&st.unknowns, compnames)});
  return lists;
}

void db_writer::open() {
  // One thread uses the connection: no lock around every call (a seventh of the time).
  check(api.open_v2(":memory:", &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr));
  // An empty database taken over as the library's own growable memory, so that the
  // finished file can be written from it without a copy (serialize, below).
  check(api.deserialize(db, "main", nullptr, 0, 0,
                        SQLITE_DESERIALIZE_RESIZEABLE | SQLITE_DESERIALIZE_FREEONCLOSE));
  sqlite3_int64 no_limit = INT64_MAX; // the library's default stops at a gigabyte
  api.file_control(db, "main", SQLITE_FCNTL_SIZE_LIMIT, &no_limit);
  // Nothing to roll back to: a failed run discards the whole database. Pages of 16 KB
  // took a tenth less time to fill than the default 4 KB at 1M references.
  exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA foreign_keys = OFF; "
       "PRAGMA temp_store = MEMORY; PRAGMA page_size = 16384; PRAGMA user_version = 1;");
  exec(schema);
}

void db_writer::run_rows() {
  stmt s(this, "INSERT INTO run(key, value) VALUES (?, ?)");
  s.text("format_version").i64(database_format_version).run();
  s.text("generator").text("TELVO " TELVO_VERSION).run();
  s.text("date").text(iso_utc(report_time(cfg))).run();
  s.text("report").text(cfg.rptname).run();
  s.text("json").text_or_null(cfg.dojson ? json_path(cfg).c_str() : nullptr).run();
  s.text("html").text_or_null(cfg.dohtml ? html_path(cfg).c_str() : nullptr).run();
  s.text("database").text(path).run();
  s.text("symbol_file").text_or_null(cfg.symfile ? cfg.symfile->name : nullptr).run();
  s.text("sort").text(cfg.sortbyline ? "line" : "name").run();
  s.text("address_format").text(std::string_view(&cfg.addr_fmt, 1)).run();
}

void db_writer::files_and_modules() {
  stmt m(this, "INSERT INTO modules(id, name, path) VALUES (?, ?, ?)");
  int64_t n = 0;
  for (const infile *f = st.infiles; f; f = f->next) {
    module_id[f] = ++n;
    m.i64(n).text(f->name).text(f->path).run();
  }
  std::vector<const char *> names;
  for (const fnode *fn = file_names(st); fn; fn = fn->next)
    names.push_back(fn->name);
  std::sort(names.begin(), names.end(),
            [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
  stmt f(this, "INSERT INTO files(id, name) VALUES (?, ?)");
  n = 0;
  for (const char *name : names) {
    file_id[name] = ++n;
    f.i64(n).text(name).run();
  }
}

void db_writer::definitions() {
  lists = all_definitions(st);
  size_t total = 0;
  for (const def_list &l : lists)
    total += l.recs.size;
  def_id.reserve(total);
  int64_t n = 0;
  // Numbered first: a definition's segment and PROC may come later in the lists.
  for (const def_list &l : lists)
    for (size_t i = 0; i < l.recs.size; i++)
      def_id.emplace(l.recs[i], ++n);
  batch b(this,
          "INSERT INTO definitions(id, key, name, kind, scope, module, file, line, segment, "
          "proc, address, address_text, ref_count) VALUES ",
          13, total);
  std::vector<std::string> keys(batch::per_statement);
  char texts[batch::per_statement][16];
  for (const def_list &l : lists) {
    bool unresolved = l.table == 'u';
    bool global = !l.module && !unresolved;
    for (size_t i = 0; i < l.recs.size; i++) {
      const symrec *r = l.recs[i];
      stmt &s = b.row();
      std::string &key = keys[b.slot()];
      key.clear();
      append_definition_id(key, l.table, l.module, r);
      s.i64(id_of(r)).text(key).text(name_of(r));
      if (l.kind)
        s.text(l.kind);
      else
        s.null();
      s.text(l.scope);
      s.id_or_null(id_of(l.module ? l.module : global ? defining_module(st, r) : nullptr));
      if (unresolved) {
        s.null().null().null().null();
      } else {
        s.id_or_null(id_of(r->file()));
        if (line_was_read(st, r))
          s.i64(r->line);
        else
          s.null();
        // A segment's own home names no segment; a PROC's names itself.
        s.id_or_null(id_of(r->seg())).id_or_null(id_of(r->proc()));
      }
      if (global && cfg.symfile) {
        char *text = texts[b.slot()];
        char *end = put_addr(text, r->addr(), cfg.addr_fmt);
        s.i64(r->addr()).text(std::string_view(text, static_cast<size_t>(end - text)));
      } else {
        s.null().null();
      }
      s.i64(ref_count(st, r));
      b.end_row();
    }
  }
}

// The places references are made in (file, segment and PROC), one row per context of the
// store, by its number.
void db_writer::places() {
  stmt s(this, "INSERT INTO places(id, file, segment, proc) VALUES (?, ?, ?, ?)");
  const std::vector<refctx> &ctxs = st.refs.ctxs;
  for (size_t c = 1; c < ctxs.size(); c++)
    s.i64(static_cast<int64_t>(c))
        .id_or_null(id_of(ctxs[c].file))
        .id_or_null(id_of(ctxs[c].seg))
        .id_or_null(id_of(ctxs[c].proc))
        .run();
}

void db_writer::references() {
  size_t total = 0;
  for (const def_list &l : lists)
    for (size_t i = 0; i < l.recs.size; i++)
      total += ref_count(st, l.recs[i]);
  batch b(this, "INSERT INTO refs(definition, seq, module, place, line) VALUES ", 5, total);
  // Each reference names its run of one module; the runs' modules numbered once.
  const refstore &rs = st.refs;
  std::vector<int64_t> run_module;
  for (const refstore::module_run &run : rs.module_runs)
    run_module.push_back(id_of(run.module));
  for (const def_list &l : lists) {
    for (size_t i = 0; i < l.recs.size; i++) {
      ref_span refs = refs_of(st, l.recs[i]);
      int64_t id = id_of(l.recs[i]);
      for (size_t k = refs.begin; k < refs.end; k++) {
        b.row()
            .i64(id)
            .i64(static_cast<int64_t>(k - refs.begin + 1))
            .id_or_null(rs.module ? run_module[rs.module[k]] : 0)
            .i64(rs.ctx[k]) // the place's number
            .i64(rs.line[k]);
        b.end_row();
      }
    }
  }
}

void db_writer::write_out() {
  sqlite3_int64 size = 0;
  auto *bytes =
      reinterpret_cast<const char *>(api.serialize(db, "main", &size, SQLITE_SERIALIZE_NOCOPY));
  if (!bytes || size < 0)
    failed(api.errcode(db));
  output_file *out = cfg.outs->begin_output(path, outfile_slot::database);
  auto left = static_cast<size_t>(size);
  for (size_t at = 0; left;) {
    size_t n = std::min(left, db_write_chunk);
    out_write(out, std::string_view(bytes + at, n));
    at += n;
    left -= n;
  }
  end_output(out);
}

} // namespace

sqlite_library_ptr load_sqlite(const char *name, std::string *why) {
  void *lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char *e = dlerror();
    *why = e ? e : name;
    return nullptr;
  }
  sqlite_library_ptr l(new sqlite_library(lib));
  sqlite_api &a = l->api;
  bool ok = find(lib, "sqlite3_open_v2", &a.open_v2) && find(lib, "sqlite3_close", &a.close) &&
            find(lib, "sqlite3_exec", &a.exec) && find(lib, "sqlite3_prepare_v2", &a.prepare_v2) &&
            find(lib, "sqlite3_bind_int64", &a.bind_int64) &&
            find(lib, "sqlite3_bind_text", &a.bind_text) &&
            find(lib, "sqlite3_bind_null", &a.bind_null) && find(lib, "sqlite3_step", &a.step) &&
            find(lib, "sqlite3_reset", &a.reset) && find(lib, "sqlite3_finalize", &a.finalize) &&
            find(lib, "sqlite3_errcode", &a.errcode) &&
            find(lib, "sqlite3_deserialize", &a.deserialize) &&
            find(lib, "sqlite3_serialize", &a.serialize) &&
            find(lib, "sqlite3_file_control", &a.file_control);
  if (!ok) {
    *why = std::string(name) + " lacks what the database needs (SQLite 3.36 or later)";
    return nullptr;
  }
  return l;
}

sqlite_library_ptr check_database(const settings &cfg) {
  if (!cfg.dodb)
    return nullptr;
  std::string why;
  sqlite_library_ptr l = load_sqlite(sqlite_library_name, &why);
  if (!l)
    error("Cannot load the SQLite library for the database: %s", why.c_str());
  return l;
}

// The writer, kept from its build until the database is written out.
struct database_build {
  db_writer w;
  database_build(const settings &cfg, const store &st, const sqlite_library &lib)
      : w(cfg, st, lib.api) {}
};

void database_done::operator()(database_build *b) const { delete b; }

database_ptr build_database(const settings &cfg, const store &st, const sqlite_library &lib) {
  database_ptr b(new database_build(cfg, st, lib));
  db_writer &w = b->w;
  w.open();
  w.exec("BEGIN");
  w.run_rows();
  w.files_and_modules();
  w.definitions();
  w.places();
  w.references();
  w.exec(indexes);
  w.exec("COMMIT");
  return b;
}

void write_database(const settings &cfg, database_ptr built) {
  db_writer &w = built->w;
  if (!cfg.quiet) {
    std::string shown = w.path;
    upper(&shown); // as the report's line shows its name
    std::printf("Writing database file: %s\n", shown.c_str());
  }
  w.write_out();
}

} // namespace telvo
