// The page formatter.

#include "report/report.h"

namespace telvo {

std::string linebuf;
std::string legend1;
std::string legend2;

} // namespace telvo
