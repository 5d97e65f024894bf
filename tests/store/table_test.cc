#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "store/store.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

using test::name_text;
using test::check_table;
using test::check_tables;
using test::sorted_names;

using table = test::store_fixture;

void push_ref(store &st, symrec *r, int16_t line) {
  add_ref(st, r, ref_context(st, nullptr, nullptr, refname(st, "MAIN.ASM")), line);
}

std::vector<int> lines_of(const store &st, const symrec *r) {
  std::vector<int> lines;
  for (const ref_group &g : grouped_refs(st, r))
    lines.insert(lines.end(), g.lines.begin(), g.lines.end());
  return lines;
}

TEST_F(table, new_record_is_undefined_and_empty) {
  symrec *r = add_table(st, "START", &st.publicsyms);
  EXPECT_EQ("START", name_of(r));
  EXPECT_EQ(undefined_line, r->line);
  EXPECT_EQ(0u, r->addr());
  EXPECT_EQ(nullptr, r->file());
  EXPECT_EQ(nullptr, r->seg());
  EXPECT_EQ(nullptr, r->proc());
  EXPECT_EQ(0u, ref_count(st, r));
  EXPECT_EQ(1u, st.publicsyms.count);
  EXPECT_EQ(r, srch_table("START", &st.publicsyms));
}

TEST_F(table, search_misses) {
  EXPECT_EQ(nullptr, srch_table("A", &st.segsyms)); // empty table
  add_table(st, "A", &st.segsyms);
  add_table(st, "R", &st.segsyms);
  EXPECT_EQ(nullptr, srch_table("c", &st.segsyms));
  EXPECT_EQ(nullptr, srch_table("a", &st.segsyms)); // case matters
  EXPECT_EQ(nullptr, srch_table("A", &st.publicsyms));
  EXPECT_EQ(nullptr, srch_table("", &st.unknowns));
}

// A name referenced before its definition waits in st.unknowns; whichever table then
// receives it takes the very same record over, references and all.
TEST_F(table, takes_over_from_unknowns_with_references) {
  symrec *waiting = add_table(st, "EXTFN", &st.unknowns);
  push_ref(st, waiting, 17);
  push_ref(st, waiting, 20);
  size_t unknowns_count = st.unknowns.count;

  symrec *r = add_table(st, "EXTFN", &st.publicsyms);
  EXPECT_EQ(waiting, r);
  group_refs(st);
  EXPECT_EQ((std::vector<int>{17, 20}), lines_of(st, r));
  EXPECT_EQ(r, srch_table("EXTFN", &st.publicsyms));
  EXPECT_EQ(nullptr, srch_table("EXTFN", &st.unknowns));
  EXPECT_EQ(1u, st.publicsyms.count);
  EXPECT_EQ(unknowns_count, st.unknowns.count);
  check_table(&st.publicsyms);
  check_table(&st.unknowns, true);
}

TEST_F(table, module_tables_take_over_too) {
  infile f{};
  init_table(&f.locals);
  symrec *waiting = add_table(st, "LOOP1", &st.unknowns);
  EXPECT_EQ(waiting, add_table(st, "LOOP1", &f.locals));
  EXPECT_EQ(nullptr, srch_table("LOOP1", &st.unknowns));
  check_table(&f.locals);
}

// Enough names that chains hold several records and tables grow while records are taken
// out of st.unknowns from the head, the middle and the end of their chains.
TEST_F(table, take_over_keeps_every_other_record_in_place) {
  const int n = 5000;
  for (int i = 0; i < n; i++)
    add_table(st, "N" + std::to_string(i), &st.unknowns);
  for (int i = 0; i < n; i += 3)
    add_table(st, "N" + std::to_string(i), i % 2 ? &st.publicsyms : &st.segsyms);
  check_table(&st.unknowns, true);
  check_table(&st.publicsyms);
  check_table(&st.segsyms);
  for (int i = 0; i < n; i++) {
    std::string name = "N" + std::to_string(i);
    SCOPED_TRACE(name);
    symtab *home = i % 3 ? &st.unknowns : i % 2 ? &st.publicsyms : &st.segsyms;
    symrec *r = srch_table(name, home);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(name, name_of(r));
  }
  EXPECT_EQ(static_cast<size_t>(n), st.unknowns.count);
  EXPECT_EQ(static_cast<size_t>(n - (n + 2) / 3), st.unknowns.live);
}

TEST_F(table, same_name_in_two_tables_is_two_records) {
  symrec *a = add_table(st, "X", &st.segsyms);
  symrec *b = add_table(st, "X", &st.publicsyms);
  EXPECT_NE(a, b);
  EXPECT_NE(name_bytes(a), name_bytes(b));
}

TEST_F(table, sorts_by_name_bytewise) {
  for (const char *name : {"a", "ABC", "Z", "AB", "\xe9t\xe9", "", "_X"})
    add_table(st, name, &st.publicsyms);
  std::vector<std::string> want = {"", "AB", "ABC", "Z", "_X", "a", "\xe9t\xe9"};
  EXPECT_EQ(want, sorted_names(&st.publicsyms));
}

TEST_F(table, sorts_by_line_unsigned_then_by_name) {
  struct {
    const char *name;
    uint16_t line;
  } rows[] = {{"UNDEF", undefined_line}, {"B", 40000}, {"A", 5},  {"ZZ", 5},
              {"C", 0},                 {"AA", undefined_line}, {"M", 5}};
  for (const auto &r : rows)
    add_table(st, r.name, &st.publicprocs)->line = r.line;
  std::vector<std::string> want = {"C", "A", "M", "ZZ", "B", "AA", "UNDEF"};
  EXPECT_EQ(want, sorted_names(&st.publicprocs, complines));
}

// Names that share long beginnings, differ past the eighth byte, or only in length, and
// bytes of every value: the order is strcmp's, and by line it is line then strcmp's.
TEST_F(table, sorts_like_strcmp_whatever_the_names) {
  std::vector<std::string> names;
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  const std::string stems[] = {"", "ABCDEFGH", "ABCDEFG", "ABCDEFGHIJKL", "\xff\x80"};
  for (int i = 0; i < 3000; i++) {
    std::string n = stems[next() % 5];
    for (unsigned k = next() % 6; k > 0; k--)
      n += static_cast<char>(1 + next() % 255);
    if (!srch_table(n, &st.publicsyms)) {
      add_table(st, n, &st.publicsyms)->line = static_cast<uint16_t>(next() % 7);
      names.push_back(n);
    }
  }
  std::vector<std::string> by_name = names;
  std::sort(by_name.begin(), by_name.end(), [](const std::string &a, const std::string &b) {
    return std::strcmp(a.c_str(), b.c_str()) < 0;
  });
  EXPECT_EQ(by_name, sorted_names(&st.publicsyms));

  std::vector<std::string> by_line = by_name;
  std::stable_sort(by_line.begin(), by_line.end(), [this](const std::string &a, const std::string &b) {
    return srch_table(a, &st.publicsyms)->line < srch_table(b, &st.publicsyms)->line;
  });
  EXPECT_EQ(by_line, sorted_names(&st.publicsyms, complines));
}

// A big table's sort shared among threads gives the very list one thread gives: names
// that tie in their first bytes and lines that tie by the thousand, each key all in one
// bucket, and a table held in the index as well as one listed.
TEST_F(table, a_shared_sort_is_the_same_sort) {
  unsigned seed = 777;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  const std::string stems[] = {"", "LABEL_", "LABEL_X", "\xff", "A"};
  while (st.publicsyms.live < 100000) {
    std::string n = stems[next() % 5] + std::to_string(next() % 500000);
    if (!srch_table(n, &st.publicsyms))
      add_table(st, n, &st.publicsyms)->line = static_cast<uint16_t>(next() % 50);
  }
  auto names = [](const rec_list &a) {
    std::vector<std::string> out;
    for (size_t i = 0; i < a.size; i++)
      out.push_back(test::name_text(a[i]));
    return out;
  };
  for (bool listed : {false, true}) {
    if (listed)
      list_globals(st);
    for (compare_fn cmp : {compnames, complines}) {
      SCOPED_TRACE(std::string(listed ? "listed, " : "in the index, ") +
                   (cmp == compnames ? "by name" : "by line"));
      rec_list a = sort_table(&st.publicsyms, cmp);
      ASSERT_EQ(100000u, a.size);
      for (size_t i = 1; i < a.size; i++)
        ASSERT_LT(cmp(a[i - 1], a[i]), 0) << i;
      std::vector<std::string> one = names(a);
      for (unsigned threads : {2u, 3u, 8u})
        EXPECT_EQ(one, names(sort_table(&st.publicsyms, cmp, {}, threads))) << threads;
    }
  }
}

TEST_F(table, sorting_an_empty_table_gives_no_entries) {
  rec_list a = sort_table(&st.segsyms, compnames);
  EXPECT_EQ(0u, a.size);
  EXPECT_TRUE(sorted_names(&st.segsyms).empty());
}

TEST_F(table, compare_results) {
  symrec *a = make_record(st, "AB"), *b = make_record(st, "ABC"), *c = make_record(st, "AB");
  a->line = 7;
  b->line = 7;
  EXPECT_LT(compnames(a, b), 0);
  EXPECT_EQ(-1, complines(a, b));
  b->line = 6;
  EXPECT_EQ(1, complines(a, b));
  c->line = 7;
  EXPECT_EQ(0, complines(a, c));
}

// A module's table, frozen once the module is read, keeps every record findable by a
// binary search in strcmp order (bytes above 127 sort last), and comes back to slots,
// records intact, if anything is added after all. A name in unknowns is taken over
// into a frozen table as into any other.
TEST_F(table, frozen_table_finds_its_records_and_thaws_on_add) {
  symtab t{};
  std::vector<std::string> names = {"ZED", "A", "\xe9t\xe9", "LOOP10", "LOOP1", "B_2", "a"};
  std::vector<symrec *> recs;
  for (const std::string &n : names)
    recs.push_back(add_table(st, n, &t));
  freeze_table(st, &t);
  ASSERT_NE(nullptr, t.frozen);
  EXPECT_EQ(nullptr, t.slots);
  check_table(&t);
  EXPECT_EQ(sorted_names(&t, compnames), (std::vector<std::string>{"A", "B_2", "LOOP1", "LOOP10",
                                                                   "ZED", "a", "\xe9t\xe9"}));
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(recs[i], srch_table(names[i], &t));
  for (const char *absent : {"", "LOOP", "LOOP100", "Z", "\xff"})
    EXPECT_EQ(nullptr, srch_table(absent, &t)) << absent;

  symrec *ext = add_table(st, "EXT", &st.unknowns);
  EXPECT_EQ(ext, add_table(st, "EXT", &t));
  EXPECT_EQ(nullptr, t.frozen);
  EXPECT_EQ(names.size() + 1, t.live);
  check_table(&t);
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(recs[i], srch_table(names[i], &t));
  EXPECT_EQ(ext, srch_table("EXT", &t));
  EXPECT_EQ(nullptr, srch_table("EXT", &st.unknowns));
}

// Each run has a store of its own: what one holds, another does not see.
TEST_F(table, stores_are_independent) {
  add_table(st, "CODE", &st.segsyms);
  add_table(st, "X", &st.unknowns);
  store other;
  for (const symtab *t : {&other.segsyms, &other.publicsyms, &other.publicprocs, &other.unknowns}) {
    EXPECT_EQ(0u, t->count);
    EXPECT_EQ(0u, t->live);
  }
  EXPECT_EQ(nullptr, other.names.slots);
  EXPECT_EQ(nullptr, srch_table("CODE", &other.segsyms));
  EXPECT_NE(nullptr, srch_table("CODE", &st.segsyms));
}

// With the log kept on another thread, its blocks are made by the reading thread, and in
// a big store the next one ahead on the pager's: references logged across several blocks
// come back whole and in order.
TEST(grouping, log_blocks_made_ahead_hold_their_references) {
  store st;
  store_alloc(st, 3 << 20, 8); // big enough for the pager
  symrec *a = add_table(st, "A", &st.publicsyms);
  symrec *b = add_table(st, "B", &st.publicsyms);
  uint32_t ctx = ref_context(st, nullptr, nullptr, refname(st, "A.ASM"));
  start_log_ahead(st);
  const size_t total = 2500000, piece = 50000; // three blocks of the log
  for (size_t done = 0; done < total; done += piece) {
    std::vector<char *> made;
    reserve_log(st, piece, &made);
    take_log_blocks(st, made);
    for (size_t i = done; i < done + piece; i++)
      add_ref(st, i % 3 ? a : b, ctx, static_cast<int16_t>(i % 30000));
  }
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_EQ(2u, st.blocks_had_ahead);
  }
  group_refs(st);
  ASSERT_EQ((total + 2) / 3, ref_count(st, b));
  ASSERT_EQ(total - (total + 2) / 3, ref_count(st, a));
  size_t i = 0;
  for (const ref_group &g : grouped_refs(st, b))
    for (int16_t l : g.lines) {
      ASSERT_EQ(static_cast<int16_t>(i % 30000), l) << i;
      i += 3;
    }
}

// Enough references that grouping works in many bands, with the log cut into parts for
// several threads (eight leave a part empty; the last chunk is partial): every symbol must get
// exactly its references, in reading order, each with the place it was made in.
TEST(grouping, many_references_keep_each_symbols_order_and_places_on_any_thread_count) {
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    store st;
    const int nsyms = 3000, nrefs = 400000;
    std::vector<symrec *> syms;
    for (int i = 0; i < nsyms; i++)
      syms.push_back(add_table(st, "S" + std::to_string(i), &st.publicsyms));
    const char *files[] = {refname(st, "A.ASM"), refname(st, "B.INC")};
    std::vector<std::vector<std::pair<int, const char *>>> want(nsyms);
    // A run of symbols without references, whole bands of them, takes none from its
    // neighbours.
    uint32_t seed = 12345;
    for (int i = 0; i < nrefs; i++) {
      seed = seed * 1103515245u + 12345u;
      // Skewed, so that early symbols are referenced all through the log.
      int s = static_cast<int>((seed >> 8) % nsyms);
      if (i % 3)
        s = s % 50;
      if (s >= 1000 && s < 1300)
        continue;
      const char *file = files[(i / 7) % 2];
      auto line = static_cast<int16_t>(i % 30000);
      add_ref(st, syms[s], ref_context(st, nullptr, nullptr, file), line);
      want[s].push_back({line, file});
    }
    group_refs(st, threads);
    for (int s = 0; s < nsyms; s++) {
      std::vector<std::pair<int, const char *>> got;
      for (const ref_group &g : grouped_refs(st, syms[s]))
        for (int16_t l : g.lines)
          got.push_back({l, g.file});
      ASSERT_EQ(want[s], got) << "symbol " << s;
      ASSERT_EQ(want[s].size(), ref_count(st, syms[s])) << "symbol " << s;
    }
  }
}

// Links are 32-bit distances: null and a record's link to itself must stay apart, and a
// link must reach as far back and ahead as the store's range goes. Many megabytes of
// records lie between the far ones, across many steps of the range.
TEST_F(table, links_reach_null_self_near_and_far) {
  const char *file = refname(st, "A.ASM"); // right before the next record
  symrec *proc = add_table(st, "P", &st.publicprocs);
  set_home(st, proc, nullptr, proc, file);
  EXPECT_EQ(file, proc->file());
  EXPECT_EQ(proc, proc->proc());
  EXPECT_EQ(nullptr, proc->seg());
  symrec *next = add_table(st, "Q", &st.publicprocs);
  for (int i = 0; i < 1200000; i++)
    add_table(st, "L" + std::to_string(i), &st.unknowns);
  symrec *far = add_table(st, "FAR", &st.segsyms);
  EXPECT_GT(reinterpret_cast<char *>(far) - reinterpret_cast<char *>(proc), 20 << 20);
  struct {
    symrec *from, *seg, *proc;
    const char *file;
  } rows[] = {
      {proc, far, next, file}, {far, proc, far, file}, {next, proc, nullptr, nullptr},
      {far, nullptr, proc, nullptr}, {next, next, next, file},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(name_text(r.from));
    set_home(st, r.from, r.seg, r.proc, r.file);
    EXPECT_EQ(r.seg, r.from->seg());
    EXPECT_EQ(r.proc, r.from->proc());
    EXPECT_EQ(r.file, r.from->file());
  }
  EXPECT_EQ(far, srch_table("FAR", &st.segsyms));
  EXPECT_EQ(proc, srch_table("P", &st.publicprocs));
  check_tables(st);
}

// Once the global tables are listed, the name index is gone and each table still lists,
// sorts and finds what it held; a name added after that (a taken-over unknown included)
// brings the index back whole.
TEST_F(table, listed_globals_keep_their_records) {
  std::vector<std::string> names[4];
  symtab *tables[] = {&st.segsyms, &st.publicsyms, &st.publicprocs, &st.unknowns};
  for (int i = 0; i < 3000; i++) {
    int k = i % 4;
    names[k].push_back("N" + std::to_string(i));
    add_table(st, names[k].back(), tables[k])->line = static_cast<uint16_t>(i);
  }
  symrec *seg = srch_table("N0", &st.segsyms);
  seg->set_addr(0x1234);
  list_globals(st);
  EXPECT_EQ(nullptr, st.names.slots);
  for (int k = 0; k < 4; k++) {
    std::sort(names[k].begin(), names[k].end());
    EXPECT_EQ(names[k], sorted_names(tables[k], compnames)) << k;
  }
  EXPECT_EQ(seg, srch_table("N0", &st.segsyms));
  EXPECT_EQ(0x1234u, srch_table("N0", &st.segsyms)->addr());
  EXPECT_EQ(nullptr, srch_table("N0", &st.publicsyms));
  global_names g = srch_globals(st, "N7", hash_name("N7"));
  EXPECT_TRUE(g.unknown && !g.seg && !g.pub && !g.pproc);
  // N7 waits in the unknowns: a public of that name takes it over, index and all.
  symrec *taken = add_table(st, "N7", &st.publicsyms);
  EXPECT_EQ(g.unknown, taken);
  EXPECT_EQ(nullptr, srch_table("N7", &st.unknowns));
  EXPECT_EQ(taken, srch_table("N7", &st.publicsyms));
  EXPECT_EQ(seg, srch_table("N0", &st.segsyms));
  check_tables(st);
}

// Records of one place share one home, PROCs of one segment and file included, each still
// its own PROC; a record given a new home leaves the others where they were.
TEST_F(table, records_of_one_place_share_a_home) {
  const char *file = refname(st, "A.ASM");
  symrec *seg = add_table(st, "CODE", &st.segsyms);
  symrec *p = add_table(st, "P", &st.publicprocs);
  symrec *q = add_table(st, "Q", &st.publicprocs);
  symrec *a = add_table(st, "A", &st.publicsyms);
  symrec *b = add_table(st, "B", &st.publicsyms);
  set_home(st, p, seg, p, file);
  set_home(st, a, seg, p, file);
  set_home(st, q, seg, q, file);
  set_home(st, b, seg, p, file);
  EXPECT_EQ(p->home(), q->home());
  EXPECT_EQ(a->home(), b->home());
  EXPECT_NE(p->home(), a->home());
  EXPECT_EQ(p, p->proc());
  EXPECT_EQ(q, q->proc());
  EXPECT_EQ(p, b->proc());
  set_home(st, b, nullptr, q, nullptr);
  EXPECT_EQ(q, b->proc());
  EXPECT_EQ(nullptr, b->seg());
  EXPECT_EQ(nullptr, b->file());
  EXPECT_EQ(p, a->proc());
  EXPECT_EQ(seg, a->seg());
  EXPECT_EQ(file, a->file());
  set_home(st, a, nullptr, nullptr, nullptr);
  EXPECT_EQ(nullptr, a->home());
  // Enough homes to grow their index several times: each is found again afterwards.
  std::vector<symrec *> procs;
  for (int i = 0; i < 5000; i++) {
    procs.push_back(add_table(st, "L" + std::to_string(i), &st.publicprocs));
    set_home(st, procs.back(), seg, procs.back(), refname(st, "F" + std::to_string(i % 7)));
  }
  for (int i = 0; i < 5000; i++) {
    symrec *r = add_table(st, "X" + std::to_string(i), &st.publicsyms);
    set_home(st, r, seg, procs[i], refname(st, "F" + std::to_string(i % 7)));
    EXPECT_EQ(procs[i], r->proc());
    set_home(st, r, seg, r, refname(st, "F" + std::to_string(i % 7)));
    EXPECT_EQ(procs[i]->home(), r->home()) << i;
  }
}

// A name's length is kept in 16 bits: from 65,535 bytes on it is counted from the name
// itself, so names that long are still told apart by length and found whole, in the
// index, in a module's slots and in its frozen list.
TEST_F(table, names_of_65535_bytes_and_more) {
  symtab local{};
  std::vector<std::string> names;
  for (size_t n : {size_t{65534}, size_t{65535}, size_t{65536}, size_t{70000}})
    names.push_back(std::string(n, 'N'));
  names.push_back(std::string(65535, 'N') + "X");
  for (const std::string &n : names) {
    add_table(st, n, &st.publicsyms);
    add_table(st, n, &local);
  }
  check_tables(st);
  check_table(&local);
  freeze_table(st, &local);
  check_table(&local);
  for (const std::string &n : names) {
    SCOPED_TRACE(n.size());
    for (const symtab *t : {&st.publicsyms, &local}) {
      symrec *r = srch_table(n, t);
      ASSERT_NE(nullptr, r);
      EXPECT_EQ(n, name_of(r));
      EXPECT_TRUE(is_named(r, n));
      EXPECT_FALSE(is_named(r, n + "N"));
      EXPECT_FALSE(is_named(r, std::string_view(n).substr(1)));
    }
  }
  EXPECT_EQ(nullptr, srch_table(std::string(65537, 'N'), &st.publicsyms));
  EXPECT_EQ(nullptr, srch_table(std::string(65537, 'N'), &local));
}

} // namespace
} // namespace telvo
