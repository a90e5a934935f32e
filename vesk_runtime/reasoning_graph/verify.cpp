// Verifications and verified outcomes. A verification records one check of
// one node (kind, reference, verdict, summary, the digest and byte length of
// its output, exit code, duration, citations) and may retry one earlier
// check of the same identity. A verified outcome is an outcome node backed
// by current passed verifications of its run: written, linked by "supports"
// edges to what supports it, tied to its verifications and accepted, all in
// the caller's one transaction.
#include <cmath>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"

namespace vesk::reasoning_graph {

namespace {

// Counts raw items, before blanks and repeats are dropped.
constexpr std::size_t kMaxOutcomeVerifications = 64;

bool is_integer(const Value& v) noexcept { return py::is_int(v); }
bool is_number(const Value& v) noexcept { return py::is_int(v) || v.is_number_float(); }

// Big integers are held as digits, so they go through strtod. A value beyond double range, such as
// 1 followed by 400 zeros, becomes infinity, which the caller's isfinite check then rejects.
double as_double(const Value& v) {
  if (py::is_big_int(v)) return std::strtod(std::string(py::big_int_digits(v)).c_str(), nullptr);
  return v.get<double>();
}

}  // namespace

// Validates the whole request against the run and the subject node, then writes one row. ns and
// scope are taken from the run, not from the request.
Value record_reasoning_verification(Connection& connection, const VerificationRequest& request) {
  _begin_write(connection);
  const Row run = _run_row(connection, request.run_id);
  const SqlValue run_id = _param(request.run_id);
  const SqlValue subject_id = _param(request.subject_node_id);
  sqlite::Result subject =
      connection.execute("select run_id, ns, scope from reasoning_node where node_id = ?", {subject_id});
  if (subject.rows.empty()) throw py::KeyError("reasoning node not found: " + _text_form(request.subject_node_id));
  const Row& node = subject.rows.front();
  // The node must match the run in all three fields; a node of another run is refused even when ns
  // and scope agree.
  if (!(node["run_id"] == run_id) || !(node["ns"] == run["ns"]) || !(node["scope"] == run["scope"]))
    throw py::ValueError("verification subject does not belong to this session");

  const std::string check_kind = _normalized_word(request.check_kind);
  if (!in_set(REASONING_CHECK_KINDS, check_kind))
    throw py::ValueError("unsupported verification check kind: " + _text_form(request.check_kind));
  const std::string check_ref = _required_text(request.check_ref, "verification check_ref", 512);
  const std::string verdict = _normalized_word(request.verdict);
  if (!in_set(REASONING_VERDICTS, verdict))
    throw py::ValueError("unsupported verification verdict: " + _text_form(request.verdict));
  const std::string summary = _required_text(request.summary, "verification summary", 2048);

  // Only the digest and the length are stored, not the output text. A null result leaves both
  // NULL, while an empty string still gets a digest and length 0. The length is in bytes, so a
  // two-byte UTF-8 character counts as 2.
  SqlValue result_sha256, result_length;
  if (!request.result.is_null()) {
    if (!request.result.is_string()) throw py::TypeError("verification result must be a string");
    const std::string& bytes = request.result.get_ref<const std::string&>();
    result_sha256 = SqlValue(py::sha256_hex(bytes));
    result_length = SqlValue(static_cast<std::int64_t>(bytes.size()));
  }
  // Null is allowed and is stored as such; no range is imposed on the integer here.
  if (!request.exit_code.is_null() && !is_integer(request.exit_code))
    throw py::TypeError("verification exit_code must be an integer");
  SqlValue duration_ms;
  if (!request.duration_ms.is_null()) {
    if (!is_number(request.duration_ms)) throw py::TypeError("verification duration_ms must be numeric");
    const double d = as_double(request.duration_ms);
    // The isfinite test is needed beside the sign test because NaN < 0 is false. Zero is accepted.
    if (!std::isfinite(d) || d < 0) throw py::ValueError("verification duration_ms must be finite and non-negative");
    duration_ms = SqlValue(d);
  }
  const std::vector<std::string> knowledge_refs =
      _reference_ids(request.knowledge_refs, "verification knowledge_refs");
  const std::vector<std::string> evidence_ids =
      _reference_ids(request.evidence_record_ids, "verification evidence_record_ids");
  _validate_references(connection, run["ns"], run["scope"], knowledge_refs, evidence_ids);

  SqlValue retry_of;
  // A retry must stay in the same run and repeat the same subject, check_kind and check_ref; the
  // earlier verdict is not examined.
  if (!request.retry_of.is_null()) {
    const std::string retried_id = _required_text(request.retry_of, "verification retry_of", 128);
    sqlite::Result retried =
        connection.execute("select * from reasoning_verification where verification_id = ?", {retried_id});
    if (retried.rows.empty()) throw py::KeyError("reasoning verification not found: " + retried_id);
    const Row& earlier = retried.rows.front();
    if (!(earlier["run_id"] == run_id)) throw py::ValueError("verification retry does not belong to this session");
    if (!(earlier["subject_node_id"] == subject_id) || !(earlier["check_kind"] == SqlValue(check_kind)) ||
        !(earlier["check_ref"] == SqlValue(check_ref)))
      throw py::ValueError("verification retry must use the same subject and check identity");
    // Each verification can be retried once, which keeps retries a straight chain: if B retries A,
    // a further attempt must name B, not A.
    if (!connection.execute("select verification_id from reasoning_verification where retry_of = ?", {retried_id})
             .rows.empty())
      throw py::ValueError("reasoning verification already has a retry");
    retry_of = SqlValue(retried_id);
  }

  // A non-empty string from the caller is used unchanged as the id. Null, empty or non-string
  // values do not raise an error but fall back to a generated one. created_at and agent_id below
  // follow the same pattern, with the current run's agent as the last fallback.
  const SqlValue verification_id =
      request.verification_id.is_string() && !request.verification_id.get_ref<const std::string&>().empty()
          ? SqlValue(request.verification_id.get<std::string>())
          : SqlValue(_new_id(VERIFICATION_ID_PREFIX));
  const SqlValue created_at =
      request.created_at.is_string() && !request.created_at.get_ref<const std::string&>().empty()
          ? SqlValue(request.created_at.get<std::string>())
          : _timestamp(nullptr);
  const std::int64_t seq = _next_seq(connection, "reasoning_verification", run_id);
  const SqlValue agent_id =
      request.agent_id.is_string() && !request.agent_id.get_ref<const std::string&>().empty()
          ? SqlValue(request.agent_id.get<std::string>())
          : run["agent_id"];
  connection.execute(
      "insert into reasoning_verification (verification_id, run_id, seq, ns, scope, subject_node_id, check_kind, "
      "check_ref, verdict, summary, result_sha256, result_length, exit_code, duration_ms, knowledge_refs_json, "
      "evidence_record_ids_json, agent_id, retry_of, created_at, schema_version) "
      "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {verification_id, run_id, seq, run["ns"], run["scope"], subject_id, check_kind, check_ref, verdict, summary,
       result_sha256, result_length, _param(request.exit_code), duration_ms, _json_list(knowledge_refs),
       _json_list(evidence_ids), agent_id, retry_of, created_at, REASONING_VERIFICATION_SCHEMA_VERSION});
  // Reads the row back through the getter, so the caller receives the stored form.
  return get_reasoning_verification(connection, verification_id.to_value());
}

// Works in two stages. It first checks every cited verification, then writes the outcome node, its
// support edges and its verification links, and accepts it last. A failure in the second stage
// throws after rows have been inserted, so undoing them depends on the caller's transaction.
Value finalize_verified_reasoning_outcome(Connection& connection, const OutcomeRequest& request) {
  _begin_write(connection);
  // The raw items, at most one beyond the bound (the rest is never read).
  const std::vector<Value> items = _iter_items(request.verification_ids, kMaxOutcomeVerifications + 1);
  // Reading up to 65 items is what makes an overlong list detectable. Since repeats still count
  // here, 65 copies of one id are refused.
  if (items.size() > kMaxOutcomeVerifications)
    throw py::ValueError("verified outcomes support at most 64 verifications");
  std::vector<std::string> verification_ids;
  for (const Value& item : items) {
    if (!item.is_string()) throw py::TypeError("verification_ids values must be strings");
    std::string id = py::strip(item.get_ref<const std::string&>());
    // Blanks and repeats are skipped silently and first-seen order is kept: " v1 ", "", "v1", "v2"
    // becomes v1, v2. That order later sets the link seq.
    if (id.empty() || std::find(verification_ids.begin(), verification_ids.end(), id) != verification_ids.end())
      continue;
    verification_ids.push_back(std::move(id));
  }
  if (verification_ids.empty()) throw py::ValueError("verified outcomes require at least one verification");

  const SqlValue run_id = _param(request.run_id);
  std::vector<std::string> subjects;
  for (const std::string& id : verification_ids) {
    sqlite::Result found = connection.execute("select * from reasoning_verification where verification_id = ?", {id});
    if (found.rows.empty()) throw py::KeyError("reasoning verification not found: " + id);
    const Row& row = found.rows.front();
    if (!(row["run_id"] == run_id)) throw py::ValueError("reasoning verification does not belong to this session");
    // Any retry makes the earlier check out of date, whatever the retry's verdict. If v1 passed
    // and v2 retried it and failed, v1 can no longer back an outcome; if v2 passed, v2 must be
    // cited instead.
    const bool retried =
        !connection.execute("select 1 from reasoning_verification where retry_of = ?", {id}).rows.empty();
    if (!(row["verdict"] == SqlValue("passed")) || retried)
      throw py::ValueError("verified outcomes require current passed verifications");
    // May collect the same subject several times, when several checks cover one node; repeats are
    // removed when merged into support_ids.
    subjects.push_back(_text_form(_column(row, "subject_node_id")));
  }
  std::vector<std::string> support_ids = _reference_ids(request.supporting_node_ids, "supporting_node_ids");
  // Taken once, so the node, edges, links and acceptance row all carry the same time.
  const Value created_at = _timestamp(request.created_at).to_value();

  NodeRequest node;
  node.run_id = request.run_id;
  node.kind = "outcome";
  node.summary = request.summary;
  node.confidence = request.confidence;
  node.agent_id = request.agent_id;
  node.knowledge_refs = request.knowledge_refs;
  node.evidence_record_ids = request.evidence_record_ids;
  node.created_at = created_at;
  // The node has to exist first, because the edges, links and transition below all refer to its
  // id.
  const Value outcome_id = _text_form(add_reasoning_node(connection, node)["node_id"]);

  // Every verified subject becomes a supporter even if the caller did not list it. With at least
  // one verification required, support_ids cannot be empty here.
  for (const std::string& subject : subjects)
    if (std::find(support_ids.begin(), support_ids.end(), subject) == support_ids.end()) support_ids.push_back(subject);
  for (const std::string& support : support_ids) {
    EdgeRequest edge;
    edge.run_id = request.run_id;
    // The edge runs from supporter to outcome. _has_support matches on dst_node_id, so a reversed
    // edge would not count for the outcome.
    edge.src_node_id = support;
    edge.relation = "supports";
    edge.dst_node_id = outcome_id;
    edge.agent_id = request.agent_id;
    edge.created_at = created_at;
    add_reasoning_edge(connection, edge);
  }
  // Pre-increment numbers the links from 1 in the order the ids were first given.
  std::int64_t seq = 0;
  for (const std::string& id : verification_ids) {
    connection.execute(
        "insert into reasoning_outcome_verification (outcome_node_id, verification_id, seq, created_at, "
        "schema_version) values (?, ?, ?, ?, ?)",
        {_param(outcome_id), id, ++seq, _param(created_at), REASONING_VERIFICATION_SCHEMA_VERSION});
  }
  // Must come after the edges, since accepting goes through the same status map and support check
  // as any other transition.
  TransitionRequest accept;
  accept.node_id = outcome_id;
  accept.status = "accepted";
  accept.reason = "session outcome verified";
  accept.actor = request.agent_id;
  accept.created_at = created_at;
  transition_reasoning_node(connection, accept);
  return get_reasoning_node(connection, outcome_id, true);
}

}  // namespace vesk::reasoning_graph
