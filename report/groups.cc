// A symbol's references as groups, for the writers beside the report.
// TODO(store): replace with the store's own grouping once the store is read-only; until
// then this reads the chain without changing it, which is why the JSON and HTML outputs
// are written before the paginated report reorders the chains it prints.

#include <vector>

#include "report/outputs.h"

namespace telvo {

static std::vector<ref_group> groups;
static std::vector<int16_t> lines;

std::span<const ref_group> groups_of(const symrec *r) {
  static std::vector<const refrec *> chain;
  chain.clear();
  for (const refrec *x = r->refs; x; x = x->next)
    chain.push_back(x);
  groups.clear();
  lines.clear();
  lines.reserve(chain.size());
  std::vector<size_t> starts;
  for (size_t i = chain.size(); i-- > 0;) {
    const refrec *x = chain[i];
    if (groups.empty() || groups.back().seg != x->seg || groups.back().proc != x->proc ||
        groups.back().file != x->file) {
      groups.push_back({x->seg, x->proc, x->file, {}});
      starts.push_back(lines.size());
    }
    lines.push_back(x->line);
  }
  for (size_t g = 0; g < groups.size(); g++) {
    size_t end = g + 1 < groups.size() ? starts[g + 1] : lines.size();
    groups[g].lines = std::span<const int16_t>(lines.data() + starts[g], end - starts[g]);
  }
  return groups;
}

} // namespace telvo
