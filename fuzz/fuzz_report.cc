// libFuzzer target: a whole report. The first bytes choose the page width, the page
// length, the address form and the options; the rest is one cross-reference module,
// reported with a small linker symbol file.

#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const auto &dir = fuzz::scratch("report");
  if (size < 5)
    return -1;
  unsigned width = data[0] | data[1] << 8, length = data[2] | data[3] << 8, flags = data[4];
  fuzz::lay_out(dir, {{"P.sym", "CODE 10\r\n0G    START 123\r\n0Y    COUNT 400\r\n"},
                      {"A.xrf", fuzz::as_text(data + 5, size - 5)}});
  std::vector<std::string> args = {"telvo", "out", "=", "P", "A",
                                    "-PW(" + std::to_string(width) + ")",
                                    "-PL(" + std::to_string(data[3] & 0x80 ? length : length % 64) + ")",
                                    std::string("-AF(") + "WLH"[flags % 3] + ")", "-QU"};
  const char *options[] = {"-SL", "-NR", "-NG", "-NP", "-NM"};
  for (int i = 0; i < 5; i++)
    if (flags & (8 << i))
      args.push_back(options[i]);
  fuzz::run_in(dir, args);
  return 0;
}
