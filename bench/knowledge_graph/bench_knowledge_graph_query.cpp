// The knowledge graph's entry reads, measured on file databases in the WAL
// journal holding graphs projected from 10,000 and 100,000 records:
//   - query_graph latency (p50, p95) for text-seeded queries at hops 1 and 2,
//     beside the same seed, expansion and final reads done as plain SQL
//     (no trust, payloads, episodes, facets or statistics);
//   - assertable_record_ids for 100 ids, beside plain SQL reads of the same
//     nodes and their episodes;
//   - the store's knowledge_graph for the same queries, whose statistics are
//     reused while nothing commits.
// Every line carries the graph's size. bench/knowledge_graph/compare_knowledge_graph_query.py
// runs this and reports the ratios. Not run by ctest.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "bench/store_corpus.hpp"
#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/knowledge_graph/subgraph.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace kg = vesk::knowledge_graph;
using vesk::bench::make_batch;
using vesk::mirl::IRBatch;
using vesk::sqlite::Connection;
using vesk::sqlite::Params;
using vesk::storage::SQLiteStore;

constexpr int kBatch = 1000;  // records per compiled document (one raw source each)
constexpr int kQueries = 30;  // distinct text queries per measurement
int g_rounds = 2;             // each query runs this often

fs::path temp_dir() {
  const char* base = std::getenv("VESK_TEST_TMP");
  return fs::path(base ? base : fs::temp_directory_path().string()) /
         ("vesk-bench-graph-query-" + std::to_string(::getpid()));
}

std::string temp_db(int records) {
  fs::create_directories(temp_dir());
  const fs::path path = temp_dir() / ("graph-" + std::to_string(records) + ".db");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  return path.string();
}

std::string tag_of(int batch) { return "d" + std::to_string(batch); }

// The label of an entity of the corpus ("Person d3 421").
std::string person(int batch, int i) { return "Person " + tag_of(batch) + " " + std::to_string(i); }

struct Latency {
  double p50 = 0, p95 = 0;  // milliseconds
};

Latency measure(const std::vector<std::function<void()>>& calls) {
  std::vector<double> samples;
  for (int round = 0; round < g_rounds; ++round) {
    for (const auto& call : calls) {
      const auto start = std::chrono::steady_clock::now();
      call();
      samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.50), at(0.95)};
}

std::string list_of(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

std::string joined(const std::vector<std::string>& clauses) {
  std::string out;
  for (const std::string& c : clauses) out += (out.empty() ? "" : " and ") + c;
  return out;
}

// The peer: the reads of a text-seeded subgraph as plain SQL over the same
// tables and indexes, statement for statement as query_graph issues them
// (text seeds, hop expansion over visible edges, the final nodes and the
// edges between them), rows fetched and nothing more: no trust profiles,
// payloads, episodes, facets or statistics.
std::size_t plain_sql_subgraph(Connection& db, const std::string& text, int hops, int limit) {
  const std::string lowered = vesk::py::lower(text);
  const std::vector<std::string> tokens = kg::tokenize_graph_term(text);
  Params params{"%" + lowered + "%", "%" + kg::normalize_graph_term(text) + "%"};
  for (const std::string& t : tokens) params.emplace_back(t);
  std::vector<std::string> where{
      "1=1",
      "(lower(n.id || ' ' || n.label || ' ' || n.properties_json) like ? or exists (select 1 from "
      "knowledge_node_terms t where t.node_id = n.id and (t.normalized_term like ? or t.token in (" +
          list_of(tokens.size()) + "))))"};
  for (std::string& c : kg::_node_time_clauses(params, std::nullopt, false)) where.push_back(std::move(c));
  params.emplace_back(std::int64_t{60});
  std::set<std::string> selected;
  db.each(
      "select n.id, ( select count(*) from knowledge_edges e where e.src_id = n.id or e.dst_id = n.id) as degree "
      "from knowledge_nodes n where " +
          joined(where) + " order by degree desc, n.updated_at desc, n.id limit ?",
      params, [&](vesk::sqlite::Row& row) { selected.insert(row[0].as_text()); });
  std::set<std::string> frontier = selected;
  std::size_t edges = 0;
  for (int hop = 0; hop < hops && !frontier.empty() && static_cast<int>(selected.size()) < limit; ++hop) {
    Params p;
    for (int twice = 0; twice < 2; ++twice) {
      for (const std::string& id : frontier) p.emplace_back(id);
    }
    const std::string ph = list_of(frontier.size());
    std::vector<std::string> clauses{"(e.src_id in (" + ph + ") or e.dst_id in (" + ph + "))"};
    for (std::string& c : kg::_edge_time_clauses(p, std::nullopt, false)) clauses.push_back(std::move(c));
    p.emplace_back(std::int64_t{std::max(limit * 8, 200)});
    std::set<std::string> next;
    db.each("select e.* from knowledge_edges e where " + joined(clauses) +
                " order by e.confidence desc, e.updated_at desc limit ?",
            p, [&](vesk::sqlite::Row& row) {
              ++edges;
              for (const char* end : {"src_id", "dst_id"}) {
                std::string id = row[end].as_text();
                if (static_cast<int>(selected.size()) < limit && selected.insert(id).second) next.insert(id);
              }
            });
    frontier = std::move(next);
  }
  if (selected.empty()) return 0;
  Params ids(selected.begin(), selected.end());
  const std::string ph = list_of(selected.size());
  std::vector<std::string> node_clauses{"n.id in (" + ph + ")"};
  for (std::string& c : kg::_node_time_clauses(ids, std::nullopt, false)) node_clauses.push_back(std::move(c));
  const auto nodes = db.execute("select n.* from knowledge_nodes n where " + joined(node_clauses), ids).rows;
  Params both;
  for (int twice = 0; twice < 2; ++twice) {
    for (const auto& row : nodes) both.emplace_back(row["id"].as_text());
  }
  const std::string final_ph = list_of(nodes.size());
  std::vector<std::string> edge_clauses{"e.src_id in (" + final_ph + ")", "e.dst_id in (" + final_ph + ")"};
  for (std::string& c : kg::_edge_time_clauses(both, std::nullopt, false)) edge_clauses.push_back(std::move(c));
  const auto between = db.execute("select e.* from knowledge_edges e where " + joined(edge_clauses) +
                                      " order by e.confidence desc, e.id",
                                  both)
                           .rows;
  return nodes.size() + between.size() + edges;
}

// The peer of the assertable check: the nodes and their episodes, read plainly.
std::size_t plain_sql_assertable(Connection& db, const std::vector<std::string>& ids) {
  Params p(ids.begin(), ids.end());
  const std::string ph = list_of(ids.size());
  const auto nodes = db.execute("select * from knowledge_nodes where id in (" + ph + ")", p).rows;
  const auto episodes = db.execute(
      "select distinct ne.node_id, ep.* from knowledge_node_episodes ne join knowledge_episodes ep on ep.id = "
      "ne.episode_id where ne.node_id in (" +
          ph + ") and ep.status = 'active'",
      p);
  return nodes.size() + episodes.rows.size();
}

void run(int records) {
  const std::string path = temp_db(records);
  SQLiteStore store(path);
  const auto start = std::chrono::steady_clock::now();
  const int batches = records / kBatch;
  for (int b = 0; b < batches; ++b) {
    IRBatch batch = make_batch(tag_of(b), kBatch);
    store.persist_ir(batch);
  }
  const double projected = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const vesk::py::Value stats = store.get_stats()["knowledge_graph"];
  const std::string size = std::to_string(records) + " records, " + stats["node_count"].dump() + " nodes, " +
                           stats["edge_count"].dump() + " edges";
  std::printf("graph of %s: persisted and projected in %.1f s\n", size.c_str(), projected);

  vesk::bench::Rng rng(17);
  std::vector<std::string> texts;
  for (int i = 0; i < kQueries; ++i) {
    const int b = static_cast<int>(rng.below(static_cast<std::size_t>(batches)));
    const int group = static_cast<int>(rng.below(kBatch / 10)) * 10;
    texts.push_back(person(b, group + 1));
  }
  store.with_connection([&](Connection& db) {
    // The statistics every query returns count the whole graph.
    const Latency s = measure({[&db] { (void)kg::_graph_stats(db, false); }});
    std::printf("graph statistics (part of every query_graph answer), %s: p50 %.2f ms\n", size.c_str(), s.p50);
    for (int hops : {1, 2}) {
      std::size_t returned = 0;
      std::vector<std::function<void()>> ours, peer;
      for (const std::string& text : texts) {
        ours.emplace_back([&db, &returned, text, hops] {
          kg::GraphQuery q;
          q.query = text;
          q.hops = hops;
          returned += kg::query_graph(db, q)["nodes"].size();
        });
        peer.emplace_back([&db, &returned, text, hops] { returned += plain_sql_subgraph(db, text, hops, 300); });
      }
      const Latency a = measure(ours), b = measure(peer);
      std::printf(
          "query_graph, %s, text seeds, hops %d: p50 %.2f ms, p95 %.2f ms; plain SQL reads p50 %.2f ms, p95 %.2f ms; "
          "ratio (plain / ours) p50 %.2f\n",
          size.c_str(), hops, a.p50, a.p95, b.p50, b.p95, b.p50 / a.p50);
    }
    // 100 ids: claims, entities and relations spread over the documents.
    std::vector<std::function<void()>> ours, peer;
    for (int round = 0; round < 10; ++round) {
      std::vector<std::string> ids;
      for (int i = 0; i < 100; ++i) {
        const int b = static_cast<int>(rng.below(static_cast<std::size_t>(batches)));
        const int group = static_cast<int>(rng.below(kBatch / 10)) * 10;
        const char* prefix = i % 3 == 0 ? "ent:" : i % 3 == 1 ? "rel:" : "evt:";
        const int offset = i % 3 == 0 ? 1 : i % 3 == 1 ? 7 : 8;
        ids.push_back(vesk::bench::id_of(tag_of(b), prefix, group + offset));
      }
      ours.emplace_back([&db, ids] { (void)kg::assertable_record_ids(db, ids).size(); });
      peer.emplace_back([&db, ids] { (void)plain_sql_assertable(db, ids); });
    }
    const Latency a = measure(ours), b = measure(peer);
    std::printf(
        "assertable_record_ids, %s, 100 ids: p50 %.2f ms, p95 %.2f ms; plain SQL reads p50 %.2f ms, p95 %.2f ms; "
        "ratio (plain / ours) p50 %.2f\n",
        size.c_str(), a.p50, a.p95, b.p50, b.p95, b.p50 / a.p50);
    return 0;
  });
  // The store's method: the same answers, with the statistics counted once
  // and reused until the next commit (the graph is not written meanwhile).
  for (int hops : {1, 2}) {
    std::size_t returned = 0;
    std::vector<std::function<void()>> ours, peer;
    for (const std::string& text : texts) {
      ours.emplace_back([&store, &returned, text, hops] {
        kg::GraphQuery q;
        q.query = text;
        q.hops = hops;
        returned += store.knowledge_graph(q)["nodes"].size();
      });
      peer.emplace_back([&store, &returned, text, hops] {
        store.with_connection([&](Connection& db) { returned += plain_sql_subgraph(db, text, hops, 300); });
      });
    }
    const Latency a = measure(ours), b = measure(peer);
    std::printf(
        "store knowledge_graph, %s, text seeds, hops %d: p50 %.2f ms, p95 %.2f ms; plain SQL reads p50 %.2f ms, p95 "
        "%.2f ms; ratio (plain / ours) p50 %.2f\n",
        size.c_str(), hops, a.p50, a.p95, b.p50, b.p95, b.p50 / a.p50);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Sizes in records; by default 10,000 and 100,000.
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  for (int records : sizes) {
    g_rounds = records > 20000 ? 1 : 2;
    run(std::max(records, kBatch));
  }
  std::error_code ec;
  fs::remove_all(temp_dir(), ec);
  return 0;
}
