// The dashboard's whole-namespace graph listing on a grown store: the time
// of a first page, a middle page and the last page (limit 1000), of a
// first page of 10, of every page as the dashboard reads them (time and
// size), and of the details of the nodes with the most links, each beside the 1 s target and beside a plain SQLite
// count of the namespace's nodes and edges over the same tables (its
// peer). Usage: bench_namespace_page DB NAMESPACE [writes] (with "writes",
// only the set-up and the bulk writes). The store is opened as
// the store opens it (the graph's schema, indexes and kept counts made
// first; the time that takes on a store grown without them, once, is
// printed too); the first opening of a store without them, by two openers
// at once beside a plain writer; and bulk writes through plain SQLite with
// and without the triggers that keep the counts.
// bench/knowledge_graph/compare_namespace_page.py grows the stores and runs
// this. Not run by ctest.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/knowledge_graph/median.hpp"
#include "bench/knowledge_graph/plain_links.hpp"
#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace {

namespace kg = vesk::knowledge_graph;
using vesk::sqlite::Connection;

using vesk::bench::median_ms;

// The namespace's pages and node details, timed.
template <class Page>
void pages(Connection& db, const std::string& ns, const Page& page) {
  const vesk::py::Value first = page(0, 1000);
  const std::int64_t nodes = first["total"]["nodes"].get<std::int64_t>();
  const std::int64_t edges = first["total"]["edges"].get<std::int64_t>();
  std::int64_t peer_nodes = 0, peer_edges = 0;
  const double peer = median_ms([&] {
    peer_nodes = db.execute("select count(*) from knowledge_nodes where ns = ?", {ns}).rows[0][0].as_int();
    peer_edges = db.execute("select count(*) from knowledge_edges where ns = ?", {ns}).rows[0][0].as_int();
  });
  std::printf("namespace %s: %lld entries, %lld edges listed (stored: %lld nodes, %lld edges)\n", ns.c_str(),
              static_cast<long long>(nodes), static_cast<long long>(edges), static_cast<long long>(peer_nodes),
              static_cast<long long>(peer_edges));
  struct Case {
    const char* what;
    std::int64_t offset, limit;
  };
  const std::int64_t last = std::max<std::int64_t>(0, nodes - 1000);
  for (const Case& c : {Case{"first page of 1000", 0, 1000}, Case{"middle page of 1000", nodes / 2, 1000},
                        Case{"last page of 1000", last, 1000}, Case{"first page of 10", 0, 10}}) {
    std::size_t shown = 0, sent = 0;
    const double ms = median_ms([&] {
      const vesk::py::Value p = page(c.offset, c.limit);
      shown = p["nodes"].size();
      sent = p["edges"].size();
    });
    std::printf("namespace page, %s (offset %lld, %zu nodes, %zu edges): %.1f ms; target 1000 ms; plain counts %.1f ms\n",
                c.what, static_cast<long long>(c.offset), shown, sent, ms, peer);
  }
  // The details of the nodes with the most links (the agent, the people
  // named most), as the dashboard opens them (current view), first page and
  // last page of their links.
  {
    for (const std::string& id : vesk::bench::most_linked_nodes(db, ns, 4)) {
      // (The last page from the node's own total: the count above takes
      // every stored row, whatever the view.)
      const std::int64_t n = vesk::bench::node_links_total(db, id);
      const double peer = median_ms([&] { vesk::bench::plain_link_scan(db, id); });
      vesk::bench::print_node_detail_row(db, id, "first", 0, peer);
      vesk::bench::print_node_detail_row(db, id, "last", std::max<std::int64_t>(0, n - kg::kNodeLinksDefault), peer);
    }
  }
  // Every page of the namespace as the dashboard reads it (a first page of
  // 300, then pages of 200), each timed once, with its size as JSON.
  {
    std::vector<double> times;
    double worst = 0, largest = 0;
    std::int64_t worst_at = 0, largest_at = 0, slow = 0, big = 0;
    for (std::int64_t offset = 0; offset < nodes;) {
      const std::int64_t limit = offset == 0 ? 300 : 200;
      const auto start = std::chrono::steady_clock::now();
      const vesk::py::Value p = page(offset, limit);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const double kb = static_cast<double>(vesk::py::json_dumps(p, {}).size()) / 1000.0;
      times.push_back(ms);
      if (ms > worst) worst = ms, worst_at = offset;
      if (kb > largest) largest = kb, largest_at = offset;
      slow += ms > 1000 ? 1 : 0;
      big += kb > 300 ? 1 : 0;
      offset += limit;
    }
    std::sort(times.begin(), times.end());
    std::printf("namespace page, every page (%zu pages of 300 then 200): slowest %.1f ms at offset %lld, median %.1f "
                "ms, largest %.1f KB at offset %lld, %lld over 1000 ms, %lld over 300 KB; target 1000 ms and 300 KB\n",
                times.size(), worst, static_cast<long long>(worst_at), times.empty() ? 0.0 : times[times.size() / 2],
                largest, static_cast<long long>(largest_at), static_cast<long long>(slow), static_cast<long long>(big));
  }
}

// Bulk writes through plain SQLite, as another program would make them,
// with the triggers that keep the graph's counts and crossings and with
// them dropped (in the same transaction, rolled back after each); the
// median of three rounds. Each names 10,000 rows of the namespace (the
// first in the node index's order: its agents, then its claims) or all of
// a kind. The writes that note nodes for their crossings to be found again
// also print what settling them takes afterwards (outside the write's own
// cost: the projection's next write or the next opening does it, in
// steps) and what a first page of 10 takes before they are settled.
template <class Page>
void bulk_writes(Connection& db, const std::string& ns, const Page& page) {
  struct Bulk {
    const char* what;
    std::string sql;
  };
  const std::string some_nodes = "(select id from knowledge_nodes where ns = ?1 limit 10000)";
  const std::string some_edges = "(select id from knowledge_edges where ns = ?1 limit 10000)";
  const std::vector<Bulk> writes = {
      {"every edge of the namespace superseded", "update knowledge_edges set status = 'superseded' where ns = ?1"},
      {"the namespace's value nodes deleted", "delete from knowledge_nodes where ns = ?1 and kind = 'value'"},
      {"10,000 nodes inserted",
       "insert into knowledge_nodes select 'bench:' || id, kind, label, ns, scope, status, confidence, valid_from, "
       "valid_to, created_at, updated_at, agent_id, source_record_id, synthetic, properties_json from knowledge_nodes "
       "where ns = ?1 limit 10000"},
      {"10,000 nodes replaced",
       "insert or replace into knowledge_nodes select * from knowledge_nodes where ns = ?1 limit 10000"},
      {"10,000 nodes replaced into another namespace",
       "insert or replace into knowledge_nodes select id, kind, label, ns || '.moved', scope, status, confidence, "
       "valid_from, valid_to, created_at, updated_at, agent_id, source_record_id, synthetic, properties_json from "
       "knowledge_nodes where ns = ?1 limit 10000"},
      {"10,000 nodes given another status",
       "update knowledge_nodes set status = 'deprecated' where id in " + some_nodes},
      {"10,000 nodes moved to another namespace",
       "update knowledge_nodes set ns = ?1 || '.moved' where id in " + some_nodes},
      {"10,000 nodes deleted", "delete from knowledge_nodes where id in " + some_nodes},
      {"10,000 edges inserted",
       "insert into knowledge_edges select 'bench:' || id, src_id, dst_id, predicate, edge_kind, ns, scope, status, "
       "confidence, valid_from, valid_to, created_at, updated_at, expired_at, agent_id, source_record_id, "
       "properties_json from knowledge_edges where ns = ?1 limit 10000"},
      {"10,000 edges replaced",
       "insert or replace into knowledge_edges select * from knowledge_edges where ns = ?1 limit 10000"},
      {"10,000 edges given another status",
       "update knowledge_edges set status = 'deprecated' where id in " + some_edges},
      {"10,000 edges moved to another namespace",
       "update knowledge_edges set ns = ?1 || '.moved' where id in " + some_edges},
      {"10,000 edges deleted", "delete from knowledge_edges where id in " + some_edges},
      {"10,000 episode links inserted",
       "insert into knowledge_node_episodes select l.node_id, l.episode_id, 'bench:' || l.source_record_id from "
       "knowledge_node_episodes l join knowledge_episodes ep on ep.id = l.episode_id where ep.ns = ?1 limit 10000"},
  };
  const auto noted = [&] {
    return db
        .execute("select (select count(*) from knowledge_crossing_dirty) + (select count(*) from "
                 "knowledge_crossing_dirty_edges)")
        .rows.at(0)[0]
        .as_int();
  };
  const auto bulk = [&](const Bulk& write, bool triggers) {
    std::vector<double> samples;
    for (int round = 0; round < 3; ++round) {
      db.begin_immediate();
      if (!triggers) {
        std::vector<std::string> names;
        db.each("select name from sqlite_master where type = 'trigger' and (name like 'knowledge%count%' or name like "
                "'knowledge%crossing%')",
                {}, [&](vesk::sqlite::Row& row) { names.push_back(row[0].as_text()); });
        for (const std::string& name : names) db.execute("drop trigger " + name);
      }
      const auto start = std::chrono::steady_clock::now();
      db.execute(write.sql, {ns});
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (triggers && round == 0 && noted() > 0) {
        const std::int64_t n = noted();
        const double first_page = median_ms([&] { page(0, 10); }, 1);
        const auto settle_start = std::chrono::steady_clock::now();
        std::int64_t steps = 0;
        for (; noted() > 0; ++steps) kg::settle_crossings(db, false);
        const double settle =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - settle_start).count();
        std::printf("  (%s: %lld nodes and edges noted; a first page of 10 before they are settled %.0f ms; "
                    "settling them afterwards %.0f ms in %lld steps)\n",
                    write.what, static_cast<long long>(n), first_page, settle, static_cast<long long>(steps));
      }
      db.rollback();
      samples.push_back(ms);
    }
    std::sort(samples.begin(), samples.end());
    return samples[1];
  };
  for (const Bulk& write : writes) {
    const double with = bulk(write, true), without = bulk(write, false);
    std::printf("bulk write through plain SQLite, %s: %.0f ms with the graph's triggers, %.0f ms without (%.2fx the "
                "cost, target 2x)\n",
                write.what, with, without, without > 0 ? with / without : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DB NAMESPACE [writes]\n", argv[0]);
    return 2;
  }
  const std::string ns = argv[2];
  const bool writes_only = argc > 3 && std::string(argv[3]) == "writes";
  Connection db = vesk::bench::open_grown_store(argv[1], "graph schema set-up");
  // The first opening of a store written before the kept counts (their
  // tables and triggers dropped): two openers at once, each on its own
  // connection, beside a plain writer that commits a small write every 5 ms.
  // The writer's longest wait is the longest step the count held the write
  // lock.
  if (!writes_only) {
    std::vector<std::string> drop;
    db.each("select type, name from sqlite_master where (name like 'knowledge%count%' or name like "
            "'knowledge%crossing%') and type in ('table', 'trigger')",
            {}, [&](vesk::sqlite::Row& r) { drop.push_back("drop " + r[0].as_text() + " " + r[1].as_text()); });
    db.begin_immediate();
    for (const std::string& sql : drop) db.execute(sql);
    db.execute("delete from knowledge_graph_meta where key = 'view_counts'");
    db.commit();
    std::atomic<bool> done{false};
    std::vector<double> waits;
    std::size_t failed = 0;
    std::thread writer([&] {
      Connection w(argv[1]);
      for (std::int64_t i = 0; !done.load(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        try {
          w.begin_immediate();
          w.execute("insert into knowledge_graph_meta (key, value) values ('bench_writer', ?) on conflict(key) do "
                    "update set value = excluded.value",
                    {std::to_string(i)});
          w.commit();
        } catch (const std::exception&) {
          w.rollback();
          ++failed;
        }
        waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      w.execute("delete from knowledge_graph_meta where key = 'bench_writer'");
      w.commit();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double opened[2] = {0, 0};
    std::size_t opener_failed = 0;
    std::vector<std::thread> openers;
    for (double& ms : opened) {
      openers.emplace_back([&] {
        const auto start = std::chrono::steady_clock::now();
        try {
          Connection c(argv[1]);
          kg::init_knowledge_graph(c);
          c.commit();
        } catch (const std::exception&) {
          ++opener_failed;
        }
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      });
    }
    for (std::thread& t : openers) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    writer.join();
    const double longest = waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end());
    std::printf("first opening without the kept counts: two openers at once took %.0f and %.0f ms (%zu failed); a "
                "plain writer beside them waited at most %.0f ms over %zu writes (%zu failed); target 1000 ms\n",
                opened[0], opened[1], opener_failed, longest, waits.size(), failed);
  }
  const auto page = [&](std::int64_t offset, std::int64_t limit) {
    kg::NamespacePageQuery q;
    q.namespace_ = ns;
    q.offset = offset;
    q.limit = limit;
    return kg::namespace_page(db, q);
  };
  if (!writes_only) pages(db, ns, page);
  bulk_writes(db, ns, page);
  return 0;
}

