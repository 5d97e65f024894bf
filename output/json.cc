// The JSON document beside the report: the run, every definition with its references
// grouped as the report groups them, and the names that nothing defines. The layout is
// described in docs/formats.md and checked by docs/telvo-report.schema.json.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "base/base.h"
#include "output/output.h"

namespace telvo {

namespace {

// Bumped whenever a consumer could misread a newer document.
constexpr int json_format_version = 2;
// The document is built in this buffer and written whenever it grows past it.
constexpr size_t json_chunk = 256 * 1024;

// Writes one document; lives for one call of write_json.
struct json_writer {
  const settings &cfg;
  const store &st;
  output_file *out = nullptr;
  std::string buf;
  const site_plan *site; // the site written beside the document; null: none

  // The site's link to a line of a file: the page that holds the line, at the line; null
  // where the site does not show the file or the file has no such line.
  void line_link(const char *file, long line) {
    std::string href;
    if (!site || !site_line_href(*site, file, line, &href)) {
      buf.append("null");
      return;
    }
    str(href);
  }

  void flush_some() {
    if (buf.size() >= json_chunk) {
      out_write(out, buf);
      buf.clear();
    }
  }

  void str(std::string_view s) { append_json_string(buf, s); }
  void str_or_null(const char *s) {
    if (s)
      str(s);
    else
      buf.append("null");
  }
  void name_or_null(const symrec *r) {
    if (r)
      str(name_of(r));
    else
      buf.append("null");
  }
  void num(long long v) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, v);
    buf.append(digits, static_cast<size_t>(res.ptr - digits));
  }
  void boolean(bool b) { buf.append(b ? "true" : "false"); }

  // The report's groups, each cut also where the module changes: runs of references of
  // one context read from one module.
  void references(const symrec *r) {
    buf.append("\"references\":[");
    const refstore &rs = st.refs;
    ref_span refs = refs_of(st, r);
    for (size_t k = refs.begin, end; k < refs.end; k = end) {
      uint32_t c = rs.ctx[k];
      const infile *module = ref_module(st, k);
      for (end = k + 1; end < refs.end && rs.ctx[end] == c && ref_module(st, end) == module;)
        end++;
      const refctx &at = rs.ctxs[c];
      buf.append(k == refs.begin ? "{\"module\":" : ",{\"module\":");
      str_or_null(module ? module->name : nullptr);
      buf.append(",\"segment\":");
      name_or_null(at.seg);
      buf.append(",\"proc\":");
      name_or_null(at.proc);
      buf.append(",\"file\":");
      str_or_null(at.file);
      buf.append(",\"site\":");
      std::string page;
      if (site && site_source_page(*site, at.file, &page))
        str(page);
      else
        buf.append("null");
      buf.append(",\"lines\":[");
      for (size_t i = k; i < end; i++) {
        if (i > k)
          buf.append(",");
        num(rs.line[i]);
      }
      buf.append("]}");
      flush_some();
    }
    buf.append("]");
  }

  void symbol(const symrec *r, char table, const infile *module, const char *kind,
              const char *scope, bool has_addr) {
    buf.append("{\"id\":\"");
    append_definition_id(buf, table, module, r);
    buf.append("\",\"name\":");
    str(name_of(r));
    buf.append(",\"kind\":\"");
    buf.append(kind);
    buf.append("\",\"scope\":\"");
    buf.append(scope);
    buf.append("\",\"module\":");
    if (!module)
      module = defining_module(st, r);
    str_or_null(module ? module->name : nullptr);
    buf.append(",\"file\":");
    str_or_null(r->file());
    buf.append(",\"line\":");
    bool read = line_was_read(st, r);
    if (!read)
      buf.append("null");
    else
      num(r->line);
    buf.append(",\"site\":");
    if (read)
      line_link(r->file(), r->line);
    else
      buf.append("null");
    buf.append(",\"segment\":");
    name_or_null(r->seg());
    buf.append(",\"proc\":");
    name_or_null(r->proc());
    buf.append(",\"address\":");
    if (has_addr && cfg.symfile) {
      num(r->addr());
      buf.append(",\"address_text\":");
      char text[16];
      char *end = put_addr(text, r->addr(), cfg.addr_fmt);
      str(std::string_view(text, static_cast<size_t>(end - text)));
    } else {
      buf.append("null,\"address_text\":null");
    }
    buf.append(",");
    references(r);
    buf.append("}");
  }

  void unresolved_name(const symrec *r) {
    buf.append("{\"id\":\"");
    append_definition_id(buf, 'u', nullptr, r);
    buf.append("\",\"name\":");
    str(name_of(r));
    buf.append(",");
    references(r);
    buf.append("}");
  }

  // A list of a table's records in the report's order, one per line.
  template <class F> void list(const char *key, const symtab *t, const char *indent, F item) {
    buf.append(indent);
    buf.push_back('"');
    buf.append(key);
    buf.append("\": [");
    rec_list a = sort_table(t, cfg.sortbyline ? complines : compnames);
    for (size_t i = 0; i < a.size; i++) {
      buf.append(i ? ",\n  " : "\n  ");
      buf.append(indent);
      item(a[i]);
      flush_some();
    }
    if (t->live) {
      buf.push_back('\n');
      buf.append(indent);
    }
    buf.append("]");
  }

  void file_node(const infile *f) {
    buf.append("{\"name\": ");
    str(f->name);
    buf.append(", \"path\": ");
    str(f->path);
    buf.append("}");
  }

  void run_info() {
    buf.append("  \"run\": {\n    \"date\": ");
    str(iso_utc(report_time(cfg)));
    buf.append(",\n    \"report\": ");
    str(cfg.rptname);
    buf.append(",\n    \"json\": ");
    str(json_path(cfg));
    buf.append(",\n    \"html\": ");
    if (cfg.dohtml)
      str(html_path(cfg));
    else
      buf.append("null");
    buf.append(",\n    \"database\": ");
    if (cfg.dodb)
      str(database_path(cfg));
    else
      buf.append("null");
    buf.append(",\n    \"symbol_file\": ");
    if (cfg.symfile)
      file_node(cfg.symfile);
    else
      buf.append("null");
    buf.append(",\n    \"inputs\": [");
    for (const infile *f = st.infiles; f; f = f->next) {
      buf.append(f == st.infiles ? "\n      " : ",\n      ");
      file_node(f);
    }
    buf.append(st.infiles ? "\n    ]" : "]");
    buf.append(",\n    \"options\": {\"sort\": ");
    str(cfg.sortbyline ? "line" : "name");
    buf.append(", \"address_format\": ");
    str(std::string_view(&cfg.addr_fmt, 1));
    buf.append(", \"page_width\": ");
    num(cfg.pagewidth);
    buf.append(", \"page_length\": ");
    num(cfg.pagelength);
    buf.append(", \"segments\": ");
    boolean(cfg.dosegs);
    buf.append(", \"publics\": ");
    boolean(cfg.dopublics);
    buf.append(", \"modules\": ");
    boolean(cfg.domodules);
    buf.append(", \"references\": ");
    boolean(!cfg.norefs);
    buf.append(", \"unresolved\": ");
    boolean(cfg.dounresolved);
    buf.append(", \"source_folder\": ");
    if (cfg.srcdir.empty())
      buf.append("null");
    else
      str(cfg.srcdir);
    buf.append("}\n  },\n");
  }

  void document();
};

// The outputs' names follow the report's: REPORT.rpt, REPORT.json, REPORT.html, REPORT.db.
std::string beside_report(const settings &cfg, const char *ext) {
  return cfg.rptname.substr(0, cfg.rptname.size() - std::strlen(".rpt")) + ext;
}

} // namespace

std::string json_path(const settings &cfg) { return beside_report(cfg, ".json"); }
std::string html_path(const settings &cfg) { return beside_report(cfg, ".html"); }
std::string database_path(const settings &cfg) { return beside_report(cfg, ".db"); }

// Replacing an input with the document would lose it: refused like a report that is an
// input, whatever name or link leads to the same file.
void refuse_outputs_as_inputs(const settings &cfg, const store &in) {
  if (cfg.dojson && names_an_input(cfg, in, os_path(json_path(cfg))))
    error("JSON File is also an input file, %s", json_path(cfg).c_str());
  if (cfg.dodb && names_an_input(cfg, in, os_path(database_path(cfg))))
    error("Database File is also an input file, %s", database_path(cfg).c_str());
  refuse_site_holding_inputs(cfg, in);
}

void check_output_paths(const settings &cfg) {
  if (cfg.dojson && !may_write(os_path(json_path(cfg))))
    error("Cannot Open: %s ", json_path(cfg).c_str());
  if (cfg.dodb && !may_write(os_path(database_path(cfg))))
    error("Cannot Open: %s ", database_path(cfg).c_str());
  if (cfg.dohtml)
    check_html_path(cfg);
}

void json_writer::document() {
  out = cfg.outs->begin_output(json_path(cfg));
  if (!cfg.quiet) {
    std::string shown = json_path(cfg);
    upper(&shown); // as the report's line shows its name
    std::printf("Writing JSON file:     %s\n", shown.c_str());
  }
  buf.append("{\n  \"format_version\": ");
  num(json_format_version);
  buf.append(",\n  \"generator\": \"TELVO " TELVO_VERSION "\",\n");
  run_info();
  auto global = [this](char table, const char *kind) {
    return [this, table, kind](const symrec *r) {
      symbol(r, table, nullptr, kind, "public", true);
    };
  };
  list("segments", &st.segsyms, "  ", global('S', "segment"));
  buf.append(",\n");
  list("global_procs", &st.publicprocs, "  ", global('g', "proc"));
  buf.append(",\n");
  list("public_symbols", &st.publicsyms, "  ", global('s', "symbol"));
  buf.append(",\n  \"modules\": [");
  for (const infile *f = st.infiles; f; f = f->next) {
    buf.append(f == st.infiles ? "\n    {\"name\": " : ",\n    {\"name\": ");
    str(f->name);
    buf.append(", \"path\": ");
    str(f->path);
    buf.append(",\n");
    list("procs", &f->procs, "     ",
         [this, f](const symrec *r) { symbol(r, 'p', f, "proc", "module", false); });
    buf.append(",\n");
    list("locals", &f->locals, "     ",
         [this, f](const symrec *r) { symbol(r, 'l', f, "symbol", "module", false); });
    buf.append("}");
  }
  buf.append(st.infiles ? "\n  ],\n" : "],\n");
  list("unresolved", &st.unknowns, "  ", [this](const symrec *r) { unresolved_name(r); });
  buf.append("\n}\n");
  out_write(out, buf);
  end_output(out);
}

void write_json(const settings &cfg, const store &st, const site_plan *site) {
  json_writer w{cfg, st, nullptr, {}, site};
  w.document();
}

} // namespace telvo
