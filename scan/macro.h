// The text side of MASM macros: a macro's stored body, the splitting of a call's arguments,
// and the substitution of parameters and LOCAL names into a body line. The scanner feeds the
// substituted lines back through its statement reader as if they stood at the call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace telvo::scan {

struct macro_def {
  std::vector<std::string> params;   // upper-cased, in order
  std::vector<std::string> defaults; // ":=<text>" defaults, empty when none
  bool vararg = false;               // the last parameter takes the rest of the arguments
  std::vector<std::string> locals;   // upper-cased LOCAL names
  std::vector<std::string> body;     // lines as written
  // A repeat block's body lines where they stand in a source file: what they make is read
  // at those lines. Empty for a macro, and for a block inside an expansion, whose lines
  // are all the call's.
  std::vector<uint32_t> lines;
};

// Expands "%expr" in an argument: the expression's text in, its value as text out, or
// false when it cannot be evaluated (the text then stays as written).
using percent_eval = std::function<bool(std::string_view, std::string *)>;

// Splits the argument text of a call (everything after the macro name) at its commas:
// "<...>" groups lose their brackets and keep their commas, "!c" is c, quoted strings stay
// as written, a ';' outside them ends the arguments, blanks around an argument go.
std::vector<std::string> split_args(std::string_view text, const percent_eval &eval);

// Writes line with every name in names (upper-cased) replaced by the matching value:
// whole words outside quotes, '&'-joined words inside them; '&' joins vanish, and the
// comment is dropped.
void substitute(std::string_view line, const std::vector<std::string> &names,
                const std::vector<std::string> &values, std::string *out);

} // namespace telvo::scan
