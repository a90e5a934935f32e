// ReasoningSession::retrieve: check, search through a new orchestrator, hash
// the ranked pool, record it through the store.
#include "vesk_runtime/sdk/reasoned_retrieval.hpp"

#include <algorithm>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/reasoning_graph/decisions.hpp"
#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"
#include "vesk_runtime/retrieval_orchestrator/graph_leg.hpp"
#include "vesk_runtime/retrieval_policy.hpp"

namespace vesk::sdk {

namespace ro = vesk::retrieval_orchestrator;
namespace ad = vesk::retrieval_orchestrator::adapters;
namespace rg = vesk::reasoning_graph;
using vesk::py::TypeError;
using vesk::py::ValueError;

namespace {

// Exact comparison over the whole table; an absent signal gives no value rather than an error, so
// that _reason_codes can try a second, shorter form before refusing the reason.
std::optional<std::string_view> code_of(std::string_view signal) {
  for (const ReasonCodeEntry& entry : _REASON_CODE_MAP) {
    if (entry.signal == signal) return entry.code;
  }
  return std::nullopt;
}

// An integer argument in [low, high]; booleans and non-integers are refused
// as `type_message`, anything outside (big integers included) as `range_message`.
std::int64_t bounded_int(const Value& v, std::int64_t low, std::int64_t high, const char* type_message,
                         const char* range_message) {
  if (v.is_boolean() || !vesk::py::is_int(v)) throw TypeError(type_message);
  // An integer that passes is_int but is not held as a native number is already out of range. The
  // unsigned test must precede the signed read: 18446744073709551615 would otherwise convert to
  // -1. Casting high to unsigned relies on high not being negative, as with the 64 and 3 passed
  // below.
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(high)))
    throw ValueError(range_message);
  const std::int64_t x = v.get<std::int64_t>();
  if (x < low || x > high) throw ValueError(range_message);
  return x;
}

// A missing text becomes null while a present but empty one stays an empty string, so the
// recording keeps the two apart.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

Value text_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

Value pairs_object(const std::vector<std::pair<std::string, double>>& pairs) {
  Value out = Value::object();
  auto& members = out.get_ref<Value::object_t&>();
  // Appending straight to the member list keeps the order of the pairs and looks up no key, so a
  // key given twice would stand twice in the object.
  for (const auto& [key, value] : pairs) members.emplace_back(key, value);
  return out;
}

std::optional<std::string> default_revision(const vesk::models::EmbeddingModel& model) {
  // The pointer form of the cast gives null for any other model type instead of throwing, which
  // leads to the empty result below.
  if (const auto* local = dynamic_cast<const vesk::models::SentenceTransformerModel*>(&model)) return local->revision;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> _reason_codes(const std::vector<std::string>& reasons) {
  std::vector<std::string> codes;
  for (const std::string& reason : reasons) {
    const std::size_t colon = reason.find(':');
    // Only the first colon splits, so later colons stay in the signal. The view points into reason
    // and is valid only while that string lives, which covers this loop pass.
    const std::string_view signal =
        colon == std::string::npos ? std::string_view(reason) : std::string_view(reason).substr(colon + 1);
    std::optional<std::string_view> code = code_of(signal);
    // For "x:lexical=0.5" the signal "lexical=0.5" is not in the table, but its key "lexical"
    // gives "lexical_score". "x:matched=ns" is found whole in the first lookup; the bare key
    // "matched" has no entry, so a matched value outside the table is refused. Without "=" the key
    // is the whole signal and the lookup fails again.
    if (!code) code = code_of(signal.substr(0, signal.find('=')));
    if (!code) throw ValueError("unsupported retrieval reason emitted by adapter: " + reason);
    // Several signals can lead to one code, for instance two lexical scores with different values,
    // so a code already in the list is skipped.
    if (std::find(codes.begin(), codes.end(), *code) == codes.end()) codes.emplace_back(*code);
  }
  return codes;
}

std::string validate_retrieve(const RetrieveRequest& r) {
  if (!r.query.is_string()) throw TypeError("retrieval query must be a string");
  // The type check above has to come first, because get_ref throws the value library's own error
  // for anything but a string.
  const std::string& raw = r.query.get_ref<const std::string&>();
  if (vesk::py::cp_len(raw) > MAX_RETRIEVAL_QUERY_CHARS) throw ValueError("retrieval query exceeds 4096 characters");
  std::string query = vesk::py::strip(raw);
  if (query.empty()) throw ValueError("retrieval query is required");
  // Called for its checks alone; the number returned is dropped. ReasoningSession::retrieve reads
  // the budget and the hop count again as 64-bit integers and depends on these two calls having
  // passed.
  bounded_int(r.budget, 1, 64, "reasoning retrieval budget must be an integer",
              "reasoning retrieval budget must be between 1 and 64");
  bounded_int(r.graph_hops, 0, 3, "graph_hops must be an integer", "graph_hops must be between 0 and 3");
  if (!r.semantic_graph_seeding.is_boolean()) throw TypeError("semantic_graph_seeding must be a boolean");
  // Null means no time was given. Text made up of white space is refused, but the timestamp itself
  // is not parsed here, and retrieve passes it on untrimmed.
  if (!r.graph_at.is_null() &&
      (!r.graph_at.is_string() || vesk::py::strip(r.graph_at.get_ref<const std::string&>()).empty()))
    throw ValueError("graph_at must be a non-empty timestamp string when provided");
  if (!r.graph_include_history.is_boolean()) throw TypeError("graph_include_history must be a boolean");
  // A value that is not a string equals neither name, so it also ends in this ValueError and not
  // in a TypeError. After this check the back end can be read as a string.
  if (!(r.semantic_backend == "vesk" || r.semantic_backend == "chroma"))
    throw ValueError("semantic_backend must be 'vesk' or 'chroma'");
  return query;
}

// All three legs share the runtime's store. Only the semantic leg depends on the back end:
// "chroma" takes the runtime's embedding model, and every other name takes its vector adapter, so
// the name should have been validated first.
std::shared_ptr<ro::RetrievalOrchestrator> default_orchestrator(vesk::runtime::VeskRuntime& runtime,
                                                                const std::string& semantic_backend) {
  const auto& store = runtime.store();
  ad::SemanticAdapterPtr semantic;
  if (semantic_backend == "chroma") {
    semantic = std::make_shared<ad::ChromaSemanticAdapter>(store, runtime.embedding_model());
  } else {
    semantic = std::make_shared<ad::VeskVectorSearchAdapter>(store, runtime.vector_adapter());
  }
  return std::make_shared<ro::RetrievalOrchestrator>(std::make_shared<ad::SQLiteIRAdapter>(store), semantic,
                                                     std::make_shared<ad::SQLiteGraphAdapter>(store),
                                                     semantic_backend);
}

std::vector<rg::ReasoningRetrievalCandidate> candidate_pool(const ro::RetrievalDecisionResult& decision) {
  std::vector<rg::ReasoningRetrievalCandidate> pool;
  pool.reserve(decision.selected.size() + decision.rejected.size());
  const std::int64_t selected = static_cast<std::int64_t>(decision.selected.size());
  // Rank is the pool size before the push plus one. With 2 selected and 3 rejected candidates the
  // ranks run from 1 to 5, and ranks 1 and 2 are marked selected.
  auto add = [&](const ro::RetrievalCandidate& c) {
    rg::ReasoningRetrievalCandidate out;
    const std::int64_t rank = static_cast<std::int64_t>(pool.size()) + 1;
    out.record_id = c.record.id;
    out.rank = rank;
    out.score = c.score;
    out.selected = rank <= selected;
    out.sources = pairs_object(c.sources);
    out.record_sha256 = vesk::retrieval_policy::mirl_record_fingerprint(c.record.to_dict());
    // An unknown reason throws here, which abandons the whole pool and, in retrieve, happens
    // before anything is recorded.
    out.reasons = text_list(_reason_codes(c.reasons));
    pool.push_back(std::move(out));
  };
  // The selected candidates must go in first, since the selected mark is worked out from the rank
  // and not from the list a candidate came from.
  for (const auto& c : decision.selected) add(c);
  for (const auto& c : decision.rejected) add(c);
  return pool;
}

ReasonedRetrieval ReasoningSession::retrieve(const RetrieveRequest& request,
                                             const RetrievalEnvironment& environment) const {
  const std::string query = validate_retrieve(request);
  const std::string backend = request.semantic_backend.get<std::string>();
  // The mode is not covered by validate_retrieve, so its type is checked here, after the other
  // arguments and before an orchestrator is built. Which mode names exist is not checked at this
  // point.
  if (!request.mode.is_string()) throw TypeError("retrieval mode must be a string");

  auto orchestrator = environment.orchestrator ? environment.orchestrator(*runtime_, backend)
                                               : default_orchestrator(*runtime_, backend);
  vesk::retrieval_orchestrator::planner::PlanOptions options;
  // Scope and namespace come from the session and not from the request, which keeps the search
  // inside the run's own area.
  options.scope = scope();
  options.namespace_ = ns();
  options.budget = request.budget.get<std::int64_t>();
  options.mode = request.mode.get<std::string>();
  options.graph_hops = request.graph_hops.get<std::int64_t>();
  options.semantic_graph_seeding = request.semantic_graph_seeding.get<bool>();
  if (request.graph_at.is_string()) options.graph_at = request.graph_at.get<std::string>();
  options.graph_include_history = request.graph_include_history.get<bool>();

  ReasonedRetrieval out;
  out.result = orchestrator->decide(query, options, CANDIDATE_TRACE_LIMIT);
  // Both references point into out.result, so it must not be replaced or moved from until the
  // recording has been filled.
  const ro::RetrievalDecisionResult& decision = out.result;
  const ro::RetrievalPlan& plan = decision.plan;

  rg::RetrievalRecording rec;
  for (auto& candidate : candidate_pool(decision)) rec.candidates.emplace_back(std::move(candidate));
  rec.run_id = run_id();
  rec.query = query;
  // From here on the recording takes most settings from the plan, so it shows what the
  // orchestrator worked with; the budget is copied from the request.
  rec.normalized_query = plan.normalized_query;
  rec.filter_ids = text_list(plan.filters.ids);
  rec.filter_kinds = text_list(plan.filters.kinds);
  rec.filter_predicate = optional_text(plan.filters.predicate);
  rec.filter_subject = optional_text(plan.filters.subject);
  rec.filter_object_text = optional_text(plan.filters.object_text);
  rec.leg_limits = Value::object();
  // Limits are keyed by leg name, so if two legs had the same name the later limit would replace
  // the earlier one.
  for (const ro::RetrievalLeg& leg : plan.legs) rec.leg_limits[leg.name] = leg.limit;
  rec.mode = plan.mode;
  rec.intent = std::string(ro::intent_value(plan.intent));
  rec.budget = request.budget;
  rec.graph_hops = plan.graph_hops;
  rec.semantic_graph_seeding = plan.semantic_graph_seeding;
  rec.graph_at = optional_text(plan.graph_at);
  rec.graph_include_history = plan.graph_include_history;
  rec.semantic_backend = backend;
  // The runtime's vector adapter has no part in the default Chroma leg, so a fixed name is
  // recorded for it. On the other branch a runtime without a vector adapter records "unknown".
  if (backend == "chroma") {
    rec.semantic_adapter = "chroma-embedded";
  } else {
    const auto& adapter = runtime_->vector_adapter();
    rec.semantic_adapter = adapter ? adapter->name() : std::string("unknown");
  }
  const auto& model = runtime_->embedding_model();
  // The model is dereferenced from the next line on. A missing one stops the call after the search
  // but before the store is asked to record anything.
  if (!model) throw vesk::py::RuntimeError("the runtime has no embedding model");
  rec.embedding_model = model->name();
  rec.embedding_dimension = model->dimension();
  const auto revision = environment.embedding_revision ? environment.embedding_revision(model) : default_revision(*model);
  rec.embedding_revision = optional_text(revision);
  rec.total_candidates = decision.total_candidates;
  rec.candidates_truncated = decision.candidates_truncated;
  rec.candidate_set_sha256 = decision.candidate_set_sha256;
  rec.leg_latency_ms = pairs_object(decision.leg_latency_ms);
  rec.total_latency_ms = decision.total_latency_ms;
  rec.policy = decision.policy;
  rec.agent_id = session_agent();

  // Recording comes last, so a throw from any step above leaves no retrieval in the ledger.
  out.reasoning = runtime_->store()->record_reasoning_retrieval(rec);
  return out;
}

Value ReasonedRetrieval::to_dict() const {
  Value out = Value::object();
  out["retrieval"] = result.to_dict();
  out["reasoning"] = reasoning;
  return out;
}

}  // namespace vesk::sdk
