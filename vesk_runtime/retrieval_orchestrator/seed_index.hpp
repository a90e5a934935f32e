// The graph leg's lexical seeds from memory.
//
// The leg's seed statement (the structured statement with ENT and RAW
// records admitted) scores every stored record of the returnable kinds with
// instr() over its search text, so its cost grows with the store. The seed
// index keeps, for every such record, the values that statement computes
// from the row (its search text, the lower-cased predicate, subject and
// object, the temporal and confidence terms, the keys it filters and orders
// on, and the payload), read with the statement's own SQL, plus an inverted
// index from each distinct run of token characters in the search texts to
// the records holding it. A query token consists of token characters only,
// so it occurs in a search text exactly when it occurs inside one of that
// text's runs: the records of the runs that contain the token are the
// records whose instr() is positive. Scores are summed in the statement's
// order from the weight literals as SQLite reads them, and rows are ordered
// by the statement's keys, so the rows and their order are the statement's.
//
// The index is kept until another connection commits to the database (a
// storage::DataVersionWatch of its own). A fill reads every row once and
// costs somewhat more than one run of the statement, so the first search
// after a change (and the very first) leaves the statement to the caller
// and the second fills the index. Where the index cannot answer exactly (an
// object filter with non-ASCII text, whose LIKE compares characters
// SQLite's way), the caller runs the statement too.
//
// Threads: a SeedIndexCache may be shared; lookups hold its lock while the
// index is filled and only read it afterwards. Not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/retrieval_orchestrator/types.hpp"
#include "vesk_runtime/storage/change_watch.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::retrieval_orchestrator::adapters {

struct SeedIndex;

class SeedIndexCache {
 public:
  // `store` must outlive the cache. The cache's watch connection is closed
  // with the store; a search after that raises the store's closed error.
  explicit SeedIndexCache(const vesk::storage::SQLiteStore& store);
  ~SeedIndexCache();
  SeedIndexCache(const SeedIndexCache&) = delete;
  SeedIndexCache& operator=(const SeedIndexCache&) = delete;

  // The payload_json of the rows the seed statement
  // build_structured_sql(plan, query_tokens, limit, true) returns, in its
  // order; nullopt where the index does not answer (the first search since
  // the database changed, or a filter it cannot evaluate exactly). Database
  // errors of the fill pass through and leave no index behind.
  std::optional<std::vector<std::string>> seed_payloads(const RetrievalPlan& plan,
                                                        const std::vector<std::string>& query_tokens,
                                                        std::int64_t limit);

  // How many times the index was filled (tests use it to see a commit noticed).
  std::uint64_t fills() const;

 private:
  std::shared_ptr<const SeedIndex> current();

  const vesk::storage::SQLiteStore& store_;
  mutable std::mutex mutex_;
  vesk::storage::DataVersionWatch watch_;
  std::shared_ptr<const SeedIndex> index_;
  std::uint64_t fills_ = 0;
  std::uint64_t searches_since_change_ = 0;
  bool closed_ = false;
  std::uint64_t close_hook_ = 0;
};

// Test switch: off, the graph leg runs its seed statement on every search
// instead of asking the seed index (on by default).
void _set_graph_seed_index(bool on) noexcept;
bool _graph_seed_index_enabled() noexcept;

}  // namespace vesk::retrieval_orchestrator::adapters
