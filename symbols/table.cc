// The table operations: empty, add (taking a name over from unknowns), search and sort,
// and the two record orders of the report.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "symbols/symbols.h"

namespace telvo {

symtab segsyms;
symtab publicsyms;
symtab publicprocs;
symtab unknowns;
compare_fn scomp = compnames;

// FNV-1a: every byte of the name counts, so names that share their last bytes spread.
uint32_t hash_name(std::string_view name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name)
    h = (h ^ c) * 16777619u;
  return h;
}

void init_table(symtab *t) { *t = symtab{}; }

// Bucket arrays come from the store, so they go with it; the array a table outgrows is
// left behind, which costs at most the size of the final one.
static void grow(symtab *t) {
  size_t n = t->nbuckets ? t->nbuckets * 2 : 8;
  auto **b = static_cast<symrec **>(store_alloc(n * sizeof(symrec *)));
  for (size_t i = 0; i < t->nbuckets; i++) {
    for (symrec *r = t->bucket[i], *next; r; r = next) {
      next = r->next;
      symrec **head = &b[r->hash & (n - 1)];
      r->next = *head;
      *head = r;
    }
  }
  t->bucket = b;
  t->nbuckets = n;
}

static symrec **find_link(std::string_view name, uint32_t h, const symtab *t) {
  if (!t->nbuckets)
    return nullptr;
  for (symrec **link = &t->bucket[h & (t->nbuckets - 1)]; *link; link = &(*link)->next) {
    const symrec *r = *link;
    if (r->hash == h && name == r->name)
      return link;
  }
  return nullptr;
}

// Does not look in t itself: callers search first. A name waiting in unknowns is taken
// over with its references, whichever table receives it.
symrec *add_table(std::string_view name, symtab *t) {
  uint32_t h = hash_name(name);
  symrec *r;
  if (symrec **link = find_link(name, h, &unknowns)) {
    r = *link;
    *link = r->next;
    unknowns.live--;
  } else {
    r = store_new<symrec>();
    r->name = makename(name);
    r->hash = h;
    r->line = undefined_line;
  }
  if (t->live >= t->nbuckets)
    grow(t);
  symrec **head = &t->bucket[h & (t->nbuckets - 1)];
  r->next = *head;
  *head = r;
  t->count++;
  t->live++;
  return r;
}

symrec *srch_table(std::string_view name, const symtab *t) {
  symrec **link = find_link(name, hash_name(name), t);
  return link ? *link : nullptr;
}

symrec **sort_table(const symtab *t) {
  auto **a = static_cast<symrec **>(std::malloc(t->live ? t->live * sizeof(symrec *) : 1));
  if (!a)
    out_of_memory("FATAL ERROR: Out of memory.\n");
  size_t n = 0;
  for (size_t i = 0; i < t->nbuckets; i++)
    for (symrec *r = t->bucket[i]; r; r = r->next)
      a[n++] = r;
  compare_fn cmp = scomp;
  std::sort(a, a + n, [cmp](const symrec *x, const symrec *y) { return cmp(x, y) < 0; });
  return a;
}

int compnames(const symrec *a, const symrec *b) { return std::strcmp(a->name, b->name); }

// Equal lines fall back to the name, so that every report is reproducible.
int complines(const symrec *a, const symrec *b) {
  if (a->line != b->line)
    return a->line > b->line ? 1 : -1;
  int c = compnames(a, b);
  return (c > 0) - (c < 0);
}

} // namespace telvo
