// The outputs beside the report reach their places only when the whole run has succeeded:
// the JSON document goes through the report's own safe write (a temporary file beside
// it), and the site is built in a temporary folder beside REPORT.html. commit_outputs
// puts the site, the document and the report in place, each swapped with the one before,
// which stays until all three stand: a failure on the way puts back what was replaced.
// A failed or interrupted run leaves the outputs of the last good run as they were.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "base/base.h"
#include "output/output.h"

namespace telvo {

namespace {

constexpr size_t out_bufsize = 256 * 1024;

std::atomic<const char *> sig_site{nullptr}; // what the signal handler removes

// Removes the flat folder of the site being built; only system calls, as a signal
// handler may make.
void remove_site_in_handler() {
  const char *dir = sig_site.load();
  if (!dir)
    return;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char entries[4096];
    long n;
    while ((n = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
      for (long pos = 0; pos < n;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short reclen;
        std::memcpy(&reclen, entries + pos + 16, sizeof reclen);
        const char *name = entries + pos + 19;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
          unlinkat(fd, name, 0);
        pos += reclen;
      }
    }
    close(fd);
  }
  rmdir(dir);
}

mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// The message names what failed: the JSON document, or any other output by its path.
[[noreturn]] void write_failed(const output_file *f) {
  if (f->in_slot && f->slot == outfile_slot::json)
    error("Cannot Write JSON File, %s", f->path.c_str());
  error("Cannot Write Report File, %s", f->path.c_str());
}

} // namespace

outputs::open_file *outputs::add_file(const std::string &shown, FILE *fp, bool is_json) {
  auto of = std::make_unique<open_file>();
  of->file.fp = fp;
  of->file.path = shown;
  of->file.owner = this;
  of->is_json = is_json;
  of->buf.reset(new char[out_bufsize]);
  std::setvbuf(fp, of->buf.get(), _IOFBF, out_bufsize);
  files.push_back(std::move(of));
  return files.back().get();
}

void outputs::forget_site() {
  sig_site = nullptr;
  set_signal_cleanup(nullptr);
  site = site_state::none;
  site_temp.clear();
  site_aside.clear();
  site_path.clear();
  site_shown.clear();
  site_files.clear();
  page_mode_set = false;
}

namespace {

// The name of a temporary folder beside path: short enough for any file system, however
// long the name it stands beside.
std::string temp_beside(const std::string &path, const char *what) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() > 100)
    base.resize(100);
  return folder + base + what + "XXXXXX";
}

} // namespace

// The old site back at its name, the new one where it came from; false when it cannot be.
bool outputs::put_back_site() {
  switch (site) {
  case site_state::swapped:
    return renameat2(AT_FDCWD, site_temp.c_str(), AT_FDCWD, site_path.c_str(),
                     RENAME_EXCHANGE) == 0;
  case site_state::moved_in:
    return std::rename(site_path.c_str(), site_temp.c_str()) == 0;
  case site_state::set_aside:
    return std::rename(site_path.c_str(), site_temp.c_str()) == 0 &&
           std::rename(site_aside.c_str(), site_path.c_str()) == 0;
  default:
    return true;
  }
}

output_file *outputs::begin_output(const std::string &path, outfile_slot which) {
  FILE *fp = open_outfile(os_path(path), which);
  if (!fp) {
    if (errno == ENOSPC || errno == EDQUOT) {
      output_file shown;
      shown.path = path;
      shown.in_slot = true;
      shown.slot = which;
      write_failed(&shown);
    }
    error("Cannot Open Report File, %s", path.c_str());
  }
  open_file *of = add_file(path, fp, true);
  of->slot = which;
  output_file *f = &of->file;
  f->in_slot = true;
  f->slot = which;
  f->next_writeback = writeback_step;
  return f;
}

output_file *outputs::begin_file(const std::string &temp_dir, const std::string &name) {
  std::string disk = temp_dir + "/" + name;
  std::lock_guard<std::mutex> lk(files_m);
  // A fresh folder of this run's own: the name is free, and nobody else writes there.
  int fd = open(disk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  FILE *fp = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (!fp) {
    int why = errno;
    if (fd >= 0)
      close(fd);
    // A full disk (no inode left) fails the site as a write to it would.
    if (why == ENOSPC || why == EDQUOT)
      error("Cannot Write Report File, %s", (site_shown + "/" + name).c_str());
    error("Cannot Open Report File, %s", (site_shown + "/" + name).c_str());
  }
  if (page_mode_set)
    fchmod(fd, page_mode);
  site_files.push_back(name);
  return &add_file(site_shown + "/" + name, fp, false)->file;
}

void out_write(output_file *f, std::string_view bytes) {
  if (!bytes.empty() &&
      (write_fault.now() || std::fwrite(bytes.data(), 1, bytes.size(), f->fp) != bytes.size()))
    write_failed(f);
  f->written += bytes.size();
  if (f->in_slot && f->written >= f->next_writeback) {
    f->owner->start_writeback(f->slot);
    f->next_writeback = f->written + writeback_step;
  }
}

void end_output(output_file *f) { f->owner->end_output(f); }

// Complete: everything written out, so that a full disk shows before anything is put in
// place. The JSON document stays open in its slot until commit_outputs; a page is closed.
void outputs::end_output(output_file *f) {
  std::lock_guard<std::mutex> lk(files_m);
  for (auto it = files.begin(); it != files.end(); ++it) {
    open_file &of = **it;
    if (&of.file != f)
      continue;
    bool ok = !write_fault.now() && std::fflush(f->fp) == 0 && !std::ferror(f->fp);
    if (ok && of.is_json)
      ok = drain_outfile(of.slot);
    if (!of.is_json) {
      ok = std::fclose(f->fp) == 0 && ok;
      f->fp = nullptr;
    }
    if (!ok)
      write_failed(f);
    if (!of.is_json)
      files.erase(it);
    return;
  }
}

std::string outputs::begin_output_dir(const std::string &path) {
  std::string disk = os_path(path);
  while (disk.size() > 1 && disk.back() == '/')
    disk.pop_back();
  // A link to a folder stays a link: the folder it leads to gets the new site.
  std::string target;
  if (!follow_links(disk, &target))
    target = disk;
  // Known before the folder is made: nothing that may fail comes between.
  site_path = target;
  site_shown = path;
  site_temp = temp_beside(target, ".tmp");
  if (!mkdtemp(site_temp.data())) {
    forget_site();
    error("Cannot Open Report File, %s", path.c_str());
  }
  site = site_state::building;
  const std::string &temp = site_temp;
  // The new site keeps the bits of the old one (a private site stays private), or gets
  // those of a folder the run made itself.
  struct stat old;
  mode_t dir_mode = 0777 & ~current_umask();
  page_mode_set = false;
  if (stat(target.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
    dir_mode = old.st_mode & 07777;
    struct stat index;
    if (stat((target + "/index.html").c_str(), &index) == 0 && S_ISREG(index.st_mode)) {
      page_mode = index.st_mode & 07777;
      page_mode_set = page_mode != (0666 & ~current_umask());
    }
  }
  chmod(temp.c_str(), dir_mode);
  site_files.clear();
  sig_site = site_temp.c_str();
  set_signal_cleanup(remove_site_in_handler);
  return temp;
}

void outputs::commit_outputs(const std::string &report_shown) {
  // From here on the run has succeeded; a signal waits until everything is in place.
  signals_blocked blocked;

  // Everything complete first, so that a write error here changes no output.
  std::vector<output_file> in_slots; // the document and the database, for their messages
  for (auto &of : files) {
    if (!of->is_json)
      continue;
    of->file.fp = nullptr; // finish_outfile closes it
    in_slots.push_back(of->file);
    if (!finish_outfile(of->slot))
      write_failed(&of->file);
  }
  files.clear();
  if (site == site_state::building) {
    std::vector<std::string> listed = site_files;
    std::sort(listed.begin(), listed.end()); // pages are made on several threads at once
    output_file *marker = begin_file(site_temp, site_marker);
    out_write(marker, site_marker_text(listed));
    end_output(marker);
  }

  // In place, the site first: it is the one most likely to be refused. A failure raises
  // the run's error, and abandon_outputs puts back what was already replaced.
  if (site == site_state::building) {
    if (write_fault.now()) {
      errno = EIO;
    } else if (renameat2(AT_FDCWD, site_temp.c_str(), AT_FDCWD, site_path.c_str(),
                         RENAME_EXCHANGE) == 0) {
      site = site_state::swapped; // the old site is under the temporary name now
    } else if (errno == ENOENT && std::rename(site_temp.c_str(), site_path.c_str()) == 0) {
      site = site_state::moved_in;
    } else if (errno == EINVAL || errno == ENOSYS) {
      // A file system that cannot swap: the old site is moved aside first, removed last.
      std::string aside = temp_beside(site_path, ".old");
      if (mkdtemp(aside.data()) && std::rename(site_path.c_str(), aside.c_str()) == 0) {
        site_aside = aside;
        if (std::rename(site_temp.c_str(), site_path.c_str()) == 0) {
          site = site_state::set_aside;
        } else if (std::rename(aside.c_str(), site_path.c_str()) == 0) {
          site_aside.clear();
        }
      } else {
        rmdir(aside.c_str());
      }
    }
    if (site == site_state::building)
      error("Cannot Write Report File, %s", site_shown.c_str());
  }
  for (const output_file &f : in_slots)
    if (!place_outfile(f.slot))
      write_failed(&f);
  if (!place_outfile(outfile_slot::report)) {
    output_file report;
    report.path = report_shown;
    write_failed(&report);
  }

  // All in place: what they replaced goes.
  settle_outfile(outfile_slot::report);
  for (const output_file &f : in_slots)
    settle_outfile(f.slot);
  if (site != site_state::none) {
    std::error_code ec;
    if (site == site_state::swapped)
      std::filesystem::remove_all(site_temp, ec);
    else if (site == site_state::set_aside)
      std::filesystem::remove_all(site_aside, ec);
    forget_site();
  }
  unlock_outputs();
}

void outputs::abandon_outputs() {
  signals_blocked blocked;
  // The report and the document put back (or dropped) first, the site after them. The
  // document's stream is closed before its buffer goes with files.
  abandon_outfile(outfile_slot::report);
  abandon_outfile(outfile_slot::json);
  abandon_outfile(outfile_slot::database);
  for (auto &of : files) {
    if (of->is_json) {
      of->file.fp = nullptr;
    } else if (of->file.fp) {
      std::fclose(of->file.fp);
    }
  }
  files.clear();
  if (site != site_state::none) {
    std::error_code ec;
    if (put_back_site() || site == site_state::building)
      std::filesystem::remove_all(site_temp, ec);
    forget_site();
  }
  unlock_outputs();
}

} // namespace telvo
