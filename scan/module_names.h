// Module names as telvo-scan gives them to its sources.
#pragma once

#include <string>
#include <vector>

namespace telvo::scan {

// By source, in the given order: each source's base name, upper-cased, with '_' for what a
// telvo command would split a name at; sources that share one take the names of their
// folders before it, as many as tell them apart (SRC/A/MAIN.ASM and SRC/B/MAIN.ASM give
// A_MAIN and B_MAIN); any clash left gets _2, _3... in the given order.
std::vector<std::string> module_names(const std::vector<std::string> &paths);

} // namespace telvo::scan
