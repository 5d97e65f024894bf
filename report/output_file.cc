// Outputs beside the report reach their paths only when the whole run has succeeded:
// each is written under a temporary name in its own folder and renamed into place by
// commit_outputs, so a failed run leaves the outputs of the last good run as they were.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.h"
#include "report/outputs.h"

namespace telvo {

namespace {

constexpr size_t out_bufsize = 256 * 1024;

struct open_file {
  output_file file;
  std::unique_ptr<char[]> buf;
  bool in_dir; // a file of a site: its folder is renamed, not the file
};

struct pending_dir {
  std::string path; // on disk
  std::string temp;
};

std::vector<std::unique_ptr<open_file>> files; // begun this run, in order
std::vector<pending_dir> dirs;

[[noreturn]] void write_failed(const output_file *f) {
  error("Cannot Write Report File, %s", f->path.c_str());
}

mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

output_file *open_temp(const std::string &shown, const std::string &disk, bool in_dir) {
  auto of = std::make_unique<open_file>();
  of->file.path = shown;
  of->in_dir = in_dir;
  int fd;
  if (in_dir) {
    // A fresh folder of our own: the name itself is free.
    of->file.temp = disk;
    fd = open(disk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } else {
    of->file.temp = disk + ".tmpXXXXXX";
    fd = mkostemp(of->file.temp.data(), O_CLOEXEC);
    if (fd >= 0)
      fchmod(fd, 0666 & ~current_umask()); // as a file the run created itself
  }
  if (fd < 0)
    error("Cannot Open Report File, %s", shown.c_str());
  of->file.fp = fdopen(fd, "wb");
  if (!of->file.fp) {
    close(fd);
    unlink(of->file.temp.c_str());
    error("Cannot Open Report File, %s", shown.c_str());
  }
  of->buf.reset(new char[out_bufsize]);
  std::setvbuf(of->file.fp, of->buf.get(), _IOFBF, out_bufsize);
  files.push_back(std::move(of));
  return &files.back()->file;
}

} // namespace

output_file *begin_output(const std::string &path) { return open_temp(path, os_path(path), false); }

output_file *begin_file(const std::string &temp_dir, const std::string &name) {
  return open_temp(name, temp_dir + "/" + name, true);
}

void out_write(output_file *f, std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f->fp) != bytes.size())
    write_failed(f);
}

void end_output(output_file *f) {
  FILE *fp = f->fp;
  f->fp = nullptr;
  bool ok = std::fflush(fp) == 0 && !std::ferror(fp);
  if (std::fclose(fp) != 0 || !ok)
    write_failed(f);
  for (auto &of : files)
    if (&of->file == f)
      of->buf.reset();
}

std::string begin_output_dir(const std::string &path) {
  std::string disk = os_path(path);
  while (disk.size() > 1 && disk.back() == '/')
    disk.pop_back();
  std::string temp = disk + ".tmpXXXXXX";
  if (!mkdtemp(temp.data()))
    error("Cannot Open Report File, %s", path.c_str());
  chmod(temp.c_str(), 0777 & ~current_umask()); // as a folder the run made itself
  dirs.push_back({disk, temp});
  return temp;
}

void commit_outputs() {
  for (auto &of : files) {
    if (of->file.temp.empty())
      continue;
    if (!of->in_dir && std::rename(of->file.temp.c_str(), os_path(of->file.path).c_str()) != 0)
      error("Cannot Write Report File, %s", of->file.path.c_str());
    of->file.temp.clear();
  }
  files.clear();
  for (auto &d : dirs) {
    // Swapped in one step when the old site exists, so the path never names half a site.
    std::error_code ec;
    if (renameat2(AT_FDCWD, d.temp.c_str(), AT_FDCWD, d.path.c_str(), RENAME_EXCHANGE) == 0) {
      std::filesystem::remove_all(d.temp, ec); // the old site, now under the temporary name
    } else if (std::rename(d.temp.c_str(), d.path.c_str()) != 0) {
      // An old site on a file system that cannot swap: moved aside first, removed last.
      std::string old = d.path + ".oldXXXXXX";
      if (!mkdtemp(old.data()) || std::rename(d.path.c_str(), old.c_str()) != 0 ||
          std::rename(d.temp.c_str(), d.path.c_str()) != 0)
        error("Cannot Write Report File, %s", d.path.c_str());
      std::filesystem::remove_all(old, ec);
    }
    d.temp.clear();
  }
  dirs.clear();
}

void abandon_outputs() {
  for (auto &of : files) {
    if (of->file.fp)
      std::fclose(of->file.fp);
    if (!of->file.temp.empty())
      unlink(of->file.temp.c_str());
  }
  files.clear();
  for (auto &d : dirs) {
    std::error_code ec;
    if (!d.temp.empty())
      std::filesystem::remove_all(d.temp, ec);
  }
  dirs.clear();
}

} // namespace telvo
