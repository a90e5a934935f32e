// Retrieval flags: the value rules of each field, the named profiles, and the
// loaders that lay stored rows and then the environment over the defaults.
#include <cstdint>
#include <cstdlib>

#include "vesk_runtime/conversation.hpp"
#include "vesk_runtime/event_count_context.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/log.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/retrieval/search.hpp"

namespace vesk::retrieval {

namespace {

using vesk::py::KeyError;

const vesk::py::Logger LOGGER("vesk_runtime.retrieval");

// The type picks the rule that coerce_flag_value applies; None marks the two budgets, which may
// also be unset. A name added here also needs a branch in flag_field_value and set_flag_field,
// which otherwise raise KeyError, and a String field needs one in string_member.
constexpr std::array<FlagField, 17> kFields = {{
    {"semantic_zero_no_vector", FlagType::Bool},
    {"bm25_all_kinds", FlagType::Bool},
    {"fusion", FlagType::String},
    {"rrf_k", FlagType::Int},
    {"scoped_vectors", FlagType::Bool},
    {"entity_grounded_scoring", FlagType::Bool},
    {"search_top_k", FlagType::None},
    {"context_budget", FlagType::None},
    {"conversation_adapter", FlagType::String},
    {"inference_policy", FlagType::String},
    {"temporal_policy", FlagType::String},
    {"answer_contract", FlagType::String},
    {"count_context_policy", FlagType::String},
    {"w_lexical", FlagType::Float},
    {"w_semantic", FlagType::Float},
    {"w_graph", FlagType::Float},
    {"w_temporal", FlagType::Float},
}};

// The pointer refers to the constant table, so it stays valid for the whole run. A null result is
// how callers recognise an unknown name.
const FlagField* field_of(std::string_view name) {
  for (const auto& f : kFields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// An integer that fits 64 bits (booleans are no numbers in Value).
bool is_plain_int(const Value& v) {
  // Unsigned values are tested first, since they count as integers too. 9223372036854775808 is one
  // above the signed maximum and is refused here, before a later read as a signed 64-bit number
  // could change its value.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return v.is_number_integer();
}

// Checks a text against the permitted values of its field. A field without a branch here accepts
// no text at all.
bool string_member(std::string_view key, const std::string& value) {
  namespace cv = vesk::conversation;
  if (key == "fusion") return value == "weighted" || value == "rrf";
  if (key == "conversation_adapter") return cv::is_member(cv::CONVERSATION_ADAPTERS, value);
  if (key == "inference_policy") return cv::is_member(cv::INFERENCE_POLICIES, value);
  if (key == "temporal_policy") return cv::is_member(cv::TEMPORAL_POLICIES, value);
  if (key == "answer_contract") return cv::is_member(cv::ANSWER_CONTRACTS, value);
  if (key == "count_context_policy") {
    return cv::is_member(vesk::event_count_context::EVENT_COUNT_POLICIES, value);
  }
  return false;
}

// An empty function object stands for an environment without variables, so it is tested before the
// call.
std::optional<std::string> get_env(const Env& env, std::string_view name) { return env ? env(name) : std::nullopt; }

// A variable counts as present when its trimmed value is not empty.
bool present(const std::optional<std::string>& v) { return v && !vesk::py::strip(*v).empty(); }

// Four words count as true after trimming and lowering, so " Yes " is true. Everything else, such
// as "off", "2" or an unset variable, is false and not an error.
bool truthy(const std::optional<std::string>& v) {
  if (!v) return false;
  const std::string s = vesk::py::lower(vesk::py::strip(*v));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// A positive decimal integer after trimming, or nullopt.
std::optional<std::int64_t> pos_int(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string s = vesk::py::strip(*v);
  // The digit test leaves no room for a sign or a point, so "-5", "+5" and "1.5" are refused
  // before parsing. "0" passes it and is refused by the comparison below.
  if (s.empty() || !vesk::py::isdecimal(s)) return std::nullopt;
  try {
    std::int64_t n = vesk::py::parse_int(s);
    return n > 0 ? std::optional<std::int64_t>(n) : std::nullopt;
  } catch (const vesk::py::Exception&) {
    return std::nullopt;  // beyond 64 bits: no budget the runtime could use
  }
}

// An integer numeral ("-"? decimal digits) after trimming, or nullopt.
std::optional<std::int64_t> int_numeral(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string s = vesk::py::strip(*v);
  // The view drops the minus sign for the digit test alone; parse_int still gets the full text.
  // "-5" gives -5, while "-" and "--5" give nothing. Negative numbers are let through so that the
  // caller can tell them from text that is no number.
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !vesk::py::isdecimal(digits)) return std::nullopt;
  try {
    return vesk::py::parse_int(s);
  } catch (const vesk::py::Exception&) {
    return std::nullopt;
  }
}

// The trimmed value of a policy variable when its set holds it.
std::optional<std::string> policy_value(std::string_view field, const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string s = vesk::py::strip(*v);
  // Uses the same rule as stored rows, so both sources accept the same values. Only the outer
  // blanks are removed; the case stays as written.
  if (!coerce_flag_value(field, Value(s))) return std::nullopt;
  return s;
}

struct PolicyVariable {
  const char* variable;
  const char* field;
};
// Both environment loaders walk this table. Each field must be a String field of kFields, as
// policy_value hands over a text and any other type would refuse it.
constexpr PolicyVariable kPolicyVariables[] = {
    {"VESK_CONVERSATION_ADAPTER", "conversation_adapter"},
    {"VESK_INFERENCE_POLICY", "inference_policy"},
    {"VESK_TEMPORAL_POLICY", "temporal_policy"},
    {"VESK_ANSWER_CONTRACT", "answer_contract"},
    {"VESK_COUNT_CONTEXT_POLICY", "count_context_policy"},
};

}  // namespace

std::vector<std::pair<std::string, double>> RetrievalFlags::weight_pairs() const {
  return {{"lexical", w_lexical}, {"semantic", w_semantic}, {"graph", w_graph}, {"temporal", w_temporal}};
}

const std::array<FlagField, 17>& retrieval_flag_field_types() { return kFields; }

// The reading counterpart of set_flag_field, with the same names. An unset budget is returned as
// null, which set_flag_field turns back into an unset one.
Value flag_field_value(const RetrievalFlags& f, std::string_view name) {
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(nullptr); };
  if (name == "semantic_zero_no_vector") return f.semantic_zero_no_vector;
  if (name == "bm25_all_kinds") return f.bm25_all_kinds;
  if (name == "fusion") return f.fusion;
  if (name == "rrf_k") return f.rrf_k;
  if (name == "scoped_vectors") return f.scoped_vectors;
  if (name == "entity_grounded_scoring") return f.entity_grounded_scoring;
  if (name == "search_top_k") return opt(f.search_top_k);
  if (name == "context_budget") return opt(f.context_budget);
  if (name == "conversation_adapter") return f.conversation_adapter;
  if (name == "inference_policy") return f.inference_policy;
  if (name == "temporal_policy") return f.temporal_policy;
  if (name == "answer_contract") return f.answer_contract;
  if (name == "count_context_policy") return f.count_context_policy;
  if (name == "w_lexical") return f.w_lexical;
  if (name == "w_semantic") return f.w_semantic;
  if (name == "w_graph") return f.w_graph;
  if (name == "w_temporal") return f.w_temporal;
  throw KeyError(std::string(name));
}

// Stores the value without a range check, so it should have passed coerce_flag_value or come from
// flag_field_value. An rrf_k of 0, for example, would be stored as it is.
void set_flag_field(RetrievalFlags& f, std::string_view name, const Value& v) {
  // Null is meaningful for the two budgets only and clears them; the other fields need a value of
  // their own type.
  auto opt = [&]() { return v.is_null() ? std::nullopt : std::optional<std::int64_t>(v.get<std::int64_t>()); };
  if (name == "semantic_zero_no_vector") f.semantic_zero_no_vector = v.get<bool>();
  else if (name == "bm25_all_kinds") f.bm25_all_kinds = v.get<bool>();
  else if (name == "fusion") f.fusion = v.get<std::string>();
  else if (name == "rrf_k") f.rrf_k = v.get<std::int64_t>();
  else if (name == "scoped_vectors") f.scoped_vectors = v.get<bool>();
  else if (name == "entity_grounded_scoring") f.entity_grounded_scoring = v.get<bool>();
  else if (name == "search_top_k") f.search_top_k = opt();
  else if (name == "context_budget") f.context_budget = opt();
  else if (name == "conversation_adapter") f.conversation_adapter = v.get<std::string>();
  else if (name == "inference_policy") f.inference_policy = v.get<std::string>();
  else if (name == "temporal_policy") f.temporal_policy = v.get<std::string>();
  else if (name == "answer_contract") f.answer_contract = v.get<std::string>();
  else if (name == "count_context_policy") f.count_context_policy = v.get<std::string>();
  else if (name == "w_lexical") f.w_lexical = v.get<double>();
  else if (name == "w_semantic") f.w_semantic = v.get<double>();
  else if (name == "w_graph") f.w_graph = v.get<double>();
  else if (name == "w_temporal") f.w_temporal = v.get<double>();
  else throw KeyError(std::string(name));
}

// An empty result means that the name is unknown or the value is refused; it never means null.
// Callers then leave the field as it was or fall back to a default.
std::optional<Value> coerce_flag_value(std::string_view key, const Value& value) {
  const FlagField* field = field_of(key);
  if (!field) return std::nullopt;
  switch (field->type) {
    case FlagType::Bool:
      if (value.is_boolean()) return value;
      return std::nullopt;
    case FlagType::Float:
      if (value.is_boolean() || !value.is_number()) return std::nullopt;
      // Whole numbers are accepted and widened, so a weight of 2 becomes 2.0. No range is imposed
      // on weights.
      return Value(value.get<double>());
    case FlagType::Int:
      // The reciprocal-rank fusion divides by rrf_k + rank (rank from 0).
      if (is_plain_int(value) && value.get<std::int64_t>() >= 1) return value;
      return std::nullopt;
    case FlagType::None:
      // The search and context budgets: a positive integer, as the
      // environment accepts one.
      if (is_plain_int(value) && value.get<std::int64_t>() > 0) return value;
      return std::nullopt;
    case FlagType::String:
      if (!value.is_string()) return std::nullopt;
      if (string_member(key, value.get_ref<const std::string&>())) return value;
      return std::nullopt;
  }
  return std::nullopt;
}

// An unset, empty or unknown name gives no profile and no error. The pair holds search_top_k first
// and context_budget second. The name is trimmed and lowered before the comparison, so the names
// in the table must be in lower case to match.
std::optional<std::pair<std::int64_t, std::int64_t>> resolve_retrieval_profile(std::optional<std::string_view> name) {
  if (!name || name->empty()) return std::nullopt;
  const std::string key = vesk::py::lower(vesk::py::strip(*name));
  for (const auto& p : RETRIEVAL_PROFILES) {
    if (p.name == key) return std::make_pair(p.search_top_k, p.context_budget);
  }
  return std::nullopt;
}

Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied into a string because getenv needs a terminating zero, which a view does
    // not promise. The result is copied as well, so it does not depend on the environment's own
    // storage.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Returns only the fields that the environment really sets. A missing key tells the loader to keep
// the stored or default value.
Value _retrieval_env_overrides(const Env& env) {
  Value out = Value::object();
  const std::optional<std::string> profile_name = get_env(env, "VESK_RETRIEVAL_PROFILE");
  // The profile is written first so that the specific variables below can replace its parts. With
  // a known profile and VESK_RETRIEVAL_TOP_K=5, search_top_k is 5 and context_budget still comes
  // from the profile.
  if (auto profile = resolve_retrieval_profile(profile_name ? std::string_view(*profile_name) : std::string_view())) {
    out["search_top_k"] = profile->first;
    out["context_budget"] = profile->second;
  }
  auto flag = [&](const char* variable, const char* field) {
    auto v = get_env(env, variable);
    // A value that is present but not truthy writes false, so "0" switches off a flag that a
    // stored row had switched on. A blank variable writes nothing.
    if (present(v)) out[field] = truthy(v);
  };
  flag("VESK_RETRIEVAL_SEMANTIC_ZERO", "semantic_zero_no_vector");
  flag("VESK_RETRIEVAL_BM25_ALL", "bm25_all_kinds");
  // The switch works both ways: "0" puts "weighted" over a stored "rrf".
  if (auto v = get_env(env, "VESK_RETRIEVAL_RRF"); present(v)) out["fusion"] = truthy(v) ? "rrf" : "weighted";
  if (auto v = get_env(env, "VESK_RETRIEVAL_RRF_K"); present(v)) {
    // Text that is no integer is passed over without a warning; 0 or -3 reaches the warning below.
    if (auto k = int_numeral(v)) {
      // The fusion divides by rrf_k + rank, so a constant below 1 is of no
      // use: it is ignored like a stored row of the same value, with one
      // warning so that the operator learns why the setting has no effect.
      if (*k < 1) {
        LOGGER.warning("Ignoring VESK_RETRIEVAL_RRF_K=%d: the rank constant must be 1 or more", *k);
      } else {
        out["rrf_k"] = *k;
      }
    }
  }
  flag("VESK_RETRIEVAL_SCOPED_VECTORS", "scoped_vectors");
  flag("VESK_RETRIEVAL_ENTITY_GROUNDED", "entity_grounded_scoring");
  if (auto v = get_env(env, "VESK_RETRIEVAL_TOP_K"); present(v)) {
    // An unusable number leaves the profile's budget, if there is one, in place.
    if (auto n = pos_int(v)) out["search_top_k"] = *n;
  }
  if (auto v = get_env(env, "VESK_RETRIEVAL_CONTEXT_BUDGET"); present(v)) {
    if (auto n = pos_int(v)) out["context_budget"] = *n;
  }
  for (const auto& p : kPolicyVariables) {
    auto v = get_env(env, p.variable);
    if (!present(v)) continue;
    if (auto s = policy_value(p.field, v)) out[p.field] = *s;
  }
  return out;
}

// Lays three layers over each other: the defaults, then the rows in their order, then the
// environment. Of several valid rows for one key the last wins, and a refused row leaves the
// earlier value standing.
RetrievalFlags load_retrieval_flags_from_rows(const Value& rows, const Env& env) {
  RetrievalFlags flags;
  // Null, which load_retrieval_flags passes when there is no store, counts as no rows.
  if (rows.is_array()) {
    for (const Value& row : rows) {
      if (!row.is_object()) continue;
      auto key_it = row.find("flag_key");
      if (key_it == row.end() || !key_it->is_string()) continue;
      const std::string& key = key_it->get_ref<const std::string&>();
      if (!field_of(key)) continue;
      auto value_it = row.find("flag_value");
      // A missing value is treated as null, which no field type accepts, so such a row has no
      // effect. For the same reason a stored null cannot clear a budget.
      const Value value = value_it == row.end() ? Value(nullptr) : *value_it;
      if (auto coerced = coerce_flag_value(key, value)) set_flag_field(flags, key, *coerced);
    }
  }
  const Value overrides = _retrieval_env_overrides(env);
  // No second check is needed, because every override was built with a known field name and a
  // value already tested for it.
  for (auto it = overrides.begin(); it != overrides.end(); ++it) set_flag_field(flags, it.key(), it.value());
  return flags;
}

RetrievalFlags load_retrieval_flags(FlagStateStore* store, const Env* env) {
  // The local must live as long as the reference below, which may bind to it. When the caller
  // supplies an environment it stays empty and is not used.
  const Env process = env ? Env() : process_env();
  const Env& source = env ? *env : process;
  Value rows = store ? store->iter_retrieval_flag_state() : Value(nullptr);
  return load_retrieval_flags_from_rows(rows, source);
}

// Works from the environment alone, without stored rows. Fields not assigned here, such as the
// weights, keep their defaults.
RetrievalFlags retrieval_flags_from_env(const Env* env) {
  const Env process = env ? Env() : process_env();
  const Env& source = env ? *env : process;
  auto profile_name = get_env(source, "VESK_RETRIEVAL_PROFILE");
  auto profile = resolve_retrieval_profile(profile_name ? std::string_view(*profile_name) : std::string_view());
  RetrievalFlags f;
  // Unlike in _retrieval_env_overrides, an unset variable gives a definite false here, as there is
  // no lower layer to keep.
  f.semantic_zero_no_vector = truthy(get_env(source, "VESK_RETRIEVAL_SEMANTIC_ZERO"));
  f.bm25_all_kinds = truthy(get_env(source, "VESK_RETRIEVAL_BM25_ALL"));
  f.fusion = truthy(get_env(source, "VESK_RETRIEVAL_RRF")) ? "rrf" : "weighted";
  f.scoped_vectors = truthy(get_env(source, "VESK_RETRIEVAL_SCOPED_VECTORS"));
  f.entity_grounded_scoring = truthy(get_env(source, "VESK_RETRIEVAL_ENTITY_GROUNDED"));
  f.search_top_k = pos_int(get_env(source, "VESK_RETRIEVAL_TOP_K"));
  // The specific variable wins and the profile only fills a gap. This is the same precedence as in
  // _retrieval_env_overrides, reached in the opposite order.
  if (!f.search_top_k && profile) f.search_top_k = profile->first;
  f.context_budget = pos_int(get_env(source, "VESK_RETRIEVAL_CONTEXT_BUDGET"));
  if (!f.context_budget && profile) f.context_budget = profile->second;
  const RetrievalFlags defaults;
  for (const auto& p : kPolicyVariables) {
    auto s = policy_value(p.field, get_env(source, p.variable));
    // An unset or refused policy falls back to the default of its field.
    set_flag_field(f, p.field, s ? Value(*s) : flag_field_value(defaults, p.field));
  }
  return f;
}

}  // namespace vesk::retrieval
