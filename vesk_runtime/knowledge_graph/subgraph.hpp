// The entry reads of the knowledge graph: the bounded subgraph around seeds
// found by text, root, filters and kinds (`query_graph`), the page of one
// node or episode (`node_detail`), and which stored records may be asserted
// as established knowledge (`assertable_record_ids`).
//
// Every function takes an open connection of the store, issues only SELECT
// statements on it, never commits and keeps nothing between calls; the
// caller owns the connection and its transaction. Nothing is caught: a
// database error (a statement over SQLite's bound-parameter limit included)
// or a damaged JSON column reaches the caller unchanged and no partial result
// is returned. The one error of their own is node_detail's KeyError.
//
// Results are fresh values owned by the caller, with their keys in a fixed
// order that reaches the HTTP API's JSON bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/knowledge_graph/query.hpp"

namespace vesk::knowledge_graph {

// A text argument that is given and not empty (an empty text counts as absent).
inline bool has_text(const At& value) { return value.has_value() && !value->empty(); }

// The longest search text the HTTP graph routes take, in characters: a
// search box's text, far below what SQLite's pattern matching refuses.
inline constexpr std::size_t MAX_SEARCH_TEXT_CHARS = 1000;

// The ten named arguments of a graph query, with their defaults. An empty
// text counts as absent wherever a text is tested. `limit` and `hops` are the
// integer readings of the caller's values; query_graph clamps them to 1..1000
// and 0..5.
struct GraphQuery {
  At query;
  At root_id;  // a node id, or an episode id ("episode:...")
  At namespace_;
  At scope;
  At agent_id;
  std::optional<std::vector<std::string>> kinds;  // "episode" asks for episode seeds
  At at;
  bool include_history = false;
  std::int64_t limit = 300;
  std::int64_t hops = 2;
};

// The bounded subgraph: a map of "nodes", "edges", "stats", "facets",
// "query" and "generated_at". Seeds (at most 1 for a root, 60 for a text, else
// 90, never above the limit) grow over visible edges hop by hop up to `limit`
// stored nodes; the nodes carry their agents, sources, trust profile and the
// number of returned edges touching them ("degree"); the episodes behind them
// come as episode nodes with their computed provenance edges.
Value query_graph(Connection& connection, const GraphQuery& request);
// The same answer with "stats" left an empty map when `with_stats` is false:
// for callers that read only the subgraph (node pages), since the
// statistics count the whole graph and cost more than the subgraph itself.
Value _query_graph(Connection& connection, const GraphQuery& request, bool with_stats);

// The echo of a request: "text", "root_id", "namespace", "scope",
// "agent_id", "kinds", "at", "include_history", "limit", "hops".
Value _query_payload(std::string_view text, const At& root_id, const At& ns, const At& scope, const At& agent_id,
                     const std::vector<std::string>& kinds, const At& at, bool include_history, std::int64_t limit,
                     std::int64_t hops);

// Every node of one namespace in the current view, a page at a time, for
// readers that want all of it rather than the neighbourhood of seeds: stored
// nodes and evidence episodes in one listing, the agents first, then the
// people and places (entities), then the telling kinds (assertions, then
// episodes, then sources and the rest), within a kind the newest first, ties
// by id. At most 16 links ride with one node of a page; a node with more has
// "more_links", the number held back (its details list them). Each page reads
// one index range per kind and counts over indexes. An edge of the
// namespace whose other end is stored under another namespace is sent with
// its listed end, that node beside the page's entries (after them; not an
// entry, not in "total.nodes"). With a search text only what the dashboard
// shows is matched, each memory once.
inline constexpr const char* NOT_A_CURSOR = "after is not a cursor of this search";

struct NamespacePageQuery {
  At namespace_;
  At scope;
  At query;
  std::int64_t offset = 0;  // listing entries to skip; below 0 works as 0
  // A search's page after the one whose "next_after" this is (which then
  // stands in for `offset`); raises vesk::py::ValueError(NOT_A_CURSOR) for
  // a text that is no cursor of this search.
  At after;
  std::int64_t limit = 300;  // clamped to 1..1000
  // Asked now and then while a search runs: true once its answer is wanted
  // no more (the client has gone), which stops the search with
  // SqliteOperationalError "interrupted". Unset: never.
  std::function<bool()> stopped;
};

// A map of "nodes" (the page's entries, then the nodes stored elsewhere that
// its edges reach; "degree" counting the returned edges), "edges" (id,
// source, target, predicate, edge_kind of the namespace's visible stored
// edges and computed provenance edges, each with the page that lists the
// later of its ends, but those with an end at an agent node), "agent_links"
// (those edges of agents, grouped: {"source" agent or "target" agent,
// "predicate", "edge_kind", and "targets" or "sources", the nodes at their
// other end}), "source_texts" (source
// record id to its words, for the page's episodes), "total" ("nodes" and
// "edges" of the whole listing, "kinds" counting its nodes per kind),
// "offset", "limit" and "next_offset" (null on the last page); a search's
// page also "next_after", a cursor of the next page (null on the last page,
// or where the next page is read by its offset alone): a deep page read by
// its cursor starts where the last one ended instead of reading every entry
// before it, and is the page that its offset gives.
Value namespace_page(Connection& connection, const NamespacePageQuery& request);

// The page of one node or episode: "node", "record", "episodes", "outgoing",
// "incoming", "neighbors", "page". `node_id` is compared exactly. A non-empty
// `at` is the as-of view; otherwise `include_history` picks the history or
// current view. Raises vesk::py::KeyError(node_id) when the id is neither a
// node nor an episode that the view shows.
//
// A stored node's links (its edges in the view, either direction, and its
// evidence episodes' computed edges) are sent a page at a time, newest
// first (an edge's created_at, an episode's recorded_at), ties by the later
// id (edge id, or episode id) first: "outgoing", "incoming", "neighbors",
// "episodes", "page.facts", "page.backlinks", "page.sources" and
// "page.agents" hold those of the page alone. The key "links" after "page"
// tells the node's counts: "total", "counts" ({"outgoing": {edge kind: n},
// "incoming": {edge kind: n}}), "agents" and "sources" (distinct values of
// its episodes; "node" lists the first kNodeValuesShown of each), and the
// page's "offset", "limit" and "next_offset" (null on the last page).
// An episode's links are paged alike: the computed edges to the nodes of
// its memory that the view shows, by node id, then the stored edges at its
// id, newest first; its neighbours are the page's other ends, each without
// agents, sources or trust.
struct NodeLinksPage {
  std::int64_t offset = 0;  // links to skip; below 0 works as 0
  std::int64_t limit = 50;  // clamped to 1..kNodeLinksMax
};
constexpr std::int64_t kNodeLinksDefault = 50;
constexpr std::int64_t kNodeLinksMax = 200;
constexpr std::size_t kNodeValuesShown = 50;
Value node_detail(Connection& connection, std::string_view node_id, bool include_history = true,
                  const At& at = std::nullopt, const NodeLinksPage& links = {});

// The one-sentence summary of a node page from its row (label) and its
// outgoing and incoming edge mappings.
std::string _page_summary(const Row& row, const std::vector<Value>& outgoing, const std::vector<Value>& incoming);

// Which of the record ids may be asserted: those whose node is visible in the
// view (`at` none: the current view) and inside the namespace and scope,
// and whose trust allows it (an assertion node "supported" or "verified"; any
// other node unless its evidence is model or agent output alone). Ids are
// used exactly (blank ones dropped, repeats tested once); the result is
// sorted. No id left: no statement runs.
std::vector<std::string> assertable_record_ids(Connection& connection, const std::vector<std::string>& record_ids,
                                               const At& at = std::nullopt, const At& ns = std::nullopt,
                                               const At& scope = std::nullopt);

}  // namespace vesk::knowledge_graph
