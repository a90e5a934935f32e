// The reading side of the reasoning ledger: node, state, edge, verification,
// retrieval and candidate dictionaries built from stored rows, the single
// and paged reads over them, and the whole ledger of one run.
//
// Every result is a new Value whose keys come in a fixed order (the order
// callers iterate and serialise); a key a form leaves out is absent, not
// null. Readers take no lock, open no transaction and never commit: inside a
// writer's transaction they see its rows, otherwise each statement reads what
// is committed when it runs, so a result built from several statements is not
// one snapshot.
//
// Failures: KeyError "<what> not found: <id>" for an unknown node,
// verification, retrieval, run or cursor; TypeError / ValueError for a bad
// page limit; database and JSON errors pass on unchanged.
//
// Thread safety: no state; each call runs on the connection it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::reasoning_graph {

using vesk::py::Value;

// ---- nodes

// The 8-key state dictionary of one reasoning_state row.
Value _state_from_row(const vesk::sqlite::Row& row);
// The node dictionary of a reasoning_node row: 16 keys, plus
// "state_history" when asked for. Reads the node's state rows once (status
// and history) and its outcome links.
Value _node_from_row(vesk::sqlite::Connection& connection, const vesk::sqlite::Row& row, bool include_history);
// get_reasoning_node (declared with the writers): KeyError "reasoning node
// not found: <id>".

// ---- edges

// The 9-key edge dictionary of one reasoning_edge row.
Value _edge_from_row(const vesk::sqlite::Row& row);

// ---- verifications

// The full (21 keys) or compact (11 keys, no run_id) verification
// dictionary; "superseded_by" names the verification that retries this one.
Value _verification_from_row(vesk::sqlite::Connection& connection, const vesk::sqlite::Row& row,
                             bool compact = false);
// get_reasoning_verification (declared with the writers): the full form;
// KeyError "reasoning verification not found: <id>".
// One page of a run's verifications in seq order, after the exclusive
// cursor `after` (a verification id; null: from the start). The run is
// looked up first, then `limit` must be an integer (not a boolean: TypeError
// "reasoning verification limit must be an integer") from 1 to 100
// (ValueError), then the cursor must name a verification of the run
// (KeyError "reasoning verification cursor not found: <after>").
Value list_reasoning_verifications(vesk::sqlite::Connection& connection, const Value& run_id,
                                   const Value& limit = 100, const Value& after = nullptr);

// ---- retrieval decisions

// The 15-key candidate dictionary; "record_integrity" is "missing",
// "boundary_changed", "content_changed" or "current", from the record's
// row as it stands now.
Value _retrieval_candidate_from_row(vesk::sqlite::Connection& connection, const vesk::sqlite::Row& row);
// The 32-key retrieval dictionary, plus "candidates" in rank order when asked.
Value _retrieval_from_row(vesk::sqlite::Connection& connection, const vesk::sqlite::Row& row,
                          bool include_candidates);
// Always with candidates. KeyError "reasoning retrieval not found: <id>".
Value get_reasoning_retrieval(vesk::sqlite::Connection& connection, const Value& retrieval_id);
// One page of a run's decisions in seq order. The limit is compared with
// 1 and 100 as numbers (a boolean counts as 0 or 1; a whole float as its
// integer): ValueError "reasoning retrieval limit must be between 1 and 100"
// outside, and also for a float with a fraction, which no page size can be;
// a value that is no number raises the comparison's TypeError. Cursor as
// for verifications ("reasoning retrieval cursor not found: <after>").
Value list_reasoning_retrievals(vesk::sqlite::Connection& connection, const Value& run_id, const Value& limit = 100,
                                const Value& after = nullptr, bool include_candidates = false);

// ---- shared with the retrieval writer

// The value of an integer (not a boolean) that fits 64 bits; nullopt for a
// larger integer. Only call it on values for which py::is_int holds.
std::optional<std::int64_t> _int64_of(const Value& integer);

// ---- the run ledger

// {"run_id", "ns", "scope", "canonical_truth": false, "automatic_promotion":
// false, "retrievals" (first 100, no candidates), "retrievals_truncated",
// "verifications" (first 100, compact), "verifications_truncated", "nodes"
// (all, with history), "edges" (all)}. KeyError for an unknown run.
Value reasoning_graph(vesk::sqlite::Connection& connection, const Value& run_id);

}  // namespace vesk::reasoning_graph
