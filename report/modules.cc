// The module sections.

#include "report/report.h"

namespace telvo {

void report_mlocals() {}

} // namespace telvo
