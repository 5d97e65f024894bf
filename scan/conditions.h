// Conditional assembly's nesting: which branch of each open IF is assembled, and whether it
// is the first pass's. A cross-reference is a second-pass product, but IF1 and IF2 both have
// their branches read: the first pass's only for what it leaves to the second (macros,
// values), its names neither defined nor referenced. The scanner evaluates conditions; this
// keeps the branches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace telvo::scan {

struct cond_frame {
  bool parent_on; // the frame around this one is assembled
  bool on;        // this branch is assembled
  bool taken;     // some branch of this IF has been assembled
  bool seen_else;
  uint32_t line; // where the IF stands, for the warning when it is left open
  std::string file;
  uint8_t pass = 0;   // 1 or 2 for IF1 or IF2, 0 for other conditions
  bool quiet = false; // this branch, or one around it, is the first pass's
};

class cond_stack {
public:
  // Whether the current line is assembled, and whether only for the first pass.
  bool on() const { return frames_.empty() || frames_.back().on; }
  bool quiet() const { return !frames_.empty() && frames_.back().quiet; }
  bool empty() const { return frames_.empty(); }
  size_t depth() const { return frames_.size(); }
  const std::vector<cond_frame> &frames() const { return frames_; }

  // IF, IFE, IFDEF ...: holds is the condition's value (unused inside a branch that is not
  // assembled).
  void open(bool holds, uint32_t line, const std::string &file) {
    bool parent = on();
    bool q = parent && holds;
    frames_.push_back({parent, q, q, false, line, file, 0, quiet()});
  }
  // IF1 (pass 1) or IF2 (pass 2): both branches are read.
  void open_pass(int pass, uint32_t line, const std::string &file) {
    bool parent = on();
    frames_.push_back({parent, parent, parent, false, line, file, uint8_t(pass),
                       quiet() || pass == 1});
  }
  // ELSE. False when no IF is open.
  bool else_branch() {
    if (frames_.empty())
      return false;
    cond_frame &f = frames_.back();
    if (f.pass && !f.seen_else) {
      // ELSE of IF1 is the second pass's code; ELSE of IF2 the first pass's.
      f.seen_else = true;
      f.quiet = outer_quiet() || f.pass == 2;
      return true;
    }
    f.on = f.parent_on && !f.taken && !f.seen_else;
    f.seen_else = true;
    f.taken = f.taken || f.on;
    return true;
  }
  // ELSEIFxx, with an IF open: whether its condition is to be evaluated (no earlier branch
  // was assembled); then elseif(value).
  bool wants_elseif() {
    cond_frame &f = frames_.back();
    if (!f.parent_on || f.taken) {
      f.on = false;
      return false;
    }
    return true;
  }
  void elseif(bool holds) {
    cond_frame &f = frames_.back();
    f.on = holds;
    f.taken = holds;
  }
  // ENDIF. False when no IF is open.
  bool close() {
    if (frames_.empty())
      return false;
    frames_.pop_back();
    return true;
  }
  // Back to depth d: an EXITM leaves the IFs its expansion opened.
  void unwind(size_t d) {
    if (frames_.size() > d)
      frames_.resize(d);
  }

private:
  std::vector<cond_frame> frames_;
  bool outer_quiet() const { return frames_.size() > 1 && frames_[frames_.size() - 2].quiet; }
};

} // namespace telvo::scan
