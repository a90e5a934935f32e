// What the graph benches share: the median wall time of a few runs of a
// piece of work, in milliseconds (they time whole pages and searches on
// grown stores, where a run takes long enough that a few rounds give a
// steady figure), and a grown store opened as the store opens it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::bench {

template <class F>
double median_ms(F&& f, int rounds = 3) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The store at `path` with the store's own connection settings (WAL, its
// cache size) and the graph's schema, indexes, kept counts and search index
// made first, as an opening makes them; how long that took is printed after
// `what`.
inline sqlite::Connection open_grown_store(const std::string& path, const char* what) {
  sqlite::Connection db(path);
  db.execute("pragma journal_mode=WAL");
  db.execute("pragma cache_size=-16384");
  const double setup = median_ms([&] { knowledge_graph::init_knowledge_graph(db); }, 1);
  db.commit();
  std::printf("%s on opening: %.0f ms\n", what, setup);
  return db;
}

}  // namespace vesk::bench
