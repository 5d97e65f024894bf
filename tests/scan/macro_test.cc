// The text side of MASM macros: how a call's arguments split and how parameters, LOCAL
// names and '&' joins are replaced in a body line.

#include <gtest/gtest.h>

#include "scan/macro.h"

namespace {

using telvo::scan::split_args;
using telvo::scan::substitute;

TEST(macro_text, arguments_split_as_the_assembler_splits_them) {
  struct {
    const char *text;
    std::vector<std::string> want;
  } rows[] = {
      {" NAME,NEAR", {"NAME", "NEAR"}},
      {"<a, b>, c  ; comment, not an argument", {"a, b", "c"}},
      {"<a!>b>,'x,y',\"q\"", {"a>b", "'x,y'", "\"q\""}},
      {"a,,c,", {"a", "", "c", ""}},
      {"%2*8, ?z%(1+1), <%3>", {"16", "?z2", "%3"}},
      {"<nested <angle> brackets>", {"nested <angle> brackets"}},
      {"   ", {}},
  };
  auto eval = [](std::string_view t, std::string *out) {
    if (t == "2*8")
      *out = "16";
    else if (t == "(1+1)")
      *out = "2";
    else
      return false;
    return true;
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.want, split_args(r.text, eval));
  }
}

TEST(macro_text, parameters_are_replaced_by_name) {
  struct {
    const char *line, *want;
  } rows[] = {
      {"name PROC distance", "FOO PROC NEAR"},
      {" j&cc lbl&_J ;; private comment", " jz BAR_J "},
      {" DB 'name', '&name&', \"&cc\"", " DB 'name', 'FOO', \"z\""},
      {" namex DW name1, 1name", " namex DW name1, 1name"},
      {" MOV AL,code", " MOV AL,7"},
      {"a: JMP a", "??0003: JMP ??0003"},
  };
  std::vector<std::string> names{"NAME", "DISTANCE", "CC", "LBL", "CODE", "A"};
  std::vector<std::string> values{"FOO", "NEAR", "z", "BAR", "7", "??0003"};
  std::string out;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.line);
    substitute(r.line, telvo::scan::param_names(names), values, &out);
    EXPECT_EQ(r.want, out);
  }
  // A macro of many parameters finds them through its map, with the same results.
  std::vector<std::string> many = names, many_values = values;
  for (int k = 0; k < 100; k++) {
    many.push_back("P" + std::to_string(k));
    many_values.push_back("v" + std::to_string(k));
  }
  telvo::scan::param_names big(many);
  substitute(" j&cc lbl&_J, p7, P99x", big, many_values, &out);
  EXPECT_EQ(" jz BAR_J, v7, P99x", out);
}

} // namespace
