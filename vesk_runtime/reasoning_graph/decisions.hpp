// Recorded retrieval decisions of the reasoning ledger: the checks of a
// ranked candidate pool against the stored records and the pinned fusion
// policy, the field checks of one decision, and its write as a question
// node, a decision node, two links, a decision row and one row per
// candidate, closed by accepting the decision node.
//
// record_reasoning_retrieval opens "begin immediate" when no transaction is
// open and never commits or rolls back: the caller commits after it returns,
// and rolls back on an exception, so a decision is stored whole or not at
// all. The checks run in a fixed order and the first failure decides, with
// its exact message (TypeError, ValueError, KeyError); database errors pass
// on unchanged.
//
// Thread safety: no state; each call runs on the connection it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"
#include "vesk_runtime/retrieval_policy.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::reasoning_graph {

using vesk::py::Value;

// The pool as drawn from the caller: at most MAX_RETRIEVAL_CANDIDATES + 1
// items, each a candidate record or nullopt for an item of another type.
using CandidatePool = std::vector<std::optional<ReasoningRetrievalCandidate>>;

// Checks the pool (see the file comment of the .cpp for the order) and
// returns the candidates in the order given. `budget` and
// `total_candidates` are the already checked integers of the decision.
std::vector<ReasoningRetrievalCandidate> _retrieval_candidate_rows(vesk::sqlite::Connection& connection,
                                                                   const std::string& ns, const std::string& scope,
                                                                   const CandidatePool& candidates,
                                                                   std::int64_t budget,
                                                                   std::int64_t total_candidates);

// A duration in milliseconds: null passes (null returned) unless required
// (ValueError "<field> is required"); a boolean or non-number raises
// TypeError "<field> must be numeric"; outside 0..86400000 or not finite
// ValueError "<field> must be a finite non-negative duration".
std::optional<double> _latency(const Value& value, const std::string& field, bool required = false);

// Every argument of one decision as the caller gave it (host values, so the
// checks see their true types). The reference lists hold at most 257 drawn
// items and the pool at most 129; the `*_error` fields carry the message of
// an argument that could not be iterated, raised in its turn as TypeError.
struct RetrievalRecording {
  Value run_id;
  Value query;
  Value normalized_query;
  Value filter_ids = Value::array();
  std::optional<std::string> filter_ids_error;
  Value filter_kinds = Value::array();
  std::optional<std::string> filter_kinds_error;
  Value filter_predicate;
  Value filter_subject;
  Value filter_object_text;
  Value leg_limits = Value::object();
  Value mode;
  Value intent;
  Value budget;
  Value graph_hops;
  Value semantic_graph_seeding;
  Value semantic_backend;
  Value semantic_adapter;
  Value embedding_model;
  Value embedding_dimension;
  Value embedding_revision;
  CandidatePool candidates;
  std::optional<std::string> candidates_error;  // the pool could not be iterated
  Value total_candidates;
  Value candidates_truncated;
  Value candidate_set_sha256;
  Value leg_latency_ms = Value::object();
  Value total_latency_ms;
  Value policy = std::string(vesk::retrieval_policy::FUSION_POLICY);
  bool policy_is_text = true;  // false: `policy` holds the str() of a value of another type
  Value graph_at;
  Value graph_include_history = false;
  Value agent_id;
  Value created_at;
};

// Checks and writes one decision; returns the retrieval dictionary of the
// new decision with its candidates (read back inside the transaction).
Value record_reasoning_retrieval(vesk::sqlite::Connection& connection, const RetrievalRecording& recording);

}  // namespace vesk::reasoning_graph
