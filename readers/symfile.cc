// The linker symbol file reader.

#include "readers/readers.h"

namespace telvo {

void getsyms(infile *) {}

} // namespace telvo
