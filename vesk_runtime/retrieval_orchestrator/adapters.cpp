// The leg adapters of orchestrated retrieval (see adapters.hpp).
#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"

#include <algorithm>
#include <unordered_set>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/vector.hpp"

namespace vesk::retrieval_orchestrator::adapters {

// Counting the reasons keeps this number in step with the reasons themselves: a filter added to
// structured_reasons is counted here without further change.
int matched_filter_count(const MIRLRecord& record, const RetrievalPlan& plan) {
  // One reason per set filter the record matches.
  return static_cast<int>(structured_reasons(record, plan).size());
}

// Returns a reference into `plan`, so the plan must outlive the result. Only a normalized query of
// length zero falls back to the raw one; one made of blanks is still chosen, and the searches then
// treat it as blank.
const std::string& leg_query_text(const RetrievalPlan& plan) {
  return plan.normalized_query.empty() ? plan.query : plan.normalized_query;
}

std::string score_reason(std::string_view name, double score) {
  std::string out(name);
  out += '=';
  out += vesk::py::format_fixed(score, 2);
  return out;
}

// Both semantic searches end here: candidates are joined with their stored records, filtered,
// rescored, sorted and cut to the limit. The filters have to run again at this point, because the
// back ends are given only the namespace and the scope.
std::vector<LegHit> semantic_hits(vesk::storage::SQLiteStore& store, const RetrievalPlan& plan,
                                  const vesk::vector::SearchHits& candidates, std::int64_t limit,
                                  std::string_view leg, std::string_view reason_name) {
  std::vector<LegHit> hits;
  if (candidates.empty()) return hits;
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const auto& entry : candidates) ids.push_back(entry.first);
  const vesk::mirl::IRBatch batch = store.load_ir(ids);
  const vesk::mirl::RecordIndex by_id = batch.by_id();
  const bool active = plan.filters.active();
  for (const auto& [id, similarity] : candidates) {
    const MIRLRecord* record = by_id.find(id);
    // An id the store did not return is dropped quietly, so an index entry without a loaded record
    // cannot become a hit.
    if (record == nullptr || !plan.filters.matches(*record)) continue;
    double score = similarity;
    // With a similarity of 0.80 and two matched filters the score becomes 0.80 + 0.05 * 2 = 0.90.
    // The result can exceed 1.0, as nothing caps it, and the reason text shows this raised score,
    // not the raw similarity.
    if (active) score = similarity + 0.05 * matched_filter_count(*record, plan);
    hits.push_back(LegHit{std::string(leg), *record, score, {score_reason(reason_name, score)}, {}});
  }
  // Equal scores are ordered by record id, so the cut below picks the same records whatever order
  // the back end answered in.
  std::stable_sort(hits.begin(), hits.end(), [](const LegHit& a, const LegHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.record.id < b.record.id;
  });
  // A negative limit keeps all the hits and zero keeps none. The sign is tested first because the
  // cast would turn a negative value into a huge one.
  if (limit >= 0 && hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

std::vector<LegHit> VeskVectorSearchAdapter::search(const RetrievalPlan& plan, std::int64_t limit) {
  const std::string& query = leg_query_text(plan);
  // A blank query ends the search before the vector back end is asked, and gives no hits rather
  // than an error.
  if (vesk::py::strip(query).empty()) return {};
  // Extra candidates are fetched because semantic_hits may drop some of them afterwards. A limit
  // of 5 asks for 15 and a limit of 2 asks for the floor of 10. The comparison with INT64_MAX / 3
  // keeps the multiplication from overflowing for very large limits.
  const std::int64_t fetch = std::max<std::int64_t>(limit > INT64_MAX / 3 ? INT64_MAX : limit * 3, 10);
  const auto candidates =
      vesk::vector_adapters::search_vector_adapter(*vector_adapter_, query, fetch, plan.filters.namespace_,
                                                   plan.filters.scope);
  return semantic_hits(*store_, plan, candidates, limit, "vector", "semantic");
}

}  // namespace vesk::retrieval_orchestrator::adapters

// ---------------------------------------------------------------------------
// The structured SQL leg

namespace vesk::retrieval_orchestrator::adapters {

namespace {

// placeholders(3) gives "?,?,?". Values are thus bound rather than written into the statement, and
// the caller must add exactly n parameters at the matching position.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

// The fallback literal keeps the column a valid expression when there is nothing to add up.
std::string join_or(const std::vector<std::string>& parts, const char* empty) {
  if (parts.empty()) return empty;
  return vesk::py::join(" + ", parts);
}

// The filter's object text as a LIKE pattern with the escape character "\".
std::string like_contains(std::string_view text) {
  // The backslash must be doubled first; done later, it would also double the backslashes put
  // before "%" and "_". For example, "50%_A" becomes "%50\%\_a%", which finds the literal text
  // "50%_a" anywhere in the object.
  std::string escaped = vesk::py::replace(vesk::py::lower(text), "\\", "\\\\");
  escaped = vesk::py::replace(escaped, "%", "\\%");
  escaped = vesk::py::replace(escaped, "_", "\\_");
  return "%" + escaped + "%";
}

// The scored statement's tail after the lexical score: the temporal
// score, then the final selection with the confidence term.
std::string tail_sql() {
  // The text starts in the middle of a select list, right after the lexical sum, and ends inside
  // the final where clause so that the caller can append its gate. Rows whose structured and
  // lexical scores are both zero are removed: the temporal and confidence terms can only raise a
  // row that matched something else.
  std::string out = " as lexical_score,\n        ";
  out += STRUCTURED_TEMPORAL_SCORE;
  out += R"SQL( as temporal_score
    from record_rows
)
select
    id,
    payload_json,
    structured_score,
    lexical_hits,
    lexical_score,
    (structured_score + lexical_score + temporal_score + )SQL";
  // This term is computed in the outer select, which is why scored_rows has to carry `conf`. A
  // null `conf` fails the "< 1.0" test and takes the else branch, so it earns the full 0.15.
  out += STRUCTURED_CONFIDENCE_SCORE;
  out += R"SQL() as sql_score
from scored_rows
where (structured_score + lexical_score) > 0
)SQL";
  return out;
}

// "case when <test> then <weight> else 0 end"
std::string weighted_case(std::string_view test, std::string_view weight) {
  // The weight goes into the text as a literal, while a "?" inside the test still needs its
  // parameter from the caller.
  std::string out = "case when ";
  out += test;
  out += " then ";
  out += weight;
  out += " else 0 end";
  return out;
}


}  // namespace

// The grouped subquery yields one row per record id, so the join cannot multiply records. As a
// left join it keeps records without a vector_index row, whose search text is then the lower-cased
// payload JSON. The scoring tests in build_structured_sql refer to the column names defined here,
// so both must change together.
std::string_view structured_record_rows_head() noexcept {
  return R"SQL(
with record_rows as (
    select
        r.id,
        r.kind,
        r.ns,
        r.scope,
        r.conf,
        r.t0,
        r.updated_at,
        r.payload_json,
        lower(coalesce(v.source_text, r.payload_json)) as search_text,
        lower(coalesce(json_extract(r.payload_json, '$.attrs.predicate'), '')) as predicate_text,
        lower(coalesce(json_extract(r.payload_json, '$.attrs.subject'), '')) as subject_text,
        lower(coalesce(json_extract(r.payload_json, '$.attrs.object'), '')) as object_text
    from ir_records r
    left join (
        select record_id, max(source_text) as source_text
        from vector_index
        group by record_id
    ) v on v.record_id = r.id
    where )SQL";
}

std::vector<std::string> tokens(std::string_view text) {
  // Lower-casing has to come before the split, since is_token_char rejects capitals: "Ana-2 ran"
  // gives "ana-2" and "ran", but without this step the "A" would be lost as a separator.
  const std::string lowered = vesk::py::lower(text);
  std::vector<std::string> out;
  each_token_run(lowered, [&](std::string_view run) { out.emplace_back(run); });
  return out;
}

std::vector<std::string> unique_tokens(const std::vector<std::string>& input) {
  std::vector<std::string> out;
  // The views point into `input`, which does not change during the loop. Views into `out` would
  // not do, because its strings can move when the vector grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& t : input) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

std::vector<std::string> structured_reasons(const MIRLRecord& record, const RetrievalPlan& plan) {
  const QueryFilters& f = plan.filters;
  std::vector<std::string> out;
  // Each filter is tested alone in a fresh QueryFilters, so the others cannot influence the
  // result. The active() test is needed to leave out filters that are not set, which would
  // otherwise be judged by an empty filter set.
  auto check = [&](auto set, const char* reason) {
    QueryFilters single;
    set(single);
    if (single.active() && single.matches(record)) out.emplace_back(reason);
  };
  check([&](QueryFilters& s) { s.ids = f.ids; }, "matched=id");
  check([&](QueryFilters& s) { s.kinds = f.kinds; }, "matched=kind");
  check([&](QueryFilters& s) { s.namespace_ = f.namespace_; }, "matched=ns");
  check([&](QueryFilters& s) { s.scope = f.scope; }, "matched=scope");
  check([&](QueryFilters& s) { s.predicate = f.predicate; }, "matched=predicate");
  check([&](QueryFilters& s) { s.subject = f.subject; }, "matched=subject");
  check([&](QueryFilters& s) { s.object_text = f.object_text; }, "matched=object");
  return out;
}

StructuredMatch structured_match(const MIRLRecord& record, const RetrievalPlan& plan) {
  StructuredMatch out;
  out.reasons = structured_reasons(record, plan);
  // The bonus is derived from the reason texts, so rewording one in structured_reasons changes the
  // score here. A match on id and ns gives 1.2 + 0.4 = 1.6. These numbers are separate from
  // STRUCTURED_WEIGHTS, which the SQL statement uses.
  for (const std::string& reason : out.reasons) {
    if (reason == "matched=id") {
      out.bonus += 1.2;
    } else if (reason == "matched=kind") {
      out.bonus += 0.8;
    } else if (reason == "matched=ns" || reason == "matched=scope") {
      out.bonus += 0.4;
    } else {
      out.bonus += 0.6;  // predicate, subject, object
    }
  }
  return out;
}

// Compares whole tokens, unlike the SQL statement, which looks for substrings: "cat" is not found
// in "catalog" here. The query tokens must already be lower-cased, as tokens() delivers them.
double lexical_score(const MIRLRecord& record, const std::vector<std::string>& query_tokens) {
  if (query_tokens.empty()) return 0.0;
  std::string text;
  bool first = true;
  for (std::string_view field : vesk::mirl::iter_textual_fields(record)) {
    // The space stops the last word of one field and the first word of the next from fusing into
    // one token.
    if (!first) text += ' ';
    first = false;
    text += field;
  }
  const std::vector<std::string> record_tokens = tokens(text);
  if (record_tokens.empty()) return 0.0;
  std::unordered_set<std::string_view> have(record_tokens.begin(), record_tokens.end());
  // Building a set makes repeated query tokens count once in both the hits and the divisor. With
  // four distinct tokens of which three are found, the result is 0.75.
  std::unordered_set<std::string_view> wanted(query_tokens.begin(), query_tokens.end());
  std::size_t hits = 0;
  for (std::string_view t : wanted) hits += have.count(t);
  return static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(wanted.size(), 1));
}

// The list is an upper bound that a kind filter can only narrow: a plan asking for ENT alone gets
// no rows unless include_graph_kinds is set.
std::vector<std::string> structured_kinds(bool include_graph_kinds) {
  std::vector<std::string> allowed = {"CLM", "EVT", "REL", "STA"};
  if (include_graph_kinds) {
    allowed.push_back("ENT");
    allowed.push_back("RAW");
  }
  return allowed;
}

std::string structured_phrase(const RetrievalPlan& plan) {
  return vesk::py::lower(vesk::py::strip(leg_query_text(plan)));
}

// Text and parameters are built side by side in four groups: row conditions, structured score,
// token count and lexical score. Parameters are positional, so a "?" added to a group needs its
// value added to the same group at the same place.
StructuredSql build_structured_sql(const RetrievalPlan& plan, const std::vector<std::string>& query_tokens,
                                   std::int64_t limit, bool include_graph_kinds) {
  const QueryFilters& f = plan.filters;
  const std::vector<std::string> allowed = structured_kinds(include_graph_kinds);
  using vesk::sqlite::Params;
  std::vector<std::string> where = {"r.kind in (" + placeholders(allowed.size()) + ")"};
  Params where_params(allowed.begin(), allowed.end());
  std::vector<std::string> structured;
  Params structured_params;
  std::optional<std::string> object_pattern;
  // The pattern is made once and bound twice, in the row condition and in the score, so both test
  // the same thing.
  if (is_set(f.object_text)) object_pattern = like_contains(*f.object_text);

  if (!f.ids.empty()) {
    where.push_back("r.id in (" + placeholders(f.ids.size()) + ")");
    where_params.insert(where_params.end(), f.ids.begin(), f.ids.end());
  }
  if (is_set(f.namespace_)) {
    where.push_back("r.ns = ?");
    where_params.emplace_back(*f.namespace_);
  }
  if (is_set(f.scope)) {
    where.push_back("r.scope = ?");
    where_params.emplace_back(*f.scope);
  }
  if (!f.kinds.empty()) {
    where.push_back("r.kind in (" + placeholders(f.kinds.size()) + ")");
    where_params.insert(where_params.end(), f.kinds.begin(), f.kinds.end());
  }
  if (is_set(f.predicate)) {
    where.push_back("lower(coalesce(json_extract(r.payload_json, '$.attrs.predicate'), '')) = ?");
    // The value is lower-cased here because the statement lower-cases the column; otherwise a
    // filter with capitals would not match.
    where_params.emplace_back(vesk::py::lower(*f.predicate));
  }
  if (is_set(f.subject)) {
    where.push_back("lower(coalesce(json_extract(r.payload_json, '$.attrs.subject'), '')) = ?");
    where_params.emplace_back(vesk::py::lower(*f.subject));
  }
  if (object_pattern) {
    where.push_back("lower(coalesce(json_extract(r.payload_json, '$.attrs.object'), '')) like ? escape '\\'");
    where_params.emplace_back(*object_pattern);
  }

  // The same filters already restrict the rows above, so each row that gets this far earns the
  // full sum. The structured score therefore does not rank rows within one query; it raises their
  // total and decides whether the gate below lets them pass without a token hit.
  if (!f.ids.empty()) {
    structured.push_back(weighted_case("id in (" + placeholders(f.ids.size()) + ")", STRUCTURED_WEIGHTS.id));
    structured_params.insert(structured_params.end(), f.ids.begin(), f.ids.end());
  }
  if (!f.kinds.empty()) {
    structured.push_back(weighted_case("kind in (" + placeholders(f.kinds.size()) + ")", STRUCTURED_WEIGHTS.kind));
    structured_params.insert(structured_params.end(), f.kinds.begin(), f.kinds.end());
  }
  if (is_set(f.namespace_)) {
    structured.push_back(weighted_case("ns = ?", STRUCTURED_WEIGHTS.ns));
    structured_params.emplace_back(*f.namespace_);
  }
  if (is_set(f.scope)) {
    structured.push_back(weighted_case("scope = ?", STRUCTURED_WEIGHTS.scope));
    structured_params.emplace_back(*f.scope);
  }
  if (is_set(f.predicate)) {
    structured.push_back(weighted_case("predicate_text = ?", STRUCTURED_WEIGHTS.predicate));
    structured_params.emplace_back(vesk::py::lower(*f.predicate));
  }
  if (is_set(f.subject)) {
    structured.push_back(weighted_case("subject_text = ?", STRUCTURED_WEIGHTS.subject));
    structured_params.emplace_back(vesk::py::lower(*f.subject));
  }
  if (object_pattern) {
    structured.push_back(weighted_case("object_text like ? escape '\\'", STRUCTURED_WEIGHTS.object));
    structured_params.emplace_back(*object_pattern);
  }

  const std::string phrase = structured_phrase(plan);
  std::vector<std::string> count_parts, score_parts;
  Params count_params, score_params;
  // An empty phrase must be left out, because SQLite's instr finds an empty string in any text and
  // each row would gain the phrase weight.
  if (!phrase.empty()) {
    score_parts.push_back(weighted_case("instr(search_text, ?) > 0", STRUCTURED_WEIGHTS.phrase));
    score_params.emplace_back(phrase);
  }
  // Each token is bound twice, once for the plain count and once for the weighted score, so a
  // repeated token in the input would count double. For the query "red fox", a text containing
  // that phrase scores 0.55 + 0.22 + 0.22 = 0.99 with two hits.
  for (const auto& token : query_tokens) {
    count_parts.push_back(weighted_case("instr(search_text, ?) > 0", "1"));
    count_params.emplace_back(token);
    score_parts.push_back(weighted_case("instr(search_text, ?) > 0", STRUCTURED_WEIGHTS.token));
    score_params.emplace_back(token);
  }
  // With tokens present, a row needs a token hit or strong filters. Filters on kind and ns reach
  // 0.80 + 0.40 = 1.20 and pass alone; ns and scope reach only 0.80 and need a hit. Without tokens
  // the gate would shut out weak filters entirely, so it is omitted.
  const std::string gate = query_tokens.empty() ? "" : "and (lexical_hits > 0 or structured_score >= 1.0)";

  StructuredSql out;
  out.sql.reserve(2048);
  out.sql += structured_record_rows_head();
  out.sql += vesk::py::join(" and ", where);
  out.sql += "\n),\nscored_rows as (\n    select\n        id,\n        payload_json,\n        conf,\n        updated_at,\n        ";
  out.sql += join_or(structured, "0.0");
  out.sql += " as structured_score,\n        ";
  out.sql += join_or(count_parts, "0");
  out.sql += " as lexical_hits,\n        ";
  out.sql += join_or(score_parts, "0.0");
  out.sql += tail_sql();
  out.sql += gate;
  // The id as last sort key makes the order complete, so the limit cuts at the same row each time.
  // SQLite reads a negative limit as no limit.
  out.sql += "\norder by sql_score desc, lexical_hits desc, updated_at desc, id asc\nlimit ?\n";
  out.params = std::move(where_params);
  // This order must follow the placeholders in the text. For ns "x", query "fox" and limit 5 the
  // parameters are CLM, EVT, REL, STA, x, then x, then fox for the count, fox twice for phrase and
  // token, and 5.
  for (Params* part : {&structured_params, &count_params, &score_params}) {
    out.params.insert(out.params.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  out.params.emplace_back(limit);
  return out;
}

std::vector<LegHit> SQLiteIRAdapter::search(const RetrievalPlan& plan, std::int64_t limit) {
  // Repeats are removed here because build_structured_sql scores each token it is given.
  const std::vector<std::string> query_tokens = unique_tokens(tokens(leg_query_text(plan)));
  const StructuredSql statement = build_structured_sql(plan, query_tokens, limit);
  // Declared outside the block so that the rows remain after the connection has closed; parsing
  // the JSON then does not hold the database open.
  vesk::sqlite::Result rows;
  {
    vesk::sqlite::Connection db = store_->_connect();  // closed when it leaves scope, also on error
    rows = db.execute(statement.sql, statement.params);
  }
  std::vector<LegHit> hits;
  hits.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    MIRLRecord record = MIRLRecord::from_dict(vesk::py::json_loads(row["payload_json"].as_text()));
    std::vector<std::string> reasons = structured_reasons(record, plan);
    reasons.push_back(score_reason("structured", row["structured_score"].as_real()));
    // Without tokens these two reasons are left out, even though a phrase made only of separator
    // characters can still have added to the score.
    if (!query_tokens.empty()) {
      reasons.push_back(score_reason("lexical", row["lexical_score"].as_real()));
      reasons.push_back("token_hits=" + std::to_string(row["lexical_hits"].as_int()));
    }
    // The total also holds the temporal and confidence terms, so it can be higher than the
    // structured and lexical values shown in the reasons. The rows arrive sorted by it and are not
    // sorted again.
    const double score = row["sql_score"].as_real();
    hits.push_back(LegHit{"sql", std::move(record), score, std::move(reasons), {}});
  }
  return hits;
}

}  // namespace vesk::retrieval_orchestrator::adapters

// ---------------------------------------------------------------------------
// The Chroma leg

namespace vesk::retrieval_orchestrator::adapters {

namespace {

// eq_clause("ns", "x") gives {"ns": {"$eq": "x"}}.
Value eq_clause(std::string_view field, std::string_view value) {
  Value inner = Value::object();
  inner["$eq"] = std::string(value);
  Value clause = Value::object();
  clause[std::string(field)] = std::move(inner);
  return clause;
}

// The first inner list under `key`, or an empty list.
Value first_list(const Value& response, const char* key) {
  // The response has one inner list per query vector, and the search sends a single vector, so the
  // first list is the whole answer. A missing key or an unexpected shape gives an empty list
  // instead of an exception.
  if (!response.is_object()) return Value::array();
  auto it = response.find(key);
  if (it == response.end() || !it->is_array() || it->empty() || !(*it)[0].is_array()) return Value::array();
  return (*it)[0];
}

}  // namespace

Value chroma_metadata(const MIRLRecord& record, std::string_view source_text) {
  Value m = Value::object();
  m["kind"] = std::string(vesk::mirl::kind_value(record.kind));
  // An absent ns or scope is written as an explicit null, so the key is present either way, unlike
  // the attribute keys below.
  m["ns"] = record.ns ? Value(*record.ns) : Value(nullptr);
  m["scope"] = record.scope ? Value(*record.scope) : Value(nullptr);
  // The search filters on this value, so entries stored under a different text version are not
  // returned as candidates.
  m["vector_text_version"] = std::string(vesk::vector::VECTOR_TEXT_VERSION);
  m["source_hash"] = vesk::py::sha256_hex(source_text);
  for (const char* key : {"predicate", "subject", "object"}) {
    if (record.attrs.is_object() && record.attrs.contains(key)) m[key] = attribute_text(record, key);
  }
  return m;
}

ChromaSemanticAdapter::ChromaSemanticAdapter(std::shared_ptr<vesk::storage::SQLiteStore> store_,
                                             vesk::models::ModelPtr embedding_model_, std::string persist_directory_,
                                             std::string collection_name_, ChromaClientPtr client_,
                                             bool sync_on_search_, ChromaClientOpener opener_)
    : store(std::move(store_)),
      embedding_model(std::move(embedding_model_)),
      persist_directory(std::move(persist_directory_)),
      collection_name(std::move(collection_name_)),
      client(std::move(client_)),
      sync_on_search(sync_on_search_),
      opener(std::move(opener_)) {}

ChromaClientPtr ChromaSemanticAdapter::_client() {
  // A client that was supplied or opened earlier is reused, and the opener is not called. If
  // opening fails nothing is stored, so the next call tries again.
  if (client) return client;
  ChromaClientPtr opened = opener ? opener(persist_directory) : nullptr;
  if (!opened) {
    throw vesk::py::RuntimeError("chromadb is not installed. Install it to use --semantic-backend chroma.");
  }
  client = opened;
  return client;
}

std::shared_ptr<ChromaCollection> ChromaSemanticAdapter::_collection() {
  Value metadata = Value::object();
  // The search turns a distance into a similarity as 1 - distance, which relies on the cosine
  // space requested here.
  metadata["hnsw:space"] = "cosine";
  return _client()->get_or_create_collection(collection_name, metadata);
}

std::vector<LegHit> ChromaSemanticAdapter::search(const RetrievalPlan& plan, std::int64_t limit) {
  const std::string& query = leg_query_text(plan);
  if (vesk::py::strip(query).empty()) return {};
  // Runs before the query so that the query can see what was synchronised. A blank query has
  // already returned and triggers no synchronisation.
  if (sync_on_search) sync_records(&plan);
  auto collection = _collection();

  Value options = Value::object();
  Value embedding = Value::array();
  for (double x : embedding_model->embed(query)) embedding.push_back(x);
  Value embeddings = Value::array();
  embeddings.push_back(std::move(embedding));
  options["query_embeddings"] = std::move(embeddings);
  // Only the text version, namespace and scope are filtered by the collection; the surplus makes
  // up for candidates that semantic_hits rejects on the other filters.
  options["n_results"] = std::max<std::int64_t>(limit > INT64_MAX / 3 ? INT64_MAX : limit * 3, 10);
  options["include"] = Value::array({"metadatas", "distances", "documents"});
  std::vector<Value> clauses = {eq_clause("vector_text_version", vesk::vector::VECTOR_TEXT_VERSION)};
  if (is_set(plan.filters.namespace_)) clauses.push_back(eq_clause("ns", *plan.filters.namespace_));
  if (is_set(plan.filters.scope)) clauses.push_back(eq_clause("scope", *plan.filters.scope));
  // Chroma expects at least two expressions under "$and", so a lone clause is passed as it is.
  if (clauses.size() == 1) {
    options["where"] = std::move(clauses[0]);
  } else {
    Value all = Value::object();
    all["$and"] = Value::array();
    for (auto& c : clauses) all["$and"].push_back(std::move(c));
    options["where"] = std::move(all);
  }

  const Value response = collection->query(options);
  const Value ids = first_list(response, "ids");
  const Value distances = first_list(response, "distances");
  if (ids.empty()) return {};
  vesk::vector::SearchHits candidates;
  candidates.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A missing or non-numeric distance counts as 1.0, which gives similarity 0: the candidate is
    // kept but ranks low. A distance of 0.25 becomes 0.75, and cosine distances above 1.0 are
    // clamped to 0 instead of going negative.
    const double distance = i < distances.size() && distances[i].is_number() ? distances[i].get<double>() : 1.0;
    candidates.emplace_back(ids[i].is_string() ? ids[i].get<std::string>() : vesk::py::py_str(ids[i]),
                            std::max(0.0, 1.0 - distance));
  }
  return semantic_hits(*store, plan, candidates, limit, "chroma", "chroma");
}

}  // namespace vesk::retrieval_orchestrator::adapters
