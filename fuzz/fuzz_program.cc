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
  bool epoch_set = false, twice = false;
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
  fuzz::lay_out(dir, files);
  if (epoch_set)
    setenv("SOURCE_DATE_EPOCH", epoch.c_str(), 1);
  std::map<std::string, std::string> first, second;
  int status = fuzz::run_in(dir, args, faults, &first);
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
