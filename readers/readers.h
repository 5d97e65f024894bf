// The input readers: cross-reference files and the linker symbol file.
#pragma once

#include <string_view>

#include "symbols/symbols.h"

namespace telvo {

// xref.cc
void getxref(infile *f);

// symfile.cc
void getsyms(infile *f);
bool two_spaces(std::string_view line);

} // namespace telvo
