// The reserved words of x86 assemblers: registers, instruction mnemonics and the operator
// and type words of expressions, which are never references to symbols.
#pragma once

namespace telvo::scan {

// Space-separated, lower case.
extern const char registers_text[];
extern const char mnemonics_text[];

} // namespace telvo::scan
