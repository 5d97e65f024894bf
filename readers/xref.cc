// The cross-reference file reader.

#include "readers/readers.h"

namespace telvo {

void getxref(infile *) {}

} // namespace telvo
