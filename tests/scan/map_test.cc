// Map listings: nm -P and NASM map files into the plain symbol-file layout.

#include <gtest/gtest.h>

#include "scan/scan.h"
#include "tests/support/support.h"

namespace {

using namespace telvo::scan;

// Puts the text through read_map by way of a scratch file and returns the symbols as sym_text
// writes them. On a scan_error it returns an empty string and hands the message to error, if
// given.
std::string read_map_text(const std::string &text, std::string *error = nullptr) {
  telvo::test::scratch_dir dir;
  dir.write("m.map", text);
  std::vector<map_symbol> syms;
  try {
    read_map((dir.path / "m.map").string(), &syms);
  } catch (const scan_error &e) {
    std::string msg = e.what();
    // The message is kept from the file name on, which drops the scratch folder's path and leaves
    // text that can be compared.
    if (error)
      *error = msg.substr(msg.find("m.map"));
    return "";
  }
  return sym_text(syms);
}

// Lines without an address, such as "prog.o:", "puts U" and "weak w", are accepted and give no
// symbol. Addresses are hexadecimal, lose their leading zeros and keep their low 32 bits:
// 0123456789abcdef becomes 89ABCDEF.
TEST(scan_map, nm_listing) {
  EXPECT_EQ("main 401000\r\ncount 10\r\nwide 89ABCDEF\r\n",
            read_map_text("prog.o:\nmain T 0000000000401000 0000000000000025\n"
                          "puts U\ncount d 10 4\nweak w\n\nwide T 0123456789abcdef\n"));
  std::string err;
  read_map_text("main T 10\nno address here\n", &err);
  EXPECT_EQ("m.map:2: not a line of a NASM map or of nm -P", err);
}

TEST(scan_map, nasm_map) {
  const char *map = "\n- NASM Map file ------\n\nSource file:  a.asm\n\n"
                    "-- Program origin -------\n\n00007C00\n\n"
                    "-- Sections (summary) ---\n\n"
                    "Vstart            Start             Stop              Length    Class     Name\n"
                    "            7C00              7C00              7C33  00000033  progbits  .text\n\n"
                    "-- Sections (detailed) ---\n\n---- Section .text ---\n\nclass:     progbits\n"
                    "length:                  33\n\n-- Symbols ---\n\n---- No Section ---\n\n"
                    "Value     Name\n00000010  VIDEO_INT\n\n---- Section .text ---\n\n"
                    "Real              Virtual           Name\n"
                    "            7C00              7C00  start\n"
                    "            7C3E              7C3E  ..@10.strucstart\n";
  // The section from the summary comes first, then the symbols in file order. VIDEO_INT has one
  // value column, start has two. The name beginning with "..@" is left out.
  EXPECT_EQ(".text 7C00\r\nVIDEO_INT 10\r\nstart 7C00\r\n", read_map_text(map));
  std::string err;
  // Once the text is known as a NASM map, the message names that format alone, unlike the one for
  // the nm listing.
  read_map_text("- NASM Map file\n-- Symbols --\nnot a symbol\n", &err);
  EXPECT_EQ("m.map:3: not a line of a NASM map", err);
}

TEST(scan_map, dos_linker_map) {
  const char *map = "\r\n Start  Stop   Length Name                   Class\r\n"
                    " 00000H 0001FH 00020H _TEXT                  CODE\r\n"
                    " 00020H 0002FH 00010H _DATA                  DATA\r\n\r\n"
                    " Origin   Group\r\n 0002:0   DGROUP\r\n\r\n"
                    "  Address         Publics by Name\r\n\r\n"
                    " 0000:0010       START\r\n 0002:0004       COUNT\r\n"
                    " 0000:1000  Abs  STKSIZE\r\n\r\n"
                    "  Address         Publics by Value\r\n\r\n"
                    " 0000:0010       START\r\n\r\n"
                    "Program entry point at 0000:0010\r\n";
  // Segments give their start address, and publics give segment times 16 plus offset: COUNT at
  // 0002:0004 is 20 + 4 = 24 in hexadecimal. The group DGROUP gives no symbol, and START appears
  // once although both lists of publics hold it.
  EXPECT_EQ("_TEXT 0\r\n_DATA 20\r\nSTART 10\r\nCOUNT 24\r\nSTKSIZE 1000\r\n",
            read_map_text(map));
}

} // namespace
