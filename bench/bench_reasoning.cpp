// The reasoning ledger beside plain SQLite in the same run, on one WAL file:
//   - record_reasoning_retrieval with 128 candidates (every field and
//     candidate checked against its stored record and the pinned policy,
//     nodes, links, the decision and candidate rows written, the decision
//     accepted and read back, one commit), beside plain prepared inserts of
//     the same rows in one immediate transaction with one commit;
//   - the run ledger view of a run of 10,000 nodes (each with its state
//     history) and 9,999 edges, built into dictionaries, beside plain
//     selects of the same rows (nodes, their states, their outcome links,
//     edges) with every column read.
//   - a reasoning session's retrieval end to end (the orchestrated search over
//     stored records, the ranked pool of 128 candidates each hashed from its
//     record, and the recording as one write through the store's retried
//     writer), beside the same plain inserts;
//   - a reasoning session's ledger of the same 10,000 nodes, beside the same
//     plain selects.
// Prints decisions per second, ledger reads per second and the ratios
// store / plain and session / plain.
//
// Usage: bench_reasoning [decisions (default 200)] [ledger_nodes (default 10000)]
//                        [session retrievals (default 50)]
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "bench/bench_sqlite.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/reasoning_graph/read.hpp"
#include "vesk_runtime/retrieval_policy.hpp"
#include "vesk_runtime/runtime.hpp"
#include "vesk_runtime/sdk/facade.hpp"
#include "vesk_runtime/sdk/reasoned_retrieval.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace rg = vesk::reasoning_graph;
namespace rp = vesk::retrieval_policy;
using vesk::py::Value;

// The SQL in PlainDecisionWriter repeats this number as literal totals, and the call to decide in
// main passes 128 itself, so a change here must be made there too.
constexpr int kCandidates = 128;

// A steady clock never runs backwards, so differences are valid durations. A single value means
// nothing by itself.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Uses VESK_TEST_TMP if it is set, otherwise the system's temporary directory. The process id
// keeps runs at the same time apart, and main removes the whole directory at the end.
fs::path temp_dir() {
  const char* base = std::getenv("VESK_TEST_TMP");
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                 ("vesk-bench-reasoning-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

using vesk::bench::exec;

sqlite3* open_plain(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  exec(db, "pragma journal_mode=WAL");
  exec(db, "pragma foreign_keys=ON");
  return db;
}

// The caller owns the returned statement and must finalize it before closing the connection. An
// SQL error ends the program, so callers need no check.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  return s;
}

// Fills parameters 1, 2, 3 and so on in list order; callers bind the rest by number.
// SQLITE_TRANSIENT makes SQLite copy each text, which is needed because the strings in the list
// are gone once the call ends, before the statement is stepped.
void bind_texts(sqlite3_stmt* s, std::initializer_list<std::string> values) {
  int i = 1;
  for (const std::string& v : values) sqlite3_bind_text(s, i++, v.c_str(), -1, SQLITE_TRANSIENT);
}

// For statements that return no rows: a returned row ends the program just as an error does. Reset
// makes the statement ready for its next row, and clearing the bindings turns a parameter that is
// not bound again into NULL instead of the previous row's value.
void step_done(sqlite3* db, sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) {
    std::fprintf(stderr, "step: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

std::string record_id(int i) { return "rec:" + std::to_string(i); }
// These exact bytes are both stored as payload_json in main and hashed in recording(). The two
// must stay identical, because the store checks each candidate against its stored record.
std::string payload(int i) { return R"({"id":"rec:)" + std::to_string(i) + R"(","text":"stored record text"})"; }

// Builds one complete recording that the timed loop submits repeatedly. Scores, record hashes and
// the fingerprint are all derived here from the same values, so changing one by hand would make
// the recording contradict itself.
rg::RetrievalRecording recording(const std::string& run_id) {
  rg::RetrievalRecording r;
  r.run_id = run_id;
  r.query = "Which records mention the launch window?";
  r.normalized_query = "which records mention the launch window";
  r.leg_limits = Value::object({{"sql", 64}, {"vector", 64}});
  r.mode = "hybrid";
  r.intent = "hybrid";
  r.budget = 8;
  r.graph_hops = 1;
  r.semantic_graph_seeding = false;
  r.semantic_backend = "vesk";
  r.semantic_adapter = "local";
  r.embedding_model = "hash-embedding";
  r.embedding_dimension = 256;
  std::vector<rp::FingerprintCandidate> lines;
  for (int i = 1; i <= kCandidates; ++i) {
    rg::ReasoningRetrievalCandidate c;
    c.record_id = record_id(i);
    c.rank = i;
    const double sql = rp::rank_normalized_contribution(i);
    // The candidate is ranked one place lower in the vector leg than in the SQL leg: candidate 1
    // has SQL rank 1 and vector rank 2.
    const double vector = rp::rank_normalized_contribution(i + 1);
    c.score = rp::fusion_score(rp::SourceContributions{{"sql", sql}, {"vector", vector}});
    // The first eight ranks are selected, which equals r.budget above. The plain writer repeats
    // this choice in its flags, its summary text and its evidence list.
    c.selected = i <= 8;
    c.sources = Value::object({{"sql", sql}, {"vector", vector}});
    c.record_sha256 = vesk::py::sha256_hex(payload(i));
    c.reasons = Value::array({"lexical_score", "semantic_score"});
    // The fingerprint line takes the score from c, so it has to be added before c is moved into
    // the recording below.
    lines.push_back({record_id(i), c.score.get<double>(), {{"sql", sql}, {"vector", vector}}});
    r.candidates.emplace_back(std::move(c));
  }
  // The total equals the number of candidates listed, which is why candidates_truncated is false.
  r.total_candidates = kCandidates;
  r.candidates_truncated = false;
  // Computed after the loop because it covers the whole ranked list: ids, scores and source
  // contributions in rank order.
  r.candidate_set_sha256 = rp::candidate_set_fingerprint(lines);
  r.leg_latency_ms = Value::object({{"sql", 1.25}, {"vector", 3.5}});
  r.total_latency_ms = 5.0;
  return r;
}

// The rows one decision writes, as plain prepared inserts: two nodes with
// their first states, the production link, the decision row, the candidate
// rows and the acceptance, in one immediate transaction.
struct PlainDecisionWriter {
  // The connection and the five statements belong to this object; the destructor releases them.
  sqlite3* db;
  sqlite3_stmt* node;
  sqlite3_stmt* state;
  sqlite3_stmt* edge;
  sqlite3_stmt* decision;
  sqlite3_stmt* candidate;
  std::string run_id;
  // Number of the last decision written. It also forms the row ids, so a new writer on the same
  // database must continue from the previous writer's value or its ids would repeat.
  int seq = 0;

  // The connection is opened in the initializer list because the body prepares statements on it.
  // Each statement is prepared once and reused by every write, so preparation stays out of the
  // time per decision.
  PlainDecisionWriter(const std::string& path, std::string run) : db(open_plain(path)), run_id(std::move(run)) {
    // Fixed columns are literals, so the parameters are 1 node id, 2 run, 3 seq, 4 kind, 5
    // summary, 6 operation and 7 evidence ids. write() binds by these numbers, so turning a
    // literal into a parameter shifts those after it.
    node = prepare(db,
                   "insert into reasoning_node (node_id, run_id, seq, kind, summary, ns, scope, agent_id, operation, "
                   "knowledge_refs_json, evidence_record_ids_json, created_at, schema_version) values (?, ?, ?, ?, ?, "
                   "'bench', 'thread', null, ?, '[]', ?, '2026-01-01T00:00:00+00:00', 1)");
    state = prepare(db,
                    "insert into reasoning_state (state_id, node_id, seq, status, reason, actor, created_at, "
                    "schema_version) values (?, ?, ?, ?, ?, null, '2026-01-01T00:00:00+00:00', 1)");
    // The relation is a literal between the two node ids, which makes the source parameter 4 and
    // the target parameter 5.
    edge = prepare(db,
                   "insert into reasoning_edge (edge_id, run_id, seq, src_node_id, relation, dst_node_id, agent_id, "
                   "created_at, schema_version) values (?, ?, ?, ?, 'produces', ?, null, "
                   "'2026-01-01T00:00:00+00:00', 1)");
    // The literals repeat what recording() sets: budget 8, one graph hop, limits of 64, 128
    // candidates with 8 selected, and the same latencies. Keep both in step so that store and
    // plain write comparable rows.
    decision = prepare(
        db,
        "insert into reasoning_retrieval (retrieval_id, run_id, seq, ns, scope, query_node_id, decision_node_id, "
        "query_sha256, normalized_query, planner, mode, intent, budget, graph_hops, semantic_graph_seeding, "
        "filter_ids_json, filter_kinds_json, sql_limit, vector_limit, policy, policy_fingerprint, "
        "candidate_set_sha256, semantic_backend, semantic_adapter, embedding_model, embedding_dimension, "
        "total_candidates, recorded_candidates, selected_count, candidates_truncated, sql_latency_ms, "
        "vector_latency_ms, total_latency_ms, created_at, graph_include_history, schema_version) values (?, ?, ?, "
        "'bench', 'thread', ?, ?, ?, 'q', 'retrieval-planner/1', 'hybrid', 'hybrid', 8, 1, 0, '[]', '[]', 64, 64, "
        "'reciprocal-rank-fusion/2', ?, ?, 'vesk', 'local', 'hash-embedding', 256, 128, 128, 8, 0, 1.25, 3.5, 5.0, "
        "'2026-01-01T00:00:00+00:00', 0, 1)");
    // The parameters are 1 candidate id, 2 retrieval id, 3 record id, 4 record hash, 5 rank, 6
    // score, 7 selected, 8 sources and 9 disposition reason.
    candidate = prepare(db,
                        "insert into reasoning_retrieval_candidate (candidate_id, retrieval_id, record_id, record_ns, "
                        "record_scope, record_sha256, rank, score, selected, sources_json, reasons_json, "
                        "disposition_reason, created_at, schema_version) values (?, ?, ?, 'bench', 'thread', ?, ?, ?, "
                        "?, ?, '[\"lexical_score\",\"semantic_score\"]', ?, '2026-01-01T00:00:00+00:00', 1)");
  }
  ~PlainDecisionWriter() {
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has any.
    for (sqlite3_stmt* s : {node, state, edge, decision, candidate}) sqlite3_finalize(s);
    sqlite3_close(db);
  }

  // Both vectors need at least kCandidates entries, with the entry for rank i at index i - 1. One
  // call inserts 135 rows: two nodes, three states, one edge, one decision and 128 candidates.
  void write(const std::vector<std::string>& digests, const std::vector<std::string>& sources) {
    ++seq;
    const std::string tag = "plain-" + std::to_string(seq);
    // Takes the write lock at the start, so waiting for another connection happens here and not at
    // the first insert.
    exec(db, "begin immediate");
    const std::string question = "reason:q-" + tag, chosen = "reason:d-" + tag;
    bind_texts(node, {question, run_id});
    // Each decision uses two node numbers, odd for the question and even for the chosen node:
    // decision 3 writes nodes 5 and 6.
    sqlite3_bind_int(node, 3, 2 * seq - 1);
    sqlite3_bind_text(node, 4, "question", -1, SQLITE_STATIC);
    sqlite3_bind_text(node, 5, "Which records mention the launch window?", -1, SQLITE_STATIC);
    sqlite3_bind_text(node, 6, "retrieval:hybrid", -1, SQLITE_STATIC);
    sqlite3_bind_text(node, 7, "[]", -1, SQLITE_STATIC);
    step_done(db, node);
    // A state names its node, so the node row goes in first. The edge and the decision row
    // likewise follow the nodes they refer to.
    bind_texts(state, {"reason-state:q-" + tag, question});
    sqlite3_bind_int(state, 3, 1);
    sqlite3_bind_text(state, 4, "open", -1, SQLITE_STATIC);
    sqlite3_bind_text(state, 5, "node created", -1, SQLITE_STATIC);
    step_done(db, state);
    bind_texts(node, {chosen, run_id});
    sqlite3_bind_int(node, 3, 2 * seq);
    sqlite3_bind_text(node, 4, "decision", -1, SQLITE_STATIC);
    sqlite3_bind_text(node, 5, "Selected 8 of 128 ranked retrieval candidates using reciprocal-rank-fusion/2.", -1,
                      SQLITE_STATIC);
    sqlite3_bind_text(node, 6, "reciprocal-rank-fusion/2", -1, SQLITE_STATIC);
    // The ids of the eight selected records, matching the rows flagged i <= 8 below.
    const std::string evidence = R"(["rec:1","rec:2","rec:3","rec:4","rec:5","rec:6","rec:7","rec:8"])";
    sqlite3_bind_text(node, 7, evidence.c_str(), -1, SQLITE_TRANSIENT);
    step_done(db, node);
    bind_texts(state, {"reason-state:d-" + tag, chosen});
    sqlite3_bind_int(state, 3, 1);
    sqlite3_bind_text(state, 4, "open", -1, SQLITE_STATIC);
    sqlite3_bind_text(state, 5, "node created", -1, SQLITE_STATIC);
    step_done(db, state);
    bind_texts(edge, {"reason-edge:" + tag, run_id});
    sqlite3_bind_int(edge, 3, seq);
    // The ids are local strings, so they are bound as copies. SQLITE_STATIC is used here only for
    // string literals, which outlive the statement.
    sqlite3_bind_text(edge, 4, question.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(edge, 5, chosen.c_str(), -1, SQLITE_TRANSIENT);
    step_done(db, edge);
    const std::string retrieval = "reason-retrieval:" + tag;
    bind_texts(decision, {retrieval, run_id});
    sqlite3_bind_int(decision, 3, seq);
    sqlite3_bind_text(decision, 4, question.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(decision, 5, chosen.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(decision, 6, std::string(64, 'a').c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(decision, 7, rp::FUSION_POLICY_FINGERPRINT().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(decision, 8, std::string(64, 'b').c_str(), -1, SQLITE_TRANSIENT);
    step_done(db, decision);
    for (int i = 1; i <= kCandidates; ++i) {
      bind_texts(candidate, {"reason-candidate:" + tag + "-" + std::to_string(i), retrieval, record_id(i),
                             digests[i - 1]});
      sqlite3_bind_int(candidate, 5, i);
      // Sum of the reciprocal ranks of both legs, with the vector leg one place lower: rank 1
      // gives 1/61 + 1/62, about 0.0325.
      sqlite3_bind_double(candidate, 6, 1.0 / (60 + i) + 1.0 / (61 + i));
      sqlite3_bind_int(candidate, 7, i <= 8 ? 1 : 0);
      sqlite3_bind_text(candidate, 8, sources[i - 1].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(candidate, 9, i <= 8 ? "selected within budget" : "below ranked cutoff", -1, SQLITE_STATIC);
      step_done(db, candidate);
    }
    // Acceptance is a second state row with seq 2, added after the open state. The earlier row is
    // not updated, so the history holds both.
    bind_texts(state, {"reason-state:a-" + tag, chosen});
    sqlite3_bind_int(state, 3, 2);
    sqlite3_bind_text(state, 4, "accepted", -1, SQLITE_STATIC);
    sqlite3_bind_text(state, 5, "retrieval policy executed", -1, SQLITE_STATIC);
    step_done(db, state);
    // The only commit for all the rows of this decision, so each timed write pays for one.
    exec(db, "commit");
  }
};

// Plain reads of a run's ledger rows: every column of each row touched.
std::size_t plain_ledger(sqlite3* db, sqlite3_stmt* nodes, sqlite3_stmt* states, sqlite3_stmt* links,
                         sqlite3_stmt* edges, const std::string& run_id) {
  std::size_t bytes = 0;
  auto drain = [&](sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      // Asking for the byte length makes SQLite fetch the column. Numbers are converted to text to
      // get a length and NULL counts as 0, so the sum measures text size and not storage size.
      for (int c = 0; c < sqlite3_column_count(s); ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
    }
    sqlite3_reset(s);
  };
  // The node query runs to its end before the queries per node start. Each node then costs two
  // more statements, so 10,000 nodes take 20,002 with the node and edge queries.
  std::vector<std::string> ids;
  sqlite3_bind_text(nodes, 1, run_id.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(nodes) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(nodes); ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(nodes, c));
    // Relies on the node id being the first column of the caller's node query.
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(nodes, 0)));
  }
  sqlite3_reset(nodes);
  for (const std::string& id : ids) {
    sqlite3_bind_text(states, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    drain(states);
    sqlite3_bind_text(links, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    drain(links);
  }
  sqlite3_bind_text(edges, 1, run_id.c_str(), -1, SQLITE_TRANSIENT);
  drain(edges);
  (void)db;
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments are positional, so giving a later one means giving those before it. The decision
  // and retrieval counts must be positive because the measured times are divided by them.
  const int decisions = argc > 1 ? std::atoi(argv[1]) : 200;
  const int ledger_nodes = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int retrievals = argc > 3 ? std::atoi(argv[3]) : 50;
  const fs::path dir = temp_dir();
  const std::string path = (dir / "rg.db").string();
  {
    // Creates the database that open_plain later opens. The enclosing block makes the store go out
    // of scope before the directory is deleted.
    vesk::storage::SQLiteStore store(path);
    const std::string run_id = store.create_workspace_run({.ns = "bench", .scope = "thread"})["run_id"];
    // The plain rows get a run of their own, so their sequence numbers, which start at 1, do not
    // mix with those the store assigns in run_id.
    const std::string plain_run = store.create_workspace_run({.ns = "bench", .scope = "thread"})["run_id"];
    std::vector<std::string> digests, sources;
    {
      // Stores the records that the candidates point to. This must be committed before the first
      // recording, since each candidate is checked against its stored record.
      sqlite3* db = open_plain(path);
      exec(db, "begin");
      sqlite3_stmt* put = prepare(db,
                                  "insert into ir_records (id, kind, ns, scope, status, conf, created_at, updated_at, "
                                  "payload_json) values (?, 'CLAIM', 'bench', 'thread', 'active', 1.0, 't', 't', ?)");
      for (int i = 1; i <= kCandidates; ++i) {
        bind_texts(put, {record_id(i), payload(i)});
        step_done(db, put);
        digests.push_back(vesk::py::sha256_hex(payload(i)));
        // std::to_string writes six decimals, so the first entry is
        // {"sql":0.016393,"vector":0.016129}.
        sources.push_back(R"({"sql":)" + std::to_string(1.0 / (60 + i)) + R"(,"vector":)" +
                          std::to_string(1.0 / (61 + i)) + "}");
      }
      sqlite3_finalize(put);
      exec(db, "commit");
      sqlite3_close(db);
    }
    // Built once outside the timing, so the loop measures the store's work and not the hashing in
    // recording().
    const rg::RetrievalRecording r = recording(run_id);
    store.record_reasoning_retrieval(r);  // warm the statement caches
    double t0 = now_s();
    for (int i = 0; i < decisions; ++i) store.record_reasoning_retrieval(r);
    const double ours = (now_s() - t0) / decisions;
    double plain = 0;
    int plain_seq = 0;  // the plain run's decisions keep counting across measurements
    const auto plain_decision = [&] {
      // Opening the connection, preparing the statements and one complete write all happen before
      // the clock starts, so only warm writes are timed.
      PlainDecisionWriter writer(path, plain_run);
      writer.seq = plain_seq;
      writer.write(digests, sources);
      // This is the t0 shared with the rest of main, so a caller must finish its own measurement
      // before calling plain_decision.
      t0 = now_s();
      for (int i = 0; i < decisions; ++i) writer.write(digests, sources);
      const double per_decision = (now_s() - t0) / decisions;
      // With 200 decisions the first call writes numbers 1 to 201, including the untimed one, and
      // the next call starts at 202.
      plain_seq = writer.seq;
      return per_decision;
    };
    plain = plain_decision();
    // Both times are seconds per decision, so a ratio above 1 means the store is slower than the
    // plain inserts.
    std::printf("record_reasoning_retrieval, %d candidates: %.0f decisions/s; plain inserts of the same rows: "
                "%.0f decisions/s; time ratio store/plain = %.2f\n",
                kCandidates, 1.0 / ours, 1.0 / plain, ours / plain);

    // A run of ledger_nodes nodes in a chain of "supports" edges, written plainly.
    const std::string big_run = store.create_workspace_run({.ns = "bench", .scope = "thread"})["run_id"];
    {
      sqlite3* db = open_plain(path);
      // One transaction around all the rows avoids a commit per row while preparing the data; none
      // of this is timed.
      exec(db, "begin");
      sqlite3_stmt* node = prepare(db,
                                   "insert into reasoning_node (node_id, run_id, seq, kind, summary, confidence, ns, "
                                   "scope, agent_id, operation, knowledge_refs_json, evidence_record_ids_json, "
                                   "created_at, schema_version) values (?, ?, ?, 'premise', ?, 0.5, 'bench', 'thread', "
                                   "'agent', 'bench', '[]', '[\"rec:1\"]', '2026-01-01T00:00:00+00:00', 1)");
      sqlite3_stmt* state = prepare(db,
                                    "insert into reasoning_state (state_id, node_id, seq, status, reason, actor, "
                                    "created_at, schema_version) values (?, ?, 1, 'open', 'node created', 'agent', "
                                    "'2026-01-01T00:00:00+00:00', 1)");
      sqlite3_stmt* edge = prepare(db,
                                   "insert into reasoning_edge (edge_id, run_id, seq, src_node_id, relation, "
                                   "dst_node_id, agent_id, created_at, schema_version) values (?, ?, ?, ?, 'supports', "
                                   "?, 'agent', '2026-01-01T00:00:00+00:00', 1)");
      for (int i = 1; i <= ledger_nodes; ++i) {
        const std::string id = "reason:n" + std::to_string(i);
        bind_texts(node, {id, big_run});
        sqlite3_bind_int(node, 3, i);
        sqlite3_bind_text(node, 4, ("premise number " + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
        step_done(db, node);
        bind_texts(state, {"reason-state:n" + std::to_string(i), id});
        step_done(db, state);
        // The first node has no predecessor, so n nodes give n - 1 edges. Node 2 writes edge 1,
        // from node 1 to node 2, which also puts both ends in place before the edge.
        if (i > 1) {
          bind_texts(edge, {"reason-edge:n" + std::to_string(i), big_run});
          sqlite3_bind_int(edge, 3, i - 1);
          sqlite3_bind_text(edge, 4, ("reason:n" + std::to_string(i - 1)).c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(edge, 5, id.c_str(), -1, SQLITE_TRANSIENT);
          step_done(db, edge);
        }
      }
      for (sqlite3_stmt* s : {node, state, edge}) sqlite3_finalize(s);
      exec(db, "commit");
      sqlite3_close(db);
    }
    constexpr int kReads = 10;
    // Summing the node counts uses every result, and dividing by kReads shows in the output how
    // many nodes each read returned.
    std::size_t nodes_seen = 0;
    t0 = now_s();
    for (int i = 0; i < kReads; ++i) {
      // The call builds the complete ledger as a dictionary on the store's own connection; only
      // the size of its node list leaves the callback.
      nodes_seen += store.with_connection(
          [&](vesk::sqlite::Connection& c) { return rg::reasoning_graph(c, big_run)["nodes"].size(); });
    }
    const double ours_read = (now_s() - t0) / kReads;
    std::size_t bytes = 0;
    // Seconds per plain read of the big run's ledger rows (bytes read added to `bytes`).
    const auto plain_ledger_time = [&] {
      sqlite3* db = open_plain(path);
      sqlite3_stmt* nodes = prepare(db, "select * from reasoning_node where run_id = ? order by seq");
      sqlite3_stmt* states = prepare(db, "select * from reasoning_state where node_id = ? order by seq");
      // This benchmark writes no verification rows, so the query finds nothing for these nodes,
      // but its cost per node still counts in the plain time.
      sqlite3_stmt* links = prepare(
          db, "select verification_id from reasoning_outcome_verification where outcome_node_id = ? order by seq");
      sqlite3_stmt* edges = prepare(db, "select * from reasoning_edge where run_id = ? order by seq");
      const double start = now_s();
      // The total keeps growing with each call of this lambda. It is printed after the first call,
      // where dividing by kReads gives the bytes of one read.
      for (int i = 0; i < kReads; ++i) bytes += plain_ledger(db, nodes, states, links, edges, big_run);
      const double per_read = (now_s() - start) / kReads;
      for (sqlite3_stmt* s : {nodes, states, links, edges}) sqlite3_finalize(s);
      sqlite3_close(db);
      return per_read;
    };
    const double plain_read = plain_ledger_time();
    std::printf("reasoning_graph over %d nodes: %.1f ms (%.2f reads/s); plain selects of the same rows: %.1f ms; "
                "time ratio store/plain = %.2f (%zu nodes, %zu bytes)\n",
                ledger_nodes, ours_read * 1e3, 1.0 / ours_read, plain_read * 1e3, ours_read / plain_read,
                nodes_seen / kReads, bytes / kReads);

    // The SDK over the same database: a session's retrieval end to end and
    // a session's view of the big run, each beside its plain peer measured
    // again in this run.
    vesk::runtime::RuntimeOptions options;
    // Uses the same file as the store above, so the session later finds big_run in it.
    options.store_path = path;
    options.allow_pgvector_env = false;
    // Shared because both the SDK object and the session opened on big_run below take it.
    auto runtime = std::make_shared<vesk::runtime::VeskRuntime>(options);
    std::string text;
    for (int i = 0; i < 300; ++i) {
      // Each sentence contains all the words of the query used below, so the whole text is
      // relevant to the search.
      text += "Launch window " + std::to_string(i) + " opens for probe " + std::to_string(i) + " at dawn. ";
    }
    // The namespace has to be the one given to start_reasoning and to the search plan below, so
    // that they look where the text was stored.
    runtime->ingest_text(text, "local://bench", "bench.sdk", "thread");
    vesk::sdk::VeskSDK sdk(runtime);
    const vesk::sdk::ReasoningSession session = sdk.start_reasoning("when do the windows open", "bench.sdk");
    vesk::sdk::RetrieveRequest request;
    request.query = "launch window probe opens at dawn";
    request.budget = 64;  // legs of 128 hits each: more ranked candidates than the pool keeps
    // Runs once before the timing. Its result supplies the candidate counts for the printed line.
    const vesk::sdk::ReasonedRetrieval first = session.retrieve(request);
    t0 = now_s();
    for (int i = 0; i < retrievals; ++i) session.retrieve(request);
    const double ours_retrieve = (now_s() - t0) / retrievals;
    // The search alone, to show how the end-to-end time divides.
    vesk::retrieval_orchestrator::planner::PlanOptions plan;
    // Query, namespace and budget repeat those of the session's request, so that the time of the
    // search alone can be set against the whole retrieval. Change them together.
    plan.scope = "thread";
    plan.namespace_ = "bench.sdk";
    plan.budget = 64;
    plan.mode = "mix";
    plan.semantic_graph_seeding = true;
    // Created before the clock starts, so the loop times the searches and not the setup.
    const auto orchestrator = vesk::sdk::default_orchestrator(*runtime, "vesk");
    t0 = now_s();
    for (int i = 0; i < retrievals; ++i) orchestrator->decide("launch window probe opens at dawn", plan, 128);
    const double search_only = (now_s() - t0) / retrievals;
    // The plain peer is measured again right after the session, so that both times come from a
    // database of similar size and state. It must follow search_only, because it overwrites t0.
    const double plain_again = plain_decision();
    std::printf("ReasoningSession.retrieve end to end, %zu of %lld ranked candidates recorded: %.0f retrievals/s "
                "(the search alone: %.1f ms of %.1f ms); plain inserts of %d candidate rows: %.0f decisions/s; "
                "time ratio session/plain = %.2f\n",
                first.reasoning["candidates"].size(), static_cast<long long>(first.result.total_candidates),
                1.0 / ours_retrieve, search_only * 1e3, ours_retrieve * 1e3, kCandidates, 1.0 / plain_again,
                ours_retrieve / plain_again);
    // Opens a session on the run that was filled above instead of starting a new one, so it reads
    // the same nodes as the plain selects.
    const vesk::sdk::ReasoningSession big(runtime, big_run);
    t0 = now_s();
    std::size_t session_nodes = 0;
    for (int i = 0; i < kReads; ++i) session_nodes += big.graph()["nodes"].size();
    const double session_read = (now_s() - t0) / kReads;
    const double plain_read_again = plain_ledger_time();
    std::printf("ReasoningSession.graph over %zu nodes: %.1f ms; plain selects of the same rows: %.1f ms; "
                "time ratio session/plain = %.2f\n",
                session_nodes / kReads, session_read * 1e3, plain_read_again * 1e3, session_read / plain_read_again);
    // Closed after the last use of the session objects and before the block ends, so the database
    // is released before its directory is removed.
    runtime->close();
  }
  std::error_code ec;
  // The overload with an error code does not throw, so a failed cleanup is ignored and the program
  // still returns 0.
  fs::remove_all(dir, ec);
  return 0;
}
