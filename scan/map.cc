// Symbol files from map listings: a NASM map file ("[map all]") and the output of
// "nm -P". Each gives name and address pairs; the plain symbol-file layout holds them.

#include <cstdio>
#include <sstream>

#include "scan/scan.h"

namespace telvo::scan {

static bool hex_value(const std::string &s, uint32_t *out) {
  if (s.empty() || s.size() > 64)
    return false;
  uint64_t v = 0;
  size_t i = (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 2 : 0;
  if (i == s.size())
    return false;
  for (; i < s.size(); i++) {
    char c = s[i];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0)
      return false;
    v = (v << 4) | uint64_t(d); // an address wider than 32 bits keeps its low 32
  }
  *out = uint32_t(v);
  return true;
}

static std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;)
    w.push_back(s);
  return w;
}

// NASM map: the section summary gives each section's start (Vstart); under "-- Symbols",
// each "---- Section" block lists "Real Virtual Name" rows and "---- No Section" lists
// "Value Name" rows. Names of macro-local labels ("..@") are left out.
// A line that fits no layout: a warning when the run collects them (the line is left
// out), else the end of the listing.
static void bad_line(const std::string &path, size_t n, const std::string &what,
                     diagnostics *diag) {
  if (!diag)
    throw scan_error(path + ":" + std::to_string(n + 1) + ": " + what);
  diag->skip(path, uint32_t(n + 1), what + "; skipped");
}

static void read_nasm_map(const std::string &path, const std::vector<std::string> &lines,
                          std::vector<map_symbol> *out, diagnostics *diag) {
  enum { other, summary, symbols } part = other;
  for (size_t n = 0; n < lines.size(); n++) {
    const std::string &line = lines[n];
    if (line.rfind("-- ", 0) == 0) {
      part = line.rfind("-- Sections (summary)", 0) == 0 ? summary
             : line.rfind("-- Symbols", 0) == 0          ? symbols
                                                         : other;
      continue;
    }
    std::vector<std::string> w = words_of(line);
    if (w.empty() || part == other || line.rfind("---- ", 0) == 0)
      continue;
    if (w[0] == "Vstart" || w[0] == "Real" || w[0] == "Value")
      continue; // column headings
    uint32_t a = 0, b = 0;
    bool ok = false;
    if (part == summary) {
      // Vstart Start Stop Length Class Name
      ok = w.size() >= 6 && hex_value(w[0], &a);
      if (ok)
        out->push_back({w.back(), a});
    } else if (w.size() == 3 && hex_value(w[0], &a) && hex_value(w[1], &b)) {
      ok = true;
      if (w[2].rfind("..@", 0) != 0)
        out->push_back({w[2], b});
    } else if (w.size() == 2 && hex_value(w[0], &a)) {
      ok = true;
      if (w[1].rfind("..@", 0) != 0)
        out->push_back({w[1], a});
    }
    if (!ok)
      bad_line(path, n, "not a line of a NASM map", diag);
  }
}

// nm -P: "name type value [size]"; undefined symbols have no value. A line "file:"
// heads the symbols of each member when several files are listed.
static void read_nm(const std::string &path, const std::vector<std::string> &lines,
                    std::vector<map_symbol> *out, diagnostics *diag) {
  for (size_t n = 0; n < lines.size(); n++) {
    std::vector<std::string> w = words_of(lines[n]);
    if (w.empty() || (w.size() == 1 && w[0].back() == ':'))
      continue;
    uint32_t a = 0;
    if (w.size() >= 2 && w[1].size() == 1) {
      char t = w[1][0];
      if (t == 'U' || t == 'w' || t == 'v') // undefined: no address here
        continue;
      if (w.size() >= 3 && hex_value(w[2], &a)) {
        out->push_back({w[0], a});
        continue;
      }
    }
    bad_line(path, n, "not a line of a NASM map or of nm -P", diag);
  }
}

// The map a DOS linker writes: a segment table (" Start  Stop   Length Name  Class" with
// addresses ending in H), then "Publics by Name" with segment:offset addresses, which give
// the linear address segment * 16 + offset. The rest (groups, "Publics by Value", the
// entry point) repeats or adds nothing.
static bool hex_h(const std::string &s, uint32_t *out) {
  return s.size() > 1 && (s.back() == 'H' || s.back() == 'h') &&
         hex_value(s.substr(0, s.size() - 1), out);
}

static void read_link_map(const std::vector<std::string> &lines,
                          std::vector<map_symbol> *out) {
  enum { other, segments, publics } part = other;
  for (const std::string &line : lines) {
    std::vector<std::string> w = words_of(line);
    if (w.size() >= 4 && w[0] == "Start" && w[1] == "Stop" && w[2] == "Length") {
      part = segments;
      continue;
    }
    if (line.find("Publics by Name") != std::string::npos) {
      part = publics;
      continue;
    }
    if (line.find("Publics by Value") != std::string::npos ||
        line.find("Origin") != std::string::npos || line.find("entry point") != std::string::npos) {
      part = other;
      continue;
    }
    uint32_t a = 0, b = 0, c = 0;
    if (part == segments && w.size() >= 4 && hex_h(w[0], &a) && hex_h(w[1], &b) &&
        hex_h(w[2], &c)) {
      out->push_back({w[3], a});
    } else if (part == publics && w.size() >= 2) {
      size_t colon = w[0].find(':');
      if (colon == std::string::npos || !hex_value(w[0].substr(0, colon), &a) ||
          !hex_value(w[0].substr(colon + 1), &b))
        continue;
      // "Abs" and "Imp" may stand between the address and the name.
      const std::string &name = (w.size() >= 3 && (w[1] == "Abs" || w[1] == "Imp")) ? w[2] : w[1];
      out->push_back({name, a * 16 + b});
    }
  }
}

void read_map(const std::string &path, std::vector<map_symbol> *out, diagnostics *diag) {
  std::string text;
  if (!load_file(path, &text))
    throw scan_error(path + ": cannot open");
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos)
      nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
    pos = nl + 1;
  }
  size_t first = 0;
  while (first < lines.size() && words_of(lines[first]).empty())
    first++;
  bool link_map = false;
  for (const auto &l : lines)
    if (l.find("Publics by Name") != std::string::npos ||
        (l.find("Start") != std::string::npos && l.find("Stop") != std::string::npos &&
         l.find("Length") != std::string::npos && l.find("Class") != std::string::npos))
      link_map = true;
  if (first < lines.size() && lines[first].rfind("- NASM Map file", 0) == 0)
    read_nasm_map(path, lines, out, diag);
  else if (link_map)
    read_link_map(lines, out);
  else
    read_nm(path, lines, out, diag);
}

std::string sym_text(const std::vector<map_symbol> &syms) {
  std::string out;
  char buf[16];
  for (const auto &s : syms) {
    out += field_text(s.name);
    std::snprintf(buf, sizeof buf, " %X\r\n", unsigned(s.addr));
    out += buf;
  }
  return out;
}

} // namespace telvo::scan
