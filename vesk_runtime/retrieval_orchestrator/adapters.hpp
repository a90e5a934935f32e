// The legs of orchestrated retrieval. Each leg adapter answers a plan with a
// list of hits; the orchestrator runs them one after another. The semantic
// leg over the runtime's vector back end lives here; host adapters are
// wrapped behind the same interfaces by the binding.
//
// Adapters borrow the store and the vector back end of the runtime and never
// close them. They only read, and keep no state between searches but the
// graph leg's seed index (seed_index.hpp), which follows the database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/models.hpp"
#include "vesk_runtime/retrieval_orchestrator/types.hpp"
#include "vesk_runtime/storage/store.hpp"
#include "vesk_runtime/vector_adapters.hpp"

namespace vesk::retrieval_orchestrator::adapters {

// The SQL leg: search(plan, limit) returns hits of the leg "sql".
class SQLAdapter {
 public:
  virtual ~SQLAdapter() = default;
  virtual std::vector<LegHit> search(const RetrievalPlan& plan, std::int64_t limit) = 0;
};

// A semantic leg ("vector", or "chroma" in the hits of the Chroma leg).
class SemanticAdapter {
 public:
  virtual ~SemanticAdapter() = default;
  virtual std::vector<LegHit> search(const RetrievalPlan& plan, std::int64_t limit) = 0;
};

// The graph leg, seeded by record ids of the semantic leg when the plan asks.
class GraphAdapter {
 public:
  virtual ~GraphAdapter() = default;
  virtual std::vector<LegHit> search(const RetrievalPlan& plan, std::int64_t limit,
                                     const std::vector<std::string>& seed_record_ids) = 0;
};

using SQLAdapterPtr = std::shared_ptr<SQLAdapter>;
using SemanticAdapterPtr = std::shared_ptr<SemanticAdapter>;
using GraphAdapterPtr = std::shared_ptr<GraphAdapter>;

// How many of the plan's set filters the record matches (0 to 7), with the
// tests of QueryFilters::matches.
int matched_filter_count(const MIRLRecord& record, const RetrievalPlan& plan);

// The query text a leg searches with: the normalized query when it is not
// empty, else the query as given.
const std::string& leg_query_text(const RetrievalPlan& plan);

// "semantic=0.91": a name, "=" and the score with two decimals.
std::string score_reason(std::string_view name, double score);

// The built-in semantic leg over the runtime's vector back end: asks the
// back end for max(3 * limit, 10) candidates within the plan's namespace and
// scope, loads them in one store read, keeps those that pass the filters,
// adds 0.05 per matched filter when filters are set, and returns the best
// `limit` as hits of the leg "vector" (score descending, then record id).
// Errors of the back end and the store pass through.
class VeskVectorSearchAdapter : public SemanticAdapter {
 public:
  VeskVectorSearchAdapter(std::shared_ptr<vesk::storage::SQLiteStore> store,
                          vesk::vector_adapters::AdapterPtr vector_adapter)
      : store_(std::move(store)), vector_adapter_(std::move(vector_adapter)) {}
  std::vector<LegHit> search(const RetrievalPlan& plan, std::int64_t limit) override;

  const std::shared_ptr<vesk::storage::SQLiteStore>& store() const noexcept { return store_; }
  const vesk::vector_adapters::AdapterPtr& vector_adapter() const noexcept { return vector_adapter_; }

 private:
  std::shared_ptr<vesk::storage::SQLiteStore> store_;
  vesk::vector_adapters::AdapterPtr vector_adapter_;
};

// Shared by both semantic legs: turns (record id, similarity) candidates
// into hits of `leg` with the reason `reason_name`=score, loading the records
// in one store read.
std::vector<LegHit> semantic_hits(vesk::storage::SQLiteStore& store, const RetrievalPlan& plan,
                                  const vesk::vector::SearchHits& candidates, std::int64_t limit,
                                  std::string_view leg, std::string_view reason_name);

// ---------------------------------------------------------------------------
// The structured SQL leg

// Lower-cased runs of [a-z0-9_:-]; every other character separates tokens.
std::vector<std::string> tokens(std::string_view text);
// The token characters, and each maximal run of them in `text` as it
// stands (bytes, without lower-casing), in order.
inline bool is_token_char(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
}
template <class F>
void each_token_run(std::string_view text, F&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_token_char(static_cast<unsigned char>(text[j]))) ++j;
    fn(text.substr(i, j - i));
    i = j;
  }
}
// The tokens without repeats, each at its first occurrence.
std::vector<std::string> unique_tokens(const std::vector<std::string>& tokens);
// "matched=id", "matched=kind", "matched=ns", "matched=scope",
// "matched=predicate", "matched=subject", "matched=object": the set filters
// the record matches, in that order.
std::vector<std::string> structured_reasons(const MIRLRecord& record, const RetrievalPlan& plan);
// The same reasons with their bonus: 1.2 (id), 0.8 (kind), 0.4 (ns), 0.4
// (scope), 0.6 (predicate), 0.6 (subject) and 0.6 (object) summed in that
// order from 0.0 over the filters the record matches.
struct StructuredMatch {
  double bonus = 0.0;
  std::vector<std::string> reasons;
};
StructuredMatch structured_match(const MIRLRecord& record, const RetrievalPlan& plan);
// The share of the distinct query tokens found among the tokens of the
// record's textual attribute values (0.0 without tokens on either side).
double lexical_score(const MIRLRecord& record, const std::vector<std::string>& query_tokens);

// The one statement of the SQL leg and its positional parameters (the limit
// last): filtering, scoring, gating, ordering and the row limit all run in
// the database. With include_graph_kinds ENT and RAW records are allowed too.
struct StructuredSql {
  std::string sql;
  vesk::sqlite::Params params;
};
// The pieces of that statement that the graph leg's seed index evaluates
// with the same SQL: the first common table up to its row conditions (the
// text ends with "where "), the temporal and confidence terms, and the
// weight literals of the structured and lexical scores.
std::string_view structured_record_rows_head() noexcept;
inline constexpr const char* STRUCTURED_TEMPORAL_SCORE = "case when t0 is not null then 0.10 else 0.0 end";
inline constexpr const char* STRUCTURED_CONFIDENCE_SCORE = "(case when conf < 1.0 then conf else 1.0 end * 0.15)";
struct StructuredWeights {
  const char* id = "1.20";
  const char* kind = "0.80";
  const char* ns = "0.40";
  const char* scope = "0.40";
  const char* predicate = "0.75";
  const char* subject = "0.70";
  const char* object = "0.65";
  const char* phrase = "0.55";
  const char* token = "0.22";
};
inline constexpr StructuredWeights STRUCTURED_WEIGHTS{};
// The record kinds the statement admits: CLM, EVT, REL, STA, then ENT and
// RAW with include_graph_kinds.
std::vector<std::string> structured_kinds(bool include_graph_kinds);
// The phrase it looks for: the leg's query text stripped and lower-cased.
std::string structured_phrase(const RetrievalPlan& plan);
StructuredSql build_structured_sql(const RetrievalPlan& plan, const std::vector<std::string>& query_tokens,
                                   std::int64_t limit, bool include_graph_kinds = false);

// The SQL leg over the store's records: one statement on a connection of its
// own (closed on success and on error). Database and JSON errors pass through.
class SQLiteIRAdapter : public SQLAdapter {
 public:
  explicit SQLiteIRAdapter(std::shared_ptr<vesk::storage::SQLiteStore> store) : store_(std::move(store)) {}
  std::vector<LegHit> search(const RetrievalPlan& plan, std::int64_t limit) override;
  const std::shared_ptr<vesk::storage::SQLiteStore>& store() const noexcept { return store_; }

 private:
  std::shared_ptr<vesk::storage::SQLiteStore> store_;
};

// ---------------------------------------------------------------------------
// The Chroma leg

// The client of an embedded vector database collection store, reduced to the
// four operations the leg uses. The host's client object is wrapped behind
// these by the binding; tests use fakes.
class ChromaCollection {
 public:
  virtual ~ChromaCollection() = default;
  // Looks up the write operation before a batch is built, so that a
  // collection without one fails before any text is embedded.
  virtual void prepare_upsert() {}
  // Inserts the items, or replaces those whose id exists. Four lists of equal length.
  virtual void upsert(const std::vector<std::string>& ids, const std::vector<std::vector<double>>& embeddings,
                      const std::vector<std::string>& documents, const std::vector<Value>& metadatas) = 0;
  // `options`: "query_embeddings", "n_results", "include", "where". The
  // answer holds "ids" and "distances", one inner list per query vector.
  virtual Value query(const Value& options) = 0;
};
class ChromaClient {
 public:
  virtual ~ChromaClient() = default;
  virtual std::shared_ptr<ChromaCollection> get_or_create_collection(const std::string& name, const Value& metadata) = 0;
};
using ChromaClientPtr = std::shared_ptr<ChromaClient>;
// Opens a persistent client over a directory (PersistentClient(path=...)).
// Null when no client package can be loaded here.
using ChromaClientOpener = std::function<ChromaClientPtr(const std::string& path)>;

// "kind", "ns", "scope", "vector_text_version", "source_hash", and
// "predicate"/"subject"/"object" when the record's attrs have them.
Value chroma_metadata(const MIRLRecord& record, std::string_view source_text);

// The semantic leg over a Chroma collection (leg name "chroma"). The client
// is opened on first use through `opener` unless one is supplied; without
// either, RuntimeError "chromadb is not installed. Install it to use
// --semantic-backend chroma.". Not synchronised: the client is stored on
// first use without a lock.
class ChromaSemanticAdapter : public SemanticAdapter {
 public:
  ChromaSemanticAdapter(std::shared_ptr<vesk::storage::SQLiteStore> store, vesk::models::ModelPtr embedding_model,
                        std::string persist_directory = ".vesk_chroma", std::string collection_name = "vesk_hybrid",
                        ChromaClientPtr client = nullptr, bool sync_on_search = false,
                        ChromaClientOpener opener = nullptr);

  ChromaClientPtr _client();
  std::shared_ptr<ChromaCollection> _collection();
  std::int64_t sync_records(const RetrievalPlan* plan = nullptr);
  std::int64_t sync_batch(const vesk::mirl::IRBatch& batch);
  std::vector<LegHit> search(const RetrievalPlan& plan, std::int64_t limit) override;

  std::shared_ptr<vesk::storage::SQLiteStore> store;
  vesk::models::ModelPtr embedding_model;
  std::string persist_directory;
  std::string collection_name;
  ChromaClientPtr client;
  bool sync_on_search = false;
  ChromaClientOpener opener;
};

}  // namespace vesk::retrieval_orchestrator::adapters
