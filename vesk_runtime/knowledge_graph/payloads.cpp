// The mappings the graph reads return for nodes, stored edges and episodes.
// Their key orders reach the HTTP API's JSON bodies, so each builder fills
// its keys in one fixed order.
#include <string>
#include <vector>

#include "vesk_runtime/knowledge_graph/read.hpp"
#include "vesk_runtime/knowledge_graph/read_internal.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::knowledge_graph {
namespace {

using namespace read_detail;
using vesk::py::ObjectBuilder;

// float() of a column: a number as it is, a text as the host parses it.
double number_of(const SqlValue& v) {
  // Integers and reals share one path, so a column holding 1 comes out as 1.0. Anything that is
  // neither a number nor a text, null included, falls through to the throw.
  if (v.is_int() || v.is_real()) return v.as_real();
  if (v.is_text()) return vesk::py::parse_float(v.as_text());
  throw vesk::py::TypeError(std::string("float() argument must be a string or a real number, not '") +
                            vesk::py::type_name(v.to_value()) + "'");
}

// A stored value as the host hands it out (text, number or None).
Value stored(const SqlValue& v) { return v.to_value(); }

// properties.get(key) on a parsed properties column; a value that is no
// JSON object fails as the host's attribute lookup fails.
const Value* property(const Value& properties, const char* key) {
  // Checked before the lookup, so a properties column holding a JSON list or number raises a
  // TypeError instead of counting as a missing key.
  if (!properties.is_object()) {
    throw vesk::py::TypeError("'" + std::string(vesk::py::type_name(properties)) + "' object has no attribute 'get'");
  }
  auto it = properties.find(key);
  // Null pointer means the key is absent; a key present with JSON null gives a pointer to that
  // null, so callers apply their default only to absent keys. The pointer reaches into
  // `properties`, which must outlive it.
  return it == properties.end() ? nullptr : &*it;
}

// profile[key]: a missing key is a KeyError.
const Value& profile_entry(const Value& trust, const char* key) {
  // A `trust` that is no object ends in the same KeyError as a missing key. An entry that is
  // present but null is returned as null, which kNoTrust relies on.
  if (trust.is_object()) {
    auto it = trust.find(key);
    if (it != trust.end()) return *it;
  }
  throw vesk::py::KeyError(std::string("'") + key + "'");
}

// The keys from "namespace" to "updated_at" that node and edge mappings
// share, in their order.
void tenant_and_time(ObjectBuilder& out, const Row& row) {
  out.set("namespace", text_of(row["ns"]));
  out.set("scope", text_of(row["scope"]));
  out.set("status", text_of(row["status"]));
  out.set("confidence", number_of(row["confidence"]));
  // The schema lets both validity columns be null, and stored() keeps such a null in the mapping.
  out.set("valid_from", stored(row["valid_from"]));
  out.set("valid_to", stored(row["valid_to"]));
  out.set("created_at", text_of(row["created_at"]));
  out.set("updated_at", text_of(row["updated_at"]));
}

Value text_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

}  // namespace

// Builds the full node mapping. `trust` must be an object holding the three keys read through
// profile_entry, and the properties column must parse to an object; otherwise this throws and the
// caller gets no partly filled mapping.
Value _node_payload(const Row& row, const std::vector<std::string>& agents, const std::vector<std::string>& sources,
                    const Value& trust) {
  const Value properties = parsed(row["properties_json"]);
  ObjectBuilder out;
  out.set("id", text_of(row["id"]));
  out.set("kind", text_of(row["kind"]));
  out.set("label", text_of(row["label"]));
  tenant_and_time(out, row);
  // The caller's agents win outright and the row's own agent_id is not merged in: {"x","y"} with
  // agent_id "z" gives ["x","y"], no agents with "z" gives ["z"], and neither gives an empty
  // array.
  if (!agents.empty()) {
    out.set("agents", text_list(agents));
  } else if (!empty_column(row["agent_id"])) {
    out.set("agents", Value::array({text_of(row["agent_id"])}));
  } else {
    out.set("agents", Value::array());
  }
  out.set("sources", text_list(sources));
  out.set("synthetic", vesk::py::truthy(stored(row["synthetic"])));
  const Value* facets = property(properties, "facets");
  out.set("facets", facets ? *facets : Value::object());
  // These three repeat entries of the `trust` object set below, so a reader finds them at the top
  // level and nested, with equal values.
  out.set("epistemic_basis", profile_entry(trust, "epistemic_basis"));
  out.set("trust_state", profile_entry(trust, "trust_state"));
  out.set("assertable", profile_entry(trust, "assertable"));
  out.set("trust", trust);
  out.set("properties", properties);
  return out.take();
}

// Builds a stored edge's mapping, taking the family and basis from the properties where the
// projection wrote them, and working them out only when those keys are absent.
Value _edge_payload(const Row& row) {
  const Value properties = parsed(row["properties_json"]);
  ObjectBuilder out;
  out.set("id", text_of(row["id"]));
  out.set("source", text_of(row["src_id"]));
  out.set("target", text_of(row["dst_id"]));
  out.set("predicate", text_of(row["predicate"]));
  out.set("edge_kind", text_of(row["edge_kind"]));
  tenant_and_time(out, row);
  out.set("expired_at", stored(row["expired_at"]));
  out.set("agent_id", stored(row["agent_id"]));
  out.set("source_record_id", text_of(row["source_record_id"]));
  const Value* family = property(properties, "semantic_family");
  // A stored family wins, even over what predicate_family would give now for the same predicate
  // and kind.
  out.set("semantic_family",
          family ? *family : Value(predicate_family(stored(row["predicate"]), text_of(row["edge_kind"]))));
  const Value* basis = property(properties, "epistemic_basis");
  out.set("epistemic_basis", basis ? *basis : Value("explicit"));
  out.set("properties", properties);
  return out.take();
}

namespace read_detail {
namespace {
// Namespace-scope constants, made when the module loads.
const std::vector<std::string> kNoNames;
// The keys must be present although their values are null: without one of them, profile_entry
// would raise a KeyError for every listed node.
const Value kNoTrust =
    Value::object({{"epistemic_basis", nullptr}, {"trust_state", nullptr}, {"assertable", nullptr}});
}  // namespace

// With both name lists empty, the agents come from the row's agent_id alone and the sources are an
// empty array.
Value listed_node_payload(const Row& row) { return _node_payload(row, kNoNames, kNoNames, kNoTrust); }
}  // namespace read_detail

// Gives an episode the shape of a node: the top-level keys and their order match _node_payload, so
// a key added, dropped or moved there has to change here too.
Value _episode_node_payload(const Row& row) {
  // Trimmed once here, so a blank reference such as "  " counts as none throughout: the label
  // becomes "Episode " plus the record id, sources is empty and the property is null.
  const std::string source_ref =
      row["source_ref"].is_null() ? std::string() : vesk::py::strip(text_of(row["source_ref"]));
  const std::string source_record_id = text_of(row["source_record_id"]);
  const std::string recorded_at = text_of(row["recorded_at"]);
  // This one flag sets both `assertable` entries, the two evidence counts and the reason, so they
  // cannot disagree: true gives counts 1 and 0, false gives 0 and 1.
  const bool independent = _episode_is_independent(row);
  // An episode without a valid time is taken as valid from when it was recorded; the facet "when"
  // repeats this value.
  const Value valid_from = empty_column(row["valid_at"]) ? Value(recorded_at) : stored(row["valid_at"]);

  ObjectBuilder out;
  out.set("id", text_of(row["id"]));
  out.set("kind", "episode");
  out.set("label", source_ref.empty() ? "Episode " + source_record_id : source_ref);
  out.set("namespace", text_of(row["ns"]));
  out.set("scope", text_of(row["scope"]));
  out.set("status", text_of(row["status"]));
  out.set("confidence", 1.0);
  out.set("valid_from", valid_from);
  out.set("valid_to", stored(row["expired_at"]));
  out.set("created_at", recorded_at);
  // Expiry is the one later change this mapping dates: an unexpired episode shows its recorded
  // time here and null in valid_to, an expired one shows expired_at in both.
  out.set("updated_at", empty_column(row["expired_at"]) ? recorded_at : text_of(row["expired_at"]));
  out.set("agents", empty_column(row["agent_id"]) ? Value::array() : Value::array({text_of(row["agent_id"])}));
  out.set("sources", source_ref.empty() ? Value::array() : Value::array({source_ref}));
  out.set("synthetic", true);
  ObjectBuilder facets;
  facets.set("when", valid_from);
  out.set("facets", facets.take());
  out.set("epistemic_basis", "explicit");
  out.set("trust_state", "evidence");
  out.set("assertable", independent);
  ObjectBuilder trust;
  trust.set("trust_state", "evidence");
  trust.set("assertable", independent);
  trust.set("independent_evidence_count", static_cast<std::int64_t>(independent ? 1 : 0));
  trust.set("model_output_evidence_count", static_cast<std::int64_t>(independent ? 0 : 1));
  trust.set("reasons", Value::array({independent ? "independent source episode"
                                                 : "model or agent output is provenance, not independent evidence"}));
  out.set("trust", trust.take());
  ObjectBuilder properties;
  properties.set("source_record_id", source_record_id);
  properties.set("source_ref", source_ref.empty() ? Value(nullptr) : Value(source_ref));
  properties.set("content_hash", stored(row["content_hash"]));
  properties.set("recorded_at", recorded_at);
  properties.set("expired_at", stored(row["expired_at"]));
  properties.set("metadata", parsed(row["metadata_json"]));
  out.set("properties", properties.take());
  return out.take();
}

// Hands out the episode's columns without the node form's substitutions: source_ref is not
// trimmed, and a null valid_at stays null instead of becoming recorded_at.
Value _episode_payload(const Row& row) {
  ObjectBuilder out;
  out.set("id", text_of(row["id"]));
  out.set("source_record_id", text_of(row["source_record_id"]));
  out.set("source_ref", stored(row["source_ref"]));
  out.set("content_hash", stored(row["content_hash"]));
  out.set("agent_id", stored(row["agent_id"]));
  out.set("namespace", text_of(row["ns"]));
  out.set("scope", text_of(row["scope"]));
  out.set("status", text_of(row["status"]));
  out.set("valid_at", stored(row["valid_at"]));
  out.set("recorded_at", text_of(row["recorded_at"]));
  out.set("expired_at", stored(row["expired_at"]));
  // No key is looked up in the metadata, so the object check that property() makes for node and
  // edge properties does not happen here.
  out.set("metadata", parsed(row["metadata_json"]));
  return out.take();
}

}  // namespace vesk::knowledge_graph
