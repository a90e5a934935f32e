// A kept copy of the links of the graph's largest nodes (an agent linked to
// every memory of its namespaces), in the order a node's details page them:
// a node's details then read its counts and its page from its own rows in
// key order, rather than every edge and episode it has from the tables.
//
// `knowledge_hubs` names the nodes kept, with the progress of their fill;
// `knowledge_hub_links` holds, per kept node, one row per edge leaving it
// (kind 0), per edge reaching it (kind 1) and per episode linked to it
// (kind 2), keyed (node_id, created_at, id, kind): created_at is the edge's
// created_at or the episode's recorded_at. Each row carries what the details
// count and filter by: an edge's kind, status, expiry and whether it is a
// loop; an episode's status, agent, source, content hash, metadata,
// namespace, scope and source record; and, once written, what its details
// derive from those (whether it is independent evidence, its evidence key,
// its agent and source when set, its namespace and scope as text), which
// narrow indexes then count without reading the rows. The columns have no
// type: values keep the type they were stored with, so the key orders them
// as the tables' own columns order.
//
// Triggers on the edges, the episodes and their links keep the rows of
// every named node as any program writes (plain SQL too); a node named since
// is filled from what is stored in steps, and read only once whole.
//
// A node is named by the writes that take it past the threshold: triggers
// keep a tally of every node's links (`knowledge_hub_tally`: edges leaving
// it, edges reaching it, rows linking it to episodes) and name the node
// whose tally reaches the threshold, so that a store grown past it has the
// node's copy filled as it grows. (Past a threshold of some thousands, the
// tally counts a sixteenth of the links, chosen by their ids, sixteen each:
// a node is named within a few percent of the threshold.) On a store whose links predate the tally,
// the tally is filled once, in steps on the store's own thread after its
// opening, and names the nodes already past it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "vesk_runtime/knowledge_graph/read.hpp"

namespace vesk::knowledge_graph {

// How many links make a node kept: the writes that take a node's tally to
// this many name it, as do its details when their plain read counts this
// many (the plain read answers until the node is filled).
inline constexpr std::int64_t kHubLinksDefault = 20000;
// For tests: the number above (0 or less: the default again).
void _set_hub_links_threshold(std::int64_t links);
std::int64_t hub_links_threshold();
// For tests: false makes the details read every node the plain way.
void _set_hub_links_read(bool enabled);
// For tests: false leaves the fill to the writes (no store fills named nodes
// on a thread of its own).
void _set_hub_links_background(bool enabled);
bool hub_links_background();

// Makes the tables and triggers when the store lacks any of them (one short
// write transaction), and sets the tally's threshold; then, with `fill`,
// fills the tally, the named nodes not whole yet and derives their rows'
// columns in steps (hub_links_step), the lock left free between two.
// Returns whether work is left (never, after a fill).
// Must not be called inside a transaction.
bool keep_hub_links(Connection& db, bool fill = true);

// Whether the tally or a named node is still to be filled or a kept row to
// be derived.
bool hub_links_work_left(Connection& db);

// One step of that work, in pieces of fill_hub_links_step until `budget`
// is spent, in one write transaction of its own (the tally's fill: pieces
// counted outside any write, each set in a short write of its own): the
// store runs steps of kHubBackgroundStep on a thread of its own after an
// opening, after a write or a reading named a node, so that a write waits
// at most one short step. Must not be called inside a transaction.
inline constexpr std::chrono::milliseconds kHubBackgroundStep{100};
void hub_links_step(Connection& db, std::chrono::milliseconds budget);

// One step of the fill, inside the caller's transaction (the projection
// runs one per write): while the tally is not whole, a piece of it (about
// 20 index entries counted for each row); else at most `rows` rows, then
// the derived columns of as many kept rows as the step has left. Does
// nothing on a store without the tables or with nothing left to do.
void fill_hub_links_step(Connection& db, std::int64_t rows);

// The share of that work a write of the store takes on, in its
// transaction: with the store's own thread filling (hub_links_background),
// the derived columns of up to kHubDerivePerWrite rows (those its own
// triggers added); without, a step of kHubFillPerWrite rows.
inline constexpr std::int64_t kHubDerivePerWrite = 64;
inline constexpr std::int64_t kHubFillPerWrite = 2000;
void hub_links_in_write(Connection& db);

// Names the node to be kept (a write of one row, in a transaction of its
// own; left undone when the store is busy or read-only). Must not be called
// inside a transaction.
void name_hub(Connection& db, const std::string& node_id);

// Writes the derived columns of up to `rows` kept episode rows still
// without them (of `node` alone when given), in the caller's transaction
// (the projection's writes and the opening's fill run it after their fill).
// Returns the number of rows written.
std::int64_t derive_hub_episodes(Connection& db, const std::optional<std::string>& node, std::int64_t rows);

// Whether a kept episode row (of `node` alone when given) still lacks its
// derived columns.
bool hub_rows_pending(Connection& db, const std::optional<std::string>& node);

// Writes the derived columns of up to kHubDeriveInRead kept episode rows of
// the node still without them, in a transaction of its own (left undone
// inside a transaction, or when the store is busy or read-only). While any
// row lacks them, the details count the rows themselves: a reading never
// holds the lock for more than a short step.
inline constexpr std::int64_t kHubDeriveInRead = 2000;
void derive_hub_node(Connection& db, const std::string& node_id);

// Whether the node is kept and whole.
bool hub_whole(Connection& db, const std::string& node_id);

}  // namespace vesk::knowledge_graph
