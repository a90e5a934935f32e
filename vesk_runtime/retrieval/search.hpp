// Hybrid search over one in-memory record batch, and the retrieval flags.
//
// search_batch ranks the candidate records of a batch (CLM, STA, EVT, REL,
// and RAW when asked) for a query by four channel scores, in this order:
// lexical (share of distinct query tokens found in the record's attribute
// text, raised by BM25 scores where they apply), semantic (the caller's
// vector score, or the cosine of token counts), graph (neighbours in the
// batch graph that a query token names, or the entity-grounded score) and
// temporal (closeness to a reference date-time, membership in a window, or
// 1.0/0.2 for a record with/without a validity start). The channels are fused
// by a weighted sum or by reciprocal rank; records that fuse to 0 or less are
// dropped; the rest come back best first, ties in batch order.
//
// RetrievalFlags carry the switches and numbers of retrieval; they are loaded
// from defaults, stored flag rows (FlagStateStore) and the environment.
//
// Threads: every function is pure; several searches may share one batch,
// one vector-score map and one BM25 index as long as nobody changes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_runtime/bm25.hpp"
#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/mirl/payload_view.hpp"
#include "vesk_runtime/py/ordered_map.hpp"
#include "vesk_runtime/temporal.hpp"

namespace vesk::retrieval {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordIndex;
using vesk::mirl::SearchCandidate;
using vesk::mirl::SearchResult;
using vesk::py::Value;
using vesk::temporal::DateTime;

// ---------------------------------------------------------------------------
// Flags

// The four channel names with their default weights, in the fixed channel order.
inline constexpr std::array<std::pair<std::string_view, double>, 4> _WEIGHTS = {{
    {"lexical", 0.4},
    {"semantic", 0.35},
    {"graph", 0.15},
    {"temporal", 0.1},
}};

// Immutable in use (the runtime shares one value between threads); the
// constructor checks nothing: the loaders apply the value rules.
struct RetrievalFlags {
  bool semantic_zero_no_vector = false;
  bool bm25_all_kinds = false;
  std::string fusion = "weighted";
  std::int64_t rrf_k = 60;
  bool scoped_vectors = false;
  bool entity_grounded_scoring = false;
  std::optional<std::int64_t> search_top_k;
  std::optional<std::int64_t> context_budget;
  std::string conversation_adapter = "off";
  std::string inference_policy = "context-only";
  std::string temporal_policy = "off";
  std::string answer_contract = "off";
  std::string count_context_policy = "off";
  double w_lexical = 0.4;
  double w_semantic = 0.35;
  double w_graph = 0.15;
  double w_temporal = 0.1;

  // ("lexical", w_lexical), ("semantic", w_semantic), ("graph", w_graph), ("temporal", w_temporal).
  std::vector<std::pair<std::string, double>> weight_pairs() const;
  friend bool operator==(const RetrievalFlags&, const RetrievalFlags&) = default;
};

// The type of each field's default value.
enum class FlagType { Bool, String, Int, Float, None };
struct FlagField {
  std::string_view name;
  FlagType type;
};
// The seventeen fields in declaration order.
const std::array<FlagField, 17>& retrieval_flag_field_types();
// The field's value as a Value (null for an absent budget). KeyError for a
// name that is no field.
Value flag_field_value(const RetrievalFlags& flags, std::string_view name);
// Sets a field from a value that coerce_flag_value accepted for it.
void set_flag_field(RetrievalFlags& flags, std::string_view name, const Value& value);

// The value to store for field `key`, or nullopt when `key` names no field or
// the value does not pass its rule: booleans only for the switches; integers
// and floats (as float) but not booleans for the weights; for rrf_k an
// integer of at least 1 (the reciprocal-rank fusion divides by rrf_k + rank);
// for search_top_k and context_budget a positive integer; for fusion exactly
// "weighted" or "rrf"; for the five policy names a member of their set,
// compared exactly. Never fails.
std::optional<Value> coerce_flag_value(std::string_view key, const Value& value);

// The named profiles: name -> (search_top_k, context_budget).
struct RetrievalProfile {
  std::string_view name;
  std::int64_t search_top_k;
  std::int64_t context_budget;
};
inline constexpr std::array<RetrievalProfile, 2> RETRIEVAL_PROFILES = {{
    {"compact", 100, 8000},
    {"broad", 300, 60000},
}};
// The pair of the profile named (after trimming and lower-casing), or nullopt.
std::optional<std::pair<std::int64_t, std::int64_t>> resolve_retrieval_profile(std::optional<std::string_view> name);

// A holder of stored flag rows. iter_retrieval_flag_state returns a list of
// maps holding at least "flag_key" and "flag_value" (already decoded); its
// failures reach the loader's caller.
class FlagStateStore {
 public:
  virtual ~FlagStateStore() = default;
  virtual Value iter_retrieval_flag_state() = 0;
};
// Adapts any object with a `Value iter_retrieval_flag_state()` member (the
// record store) without making its type depend on this header.
template <class Store>
class FlagStateStoreOf final : public FlagStateStore {
 public:
  explicit FlagStateStoreOf(Store& store) : store_(store) {}
  Value iter_retrieval_flag_state() override { return store_.iter_retrieval_flag_state(); }

 private:
  Store& store_;
};

// An environment: the value of a variable, or nullopt when it is not set.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment (getenv), read at each look-up.
Env process_env();

// The fields the environment sets, in the order they are set (a later entry
// for a field replaces the earlier value in place). Unparsable values and
// values outside their set are ignored; a VESK_RETRIEVAL_RRF_K of 0 or less
// is ignored too, with one warning on the "vesk_runtime.retrieval" logger.
Value _retrieval_env_overrides(const Env& env);

// Defaults, then the stored rows (a list of maps; null: no store), then the
// environment overrides. Rows whose key names no field or whose value fails
// coerce_flag_value are skipped.
RetrievalFlags load_retrieval_flags_from_rows(const Value& rows, const Env& env);
// The same over a store (null: no store) and an environment (null: the
// process environment). The store's failures propagate.
RetrievalFlags load_retrieval_flags(FlagStateStore* store, const Env* env = nullptr);
// Flags from the environment alone: every field from its variable or its
// default (or the profile's budgets); VESK_RETRIEVAL_RRF_K is not read.
RetrievalFlags retrieval_flags_from_env(const Env* env = nullptr);

// ---------------------------------------------------------------------------
// Channel scores

// The channel map of one candidate record, in channel order.
struct Channels {
  double lexical = 0.0;
  double semantic = 0.0;
  double graph = 0.0;
  double temporal = 0.0;
  // The value for a channel name; KeyError for another name.
  double get(std::string_view name) const;
  friend bool operator==(const Channels&, const Channels&) = default;
};

// The retrieval tokens of a text (see bm25.hpp).
std::vector<std::string> _tokens(std::string_view text);
// Each white-space-separated piece of the query that is a key of the map is
// replaced by its value; pieces are joined by single blanks.
std::string _expand_query(std::string_view query, const vesk::py::OrderedTextMap& symbol_to_expansion);
// "lexical=1.00", "semantic=0.00", "graph=0.00", "temporal=0.20" (".2f", ties to even).
std::vector<std::string> _reasons(const Channels& channels);

// One pair of the fusion's input: a record and its channels, in batch order.
using ScoredRecord = std::pair<const MIRLRecord*, Channels>;
// Fused candidates in `scored` order (not sorted), each with its four reasons
// and its evidence records resolved through `batch_by_id` (missing ids
// skipped). Records whose fused score is not above 0 are left out.
// _fuse_weighted raises KeyError for a weight name that is no channel;
// _fuse_rrf raises ValueError "rrf_k must be at least 1: <k>" for k < 1.
std::vector<SearchCandidate> _fuse_weighted(const std::vector<ScoredRecord>& scored, const RecordIndex& batch_by_id,
                                            const std::vector<std::pair<std::string, double>>& weights);
std::vector<SearchCandidate> _fuse_rrf(const std::vector<ScoredRecord>& scored, const RecordIndex& batch_by_id,
                                       std::int64_t k = 60);

// ---------------------------------------------------------------------------
// Search

// Semantic scores by record id, searchable with a string_view.
using VectorScores = std::unordered_map<std::string, double, bm25::TextHash, bm25::TextEq>;

// Inclusive window of the temporal channel.
struct TemporalWindow {
  DateTime start;
  DateTime end;
};

// The inputs of one search besides the records and the query. Pointers are
// borrowed for the call and may be null (no vector scores, no BM25 index,
// default flags). This is the interface the runtime facade fills: the
// records it loaded for one namespace and scope, the vector adapter's scores
// by record id, the BM25 index it built over the same records, and its cached
// flags.
struct SearchRequest {
  std::optional<std::string> scope;  // only records of this scope take part
  std::int64_t limit = 5;            // negative: all but the last -limit, as a slice
  const VectorScores* vector_scores = nullptr;
  std::optional<std::string> ns;  // picks the symbol records of the query expansion
  bool include_raw = false;       // makes RAW records candidates
  const bm25::BM25Index* bm25_index = nullptr;
  // Scores of some other BM25 ranking for the caller's query, used in place
  // of bm25_index when that is null (a host object that offers score()).
  const bm25::ScoreMap* bm25_scores = nullptr;
  std::optional<TemporalWindow> temporal_window;
  std::optional<DateTime> temporal_reference;  // wins over the window
  const RetrievalFlags* flags = nullptr;
};

// One ranked candidate by position: `record` and `evidence` index the
// searched record list; `channels` are the raw channel values.
struct RankedCandidate {
  std::size_t record = 0;
  double score = 0.0;
  Channels channels;
  std::vector<std::string> reasons;
  std::vector<std::size_t> evidence;
};
struct RankedSearch {
  std::string query;  // the expanded query
  std::vector<RankedCandidate> candidates;  // best first, at most the limit
};

// The work of a search that depends only on the records, done once for a
// record list and shared by every later search over it: each record's
// distinct tokens with their counts (and postings from token to records),
// the parsed validity starts, the id index of the evidence look-up, and, built
// on first use and kept, the symbol maps of each namespace asked for and the
// graph and entity labels of each scope asked for. It refers to the records
// by address: they must outlive it and stay unchanged. Several threads may
// search one prepared batch at once.
struct TokenizedRun;
// The token counts of the n records from `records` on, made apart from the
// list they will be part of (on the thread that parsed them, say) for a
// PreparedBatch to merge. Null when parallel indexing is off (see
// _set_parallel_indexing). Safe to call on several threads at once.
std::shared_ptr<const TokenizedRun> tokenize_run(const MIRLRecord* records, std::size_t n);

// Where a detached batch reads its records back: each record's stored row
// (its rowid) and a digest of the payload it was read from. A record is
// read again by its row and parsed only when a search returns it; the
// digest makes sure the row still holds the payload that was ranked.
struct StoredRows {
  // The stored payloads of `rowids`, in their order; nullopt for a row that
  // is gone. Called on any thread.
  using Reader = std::function<std::vector<std::optional<std::string>>(const std::vector<std::int64_t>& rowids)>;
  std::vector<std::int64_t> rowids;    // per record, in list order
  std::vector<std::uint64_t> digests;  // per record: payload_digest of its payload
  std::shared_ptr<const Reader> reader;

  // The payloads of the records at `positions`, read from their rows;
  // raises StaleRecords when a row is gone or holds another payload.
  std::vector<std::string> payloads(const std::vector<std::size_t>& positions) const;
};
// The digest of a stored payload's bytes kept by StoredRows.
std::uint64_t payload_digest(std::string_view payload) noexcept;
// Raised when a detached batch's row no longer holds the payload it was read
// from (the store changed since): the batch is stale and is to be read anew.
struct StaleRecords : std::runtime_error {
  StaleRecords() : std::runtime_error("the stored records changed since they were read") {}
};

// What a detached batch keeps of a run of consecutive stored rows, made on
// the thread that parsed them (compact_run) so that the records can be freed
// there and then: a PreparedBatch built from the runs, in order, searches as
// the batch of their records detached (see PreparedBatch::detach).
struct CompactRun {
  std::size_t size = 0;
  std::shared_ptr<const TokenizedRun> tokens;
  std::vector<std::int64_t> rowids;          // per record: its stored row
  std::vector<std::uint64_t> digests;        // per record: payload_digest of its payload
  std::string ids;                           // one after another
  std::vector<std::uint32_t> id_ends;        // per record: the end of its id in `ids`
  std::vector<vesk::mirl::RecordKind> kinds;  // per record
  std::vector<unsigned char> traits;         // per record: what the scope's view reads of it
  // In record order, of the records of the scope: the graph edges they give
  // and the entity labels (id, label).
  std::vector<std::pair<std::string, std::string>> edges, labels;
  std::vector<MIRLRecord> symbols;  // the SYM records, in order: all the symbol maps read
  std::optional<std::string> first_ns;  // the namespace of the run's first record
};
// What compact_run reads of one record: the view of its stored payload
// (mirl::read_payload_view) when that serves (compact_view_serves), else the
// view of the parsed record, with the record.
struct RecordFields {
  vesk::mirl::PayloadView view;
  const MIRLRecord* record = nullptr;
};
// Whether the view read from a payload holds all compact_run reads of the
// record: the attributes its graph edge and entity label are read from are
// texts or absent, and it is no SYM record (whose symbol maps read the
// record).
bool compact_view_serves(const vesk::mirl::PayloadView& view) noexcept;
// The fields of n stored payloads (fields and decoded resized to n): each
// payload's view where that serves, else the view of the record parsed from
// it, kept in `parsed`; a payload no reader takes raises as
// MIRLRecord::from_json_text does. `decoded` holds each view's decoded texts.
void read_record_fields(const std::string_view* payloads, std::size_t n, std::vector<RecordFields>& fields,
                        std::vector<std::string>& decoded, std::deque<MIRLRecord>& parsed);
// The compact run of the n records described by `fields` (each read from the
// payload at the same place, stored in the row at the same place of
// `rowids`) for the view of `scope`. Safe to call on several threads at once.
CompactRun compact_run(const RecordFields* fields, const std::string_view* payloads, const std::int64_t* rowids,
                       std::size_t n, const std::optional<std::string>& scope);
// The same from parsed records.
CompactRun compact_run(const MIRLRecord* const* records, const std::string_view* payloads,
                       const std::int64_t* rowids, std::size_t n, const std::optional<std::string>& scope);

class PreparedBatch {
 public:
  explicit PreparedBatch(const std::vector<MIRLRecord>& records);
  // The same, with the symbol maps of namespace `ns` and the view of `scope`
  // built at once (beside the token index) for the searches to come.
  PreparedBatch(const std::vector<MIRLRecord>& records, const std::optional<std::string>& ns,
                const std::optional<std::string>& scope);
  // The same with the token counts already made: `runs` cover the records in
  // order, each made by tokenize_run over records equal to those at its
  // place. When they do not add up to the list (or one is null), the records
  // are indexed here as by the constructor above; either way the index is
  // that of one pass.
  PreparedBatch(const std::vector<MIRLRecord>& records, const std::optional<std::string>& ns,
                const std::optional<std::string>& scope, const std::vector<std::shared_ptr<const TokenizedRun>>& runs);
  // A detached batch straight from compact runs (compact_run over the
  // records in order, each for `scope`), with the symbol maps of `ns` and the
  // view of `scope` built: it searches as PreparedBatch(records, ns, scope,
  // ...) detached with the records' rows, and never held the records. It
  // reads its records back through `reader`.
  PreparedBatch(std::vector<CompactRun> runs, const std::optional<std::string>& ns,
                const std::optional<std::string>& scope, std::shared_ptr<const StoredRows::Reader> reader);
  ~PreparedBatch();
  PreparedBatch(PreparedBatch&&) noexcept;
  PreparedBatch& operator=(PreparedBatch&&) noexcept;
  // The record list: the one it was built over, or, once detached, the
  // records read back from their stored rows (once, on first call; raises
  // StaleRecords as StoredRows::payloads does).
  const std::vector<MIRLRecord>& records() const;
  // Lets go of the record list (which may then be freed): from here on a
  // search reads the ids and kinds kept here and reads back only the records
  // it returns from `rows`, which must hold the rows and digests of the
  // payloads the records were parsed from, in list order. The symbol maps and scope views built so far
  // serve the searches; a search that needs another one, or entity-grounded
  // scoring, parses the whole list back first (records()). Results are
  // those of the attached batch. Not to be called while searches run.
  void detach(StoredRows rows);
  bool detached() const noexcept { return records_ == nullptr; }
  // The records of `positions` (as RankedCandidate holds them), read back
  // from their rows when detached (raising StaleRecords as
  // StoredRows::payloads does).
  std::vector<MIRLRecord> records_at(const std::vector<std::size_t>& positions) const;
  MIRLRecord record_at(std::size_t position) const;

  struct Impl;
  const Impl& impl() const noexcept { return *impl_; }

 private:
  friend class CompactRunMerger;
  explicit PreparedBatch(std::unique_ptr<Impl> impl);

  const std::vector<MIRLRecord>* records_;
  std::unique_ptr<Impl> impl_;
};

// A detached batch built from compact runs handed over as they are made, in
// any order and from any thread: a thread of its own merges each run as soon
// as every run before it is, so the merging goes on while later runs are
// still being read. finish() gives the batch PreparedBatch(runs, ns, scope)
// gives over the runs in order.
class CompactRunMerger {
 public:
  // The batch reads its records back through `reader`.
  CompactRunMerger(const std::optional<std::string>& scope, std::shared_ptr<const StoredRows::Reader> reader);
  ~CompactRunMerger();
  CompactRunMerger(const CompactRunMerger&) = delete;
  CompactRunMerger& operator=(const CompactRunMerger&) = delete;
  // Run `number` (numbered 0, 1, ... in record order), once each.
  void add(std::size_t number, CompactRun run);
  // Once every run is added: the namespace of the first record (the
  // batch's symbol namespace). Waits for the merging to end.
  std::optional<std::string> first_ns();
  // Once every run is added (none missing before the last): the batch, with
  // the symbol maps of `ns` built; raises what a merge raised.
  PreparedBatch finish(const std::optional<std::string>& ns);

 private:
  void close() noexcept;  // no more runs: waits for the merging thread
  struct State;
  std::unique_ptr<State> state_;
};

PreparedBatch prepare_search_batch(const std::vector<MIRLRecord>& records);
// Whether a large record list is indexed on several threads (ranges merged in
// order, giving the index of one pass). On by default; tests turn it off to
// compare with the one-pass index.
void _set_parallel_indexing(bool on) noexcept;
// Whether the runtime's search cache detaches its prepared batches (see
// PreparedBatch::detach) and frees the records it read. On by default; tests
// turn it off to compare with the cache of parsed records.
void _set_compact_records(bool on) noexcept;
bool _compact_records() noexcept;

// search_batch by position: nothing is copied, so a caller holding its own
// record objects (the Python binding, the runtime) maps the positions back.
// Errors of the parts reach the caller (ValueError of the rrf fusion for
// rrf_k below 1). A record's parsed validity start and
// the temporal reference or window bounds are compared as instants: a naive
// value on one side and an aware one on the other are both read as UTC.
RankedSearch search_batch_ranked(const std::vector<MIRLRecord>& records, std::string_view query,
                                 const SearchRequest& request = {});
// The same over a prepared batch: identical results, without redoing the
// per-record work.
// Whether the search over a prepared batch leaves out, before fusion, the
// records that only the temporal channel scores beyond the first `limit` of
// each temporal value (they cannot reach the first `limit` places). On by
// default; tests turn it off to compare with the full ranking.
void _set_temporal_only_pruning(bool on) noexcept;
// Whether the search over a prepared batch scores only the records that can
// reach the first `limit` places under weighted fusion (those the vector or
// graph channel reaches, then those of the query tokens' postings, rarest
// first, until the bound of every record left is below the `limit`-th score).
// On by default; tests turn it off to compare with the full ranking.
void _set_postings_pruning(bool on) noexcept;
RankedSearch search_batch_ranked(const PreparedBatch& prepared, std::string_view query,
                                 const SearchRequest& request = {});
// The same as a SearchResult holding copies of the records.
SearchResult search_batch(const IRBatch& batch, std::string_view query, const SearchRequest& request = {});
SearchResult search_batch(const PreparedBatch& prepared, std::string_view query, const SearchRequest& request = {});

// The token-overlap baseline: RAW records ranked by the number of distinct
// query tokens their "content" shares with the query (reason
// "raw_overlap=<n>"), ties in input order, at most `limit` (a slice bound).
RankedSearch raw_search_ranked(const std::vector<MIRLRecord>& records, std::string_view query,
                               std::int64_t limit = 5);
SearchResult raw_search(const std::vector<MIRLRecord>& records, std::string_view query, std::int64_t limit = 5);

// The SearchCandidate of a ranked candidate (record and evidence copied).
SearchCandidate to_search_candidate(const std::vector<MIRLRecord>& records, const RankedCandidate& candidate);

}  // namespace vesk::retrieval
