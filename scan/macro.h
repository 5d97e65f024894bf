// The text side of MASM macros: a macro's stored body, the splitting of a call's arguments,
// and the substitution of parameters and LOCAL names into a body line. The scanner feeds the
// substituted lines back through its statement reader as if they stood at the call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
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
// as written, "%expr" is the expression's value, a ';' outside them ends the arguments,
// blanks around an argument go.
std::vector<std::string> split_args(std::string_view text, const percent_eval &eval);

// The names an expansion replaces (parameters, then LOCAL names), upper-cased, found by a
// word's text blind to case: by a short scan when they are few, through a hash map when a
// macro has many, so that a line's time stays linear in its length.
class param_names {
public:
  explicit param_names(const std::vector<std::string> &names);
  // The index of the name that word is, or -1.
  int find(std::string_view word) const;

private:
  const std::vector<std::string> &names_;
  std::unordered_map<std::string, int> map_; // only for many names
};

// Writes line with every name of names replaced by the matching value: whole words outside
// quotes, '&'-joined words inside them; '&' joins vanish, and the comment is dropped.
void substitute(std::string_view line, const param_names &names,
                const std::vector<std::string> &values, std::string *out);

// A call's values for d's parameters: the arguments by position, a missing one blank or its
// default, and a VARARG parameter the rest of them joined by commas.
std::vector<std::string> bind_args(const macro_def &d, std::vector<std::string> args);

// Expansions as the assembler makes them: nested up to a depth, a statement's and a module's
// lines up to a count, lines up to a length; LOCAL names made anew for each expansion
// (??0000 up); EXITM ending the innermost one.
class macro_expander {
public:
  static constexpr int max_depth = 64;
  static constexpr size_t max_statement_lines = 1000000;
  static constexpr size_t max_module_lines = 20000000;
  static constexpr size_t max_line = size_t(1) << 20; // bytes a line may grow by

  int depth() const { return depth_; }
  // A limit stopped the statement now expanding: repeat blocks stop repeating too.
  bool cut() const { return cut_; }
  // A statement of the source (a macro call, a repeat block) starts: its count of lines
  // made starts again. A repeat block is one statement, however often it repeats.
  void begin_statement() {
    statement_lines_ = 0;
    cut_ = false;
  }
  // EXITM, read in an expansion: it ends after the line being read.
  void exitm() {
    if (depth_)
      exitm_ = true;
  }

  // Reads d's body with names replaced by values, handing each line to
  // read(text, own_line), which gives false to stop (END read). own_line is the body line's
  // own number for a repeat block that stands in a source file, 0 for a line of the call.
  // warn(what, own_line) reports a limit. True when EXITM ended the expansion.
  template <class Read, class Warn>
  bool expand(const macro_def &d, const std::vector<std::string> &names,
              const std::vector<std::string> &values, Read &&read, Warn &&warn) {
    if (depth_ >= max_depth) {
      warn("macro expansion nested more than " + std::to_string(max_depth) +
               " deep; the rest of this statement is not expanded",
           0);
      cut_ = true;
      return false;
    }
    if (depth_ == 0) {
      if (module_lines_ > max_module_lines) {
        if (!module_cut_)
          warn("macro expansions make more than " + std::to_string(max_module_lines) +
                   " lines in this module; later ones are not expanded",
               0);
        module_cut_ = true;
        cut_ = true; // a repeat block around this stops too
        return false;
      }
    }
    std::vector<std::string> local_names, local_values;
    if (!d.locals.empty()) {
      local_names = names;
      local_values = values;
      char buf[16];
      for (const std::string &l : d.locals) {
        std::snprintf(buf, sizeof buf, "??%04X", unsigned(local_count_++ & 0xffff));
        local_names.push_back(l);
        local_values.emplace_back(buf);
      }
    }
    const std::vector<std::string> &all_names = d.locals.empty() ? names : local_names;
    const std::vector<std::string> &all_values = d.locals.empty() ? values : local_values;
    param_names lookup(all_names);
    bool own_lines = !d.lines.empty() && d.lines.size() == d.body.size();
    bool exited = false;
    depth_++;
    std::string line;
    for (size_t k = 0; k < d.body.size() && !cut_; k++) {
      const std::string &raw = d.body[k];
      uint32_t own = own_lines ? d.lines[k] : 0;
      if (++statement_lines_ > max_statement_lines) {
        warn("macro expansion makes more than " + std::to_string(max_statement_lines) +
                 " lines; the rest of this statement is not expanded",
             own);
        cut_ = true;
        break;
      }
      module_lines_++;
      substitute(raw, lookup, all_values, &line);
      if (line.size() > raw.size() + max_line) {
        warn("macro expansion makes a line longer than " + std::to_string(max_line) +
                 " bytes; the rest of this statement is not expanded",
             own);
        cut_ = true;
        break;
      }
      if (!read(std::string_view(line), own)) {
        cut_ = true;
        break;
      }
      if (exitm_) {
        exitm_ = false;
        exited = true;
        break;
      }
    }
    depth_--;
    return exited;
  }

private:
  int depth_ = 0;
  size_t statement_lines_ = 0, module_lines_ = 0;
  bool cut_ = false, exitm_ = false, module_cut_ = false;
  uint32_t local_count_ = 0;
};

} // namespace telvo::scan
