// The cross-reference text of one module, from its list of definitions and references.
// Each line holds fields that the reader splits at spaces: a byte it cannot take is
// replaced, and an empty field is written as "%", which the reader reads as none.

#include <charconv>

#include "scan/scan.h"

namespace telvo::scan {

uint32_t name_index::get(std::string_view name) {
  auto [it, added] = ids.try_emplace(std::string(name), uint32_t(list->names.size()));
  if (added)
    list->names.emplace_back(name);
  return it->second;
}

std::string field_text(std::string_view s) {
  if (s.empty())
    return "%";
  std::string f(s);
  for (char &c : f)
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126)
      c = '_';
  return f;
}

static void put_field(std::string *out, std::string_view s) {
  if (s.empty()) {
    *out += '%';
    return;
  }
  size_t at = out->size();
  out->append(s);
  for (size_t i = at; i < out->size(); i++) {
    unsigned char c = static_cast<unsigned char>((*out)[i]);
    if (c < 33 || c > 126)
      (*out)[i] = '_';
  }
}

// A line's first field: the reader takes a line that begins with '%' for the separator,
// and a first line that begins with '#' for the header, so such a byte is replaced too.
static void put_name(std::string *out, std::string_view s) {
  size_t at = out->size();
  put_field(out, s);
  char &c = (*out)[at];
  if (c == '%' || (at == 0 && c == '#'))
    c = '_';
}

static void put_number(std::string *out, uint32_t n) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, size_t(r.ptr - buf));
}

std::string xref_text(const xref_list &list) {
  std::string out;
  out.reserve(list.defs.size() * 48 + list.refs.size() * 40 + 4);
  std::vector<std::string> files;
  for (const auto &f : list.files)
    files.push_back(field_text(f));
  for (const definition &d : list.defs) {
    put_name(&out, list.names[d.name]);
    char mid[] = {' ', d.kind, ' ', d.scope, ' '};
    out.append(mid, sizeof mid);
    out += files[d.file];
    out += ' ';
    put_field(&out, list.names[d.segment]);
    out += ' ';
    put_field(&out, list.names[d.proc]);
    out += ' ';
    put_number(&out, d.line);
    out += "\r\n";
  }
  out += "%\r\n";
  for (const reference &r : list.refs) {
    put_name(&out, list.names[r.name]);
    out += ' ';
    put_number(&out, r.line);
    out += ' ';
    put_field(&out, list.names[r.segment]);
    out += ' ';
    put_field(&out, list.names[r.proc]);
    out += ' ';
    out += files[r.file];
    out += "\r\n";
  }
  return out;
}

} // namespace telvo::scan
