// Reference lists.

#include "report/report.h"

namespace telvo {

void print_refs(refrec *) {}

} // namespace telvo
