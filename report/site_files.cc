// The site's reach into the file system: which source files its pages may show, how they
// are read, and whether a folder that stands at the site's name may be replaced.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

#include "driver/driver.h"
#include "report/outputs.h"

namespace telvo {

namespace {

const char generator_meta[] = "<meta name=\"generator\" content=\"TELVO";

// The folders a source may lie in: the one named with -SOURCEDIR first, then those of the
// inputs in command order.
std::vector<std::string> source_folders(const settings &cfg, const store &st) {
  std::vector<std::string> dirs;
  auto add = [&](const std::string &d) {
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end())
      dirs.push_back(d);
  };
  const std::string &srcdir = cfg.srcdir;
  if (!srcdir.empty())
    add(srcdir.back() == '/' ? srcdir : srcdir + '/');
  auto folder_of = [](const char *path) {
    std::string p = path;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  };
  for (const infile *f = st.infiles; f; f = f->next)
    add(folder_of(f->path));
  if (cfg.symfile)
    add(folder_of(cfg.symfile->path));
  return dirs;
}

bool is_site(const std::string &dir) {
  std::string index;
  if (!read_source(dir + "/index.html", &index))
    return false;
  return index.find(generator_meta) != std::string::npos;
}

bool is_empty_dir(const std::string &dir) {
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec) && !ec;
}

} // namespace

bool read_source(const std::string &path, std::string *bytes) {
  std::unique_ptr<FILE, int (*)(FILE *)> fp(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!fp)
    return false;
  bytes->clear();
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, fp.get())) > 0)
    bytes->append(chunk, n);
  return !std::ferror(fp.get());
}

std::vector<site_source> find_site_sources(const settings &cfg, const store &st) {
  std::vector<const char *> names;
  for (const fnode *n = file_names(st); n; n = n->next)
    names.push_back(n->name);
  std::sort(names.begin(), names.end(),
            [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
  std::vector<std::string> dirs = source_folders(cfg, st);
  std::vector<site_source> found_sources;
  for (const char *name : names) {
    std::string typed = os_path(name);
    std::string found;
    bool ok = false;
    if (!typed.empty() && typed[0] == '/')
      ok = find_path(typed, &found);
    for (size_t i = 0; !ok && i < dirs.size(); i++)
      ok = find_path(dirs[i] + typed, &found);
    if (!ok)
      continue;
    found_sources.push_back({name, found});
  }
  return found_sources;
}

void check_html_path(const settings &cfg) {
  std::string disk = os_path(html_path(cfg));
  struct stat st;
  if (stat(disk.c_str(), &st) != 0)
    return;
  if (!S_ISDIR(st.st_mode))
    error("Cannot Open: %s ", html_path(cfg).c_str());
  // Replacing a folder removes it: only a site this program wrote is fair game.
  if (!is_site(disk) && !is_empty_dir(disk))
    error("Not a TELVO HTML report, not replaced: %s", html_path(cfg).c_str());
}

} // namespace telvo
