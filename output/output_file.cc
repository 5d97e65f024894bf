// The outputs beside the report reach their places only when the whole run has succeeded:
// the JSON document goes through the report's own safe write (a temporary file beside
// it, renamed by commit_outputs), and the site is built in a temporary folder beside
// REPORT.html that commit_outputs swaps in. A failed or interrupted run leaves the outputs
// of the last good run as they were.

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

struct open_file {
  output_file file;
  std::unique_ptr<char[]> buf;
  bool is_json; // through the report's safe write; else a page of the site
};

std::vector<std::unique_ptr<open_file>> files; // begun this run
std::string site_path;                         // REPORT.html on disk; empty: no site
std::string site_shown;                        // REPORT.html as the user sees it
std::string site_temp;                         // the site being built
std::atomic<const char *> sig_site{nullptr};   // what the signal handler removes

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

[[noreturn]] void write_failed(const output_file *f) {
  error("Cannot Write Report File, %s", f->path.c_str());
}

open_file *add_file(const std::string &shown, FILE *fp, bool is_json) {
  auto of = std::make_unique<open_file>();
  of->file.fp = fp;
  of->file.path = shown;
  of->is_json = is_json;
  of->buf.reset(new char[out_bufsize]);
  std::setvbuf(fp, of->buf.get(), _IOFBF, out_bufsize);
  files.push_back(std::move(of));
  return files.back().get();
}

} // namespace

output_file *begin_output(const std::string &path) {
  FILE *fp = open_outfile(os_path(path), outfile_slot::json);
  if (!fp)
    error("Cannot Open Report File, %s", path.c_str());
  output_file *f = &add_file(path, fp, true)->file;
  f->in_slot = true;
  f->next_writeback = writeback_step;
  return f;
}

output_file *begin_file(const std::string &temp_dir, const std::string &name) {
  std::string disk = temp_dir + "/" + name;
  // A fresh folder of this run's own: the name is free, and nobody else writes there.
  int fd = open(disk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  FILE *fp = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (!fp) {
    if (fd >= 0)
      close(fd);
    error("Cannot Open Report File, %s", (site_shown + "/" + name).c_str());
  }
  return &add_file(site_shown + "/" + name, fp, false)->file;
}

void out_write(output_file *f, std::string_view bytes) {
  if (!bytes.empty() &&
      (write_fault.now() || std::fwrite(bytes.data(), 1, bytes.size(), f->fp) != bytes.size()))
    write_failed(f);
  f->written += bytes.size();
  if (f->in_slot && f->written >= f->next_writeback) {
    start_writeback(outfile_slot::json);
    f->next_writeback = f->written + writeback_step;
  }
}

// Complete: everything written out, so that a full disk shows before anything is put in
// place. The JSON document stays open in its slot until commit_outputs; a page is closed.
void end_output(output_file *f) {
  for (auto it = files.begin(); it != files.end(); ++it) {
    open_file &of = **it;
    if (&of.file != f)
      continue;
    bool ok = !write_fault.now() && std::fflush(f->fp) == 0 && !std::ferror(f->fp);
    if (ok && of.is_json)
      ok = drain_outfile(outfile_slot::json);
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

std::string begin_output_dir(const std::string &path) {
  std::string disk = os_path(path);
  while (disk.size() > 1 && disk.back() == '/')
    disk.pop_back();
  std::string temp = disk + ".tmpXXXXXX";
  if (!mkdtemp(temp.data()))
    error("Cannot Open Report File, %s", path.c_str());
  chmod(temp.c_str(), 0777 & ~current_umask()); // as a folder the run made itself
  site_path = disk;
  site_shown = path;
  site_temp = temp;
  sig_site = site_temp.c_str();
  set_signal_cleanup(remove_site_in_handler);
  return temp;
}

void commit_outputs() {
  // From here on the run has succeeded; a signal waits until everything is in place.
  signals_blocked blocked;

  for (auto &of : files) {
    if (!of->is_json)
      continue;
    of->file.fp = nullptr; // commit_outfile closes it
    if (!commit_outfile(outfile_slot::json))
      write_failed(&of->file);
  }
  files.clear();
  if (!site_temp.empty()) {
    std::error_code ec;
    // Swapped in one step when the old site exists, so the path never names half a site.
    if (renameat2(AT_FDCWD, site_temp.c_str(), AT_FDCWD, site_path.c_str(), RENAME_EXCHANGE) ==
        0) {
      std::filesystem::remove_all(site_temp, ec); // the old site, now under the temporary name
    } else if (std::rename(site_temp.c_str(), site_path.c_str()) != 0) {
      // An old site on a file system that cannot swap: moved aside first, removed last.
      std::string old_site = site_path + ".oldXXXXXX";
      if (!mkdtemp(old_site.data()) || std::rename(site_path.c_str(), old_site.c_str()) != 0 ||
          std::rename(site_temp.c_str(), site_path.c_str()) != 0)
        error("Cannot Write Report File, %s", site_shown.c_str());
      std::filesystem::remove_all(old_site, ec);
    }
    sig_site = nullptr;
    set_signal_cleanup(nullptr);
    site_temp.clear();
    site_path.clear();
    site_shown.clear();
  }
}

void abandon_outputs() {
  for (auto &of : files) {
    if (of->is_json) {
      of->file.fp = nullptr;
      abandon_outfile(outfile_slot::json);
    } else if (of->file.fp) {
      std::fclose(of->file.fp);
    }
  }
  files.clear();
  if (!site_temp.empty()) {
    sig_site = nullptr;
    set_signal_cleanup(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(site_temp, ec);
    site_temp.clear();
    site_path.clear();
    site_shown.clear();
  }
}

} // namespace telvo
