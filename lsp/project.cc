// The project file: one telvo-scan argument a line, relative paths from the file's folder.

#include "lsp/project.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

namespace telvo::lsp {

namespace fs = std::filesystem;

static std::string absolute_in(const std::string &root, const std::string &p) {
  fs::path q(p);
  if (q.is_relative())
    q = fs::path(root) / q;
  return q.lexically_normal().string();
}

static bool is_asm(const fs::path &p) {
  std::string e = p.extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return e == ".asm";
}

project load_project(const std::string &root) {
  project p;
  std::string path = (fs::path(root) / project_file_name).string();
  std::string text;
  if (!scan::load_file(path, &text)) {
    p.sources.push_back(root);
    p.recursive = true;
    return p;
  }
  p.from_file = true;
  size_t at = 0;
  uint32_t number = 0;
  auto problem = [&](const std::string &what) {
    p.problems.push_back(std::string(project_file_name) + ":" + std::to_string(number) + ": " +
                         what);
  };
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos)
      nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    number++;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos || line[lead] == '#')
      continue;
    line.erase(0, lead);
    // An option's value follows '=' (long form) or a blank (short form).
    auto value_of = [&](const std::string &lng, const std::string &shrt, std::string *v) {
      if (line.rfind(lng + "=", 0) == 0) {
        *v = line.substr(lng.size() + 1);
        return true;
      }
      if (!shrt.empty() && line.rfind(shrt, 0) == 0 && line.size() > shrt.size()) {
        *v = line.substr(shrt.size());
        size_t b = v->find_first_not_of(" \t");
        v->erase(0, b == std::string::npos ? v->size() : b);
        return true;
      }
      return false;
    };
    std::string v;
    if (value_of("--include", "-I", &v)) {
      p.options.include_dirs.push_back(absolute_in(root, v));
    } else if (value_of("--define", "-D", &v)) {
      size_t eq = v.find('=');
      if (v.empty() || eq == 0)
        problem("bad definition: " + v);
      else if (eq == std::string::npos)
        p.options.defines.emplace_back(v, "");
      else
        p.options.defines.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (value_of("--syntax", "", &v)) {
      if (v == "masm" || v == "nasm") {
        p.forced = true;
        p.forced_syntax = v == "masm" ? scan::syntax::masm : scan::syntax::nasm;
      } else {
        problem("unknown syntax: " + v);
      }
    } else if (value_of("--map", "", &v)) {
      p.maps.push_back(absolute_in(root, v));
    } else if (value_of("--format", "-f", &v)) {
      p.options.nasm_format = v;
    } else if (line == "--recursive" || line == "-r") {
      p.recursive = true;
    } else if (line == "--keep-case") {
      p.options.keep_case = true;
    } else if (line == "--no-preprocess" || line == "--quiet" || line == "-q") {
      // The server never runs nasm and never prints: nothing to do.
    } else if (line[0] == '-') {
      problem("unknown option: " + line);
    } else {
      p.sources.push_back(absolute_in(root, line));
    }
  }
  if (p.sources.empty()) {
    problem("no sources; every .asm file under the root is read");
    p.sources.push_back(root);
    p.recursive = true;
  }
  return p;
}

static void folder_sources(const std::string &dir, bool recursive, std::vector<std::string> *out) {
  std::error_code ec;
  if (recursive) {
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path &q = it->path();
      std::string base = q.filename().string();
      // Hidden folders (.git, build caches) hold no sources of the project.
      if (!base.empty() && base[0] == '.' && it->is_directory(ec)) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec) && is_asm(q))
        out->push_back(q.lexically_normal().string());
    }
  } else {
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && is_asm(it->path()))
        out->push_back(it->path().lexically_normal().string());
  }
}

std::vector<std::string> project_sources(const project &p) {
  std::vector<std::string> out;
  for (const auto &s : p.sources) {
    std::error_code ec;
    if (fs::is_directory(s, ec))
      folder_sources(s, p.recursive, &out);
    else
      out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool project_takes(const project &p, const std::string &path) {
  if (!is_asm(path))
    return false;
  fs::path file(path);
  for (const auto &s : p.sources) {
    if (s == path)
      return true;
    // A folder, or one not made yet (a new workspace's root): its files would be found there.
    std::error_code ec;
    if (!fs::is_directory(s, ec) && fs::exists(s, ec))
      continue;
    fs::path rel = file.lexically_relative(s);
    std::string r = rel.string();
    if (r.empty() || r.rfind("..", 0) == 0)
      continue;
    if (p.recursive || rel.parent_path().empty())
      return true;
  }
  return false;
}

} // namespace telvo::lsp
