// The dashboard's graph search on a grown store: the time of a search (a
// page of 300, the first unless named) for a frequent word, a rare one (a
// person's name), a word no node holds, texts of one and two letters (frequent
// ones and ones no node holds), and names in apostrophe and composition
// forms, each beside the 1 s target, beside the same search reading every
// match (the path a search takes for a text few entries hold: its ratio),
// and beside a plain SQLite scan of the namespace's node labels with instr()
// (the least a search without an index reads). Usage: bench_namespace_search
// DB NAMESPACE [PLAIN] (VESK_BENCH_ONLY=<words>: only the cases whose
// description holds them): with PLAIN, the search as it ran before the index (every node's
// shown text folded and searched) is timed once for the frequent word too.
// The store is opened as the store opens it (the graph's schema and the
// search index made first; the time that takes on a store grown without the
// index, once, is printed too).
// bench/knowledge_graph/compare_namespace_search.py runs this on grown
// stores. Not run by ctest.
#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/knowledge_graph/median.hpp"
#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/knowledge_graph/search_index.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace {

namespace kg = vesk::knowledge_graph;
using vesk::sqlite::Connection;

using vesk::bench::median_ms;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DB NAMESPACE [PLAIN]\n", argv[0]);
    return 2;
  }
  const std::string ns = argv[2];
  const bool plain = argc > 3;
  Connection db = vesk::bench::open_grown_store(argv[1], "graph schema and search index set-up");
  // A rare word: the longest name of a person or place of the namespace
  // (a long made-up name is held by few memories).
  std::string person = "nobody";
  {
    const auto r = db.execute("select label from knowledge_nodes where ns = ? and lower(kind) = 'entity' order by "
                              "length(label) desc, id limit 1",
                              {ns});
    if (!r.rows.empty() && r.rows[0][0].is_text()) person = r.rows[0][0].as_text();
  }
  struct Case {
    std::string what, query;
    std::int64_t offset = 0;
  };
  const std::vector<Case> cases = {
      {"a frequent word", "market"},
      {"a very frequent word", "the"},
      {"a very frequent word, its 21st page", "the", 6000},
      {"a rare word (a long name)", person},
      {"a word no node holds", "umbrella"},
      {"one letter", "k"},
      {"one frequent letter", "e"},
      {"a letter no node holds", "\u00FE"},
      {"two letters", "zq"},
      {"two frequent letters", "ar"},
      {"two rare letters", "kw"},
      {"a name with a typographic apostrophe", "O\u2019Brien"},
      {"a name with a plain apostrophe", "D'Arcy"},
      {"a decomposed name", "Jose\u0301"},
      // (Held by every memory's provenance, the last kind of the listing.)
      {"the agent's label", "system.nl"},
      {"a word of the agent's label", "system"},
      {"two letters of the agent's label", "nl"},
      {"a two-digit number", "42"},
  };
  const auto search = [&](const std::string& query, std::int64_t offset) {
    kg::NamespacePageQuery q;
    q.namespace_ = ns;
    q.query = query;
    q.offset = offset;
    q.limit = 300;
    return kg::namespace_page(db, q);
  };
  // The same search reading every match (the walk in listing order off, a
  // text of one or two characters read from every text of the namespace):
  // the path a search takes when few entries hold its text.
  const kg::SearchWalk walk = kg::search_walk();
  const auto every_match = [&](const std::string& query, std::int64_t offset) {
    kg::search_walk() = kg::SearchWalk{0, 0, INT64_MAX, 0};
    kg::search_walk().short_text_instances = 0;
    vesk::py::Value page = search(query, offset);
    kg::search_walk() = walk;
    return page;
  };
  // VESK_BENCH_ONLY=<words>: only the cases whose description holds them.
  const char* only = std::getenv("VESK_BENCH_ONLY");
  for (const Case& c : cases) {
    if (only && *only && c.what.find(only) == std::string::npos) continue;
    std::int64_t matches = 0, listed = 0, all_matches = 0, all_listed = 0;
    bool more = false, same = true;
    const double ms = median_ms([&] {
      const vesk::py::Value page = search(c.query, c.offset);
      matches = page["total"]["matches"].get<std::int64_t>();
      listed = page["total"]["nodes"].get<std::int64_t>();
      more = page["total"].contains("more");
    });
    vesk::py::Value reference;
    const double every = median_ms([&] { reference = every_match(c.query, c.offset); }, 1);
    all_matches = reference["total"]["matches"].get<std::int64_t>();
    all_listed = reference["total"]["nodes"].get<std::int64_t>();
    same = search(c.query, c.offset)["nodes"].dump() == reference["nodes"].dump();
    const double peer = median_ms([&] {
      db.execute("select count(*) from knowledge_nodes where ns = ? and instr(label, ?) > 0", {ns, c.query});
    });
    std::printf("namespace search, %s \"%s\" (%lld matches, %lld listed%s): %.1f ms; target 1000 ms; plain label scan "
                "%.1f ms; every match read %.1f ms (%lld matches, %lld listed, %.1fx; same first page: %s)\n",
                c.what.c_str(), c.query.c_str(), static_cast<long long>(matches), static_cast<long long>(listed),
                more ? " read, more match" : "", ms, peer, every, static_cast<long long>(all_matches),
                static_cast<long long>(all_listed), ms > 0 ? every / ms : 0.0, same ? "yes" : "NO");
  }
  // "Show more" as the dashboard asks it: a first page of 300, then pages of
  // 200 each by the cursor of the page before (its "next_after"), each timed
  // beside the same page asked by its offset (the peer) in the same run.
  const char* pages_env = std::getenv("VESK_BENCH_PAGES");
  const int pages = pages_env && *pages_env ? std::atoi(pages_env) : 16;
  for (const std::string query : {"a", "k", "the"}) {
    if (only && *only && std::string("later pages").find(only) == std::string::npos) continue;
    const auto page_of = [&](std::int64_t offset, std::int64_t limit, const vesk::py::Value& after) {
      kg::NamespacePageQuery q;
      q.namespace_ = ns;
      q.query = query;
      q.offset = offset;
      q.limit = limit;
      if (after.is_string()) q.after = after.get<std::string>();
      return kg::namespace_page(db, q);
    };
    vesk::py::Value first;
    const double first_ms = median_ms([&] { first = page_of(0, 300, nullptr); });
    vesk::py::Value after = first["next_after"];
    std::int64_t offset = first["next_offset"].is_null() ? -1 : first["next_offset"].get<std::int64_t>();
    double slowest_cursor = 0, slowest_offset = 0, worst_ratio = 0;
    int asked = 0, differ = 0;
    std::string each;
    for (int n = 2; n <= pages && offset >= 0 && after.is_string(); ++n) {
      vesk::py::Value by_cursor, by_offset;
      const double cursor_ms = median_ms([&] { by_cursor = page_of(0, 200, after); });
      const double offset_ms = median_ms([&] { by_offset = page_of(offset, 200, nullptr); });
      differ += by_cursor["nodes"].dump() == by_offset["nodes"].dump() &&
                        by_cursor["edges"].dump() == by_offset["edges"].dump()
                    ? 0
                    : 1;
      slowest_cursor = std::max(slowest_cursor, cursor_ms);
      slowest_offset = std::max(slowest_offset, offset_ms);
      worst_ratio = std::max(worst_ratio, offset_ms > 0 ? cursor_ms / offset_ms : 0.0);
      char cell[64];
      std::snprintf(cell, sizeof cell, "%s%.0f/%.0f", each.empty() ? "" : " ", cursor_ms, offset_ms);
      each += cell;
      ++asked;
      after = by_cursor["next_after"];
      offset = by_cursor["next_offset"].is_null() ? -1 : by_cursor["next_offset"].get<std::int64_t>();
    }
    std::printf("namespace search, later pages \"%s\" (first page %.1f ms; pages 2-%d by cursor/by offset ms: %s): "
                "slowest by cursor %.1f ms, by offset %.1f ms; worst cursor/offset %.2fx; target 300 ms; pages that "
                "differ: %d\n",
                query.c_str(), first_ms, asked + 1, each.c_str(), slowest_cursor, slowest_offset, worst_ratio, differ);
  }
  if (plain) {
    // The search as it ran before the index, for the frequent word.
    kg::ensure_name_fold(db);
    const std::string fold = kg::NAME_FOLD_SQL;
    std::int64_t n = 0;
    const double ms = median_ms(
        [&] {
          n = db.execute("select count(*) from knowledge_nodes n where n.ns = ? and instr(" + fold + "(" +
                             kg::SHOWN_NODE_TEXT + "), ?) > 0",
                         {ns, vesk::py::name_fold("market")})
                  .rows[0][0]
                  .as_int();
        },
        1);
    std::printf("plain full scan of every node's shown text, \"market\" (%lld nodes): %.1f ms\n",
                static_cast<long long>(n), ms);
  }
  // Bulk writes through plain SQLite, with the triggers that keep the
  // search index and without them (rolled back after each).
  const auto bulk = [&](bool triggers) {
    db.begin_immediate();
    if (!triggers) {
      std::vector<std::string> names;
      db.each("select name from sqlite_master where type = 'trigger' and name like 'knowledge%search%'", {},
              [&](vesk::sqlite::Row& row) { names.push_back(row[0].as_text()); });
      for (const std::string& name : names) db.execute("drop trigger " + name);
    }
    const auto start = std::chrono::steady_clock::now();
    db.execute("update knowledge_nodes set label = label || ' x' where ns = ? and lower(kind) = 'entity'", {ns});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    db.rollback();
    return ms;
  };
  const double with = bulk(true), without = bulk(false);
  std::printf("bulk write through plain SQLite, every person of the namespace renamed: %.0f ms with the search "
              "index's triggers, %.0f ms without (%.2fx)\n",
              with, without, without / with);
  return 0;
}
