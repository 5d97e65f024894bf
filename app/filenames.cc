// Input names to tested paths, the report path, and the input-file list.

#include <sys/stat.h>

#include "app/app.h"
#include "output/output.h"

namespace telvo {

void add_infile(settings &cfg, store &st, const std::string &name) {
  auto *f = store_new<infile>(st);
  std::string path;
  struct stat seen {};
  f->name = makename(st, make_input_name(cfg, name, &path, &seen));
  f->path = makename(st, path);
  f->dev = seen.st_dev;
  f->ino = seen.st_ino;
  init_table(&f->procs);
  init_table(&f->locals);
  if (!cfg.symfile_done) {
    cfg.symfile = f;
  } else {
    f->next = st.infiles;
    st.infiles = f;
  }
  cfg.symfile_done = true;
}

std::string make_input_name(const settings &cfg, const std::string &name, std::string *opened,
                            struct stat *seen) {
  if (name.size() > max_input_name)
    error("Name too long: %s ", name.c_str());
  // A '.' anywhere, even in "..", means the name already has its extension.
  std::string shown = name;
  if (name.find('.') == std::string::npos)
    shown += cfg.symfile_done ? ".xrf" : ".sym";
  if (find_path(cfg.folders, shown, opened, false, seen))
    return shown;
  if (shown != name && find_path(cfg.folders, name, opened, false, seen))
    return name;
  error("Cannot open:%s ", name.c_str());
}

void make_output_name(std::string *dest, const std::string &name, const char *ext) {
  *dest = name.substr(0, name.find('.')) + ext;
  if (!may_write(os_path(*dest)))
    error("Cannot Open: %s ", dest->c_str());
}

void refuse_report_as_input(const settings &cfg, const store &in) {
  if (!cfg.rptname.empty() && names_an_input(cfg, in, os_path(cfg.rptname)))
    error("Report File is also an input file, %s", cfg.rptname.c_str());
}

infile *reverse_infiles(infile *head) {
  infile *prev = nullptr;
  while (head) {
    infile *next = head->next;
    head->next = prev;
    prev = head;
    head = next;
  }
  return prev;
}

} // namespace telvo
