// Recording a retrieval decision: the candidate pool checks, the field
// checks of the decision, and the write of its nodes, links and rows.
//
// Order of the pool checks: draw (done by the caller, at most 129 items),
// then the pool as a whole (size, total, item types, ranks, selection
// prefix), then each candidate in pool order through every field check
// (rank, selected, record id and its stored row, digest, score, sources,
// reasons), and last the pinned order of the whole pool. The first failure
// decides.
#include "vesk_runtime/reasoning_graph/decisions.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/reasoning_graph/read.hpp"

namespace vesk::reasoning_graph {

namespace rp = vesk::retrieval_policy;
using sqlite::Connection;
using sqlite::Row;
using sqlite::SqlValue;

namespace {

constexpr double kMagnitudeLimit = 1000000.0;
// One day in milliseconds, 24 * 60 * 60 * 1000, and itself still an accepted duration.
constexpr double kMaxDuration = 86400000.0;
// The position of a name matters: check_decision fills leg_limits by this index, and
// write_decision binds entries 0, 1 and 2 to sql_limit, vector_limit and graph_limit. Reordering
// the names would store limits in the wrong columns.
constexpr const auto& kLegs = _RETRIEVAL_LEGS;
// Serves both as the set of allowed source names and, by position, as the index into
// CheckedDecision::latencies, so its order must stay in step with the columns bound in
// write_decision.
constexpr const auto& kSources = RETRIEVAL_SOURCES;

bool is_number(const Value& v) { return py::is_int(v) || v.is_number_float(); }

// float(v) of a number; an integer too large for a double counts as infinite.
double as_double(const Value& v) {
  if (v.is_number_float()) return v.get<double>();
  // An integer held as digits has no 64-bit reading, so it must be caught before the two
  // conversions below. Only its sign survives, which is enough because the range checks refuse an
  // infinity of either sign.
  if (py::is_big_int(v)) return py::big_int_digits(v).front() == '-' ? -HUGE_VAL : HUGE_VAL;
  // Tested before the signed reading, since an unsigned value above the signed 64-bit maximum
  // would otherwise turn negative.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  return static_cast<double>(v.get<std::int64_t>());
}

// NaN and both infinities fail, so scores that pass can be compared and sorted without special
// cases.
bool bounded_finite(double x) { return std::isfinite(x) && std::fabs(x) <= kMagnitudeLimit; }

bool is_source(std::string_view name) { return in_set(kSources, name); }

// The pattern test of a digest field: 64 lower-case hex digits as a whole;
// a value that is not text fails as the pattern matcher fails on it.
bool lowercase_digest(const Value& v) {
  if (!v.is_string()) {
    throw py::TypeError(std::string("expected string or bytes-like object, got '") + py::type_name(v) + "'");
  }
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Expects an object whose values are numbers, which check_candidate has established before it
// calls this. The pairs keep the mapping's own order; sources_json sorts them afterwards.
rp::SourceContributions contributions_of(const Value& sources) {
  rp::SourceContributions out;
  out.reserve(sources.size());
  for (auto it = sources.begin(); it != sources.end(); ++it) out.emplace_back(it.key(), as_double(it.value()));
  return out;
}

// Runs every field check on one candidate and throws at the first failure, returning nothing on
// success. The set of seen ids is shared by the calls for one pool, which is how a repeat of an
// earlier candidate is noticed. Later code relies on what is proved here: sources are numeric, ids
// are distinct strings, and the record belongs to the run's namespace and scope.
void check_candidate(Connection& connection, const std::string& ns, const std::string& scope,
                     const ReasoningRetrievalCandidate& candidate, std::set<std::string>& seen_ids) {
  if (!py::is_int(candidate.rank)) throw py::TypeError("retrieval candidate rank must be an integer");
  if (!candidate.selected.is_boolean()) throw py::TypeError("retrieval candidate selected must be a boolean");
  if (!candidate.record_id.is_string()) throw py::TypeError("candidate record_id must be a string");
  const std::string& record_id = candidate.record_id.get_ref<const std::string&>();
  // Stripping serves the blank test alone. The id is looked up, compared for duplicates and stored
  // exactly as given, so "a" and " a" count as two ids.
  if (py::strip(record_id).empty()) throw py::ValueError("candidate record_id is required");
  // Inserting and testing in one step also registers the id for the candidates after it. A
  // repeated id is refused here before its record is read a second time.
  if (!seen_ids.insert(record_id).second) throw py::ValueError("duplicate retrieval candidate: " + record_id);
  sqlite::Result stored =
      connection.execute("select ns, scope, payload_json from ir_records where id = ?", {record_id});
  if (stored.rows.empty()) throw py::KeyError("retrieval candidate record not found: " + record_id);
  const Row& row = stored.rows.front();
  // A record id is looked up without regard to namespace, so the row found may belong to another
  // one. This comparison ties it to the run, and lets write_decision store the run's ns and scope
  // as those of the record.
  if (!(row["ns"] == SqlValue(ns)) || !(row["scope"] == SqlValue(scope))) {
    throw py::ValueError("retrieval candidate crosses namespace or scope: " + record_id);
  }
  if (!lowercase_digest(candidate.record_sha256)) {
    throw py::ValueError("candidate record_sha256 must be a lowercase SHA-256 digest");
  }
  const SqlValue& payload = row["payload_json"];
  // The digest is taken over the stored text byte for byte, so even a change of spacing or key
  // order in the JSON counts as a change. The text test comes first because as_text is used on the
  // payload; the candidate's own digest is known to be a string from the check above.
  if (!payload.is_text() || py::sha256_hex(payload.as_text()) != candidate.record_sha256.get_ref<const std::string&>()) {
    throw py::ValueError("retrieval candidate changed before recording: " + record_id);
  }
  if (!is_number(candidate.score)) throw py::TypeError("retrieval candidate score must be numeric");
  const double score = as_double(candidate.score);
  if (!bounded_finite(score)) throw py::ValueError("retrieval candidate score must be finite");
  const Value& sources = candidate.sources;
  if (!sources.is_object()) throw py::TypeError("retrieval candidate sources must be a mapping");
  if (sources.empty()) throw py::ValueError("retrieval candidates require at least one score source");
  // The count is tested before the loop, so an oversized mapping is refused without looking at its
  // names.
  if (sources.size() > kSources.size()) throw py::ValueError("retrieval candidate has too many score sources");
  for (auto it = sources.begin(); it != sources.end(); ++it) {
    if (!is_source(it.key())) throw py::ValueError("unsupported retrieval score source: " + it.key());
    if (!is_number(it.value())) throw py::TypeError("retrieval source scores must be numeric");
    const double value = as_double(it.value());
    if (!bounded_finite(value)) throw py::ValueError("retrieval source scores must be finite");
    // Nothing is taken from this call; it can affect the candidate only by throwing.
    rp::contribution_rank(value);
  }
  // The score is recomputed from the sources, so a caller cannot record a ranking value that its
  // own contributions do not produce.
  const double expected = rp::fusion_score(contributions_of(sources));
  // The tolerance is the larger of 1e-12 and 1e-12 times the larger magnitude. Around 0.5 it is
  // 1e-12, so a difference of 1e-13 passes; around 1000 it grows to 1e-9. The test is written as a
  // negated "<=" so that a NaN from the recomputation is refused instead of slipping through.
  if (!(std::fabs(score - expected) <= std::max(1e-12 * std::max(std::fabs(score), std::fabs(expected)), 1e-12))) {
    throw py::ValueError("retrieval candidate score does not match the pinned policy");
  }
  const Value& reasons = candidate.reasons;
  // 32 reasons pass and 33 do not. An empty list is accepted, and repeated codes are not refused.
  if (reasons.size() > 32) throw py::ValueError("retrieval candidates support at most 32 reasons");
  for (const Value& reason : reasons) {
    if (!reason.is_string() || !rp::is_retrieval_reason_code(reason.get_ref<const std::string&>())) {
      throw py::ValueError("unsupported retrieval reason code: " + _text_form(reason));
    }
  }
}

}  // namespace

// Checks that need no database come first, so a badly shaped pool is refused before any record is
// read. The order check comes last because its comparison needs numeric finite scores and string
// ids, which check_candidate establishes. Nothing is reordered or repaired: the pool must already
// be in its final order.
std::vector<ReasoningRetrievalCandidate> _retrieval_candidate_rows(Connection& connection, const std::string& ns,
                                                                   const std::string& scope,
                                                                   const CandidatePool& candidates,
                                                                   std::int64_t budget,
                                                                   std::int64_t total_candidates) {
  const auto n = static_cast<std::int64_t>(candidates.size());
  // The caller draws one item more than the limit allows, so an oversized pool shows itself here
  // without being read to its end.
  if (n > MAX_RETRIEVAL_CANDIDATES) {
    throw py::ValueError("reasoning retrieval supports at most " + std::to_string(MAX_RETRIEVAL_CANDIDATES) +
                         " candidates");
  }
  if (total_candidates < n) throw py::ValueError("total_candidates cannot be smaller than the recorded pool");
  // A separate pass over the whole pool, because the loops below dereference each item without
  // testing it.
  for (const auto& item : candidates) {
    if (!item) throw py::TypeError("retrieval candidates must be ReasoningRetrievalCandidate values");
  }
  // The list comparisons compare by value: 1.0 and True equal 1 here; the
  // kind checks of each candidate refuse them afterwards.
  for (std::int64_t i = 0; i < n; ++i) {
    // Ranks start at 1 and follow the position, so a gap, a repeat or a swap fails. With ranks 1,
    // 3 the second item is compared with 2 and refused.
    if (!py::py_equal(candidates[i]->rank, Value(i + 1))) {
      throw py::ValueError("retrieval candidate ranks must be contiguous and ordered");
    }
  }
  // The number of results the budget must have selected. A budget of 8 with 100 candidates in
  // total gives 8, so a pool of 5 is too small; with 3 in total it gives 3, and all three must be
  // recorded.
  const std::int64_t expected_selected = std::min(budget, total_candidates);
  if (n < expected_selected) throw py::ValueError("recorded candidates must include every selected result");
  for (std::int64_t i = 0; i < n; ++i) {
    // Both directions are refused: a selected item past the cutoff and an unselected one before
    // it. With 2 expected from a pool of 3, the flags must be true, true, false.
    if (!py::py_equal(candidates[i]->selected, Value(i + 1 <= expected_selected))) {
      throw py::ValueError("selected candidates must be the ranked budget prefix");
    }
  }
  std::set<std::string> seen_ids;
  for (const auto& item : candidates) check_candidate(connection, ns, scope, *item, seen_ids);

  // The pinned order: descending score, ties by ascending record id.
  std::vector<std::size_t> order(candidates.size());
  // Positions are sorted instead of candidates, so the given order stays intact and can be
  // compared with the sorted one afterwards.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A valid ordering needs scores without NaN, which the candidate checks guarantee. As ids are
  // distinct, no two candidates tie completely and exactly one order is accepted.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double sa = as_double(candidates[a]->score);
    const double sb = as_double(candidates[b]->score);
    if (sa != sb) return sa > sb;
    // Ids compare by bytes, so upper-case ASCII letters sort before lower-case ones and no locale
    // is involved.
    return candidates[a]->record_id.get_ref<const std::string&>() < candidates[b]->record_id.get_ref<const std::string&>();
  });
  // A position that moved means the pool was out of order. For equal scores with ids "b", "a" the
  // sort gives 1, 0, and the first comparison already fails.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] != i) throw py::ValueError("retrieval candidates do not match the pinned policy order");
  }
  // Copies the candidates out of their optionals, so the callers no longer have to deal with empty
  // items.
  std::vector<ReasoningRetrievalCandidate> resolved;
  resolved.reserve(candidates.size());
  for (const auto& item : candidates) resolved.push_back(*item);
  return resolved;
}

std::optional<double> _latency(const Value& value, const std::string& field, bool required) {
  if (value.is_null()) {
    if (!required) return std::nullopt;
    throw py::ValueError(field + " is required");
  }
  if (!is_number(value)) throw py::TypeError(field + " must be numeric");
  const double x = as_double(value);
  // The explicit finiteness test is needed because NaN would pass both comparisons. An integer too
  // large for a double arrives here as infinity and so fails as out of range, not as a wrong type.
  if (!std::isfinite(x) || x < 0 || x > kMaxDuration) {
    throw py::ValueError(field + " must be a finite non-negative duration");
  }
  return x;
}

namespace {

// The checked values of one decision, handed from the checks to the write.
struct CheckedDecision {
  Value run_id_value;  // as the caller passed it
  // The same run in the form bound to SQL statements. The node and edge requests take run_id_value
  // instead, so that those functions do their own checks on it.
  SqlValue run_id;
  // Namespace and scope come from the stored run, not from the caller, and every candidate record
  // is held to them.
  std::string ns;
  std::string scope;
  std::string query;
  // Stripped at both ends, and allowed to be empty, unlike the query.
  std::string normalized;
  std::vector<std::string> filter_ids;
  std::vector<std::string> filter_kinds;
  std::optional<std::string> filter_predicate;
  std::optional<std::string> filter_subject;
  std::optional<std::string> filter_object;
  std::string mode;
  std::string intent;
  std::int64_t budget = 0;
  std::int64_t graph_hops = 0;
  bool semantic_graph_seeding = false;
  std::optional<std::string> graph_at;
  bool graph_include_history = false;
  // Indexed like kLegs. An empty entry means the caller gave no limit for that leg and is stored
  // as null, not as zero.
  std::array<std::optional<std::int64_t>, 3> leg_limits;
  std::string policy;
  std::string backend;
  std::string adapter;
  std::string embedding_model;
  std::int64_t embedding_dimension = 0;
  std::optional<std::string> embedding_revision;
  std::int64_t total_candidates = 0;
  bool candidates_truncated = false;
  // Compared with the recorded candidates only when the pool is complete; see check_decision.
  std::string candidate_set_sha256;
  std::vector<ReasoningRetrievalCandidate> candidates;
  std::array<std::optional<double>, 4> latencies;  // sql, vector, graph, chroma
  double total_latency = 0.0;
  SqlValue created_at;  // the one time stamp of every row of the decision
  SqlValue agent;       // the acting agent, or null
};

// Null alone means absent. Any other value must pass the same checks as a required text, with its
// failures raised under the same field name.
std::optional<std::string> optional_text(const Value& value, const char* field, std::size_t limit) {
  if (value.is_null()) return std::nullopt;
  return _required_text(value, field, limit);
}

// An integer argument in [lo, hi]: TypeError `type_message` for a boolean or
// a non-integer, ValueError `range_message` outside.
std::int64_t bounded_int(const Value& value, std::int64_t lo, std::int64_t hi, const char* type_message,
                         const char* range_message) {
  if (!py::is_int(value)) throw py::TypeError(type_message);
  // No value here means an integer beyond 64 bits. Its type is right, so it gets the range
  // message, not the type message.
  const std::optional<std::int64_t> x = _int64_of(value);
  if (!x || *x < lo || *x > hi) throw py::ValueError(range_message);
  return *x;
}

std::vector<std::string> clean_references(const Value& values, const std::optional<std::string>& not_iterable,
                                          const char* field) {
  // The caller noticed the failure while drawing the items, but it is raised only when this
  // field's turn comes, so an earlier bad argument is still the one reported.
  if (not_iterable) throw py::TypeError(*not_iterable);
  return _reference_ids(values, field);
}

// The smallest key of `mapping` outside `allowed`, or nullopt.
template <std::size_t N>
std::optional<std::string> first_unknown_key(const Value& mapping, const std::array<std::string_view, N>& allowed) {
  std::optional<std::string> smallest;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) != allowed.end()) continue;
    // Keeping the smallest name makes the message independent of the order in which the caller
    // filled the mapping: unknown keys "zeta" and "alpha" report "alpha" either way.
    if (!smallest || it.key() < *smallest) smallest = it.key();
  }
  return smallest;
}

// Treats a missing key and an explicit null alike. For a key that is present the reference points
// into the mapping, so it must not outlive it.
const Value& entry_or_null(const Value& mapping, std::string_view key) {
  auto it = mapping.find(std::string(key));
  return it == mapping.end() ? vesk::py::null_value() : *it;
}

// Turns the caller's raw values into a CheckedDecision, before write_decision adds the first node.
// The sequence of statements fixes which error a caller sees when several arguments are wrong, so
// moving a check changes behaviour. Some steps also depend on earlier ones: the pool check needs
// the run's ns and scope, the budget and the total.
CheckedDecision check_decision(Connection& connection, const RetrievalRecording& in) {
  CheckedDecision d;
  const Row run = _run_row(connection, in.run_id);
  d.run_id_value = in.run_id;
  d.run_id = _param(in.run_id);
  d.ns = run["ns"].as_text();
  d.scope = run["scope"].as_text();

  d.query = _required_text(in.query, "retrieval query", 4096);
  if (!in.normalized_query.is_string()) throw py::TypeError("normalized retrieval query must be a string");
  d.normalized = py::strip(in.normalized_query.get_ref<const std::string&>());
  // The length is counted in code points after stripping, so surrounding blanks do not use up the
  // limit and a multi-byte character counts once.
  if (py::cp_len(d.normalized) > 4096) throw py::ValueError("normalized retrieval query exceeds 4096 characters");
  d.filter_ids = clean_references(in.filter_ids, in.filter_ids_error, "retrieval filter_ids");
  d.filter_kinds = clean_references(in.filter_kinds, in.filter_kinds_error, "retrieval filter_kinds");
  // Both lists are cleaned before either size is tested, so a bad entry in filter_kinds is
  // reported ahead of too many filter_ids.
  if (d.filter_ids.size() > 64 || d.filter_kinds.size() > 32) {
    throw py::ValueError("retrieval filter list exceeds its bounded plan limit");
  }
  d.filter_predicate = optional_text(in.filter_predicate, "filter predicate", 256);
  d.filter_subject = optional_text(in.filter_subject, "filter subject", 256);
  d.filter_object = optional_text(in.filter_object_text, "filter object", 512);
  d.mode = _normalized_word(in.mode);
  // The normalized word is what is tested and stored, while the message shows the value as the
  // caller wrote it.
  if (!in_set(RETRIEVAL_MODES, d.mode)) throw py::ValueError("unsupported retrieval mode: " + _text_form(in.mode));
  d.intent = _normalized_word(in.intent);
  if (!in_set(RETRIEVAL_INTENTS, d.intent)) {
    throw py::ValueError("unsupported retrieval intent: " + _text_form(in.intent));
  }
  d.budget = bounded_int(in.budget, 1, 64, "reasoning retrieval budget must be an integer",
                         "reasoning retrieval budget must be between 1 and 64");
  d.graph_hops = bounded_int(in.graph_hops, 0, 3, "reasoning retrieval graph_hops must be an integer",
                             "reasoning retrieval graph_hops must be between 0 and 3");
  if (!in.semantic_graph_seeding.is_boolean()) throw py::TypeError("semantic_graph_seeding must be a boolean");
  d.semantic_graph_seeding = in.semantic_graph_seeding.get<bool>();
  d.graph_at = optional_text(in.graph_at, "graph_at", 128);
  if (!in.graph_include_history.is_boolean()) throw py::TypeError("graph_include_history must be a boolean");
  d.graph_include_history = in.graph_include_history.get<bool>();
  if (!in.leg_limits.is_object()) throw py::TypeError("retrieval leg limits must be a mapping");
  // Unknown names must be refused explicitly, because the loop below looks up only the known legs
  // and would silently ignore the rest.
  if (auto unknown = first_unknown_key(in.leg_limits, kLegs)) {
    throw py::ValueError("unsupported retrieval leg: " + *unknown);
  }
  for (std::size_t i = 0; i < kLegs.size(); ++i) {
    const Value& limit = entry_or_null(in.leg_limits, kLegs[i]);
    if (limit.is_null()) continue;
    d.leg_limits[i] = bounded_int(limit, 1, 4096, "retrieval leg limits must be integers",
                                  "retrieval leg limits must be between 1 and 4096");
  }
  // The flag separates real text from another type whose str() happens to read like the policy
  // name; such a value is refused even though the strings match.
  if (!(in.policy_is_text && in.policy.is_string() && in.policy.get_ref<const std::string&>() == rp::FUSION_POLICY)) {
    throw py::ValueError("unsupported retrieval policy: " + _text_form(in.policy));
  }
  d.policy = std::string(rp::FUSION_POLICY);
  // Lower-casing comes before the set test, so "Chroma" is accepted and stored as "chroma".
  d.backend = py::lower(_required_text(in.semantic_backend, "semantic backend", 64));
  if (!in_set(_SEMANTIC_BACKENDS, d.backend)) throw py::ValueError("semantic backend must be 'vesk' or 'chroma'");
  d.adapter = _required_text(in.semantic_adapter, "semantic adapter", 128);
  d.embedding_model = _required_text(in.embedding_model, "embedding model", 512);
  d.embedding_dimension = bounded_int(in.embedding_dimension, 1, 1000000, "embedding_dimension must be an integer",
                                      "embedding_dimension must be between 1 and 1000000");
  d.embedding_revision = optional_text(in.embedding_revision, "embedding revision", 256);
  if (!py::is_int(in.total_candidates)) throw py::TypeError("total_candidates must be an integer");
  const std::optional<std::int64_t> total = _int64_of(in.total_candidates);
  // An integer beyond 64 bits is sorted by sign: a huge negative gives the same message as -1, and
  // a huge positive is an overflow. That keeps the error for negative totals the same whatever
  // their size.
  if (!total) {
    if (py::big_int_digits(in.total_candidates).starts_with("-")) {
      throw py::ValueError("total_candidates must be non-negative");
    }
    // A count no table can hold, refused as the database binding refuses it.
    throw py::OverflowError("Python int too large to convert to SQLite INTEGER");
  }
  d.total_candidates = *total;
  if (d.total_candidates < 0) throw py::ValueError("total_candidates must be non-negative");
  if (!in.candidates_truncated.is_boolean()) throw py::TypeError("candidates_truncated must be a boolean");
  d.candidates_truncated = in.candidates_truncated.get<bool>();
  // Tests the shape of the digest only; its content is compared further down, once the candidates
  // have been checked.
  if (!lowercase_digest(in.candidate_set_sha256)) {
    throw py::ValueError("candidate_set_sha256 must be a lowercase SHA-256 digest");
  }
  d.candidate_set_sha256 = in.candidate_set_sha256.get<std::string>();

  if (in.candidates_error) throw py::TypeError(*in.candidates_error);
  d.candidates = _retrieval_candidate_rows(connection, d.ns, d.scope, in.candidates, d.budget, d.total_candidates);
  const auto recorded = static_cast<std::int64_t>(d.candidates.size());
  // The flag must agree with the counts in both directions. A total of 200 with 128 recorded
  // requires true; 50 with 50 requires false.
  if (d.candidates_truncated != (d.total_candidates > recorded)) {
    throw py::ValueError("candidates_truncated does not match the recorded pool");
  }
  // The fingerprint is recomputed only from a complete pool. When the pool is truncated the
  // recorded candidates are not the whole set, so the caller's digest is stored without this
  // comparison.
  if (!d.candidates_truncated) {
    std::vector<rp::FingerprintCandidate> lines;
    lines.reserve(d.candidates.size());
    for (const auto& c : d.candidates) {
      // Scores and contributions enter as doubles, so an integer 1 and a float 1.0 give the same
      // fingerprint.
      lines.push_back({c.record_id.get<std::string>(), as_double(c.score), contributions_of(c.sources)});
    }
    if (rp::candidate_set_fingerprint(lines) != d.candidate_set_sha256) {
      throw py::ValueError("candidate_set_sha256 does not match the recorded pool");
    }
  }
  if (!in.leg_latency_ms.is_object()) throw py::TypeError("retrieval leg latencies must be a mapping");
  if (auto unknown = first_unknown_key(in.leg_latency_ms, kSources)) {
    throw py::ValueError("unsupported retrieval latency source: " + *unknown);
  }
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    // The field name in an error is built from the source name, as in "sql_latency_ms". A source
    // without an entry stays empty.
    d.latencies[i] = _latency(entry_or_null(in.leg_latency_ms, kSources[i]), std::string(kSources[i]) + "_latency_ms");
  }
  // The dereference is sound because a required duration throws on null and never comes back
  // empty.
  d.total_latency = *_latency(in.total_latency_ms, "total_latency_ms", true);
  d.created_at = _timestamp(in.created_at);
  const std::optional<SqlValue> agent = _given(in.agent_id);
  // Without an agent in the request the run's own agent acts, and this may be null too. The choice
  // is made once, so the nodes, links and acceptance name the same one.
  d.agent = agent ? *agent : run["agent_id"];
  return d;
}

// An empty optional becomes SQL null. The separate overloads keep integers and doubles as such
// when they are bound.
SqlValue opt(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue opt(const std::optional<std::int64_t>& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue opt(const std::optional<double>& v) { return v ? SqlValue(*v) : SqlValue(); }


// The stored form of a candidate's sources: members by source name, each
// value as a float.
std::string sources_json(const Value& sources) {
  rp::SourceContributions entries = contributions_of(sources);
  // Sorting must come before the object is built, since the members are appended in the order they
  // arrive. Equal contributions therefore give the same stored text whichever order the caller
  // used.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::object();
  for (auto& [name, value] : entries) out.get_ref<Value::object_t&>().emplace_back(name, value);
  return py::compact_json(out);
}

// The question node of a decision: the query as its summary.
Value add_question_node(Connection& connection, const CheckedDecision& d) {
  NodeRequest node;
  node.run_id = d.run_id_value;
  node.kind = "question";
  node.summary = d.query;
  node.agent_id = d.agent.to_value();
  node.operation = "retrieval:" + d.mode;
  node.created_at = d.created_at.to_value();
  return add_reasoning_node(connection, node);
}

// The decision node: the selected record ids as its evidence.
Value add_decision_node(Connection& connection, const CheckedDecision& d, const std::vector<std::string>& selected) {
  NodeRequest node;
  node.run_id = d.run_id_value;
  node.kind = "decision";
  // The total counts all candidates, not just the recorded ones: 8 selected from 200 with 128
  // recorded reads "Selected 8 of 200".
  node.summary = "Selected " + std::to_string(selected.size()) + " of " + std::to_string(d.total_candidates) +
                 " ranked retrieval candidates using " + d.policy + ".";
  node.agent_id = d.agent.to_value();
  node.operation = d.policy;
  Value ids = Value::array();
  for (const std::string& id : selected) ids.push_back(id);
  node.evidence_record_ids = std::move(ids);
  node.created_at = d.created_at.to_value();
  return add_reasoning_node(connection, node);
}

// Both nodes must exist already, as their ids come from the dictionaries returned when they were
// added. The link carries the decision's run, agent and time stamp.
void link_nodes(Connection& connection, const CheckedDecision& d, const std::string& src, const char* relation,
                const std::string& dst) {
  EdgeRequest edge;
  edge.run_id = d.run_id_value;
  edge.src_node_id = src;
  edge.relation = relation;
  edge.dst_node_id = dst;
  edge.agent_id = d.agent.to_value();
  edge.created_at = d.created_at.to_value();
  add_reasoning_edge(connection, edge);
}

// A separate transition and not a status set at creation: the node is added first and accepted
// once the rows that describe it are in place.
void accept_decision_node(Connection& connection, const CheckedDecision& d, const std::string& node_id) {
  TransitionRequest move;
  move.node_id = node_id;
  move.status = "accepted";
  move.reason = "retrieval policy executed";
  move.actor = d.agent.to_value();
  move.created_at = d.created_at.to_value();
  transition_reasoning_node(connection, move);
}

// Values are bound by position, so the column list, the placeholders and the value list in
// write_decision must change together. There are 42 bound values; the last column, schema_version,
// is the literal 1.
constexpr const char* kInsertDecision =
    "insert into reasoning_retrieval (retrieval_id, run_id, seq, ns, scope, query_node_id, decision_node_id, "
    "query_sha256, normalized_query, planner, mode, intent, budget, graph_hops, semantic_graph_seeding, "
    "filter_ids_json, filter_kinds_json, filter_predicate, filter_subject, filter_object_text, sql_limit, "
    "vector_limit, graph_limit, policy, policy_fingerprint, candidate_set_sha256, semantic_backend, "
    "semantic_adapter, embedding_model, embedding_dimension, embedding_revision, total_candidates, "
    "recorded_candidates, selected_count, candidates_truncated, sql_latency_ms, vector_latency_ms, "
    "graph_latency_ms, total_latency_ms, created_at, graph_at, graph_include_history, schema_version) values "
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, 1)";

// Bound by position as well, with 13 values followed by the literal schema_version 1.
constexpr const char* kInsertCandidate =
    "insert into reasoning_retrieval_candidate (candidate_id, retrieval_id, record_id, record_ns, record_scope, "
    "record_sha256, rank, score, selected, sources_json, reasons_json, disposition_reason, created_at, "
    "schema_version) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)";

// Takes values that check_decision has passed and does not test them again. Both nodes are written
// first because the decision row holds their ids, then the decision row, then the candidate rows
// that refer to it. A failure part-way leaves earlier rows in the open transaction, to be undone
// by the caller's rollback.
Value write_decision(Connection& connection, const CheckedDecision& d) {
  const Value query_node = add_question_node(connection, d);
  const std::string query_node_id = query_node["node_id"].get<std::string>();
  sqlite::Result objective = connection.execute(
      "select node_id from reasoning_node where run_id = ? and kind = 'objective' order by seq limit 1", {d.run_id});
  // A run need not have an objective. Without one the question node simply gets no "decomposes"
  // link; with several, the one with the lowest seq is used.
  if (!objective.rows.empty()) {
    link_nodes(connection, d, objective.rows.front()[0].as_text(), "decomposes", query_node_id);
  }
  std::vector<std::string> selected_ids;
  for (const auto& c : d.candidates) {
    // Since the selected candidates are the first ranks of the pool, the ids come out in rank
    // order.
    if (c.selected.get<bool>()) selected_ids.push_back(c.record_id.get<std::string>());
  }
  const Value decision_node = add_decision_node(connection, d, selected_ids);
  const std::string decision_node_id = decision_node["node_id"].get<std::string>();
  link_nodes(connection, d, query_node_id, "produces", decision_node_id);

  const std::string retrieval_id = _new_id(RETRIEVAL_ID_PREFIX);
  // Other connections cannot take the same number before the insert, because the nodes added above
  // already hold SQLite's single write lock for this transaction.
  const std::int64_t seq = _next_seq(connection, "reasoning_retrieval", d.run_id);
  // The vector and chroma sources share one column. With no vector latency and a chroma latency of
  // 12.5, the row holds 12.5; when both are given, the vector value is stored.
  const std::optional<double>& vector_latency = d.latencies[1] ? d.latencies[1] : d.latencies[3];
  connection.execute(kInsertDecision,
                     {retrieval_id,
                      d.run_id,
                      seq,
                      d.ns,
                      d.scope,
                      query_node_id,
                      decision_node_id,
                      py::sha256_hex(d.query),
                      d.normalized,
                      std::string(rp::RETRIEVAL_PLANNER),
                      d.mode,
                      d.intent,
                      d.budget,
                      d.graph_hops,
                      d.semantic_graph_seeding ? 1 : 0,
                      _json_list(d.filter_ids),
                      _json_list(d.filter_kinds),
                      opt(d.filter_predicate),
                      opt(d.filter_subject),
                      opt(d.filter_object),
                      opt(d.leg_limits[0]),
                      opt(d.leg_limits[1]),
                      opt(d.leg_limits[2]),
                      d.policy,
                      rp::FUSION_POLICY_FINGERPRINT(),
                      d.candidate_set_sha256,
                      d.backend,
                      d.adapter,
                      d.embedding_model,
                      d.embedding_dimension,
                      opt(d.embedding_revision),
                      d.total_candidates,
                      static_cast<std::int64_t>(d.candidates.size()),
                      static_cast<std::int64_t>(selected_ids.size()),
                      d.candidates_truncated ? 1 : 0,
                      opt(d.latencies[0]),
                      opt(vector_latency),
                      opt(d.latencies[2]),
                      d.total_latency,
                      d.created_at,
                      opt(d.graph_at),
                      d.graph_include_history ? 1 : 0});
  // Unselected candidates get a row too, so the record shows what fell below the cutoff as well as
  // what was chosen.
  for (const auto& c : d.candidates) {
    const bool selected = c.selected.get<bool>();
    // Ranks were checked to be integers from 1 to the pool size, so the 64-bit reading cannot
    // fail. The id, digest and reasons go in as the caller gave them; sources are rewritten by
    // sources_json.
    connection.execute(kInsertCandidate, {_new_id(CANDIDATE_ID_PREFIX), retrieval_id,
                                          c.record_id.get<std::string>(), d.ns, d.scope,
                                          c.record_sha256.get<std::string>(), c.rank.get<std::int64_t>(),
                                          as_double(c.score), selected ? 1 : 0, sources_json(c.sources),
                                          py::compact_json(c.reasons),
                                          selected ? "selected within budget" : "below ranked cutoff", d.created_at});
  }
  // Left until after the inserts, so the node is not accepted before its decision and candidate
  // rows exist.
  accept_decision_node(connection, d, decision_node_id);
  // Reads through the same connection, which sees its own uncommitted rows, so the result reflects
  // what was stored and not the input.
  return get_reasoning_retrieval(connection, retrieval_id);
}

}  // namespace

Value record_reasoning_retrieval(Connection& connection, const RetrievalRecording& recording) {
  // The write transaction opens before the checks, not just before the first insert. Otherwise
  // another connection could change a record between its digest comparison and the write, and the
  // decision would refer to a payload that no longer matches.
  _begin_write(connection);
  // The inner call completes before write_decision starts, so an argument that fails a check
  // leaves no node or row behind.
  return write_decision(connection, check_decision(connection, recording));
}

}  // namespace vesk::reasoning_graph
