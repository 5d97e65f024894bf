// The definition and reference rules both syntaxes keep, written once: a name's index in
// the module's list is made on its first use; a name is referenced at most once a line; a
// second definition of a name (a segment opened again, a symbol assigned again) is a
// reference. A scanner's symbol record carries a name_state; what makes a definition or a
// reference is the scanner's own business.
#pragma once

#include <cstdint>
#include <string_view>

#include "scan/scan.h"

namespace telvo::scan {

struct name_state {
  uint32_t id = 0;  // index in xref_list::names, 0 until first written
  int32_t def = -1; // index of its definition in xref_list::defs
  uint32_t ref_line = 0, ref_file = 0; // its last reference
  uint32_t seg = 0; // home segment of its definition (name index)
  char kind = 0;    // kind letter once defined
};

class xref_sink {
public:
  explicit xref_sink(xref_list *out) : out_(out) {}

  uint32_t id_of(name_state &s, std::string_view key) {
    if (!s.id) {
      s.id = uint32_t(out_->names.size());
      out_->names.emplace_back(key);
    }
    return s.id;
  }

  // A reference at file and line; a second one on the same line is the same reference.
  void reference(name_state &s, std::string_view key, uint32_t file, uint32_t line,
                 uint32_t seg, uint32_t proc) {
    if (s.ref_line == line && s.ref_file == file && line)
      return;
    s.ref_line = line;
    s.ref_file = file;
    out_->refs.push_back({id_of(s, key), file, line, seg, proc});
  }

  // A definition, or a reference when the name is defined already (false then).
  bool define(name_state &s, std::string_view key, char k, uint32_t file, uint32_t line,
              uint32_t seg, uint32_t proc, char sc, uint32_t ref_seg, uint32_t ref_proc) {
    if (s.def >= 0) {
      reference(s, key, file, line, ref_seg, ref_proc);
      return false;
    }
    s.def = int32_t(out_->defs.size());
    s.kind = k;
    s.seg = seg;
    out_->defs.push_back({id_of(s, key), file, line, seg, proc, k, sc});
    return true;
  }

private:
  xref_list *out_;
};

} // namespace telvo::scan
