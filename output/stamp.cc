// The instant every output of a run shows: read once per run, from SOURCE_DATE_EPOCH
// where that is set, so that reports can be reproduced.

#include <cstdlib>
#include <ctime>
#include <limits>

#include "output/output.h"

namespace telvo {

// SOURCE_DATE_EPOCH, when it is a plain decimal count of seconds that the platform's
// calendar can hold, fixes the stamp so that reports can be reproduced byte for byte.
static bool epoch_from_env(std::time_t *out) {
  const char *s = std::getenv("SOURCE_DATE_EPOCH");
  if (!s || !*s)
    return false;
  long long v = 0;
  for (const char *p = s; *p; p++) {
    if (*p < '0' || *p > '9')
      return false;
    if (v > (std::numeric_limits<long long>::max() - 9) / 10)
      return false;
    v = v * 10 + (*p - '0');
  }
  if (v > static_cast<long long>(std::numeric_limits<std::time_t>::max()))
    return false;
  std::time_t t = static_cast<std::time_t>(v);
  std::tm tm{};
  if (!gmtime_r(&t, &tm))
    return false;
  *out = t;
  return true;
}

static const run_stamp &had(const settings &cfg, run_stamp *fresh) {
  run_stamp &s = cfg.stamp ? *cfg.stamp : *fresh;
  if (!s.known) {
    s.fixed = epoch_from_env(&s.time);
    if (!s.fixed)
      s.time = std::time(nullptr);
    s.known = true;
  }
  return s;
}

std::time_t report_time(const settings &cfg) {
  run_stamp fresh;
  return had(cfg, &fresh).time;
}

bool report_time_fixed(const settings &cfg) {
  run_stamp fresh;
  return had(cfg, &fresh).fixed;
}

} // namespace telvo
