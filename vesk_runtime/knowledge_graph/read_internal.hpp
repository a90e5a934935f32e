// Helpers the reading side's source files share: column texts as the host's
// str() gives them, JSON columns, id lists bound as "?" placeholders.
// Internal to the module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::knowledge_graph::read_detail {

// str() of a column value: a text as it is, null as "None", numbers in
// their text form.
inline std::string text_of(const SqlValue& v) { return v.is_text() ? v.as_text() : _text_form(v.to_value()); }

// A column that is null or the empty text.
inline bool empty_column(const SqlValue& v) { return v.is_null() || (v.is_text() && v.as_text().empty()); }

// The column's text read as JSON (any JSON value). A null column is no JSON
// text and fails as the host's json.loads(None) fails.
inline Value parsed(const SqlValue& v) {
  if (v.is_null()) throw vesk::py::TypeError("the JSON object must be str, bytes or bytearray, not NoneType");
  return vesk::py::json_loads(text_of(v));
}

// n "?" joined by ",".
inline std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// "(?,...)" for the ids, appended to `params` in the set's (ascending) order.
inline std::string bind_ids(const IdSet& ids, Params& params) {
  for (const std::string& id : ids) params.emplace_back(id);
  return "(" + placeholders(ids.size()) + ")";
}

inline std::string join_clauses(const std::vector<std::string>& clauses, std::string_view sep = " and ") {
  std::string out;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i) out += sep;
    out += clauses[i];
  }
  return out;
}

// A LIKE pattern that finds `text` anywhere, its wildcards ("%", "_") and the
// escape character (a backslash) matched as themselves; the clause that
// binds it says " escape" with that character.
inline std::string contains_pattern(std::string_view text) {
  std::string out = "%";
  out.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// The search-text condition on alias n (a trimmed, non-empty text): the
// text in the node's id, label or properties (ASCII letters folded by
// SQLite), or a term of the node that matches its normalised form or one of
// its tokens; the wildcards of the text match only themselves. Its
// parameters are appended to `params`.
inline std::string node_text_clause(const std::string& text, Params& params) {
  const std::string normalized = normalize_graph_term(text);
  const std::vector<std::string> tokens = tokenize_graph_term(text);
  std::string term_match = "t.normalized_term like ? escape '\\'";
  if (!tokens.empty()) term_match += " or t.token in (" + placeholders(tokens.size()) + ")";
  params.emplace_back(contains_pattern(vesk::py::lower(text)));
  params.emplace_back(contains_pattern(normalized));
  for (const std::string& t : tokens) params.emplace_back(t);
  return "(lower(n.id || ' ' || n.label || ' ' || n.properties_json) like ? escape '\\' or exists (select 1 from "
         "knowledge_node_terms t where t.node_id = n.id and (" +
         term_match + ")))";
}

// The `column` of the rows of `table` (a table of episode links) that link
// an episode no longer active, of any namespace, or one not stored (whose
// ids `missing_episodes`, a table or derived table of column id, names; see
// ViewCountSources).
std::string inactive_links(const std::string& missing_episodes, const char* table, const char* column);

// A node's payload as a page lists it beside others: no agents, sources or
// trust, which are read when the node itself is opened.
Value listed_node_payload(const Row& row);

// Every row of one statement.
inline std::vector<Row> fetch_all(Connection& db, const std::string& sql, const Params& params) {
  return db.execute(sql, params).rows;
}

}  // namespace vesk::knowledge_graph::read_detail
