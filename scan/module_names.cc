// Module names as telvo-scan gives them, shared with the language server so that its
// answers name modules as the report does.

#include "scan/module_names.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace telvo::scan {

namespace {

// A module's name as a telvo command can carry it: upper case, and '_' for each byte that
// telvo's command language would split a name at or read as an extension.
std::string name_text(std::string base) {
  for (char &c : base) {
    unsigned char u = c;
    if (u >= 'a' && u <= 'z')
      c = char(u - 32);
    else if (u < 33 || u > 126 || std::strchr("=,-/;.@\\()", c))
      c = '_';
  }
  return base.empty() ? std::string("_") : base;
}

// telvo refuses input names longer than this; a module name leaves room for a folder.
constexpr size_t max_module_name = 56;

std::string base_name(const std::string &source) {
  std::string base = std::filesystem::path(source).filename().string();
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0)
    base.resize(dot);
  return base;
}

} // namespace

// Module names: each source's base name; sources that share one take the names of
// their folders before it, as many as tell them apart (SRC/A/MAIN.ASM and
// SRC/B/MAIN.ASM give A_MAIN and B_MAIN); any clash left gets _2, _3... in command order.
std::vector<std::string> module_names(const std::vector<std::string> &paths) {
  std::vector<std::string> out(paths.size());
  std::map<std::string, std::vector<size_t>> by_base;
  for (size_t i = 0; i < paths.size(); i++)
    by_base[name_text(base_name(paths[i]))].push_back(i);
  for (auto &[base, members] : by_base) {
    if (members.size() == 1) {
      out[members[0]] = base;
      continue;
    }
    std::vector<std::vector<std::string>> folders; // nearest first
    size_t most = 0;
    for (size_t i : members) {
      std::error_code ec;
      std::filesystem::path full = std::filesystem::absolute(paths[i], ec);
      std::vector<std::string> f;
      for (auto p = full.lexically_normal().parent_path(); p.has_relative_path();
           p = p.parent_path())
        f.push_back(p.filename().string());
      most = std::max(most, f.size());
      folders.push_back(f);
    }
    size_t depth = 1;
    for (; depth <= most; depth++) {
      std::set<std::string> seen;
      bool apart = true;
      for (const auto &f : folders) {
        std::string key;
        for (size_t k = 0; k < depth && k < f.size(); k++)
          key += f[k] + '\n';
        apart = seen.insert(key).second && apart;
      }
      if (apart)
        break;
    }
    for (size_t m = 0; m < members.size(); m++) {
      std::string name = base;
      for (size_t k = 0; k < depth && k < folders[m].size(); k++)
        name = name_text(folders[m][k]) + "_" + name;
      out[members[m]] = name;
    }
  }
  std::set<std::string> taken;
  for (auto &module : out) {
    if (module.size() > max_module_name)
      module.resize(max_module_name);
    std::string name = module;
    for (int n = 2; !taken.insert(name).second; n++) {
      std::string tail = "_" + std::to_string(n);
      name = module.substr(0, std::min(module.size(), max_module_name - tail.size())) + tail;
    }
    module = name;
  }
  return out;
}

} // namespace telvo::scan
