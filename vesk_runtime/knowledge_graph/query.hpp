// The reading side of the knowledge graph: time views and the evidence rules
// that the graph reads and the orchestrator's graph leg share.
//
// The clause builders produce SQL fragments on fixed aliases (`n` for
// knowledge_nodes, `e` for knowledge_edges, `ep` for knowledge_episodes);
// their texts and parameter order are relied on by other callers and must
// not change. Every set bound as parameters is bound in ascending text order.
//
// Everything here is pure (the current view of `_node_visible_at` reads the
// clock) and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/storage/sqlite_db.hpp"

namespace vesk::knowledge_graph {

using vesk::sqlite::Params;
using vesk::sqlite::Row;
using vesk::sqlite::SqlValue;

// The time view of a read: a non-empty `at` is the as-of view; else
// `include_history` the history view; else the current view.
using At = std::optional<std::string>;

// Clauses restricting alias `n` to the view; their parameters are appended
// to `params` in clause order (what `params` holds already stays first).
std::vector<std::string> _node_time_clauses(Params& params, const At& at, bool include_history);
// The same for alias `e`.
std::vector<std::string> _edge_time_clauses(Params& params, const At& at, bool include_history);

// Episode filter on alias `ep`: clauses (first "1=1") and their parameters.
// Namespace, scope and agent apply only when given and not empty.
std::pair<std::vector<std::string>, Params> _episode_filter_clauses(const At& ns, const At& scope,
                                                                    const At& agent_id, const At& at,
                                                                    bool include_history);

// Whether `value` is at or before `horizon`: both read as ISO dates or
// date-times ("Z" as "+00:00") and compared as instants; unreadable text, or
// one naive and one offset time, compares as text. None or "" is false.
bool _time_reached(const SqlValue& value, std::string_view horizon);

// Whether a knowledge_nodes row (columns status, valid_from, created_at,
// valid_to, updated_at) belongs to the view at `at`; nullopt is the current
// view, judged against the clock. Any text, even "", is an instant.
bool _node_visible_at(const Row& row, const At& at);

// Whether an episode row (source_ref, agent_id, metadata_json) is
// independent evidence: not model output, not written directly as MIRL, not
// an assistant/model chat turn, not an agent's own report.
bool _episode_is_independent(const Row& row);
// The key under which episodes count once: "source:<ref>", else
// "content:<hash>", else "episode:<id>".
std::string _evidence_key(const Row& row);
// "explicit", "inferred" or "hypothetical" for a node row (status,
// properties_json).
std::string _row_epistemic_basis(const Row& row);

}  // namespace vesk::knowledge_graph
