// Time views and evidence rules of the knowledge graph's reading side.
#include "vesk_runtime/knowledge_graph/query.hpp"

#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/temporal.hpp"

namespace vesk::knowledge_graph {
namespace {

namespace text = vesk::py;

// An empty string counts as not given, just like nullopt. _episode_filter_clauses applies the same
// test to namespace, scope and agent.
bool as_of(const At& at) { return at.has_value() && !at->empty(); }

// "?,?,?,?" for the excluded statuses, whose members are appended in order.
std::string excluded_placeholders(Params& params) {
  std::string out;
  for (std::string_view status : CURRENT_EXCLUDED_STATUSES) {
    if (!out.empty()) out += ",";
    out += "?";
    // Binding happens as a side effect, so a caller must call this at the point where these
    // placeholders stand among its own "?" marks; calling it earlier or later would shift every
    // parameter after it.
    params.emplace_back(status);
  }
  return out;
}

// Text of a column: null as "", numbers as their text form.
std::string column_text(const SqlValue& v) {
  if (v.is_null()) return "";
  if (v.is_text()) return v.as_text();
  return _text_form(v.to_value());
}

// A JSON object column; null or "" reads as {}. Anything but an object fails.
Value json_object_column(const SqlValue& v, const char* column) {
  std::string raw = column_text(v);
  // This has to come before the parse, since empty text is not valid JSON.
  if (raw.empty()) return Value::object();
  Value parsed = vesk::py::json_loads(raw);
  if (!parsed.is_object()) {
    throw vesk::py::TypeError(std::string(column) + " holds a JSON " + vesk::py::type_name(parsed) +
                              ", not an object");
  }
  return parsed;
}

// A key that is present but falsy counts as unset, so a flag stored as false has no effect.
bool key_set(const Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && vesk::py::truthy(*it);
}

// The value of `key` when it is a non-empty string, else "".
std::string set_string(const Value& object, const char* key) {
  auto it = object.find(key);
  // A value of another type reads as "" instead of failing, unlike a column that is not an object.
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool excluded_status(std::string_view status) { return contains(CURRENT_EXCLUDED_STATUSES, status); }

}  // namespace

// SQLite matches "?" marks by position, so each clause is added together with its parameters. In
// the as-of view the order is: at twice, the excluded statuses, then at three times.
std::vector<std::string> _node_time_clauses(Params& params, const At& at, bool include_history) {
  if (as_of(at)) {
    std::vector<std::string> clauses;
    clauses.emplace_back("coalesce(n.valid_from, n.created_at) <= ?");
    params.emplace_back(*at);
    clauses.emplace_back("(n.valid_to is null or n.valid_to > ?)");
    params.emplace_back(*at);
    // Built after two instants are bound and before the third, because the call itself appends the
    // statuses that the next clause expects first.
    std::string placeholders = excluded_placeholders(params);
    // A node with an excluded status still shows if its row changed after the instant: with at
    // "10:00", an updated_at of "11:00" keeps it and "09:00" drops it.
    clauses.emplace_back("(n.status not in (" + placeholders + ") or n.updated_at > ?)");
    params.emplace_back(*at);
    // A node with no linked episodes passes. One with links needs at least one episode recorded by
    // the instant and not yet expired then.
    clauses.emplace_back(
        "(not exists (select 1 from knowledge_node_episodes ne where ne.node_id = n.id) or exists (select 1 from "
        "knowledge_node_episodes ne join knowledge_episodes ep on ep.id = ne.episode_id where ne.node_id = n.id and "
        "ep.recorded_at <= ? and (ep.expired_at is null or ep.expired_at > ?)))");
    params.emplace_back(*at);
    params.emplace_back(*at);
    return clauses;
  }
  // The history view restricts nothing and leaves params untouched.
  if (include_history) return {};
  std::vector<std::string> clauses;
  clauses.emplace_back("n.status not in (" + excluded_placeholders(params) + ")");
  // The current view judges episodes by status instead of by times, so this clause binds nothing.
  clauses.emplace_back(
      "(not exists (select 1 from knowledge_node_episodes ne where ne.node_id = n.id) or exists (select 1 from "
      "knowledge_node_episodes ne join knowledge_episodes ep on ep.id = ne.episode_id where ne.node_id = n.id and "
      "ep.status = 'active'))");
  return clauses;
}

std::vector<std::string> _edge_time_clauses(Params& params, const At& at, bool include_history) {
  if (as_of(at)) {
    // One copy for each "?" of the three clauses below. Edge status plays no part in this view;
    // expired_at does that work.
    for (int i = 0; i < 3; ++i) params.emplace_back(*at);
    return {"coalesce(e.valid_from, e.created_at) <= ?", "(e.valid_to is null or e.valid_to > ?)",
            "(e.expired_at is null or e.expired_at > ?)"};
  }
  if (include_history) return {};
  std::vector<std::string> clauses;
  clauses.emplace_back("e.status not in (" + excluded_placeholders(params) + ")");
  clauses.emplace_back("e.expired_at is null");
  clauses.emplace_back(
      "(not exists (select 1 from knowledge_edge_episodes ee where ee.edge_id = e.id) or exists (select 1 from "
      "knowledge_edge_episodes ee join knowledge_episodes ep on ep.id = ee.episode_id where ee.edge_id = e.id and "
      "ep.status = 'active'))");
  return clauses;
}

std::pair<std::vector<std::string>, Params> _episode_filter_clauses(const At& ns, const At& scope,
                                                                    const At& agent_id, const At& at,
                                                                    bool include_history) {
  // "1=1" keeps the list from being empty, so the joined clauses form a valid condition even when
  // no filter applies.
  std::vector<std::string> clauses{"1=1"};
  Params params;
  if (as_of(ns)) {
    clauses.emplace_back("ep.ns = ?");
    params.emplace_back(*ns);
  }
  if (as_of(scope)) {
    clauses.emplace_back("ep.scope = ?");
    params.emplace_back(*scope);
  }
  if (as_of(agent_id)) {
    clauses.emplace_back("ep.agent_id = ?");
    params.emplace_back(*agent_id);
  }
  // A given instant wins over include_history, which is looked at only without one.
  if (as_of(at)) {
    clauses.emplace_back("ep.recorded_at <= ?");
    clauses.emplace_back("(ep.expired_at is null or ep.expired_at > ?)");
    params.emplace_back(*at);
    params.emplace_back(*at);
  } else if (!include_history) {
    clauses.emplace_back("ep.status = 'active'");
  }
  return {std::move(clauses), std::move(params)};
}

bool _time_reached(const SqlValue& value, std::string_view horizon) {
  // A missing end never counts as reached, so an open-ended row stays current.
  if (value.is_null()) return false;
  std::string v = column_text(value);
  if (v.empty()) return false;
  // The rewritten text is used only for parsing. On the same day, "T10:00Z" and "T12:00+02:00"
  // come out as the same instant, so the first counts as reached at the second.
  auto zulu = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == 'Z') out += "+00:00";
      else out += c;
    }
    return out;
  };
  auto a = vesk::temporal::parse_iso(zulu(v));
  auto b = vesk::temporal::parse_iso(zulu(horizon));
  // Both readable and both naive or both with an offset: compare instants.
  // One naive and one with an offset cannot be ordered as instants; those
  // fall back to the text comparison like unreadable text.
  if (a && b && a->aware() == b->aware()) return vesk::temporal::compare(*a, *b) <= 0;
  // Compares the original texts, not the rewritten ones.
  return v <= horizon;
}

bool _node_visible_at(const Row& row, const At& at) {
  std::string status = column_text(row["status"]);
  // Tests has_value and not as_of, so "" takes the as-of path, where any non-empty start sorts
  // after it and hides the node.
  if (!at.has_value()) {
    return !excluded_status(status) && !_time_reached(row["valid_to"], vesk::py::utc_now());
  }
  std::string start = column_text(row["valid_from"]);
  // Same fallback as the coalesce in _node_time_clauses, except that an empty valid_from also
  // falls back to created_at.
  if (start.empty()) start = column_text(row["created_at"]);
  std::string end = column_text(row["valid_to"]);
  if (!start.empty() && start > *at) return false;
  // The start is inclusive and the end exclusive: a node valid from "10:00" to "12:00" shows at
  // "10:00" but not at "12:00". These are text comparisons, so the times must share one format to
  // order correctly.
  if (!end.empty() && end <= *at) return false;
  return !excluded_status(status) || column_text(row["updated_at"]) > *at;
}

bool _episode_is_independent(const Row& row) {
  // Parsed before any rule is applied, so a damaged metadata column throws whatever the source is.
  Value metadata = json_object_column(row["metadata_json"], "metadata_json");
  std::string source_type = text::lower(text::strip(set_string(metadata, "source_type")));
  if (key_set(metadata, "model_output") || key_set(metadata, "direct_mirl")) return false;
  static constexpr std::string_view kModelSourceTypes[] = {"reasoning_summary", "llm", "model_output", "model",
                                                           "provider_trace"};
  for (std::string_view t : kModelSourceTypes) {
    if (source_type == t) return false;
  }
  std::string ref = text::lower(text::strip(column_text(row["source_ref"])));
  if (ref.starts_with("chat://")) {
    std::string trimmed = text::rstrip_chars(ref, "/");
    if (trimmed.ends_with("/assistant") || trimmed.ends_with("/model")) return false;
    return true;
  }
  if (ref.starts_with("agent://") && !column_text(row["agent_id"]).empty()) return false;
  return true;
}

// The prefixes keep the three kinds of key apart, so a hash can't collide with an equal source
// reference. References are stripped but keep their case: " a " and "a" share "source:a", while
// "A" counts separately.
std::string _evidence_key(const Row& row) {
  std::string ref = text::strip(column_text(row["source_ref"]));
  if (!ref.empty()) return "source:" + ref;
  std::string hash = text::strip(column_text(row["content_hash"]));
  if (!hash.empty()) return "content:" + hash;
  return "episode:" + column_text(row["id"]);
}

std::string _row_epistemic_basis(const Row& row) {
  Value properties = json_object_column(row["properties_json"], "properties_json");
  std::string basis = text::lower(text::strip(set_string(properties, "epistemic_basis")));
  // A recognised basis in the properties overrides the status; any other text falls through to it.
  if (basis == "explicit" || basis == "inferred" || basis == "hypothetical") return basis;
  std::string status = column_text(row["status"]);
  if (status == "hypothetical") return "hypothetical";
  if (status == "inferred") return "inferred";
  // Every remaining status, including an empty one, ends up here.
  return "explicit";
}

}  // namespace vesk::knowledge_graph
