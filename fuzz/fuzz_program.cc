// libFuzzer target: a linked program, read whole. The first line holds the arguments,
// blank-separated, and the target's own settings, which begin with '+':
//   +EPOCH=value  SOURCE_DATE_EPOCH for the run (else it is unset: the local time)
//   +ALLOC=n      the run's nth allocation of the store or a buffer fails, as when memory
//                 runs out
//   +NEW=n        the nth operator new from the run's start fails likewise
//   +WRITE=n      the run's nth write to the report fails, as on a full disk (the flush,
//                 the close and the rename that complete the report count as writes)
//   +TWICE        the run is made twice, and must leave the same files with the same bytes
//                 (with +EPOCH, so that the date stamp is the same too)
//   +THREADS      the run shares its work out to threads however small its inputs (else
//                 a small run keeps to its own thread, as a real one does)
//   +SOURCES      a source tree beside the inputs: SUB/IN.ASM, links LINK.ASM (to it),
//                 OUT.ASM and SUB/ESC.ASM (out of the folder, to a file the site must never
//                 show, as it must never show /etc/passwd or the environment) and a device
//                 DEV.ASM; the modules' file names reach them (-HTML, -SOURCEDIR(SUB))
//   +OLDSITE=k    OLD.html exists beforehand: 0 a site of its own, 1 the same with a file
//                 of the user's, 2 with a device for a page, 3 with its marker a link to
//                 /dev/zero, 4 a hand-made page and no marker, 5 empty, 6 a link to a site;
//                 one that is no site of its own must be left as it was
// The lines after it are P.sym, A.xrf, B.xrf and C.xrf in turn, separated by lines "==",
// so that names referenced in one module can be defined in a later one and given
// addresses by the symbol file. OLD.rpt exists beforehand. In the files, "{pad}" stands for
// blanks past the readers' block and piece sizes, and "{big}" for a name longer than the store's
// blocks, sizes no fuzzed input reaches by itself (the first of each in a file).

#include <algorithm>

#include "fuzz/fault_new.h"
#include "fuzz/fuzz_input.h"
#include "read/read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const auto &dir = fuzz::scratch("program");
  std::string_view text = fuzz::as_text(data, size);
  size_t nl = text.find('\n');
  std::string_view command = text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  if (!fuzz::stays_inside(command))
    return -1;

  std::vector<std::string> args = {"telvo"};
  std::string epoch;
  bool epoch_set = false, twice = false, threads = false, sources = false;
  int old_site = -1;
  fuzz::faults faults;
  for (size_t pos = 0; pos < command.size();) {
    size_t end = command.find(' ', pos);
    std::string word(command.substr(pos, end - pos));
    pos = end == std::string_view::npos ? command.size() : end + 1;
    if (word.rfind("+EPOCH=", 0) == 0) {
      epoch = word.substr(7);
      epoch_set = true;
    } else if (word == "+TWICE") {
      twice = true;
    } else if (word == "+THREADS") {
      threads = true;
    } else if (word == "+SOURCES") {
      sources = true;
    } else if (word.rfind("+OLDSITE=", 0) == 0) {
      old_site = static_cast<int>(std::strtoul(word.c_str() + 9, nullptr, 10) % 7);
    } else if (word.rfind("+ALLOC=", 0) == 0) {
      faults.alloc_at = std::strtoull(word.c_str() + 7, nullptr, 10);
    } else if (word.rfind("+NEW=", 0) == 0) {
      faults.other = &fuzz::new_fault;
      faults.other_at = std::strtoull(word.c_str() + 5, nullptr, 10);
    } else if (word.rfind("+WRITE=", 0) == 0) {
      faults.write_at = std::strtoull(word.c_str() + 7, nullptr, 10);
    } else if (!word.empty() && word.find('\0') == std::string::npos) {
      args.push_back(word);
    }
  }

  const char *names[] = {"P.sym", "A.xrf", "B.xrf", "C.xrf"};
  std::vector<std::string> parts = fuzz::split_files(rest, 4);
  for (auto &part : parts) {
    // Once each: many would only make the run slow.
    if (size_t at = part.find("{pad}"); at != std::string::npos)
      part.replace(at, 5, std::max(read_block, piece_bytes) + 1, ' ');
    if (size_t at = part.find("{big}"); at != std::string::npos)
      part.replace(at, 5, 300000, 'Z');
  }
  std::vector<fuzz::seed_file> files = {{names[0], parts[0]},
                                        {names[1], parts[1]},
                                        {names[2], parts[2]},
                                        {names[3], parts[3]},
                                        {"OLD.rpt", "an earlier report\r\n"}};
  // What no page may ever show: a file outside the source folder, and the environment.
  static const std::string secret_text = "TELVO-FUZZ-SECRET";
  static const std::string secret = [] {
    fuzz::fs::path p = dir.parent_path() / "telvo-fuzz-secret.txt";
    std::FILE *f = std::fopen(p.c_str(), "wb");
    if (f) {
      std::fputs((secret_text + "\n").c_str(), f);
      std::fclose(f);
    }
    setenv("TELVO_FUZZ_TOKEN", secret_text.c_str(), 1);
    return "../" + p.filename().string();
  }();
  static const std::string escape = "../" + secret;
  if (sources) {
    files.push_back({"SUB/", ""});
    files.push_back({"SUB/IN.ASM", "first line\nsecond line\n"});
    files.push_back({"LINK.ASM", "", "SUB/IN.ASM"});
    files.push_back({"OUT.ASM", "", secret.c_str()});
    files.push_back({"SUB/ESC.ASM", "", escape.c_str()});
    files.push_back({"DEV.ASM", "", nullptr, true});
  }
  static const std::string marker = "TELVO site\nindex.html\nstyle.css\n";
  switch (old_site) {
  case 0:
  case 1:
  case 2:
  case 3:
    files.push_back({"OLD.html/", ""});
    files.push_back({"OLD.html/index.html", "<p>an earlier site</p>\n", nullptr, old_site == 2});
    files.push_back({"OLD.html/style.css", "p {}\n"});
    if (old_site == 3)
      files.push_back({"OLD.html/.telvo-site", "", "/dev/zero"});
    else
      files.push_back({"OLD.html/.telvo-site", marker});
    if (old_site == 1)
      files.push_back({"OLD.html/NOTES.TXT", "the user's own notes\n"});
    break;
  case 4:
    files.push_back({"OLD.html/", ""});
    files.push_back({"OLD.html/index.html", "<meta name=\"generator\" content=\"TELVO\">mine\n"});
    break;
  case 5:
    files.push_back({"OLD.html/", ""});
    break;
  case 6:
    files.push_back({"SITE/", ""});
    files.push_back({"SITE/index.html", "<p>an earlier site</p>\n"});
    files.push_back({"SITE/.telvo-site", marker});
    files.push_back({"OLD.html", "", "SITE"});
    break;
  }
  fuzz::lay_out(dir, files);
  auto old_site_files = [&] {
    std::map<std::string, std::string> in_site;
    for (const auto &[path, bytes] : fuzz::snapshot(dir))
      if (path.rfind("OLD.html", 0) == 0 || path.rfind("SITE", 0) == 0)
        in_site[path] = bytes;
    return in_site;
  };
  auto site_before = old_site_files();
  if (threads)
    set_one_thread_limit(0);
  if (epoch_set)
    setenv("SOURCE_DATE_EPOCH", epoch.c_str(), 1);
  std::map<std::string, std::string> first, second;
  int status = fuzz::run_in(dir, args, faults, twice && epoch_set ? &first : nullptr);
  set_one_thread_limit(one_thread_bytes);
  if (old_site >= 1 && old_site <= 4 && old_site_files() != site_before) {
    std::fprintf(stderr, "a folder that is no site of its own was changed\n");
    std::abort();
  }
  if (old_site == 6 && !fuzz::fs::is_symlink(dir / "OLD.html")) {
    std::fprintf(stderr, "the link to a site was replaced\n");
    std::abort();
  }
  std::error_code ec;
  for (auto it = fuzz::fs::recursive_directory_iterator(dir, ec); !ec && it != fuzz::fs::end(it);
       it.increment(ec)) {
    std::string path = it->path().lexically_relative(dir).string();
    if (path.find(".html/") != std::string::npos) {
      std::string page = fuzz::read_whole(it->path());
      // Unless the input itself holds the text, as a name or a line may.
      auto shows = [&](const std::string &t) {
        return page.find(t) != std::string::npos && text.find(t) == std::string_view::npos;
      };
      if (shows(secret_text) || shows("root:x:0:")) {
        std::fprintf(stderr, "%s shows what lies outside the source folder\n", path.c_str());
        std::abort();
      }
    }
  }
  if (twice && epoch_set) {
    fuzz::lay_out(dir, files);
    if (fuzz::run_in(dir, args, faults, &second) != status || first != second) {
      std::fprintf(stderr, "the same run left different files\n");
      std::abort();
    }
  }
  unsetenv("SOURCE_DATE_EPOCH");
  return 0;
}
