// Report start and end, and the global sections.

#include "report/report.h"

namespace telvo {

void start_report(const std::string &) {}
void report_segs() {}
void report_pubprocs() {}
void report_publics() {}
void end_report() {}
void abandon_report() {}

} // namespace telvo
