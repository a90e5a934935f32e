// The reasoning ledger's vocabulary, its seven tables with their indexes and
// triggers, and the set-up the store runs at every start: the migration of
// older retrieval tables, the set-up script and the schema validators.
#include <algorithm>
#include <functional>
#include <map>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"

namespace vesk::reasoning_graph {

// ---------------------------------------------------------------------------
// Vocabulary

const std::vector<std::string_view>& _STATUS_TRANSITIONS(std::string_view status) {
  // The lists are static, so the returned reference stays valid for the life of the process. No
  // list holds "open" or the status it belongs to, so the table offers no way back to open and
  // does not allow the same status to be recorded twice in a row.
  static const std::vector<std::string_view> from_open = {"supported", "challenged", "accepted", "rejected",
                                                          "superseded"};
  static const std::vector<std::string_view> from_supported = {"challenged", "accepted", "rejected", "superseded"};
  static const std::vector<std::string_view> from_challenged = {"supported", "accepted", "rejected", "superseded"};
  static const std::vector<std::string_view> only_superseded = {"superseded"};
  static const std::vector<std::string_view> none;
  // Supported and challenged may alternate (supported, challenged, supported), while accepted and
  // rejected lead only to superseded: an accepted node cannot turn into a rejected one.
  if (status == "open") return from_open;
  if (status == "supported") return from_supported;
  if (status == "challenged") return from_challenged;
  if (status == "accepted" || status == "rejected") return only_superseded;
  // Superseded is final. An unknown status ends here as well and gets the same empty list, so a
  // misspelt status permits nothing instead of raising.
  return none;
}
// Every list is made before the first return: any status makes them all.
[[maybe_unused]] const bool kStatusTransitionsMade = vesk::fork::make_at_import(+[] { (void)_STATUS_TRANSITIONS(""); });

// Looks `to` up among the successors of `from`. The order of the arguments matters: open to
// accepted is true, accepted to open is false. An unknown name on either side gives false.
bool transition_allowed(std::string_view from, std::string_view to) noexcept {
  const auto& next = _STATUS_TRANSITIONS(from);
  return std::find(next.begin(), next.end(), to) != next.end();
}

// Compares the fields one by one through py_equal and stops at the first difference. A field that
// joins the comparison has to be named here, otherwise two candidates that differ only in that
// field count as equal.
bool operator==(const ReasoningRetrievalCandidate& a, const ReasoningRetrievalCandidate& b) noexcept {
  return py::py_equal(a.record_id, b.record_id) && py::py_equal(a.rank, b.rank) && py::py_equal(a.score, b.score) &&
         py::py_equal(a.selected, b.selected) && py::py_equal(a.sources, b.sources) &&
         py::py_equal(a.record_sha256, b.record_sha256) && py::py_equal(a.reasons, b.reasons);
}

// ---------------------------------------------------------------------------
// The set-up script

// Triggers raise with abort: the statement fails as a constraint violation
// carrying the message and its own changes are undone. The guards run before
// the row's own checks, so a row that breaks a guard reports the guard.
const char* const REASONING_SCHEMA_SCRIPT = R"sql(
create table if not exists reasoning_node (
  node_id text primary key,
  run_id text not null references workspace_run(run_id),
  seq integer not null,
  kind text not null check (kind in ('objective', 'question', 'premise', 'hypothesis', 'inference', 'decision', 'outcome')),
  summary text not null,
  confidence real check (confidence is null or (confidence >= 0 and confidence <= 1)),
  ns text not null,
  scope text not null,
  agent_id text,
  operation text,
  knowledge_refs_json text not null,
  evidence_record_ids_json text not null,
  created_at text not null,
  schema_version integer not null default 1,
  unique (run_id, seq)
);
create table if not exists reasoning_edge (
  edge_id text primary key,
  run_id text not null references workspace_run(run_id),
  seq integer not null,
  src_node_id text not null references reasoning_node(node_id),
  relation text not null check (relation in ('decomposes', 'uses', 'supports', 'opposes', 'derives', 'tests', 'selects', 'answers', 'supersedes', 'produces')),
  dst_node_id text not null references reasoning_node(node_id),
  agent_id text,
  created_at text not null,
  schema_version integer not null default 1,
  unique (run_id, seq),
  unique (src_node_id, relation, dst_node_id)
);
create table if not exists reasoning_state (
  state_id text primary key,
  node_id text not null references reasoning_node(node_id),
  seq integer not null,
  status text not null check (status in ('open', 'supported', 'challenged', 'accepted', 'rejected', 'superseded')),
  reason text,
  actor text,
  created_at text not null,
  schema_version integer not null default 1,
  unique (node_id, seq)
);
create table if not exists reasoning_retrieval (
  retrieval_id text primary key,
  run_id text not null references workspace_run(run_id),
  seq integer not null check (seq >= 1),
  ns text not null,
  scope text not null,
  query_node_id text not null references reasoning_node(node_id),
  decision_node_id text not null unique references reasoning_node(node_id),
  query_sha256 text not null,
  normalized_query text not null,
  planner text not null,
  mode text not null check (mode in ('vector', 'graph', 'hybrid', 'mix')),
  intent text not null check (intent in ('structured', 'semantic', 'hybrid', 'graph', 'mix')),
  budget integer not null check (budget between 1 and 64),
  graph_hops integer not null check (graph_hops between 0 and 3),
  semantic_graph_seeding integer not null check (semantic_graph_seeding in (0, 1)),
  graph_at text,
  graph_include_history integer not null default 0 check (graph_include_history in (0, 1)),
  filter_ids_json text not null,
  filter_kinds_json text not null,
  filter_predicate text,
  filter_subject text,
  filter_object_text text,
  sql_limit integer,
  vector_limit integer,
  graph_limit integer,
  policy text not null,
  policy_fingerprint text not null,
  candidate_set_sha256 text not null,
  semantic_backend text not null,
  semantic_adapter text not null,
  embedding_model text not null,
  embedding_dimension integer not null check (embedding_dimension >= 1),
  embedding_revision text,
  total_candidates integer not null check (total_candidates >= 0),
  recorded_candidates integer not null check (recorded_candidates between 0 and 128),
  selected_count integer not null check (selected_count >= 0 and selected_count <= budget and selected_count <= recorded_candidates),
  candidates_truncated integer not null check (candidates_truncated in (0, 1)),
  sql_latency_ms real,
  vector_latency_ms real,
  graph_latency_ms real,
  total_latency_ms real not null,
  created_at text not null,
  schema_version integer not null default 1,
  unique (run_id, seq),
  check ((candidates_truncated = 0 and total_candidates = recorded_candidates) or
         (candidates_truncated = 1 and total_candidates > recorded_candidates))
);
create table if not exists reasoning_retrieval_candidate (
  candidate_id text primary key,
  retrieval_id text not null references reasoning_retrieval(retrieval_id),
  record_id text not null,
  record_ns text not null,
  record_scope text not null,
  record_sha256 text not null check (length(record_sha256) = 64 and record_sha256 not glob '*[^0-9a-f]*'),
  rank integer not null check (rank >= 1),
  score real not null,
  selected integer not null check (selected in (0, 1)),
  sources_json text not null,
  reasons_json text not null,
  disposition_reason text not null,
  created_at text not null,
  schema_version integer not null default 1,
  unique (retrieval_id, record_id),
  unique (retrieval_id, rank)
);
create table if not exists reasoning_verification (
  verification_id text primary key,
  run_id text not null references workspace_run(run_id),
  seq integer not null check (seq >= 1),
  ns text not null,
  scope text not null,
  subject_node_id text not null references reasoning_node(node_id),
  check_kind text not null check (check_kind in ('test', 'tool', 'review', 'challenge')),
  check_ref text not null,
  verdict text not null check (verdict in ('passed', 'failed', 'error', 'contradicted')),
  summary text not null,
  result_sha256 text check (result_sha256 is null or (length(result_sha256) = 64 and result_sha256 not glob '*[^0-9a-f]*')),
  result_length integer check (result_length is null or result_length >= 0),
  exit_code integer,
  duration_ms real check (duration_ms is null or duration_ms >= 0),
  knowledge_refs_json text not null,
  evidence_record_ids_json text not null,
  agent_id text,
  retry_of text unique references reasoning_verification(verification_id),
  created_at text not null,
  schema_version integer not null default 1,
  unique (run_id, seq),
  check ((result_sha256 is null) = (result_length is null))
);
create table if not exists reasoning_outcome_verification (
  outcome_node_id text not null references reasoning_node(node_id),
  verification_id text not null references reasoning_verification(verification_id),
  seq integer not null check (seq >= 1),
  created_at text not null,
  schema_version integer not null default 1,
  primary key (outcome_node_id, verification_id),
  unique (outcome_node_id, seq)
);

create index if not exists idx_reasoning_node_run on reasoning_node(run_id, seq);
create index if not exists idx_reasoning_node_ns_scope on reasoning_node(ns, scope);
create index if not exists idx_reasoning_edge_run on reasoning_edge(run_id, seq);
create index if not exists idx_reasoning_edge_src on reasoning_edge(src_node_id);
create index if not exists idx_reasoning_edge_dst on reasoning_edge(dst_node_id);
create index if not exists idx_reasoning_state_node on reasoning_state(node_id, seq);
create index if not exists idx_reasoning_retrieval_run on reasoning_retrieval(run_id, seq);
create unique index if not exists idx_reasoning_retrieval_run_seq_unique on reasoning_retrieval(run_id, seq);
create index if not exists idx_reasoning_retrieval_candidate_decision on reasoning_retrieval_candidate(retrieval_id, rank);
create index if not exists idx_reasoning_verification_run on reasoning_verification(run_id, seq);
create index if not exists idx_reasoning_verification_subject on reasoning_verification(subject_node_id, seq);
create index if not exists idx_reasoning_outcome_verification on reasoning_outcome_verification(outcome_node_id, seq);

create trigger if not exists reasoning_node_no_update before update on reasoning_node
begin select raise(abort, 'reasoning_node is append-only'); end;
create trigger if not exists reasoning_node_no_delete before delete on reasoning_node
begin select raise(abort, 'reasoning_node is append-only'); end;
create trigger if not exists reasoning_edge_no_update before update on reasoning_edge
begin select raise(abort, 'reasoning_edge is append-only'); end;
create trigger if not exists reasoning_edge_no_delete before delete on reasoning_edge
begin select raise(abort, 'reasoning_edge is append-only'); end;
create trigger if not exists reasoning_state_no_update before update on reasoning_state
begin select raise(abort, 'reasoning_state is append-only'); end;
create trigger if not exists reasoning_state_no_delete before delete on reasoning_state
begin select raise(abort, 'reasoning_state is append-only'); end;
create trigger if not exists reasoning_retrieval_no_update before update on reasoning_retrieval
begin select raise(abort, 'reasoning_retrieval is append-only'); end;
create trigger if not exists reasoning_retrieval_no_delete before delete on reasoning_retrieval
begin select raise(abort, 'reasoning_retrieval is append-only'); end;
create trigger if not exists reasoning_retrieval_candidate_no_update before update on reasoning_retrieval_candidate
begin select raise(abort, 'reasoning_retrieval_candidate is append-only'); end;
create trigger if not exists reasoning_retrieval_candidate_no_delete before delete on reasoning_retrieval_candidate
begin select raise(abort, 'reasoning_retrieval_candidate is append-only'); end;
create trigger if not exists reasoning_verification_no_update before update on reasoning_verification
begin select raise(abort, 'reasoning_verification is append-only'); end;
create trigger if not exists reasoning_verification_no_delete before delete on reasoning_verification
begin select raise(abort, 'reasoning_verification is append-only'); end;
create trigger if not exists reasoning_outcome_verification_no_update before update on reasoning_outcome_verification
begin select raise(abort, 'reasoning_outcome_verification is append-only'); end;
create trigger if not exists reasoning_outcome_verification_no_delete before delete on reasoning_outcome_verification
begin select raise(abort, 'reasoning_outcome_verification is append-only'); end;

-- An insert on a stored row id or unique key fails whatever its conflict clause
-- (REPLACE, UPSERT, OR IGNORE); -1 is the row id SQLite reports before an
-- insert that names none.
create trigger if not exists reasoning_node_no_replace before insert on reasoning_node
when (new.rowid <> -1 and exists (select 1 from reasoning_node where rowid = new.rowid))
  or exists (select 1 from reasoning_node where node_id = new.node_id)
  or exists (select 1 from reasoning_node where run_id = new.run_id and seq = new.seq)
begin select raise(abort, 'reasoning_node is append-only'); end;
create trigger if not exists reasoning_edge_no_replace before insert on reasoning_edge
when (new.rowid <> -1 and exists (select 1 from reasoning_edge where rowid = new.rowid))
  or exists (select 1 from reasoning_edge where edge_id = new.edge_id)
  or exists (select 1 from reasoning_edge where run_id = new.run_id and seq = new.seq)
  or exists (select 1 from reasoning_edge where src_node_id = new.src_node_id and relation = new.relation and dst_node_id = new.dst_node_id)
begin select raise(abort, 'reasoning_edge is append-only'); end;
create trigger if not exists reasoning_state_no_replace before insert on reasoning_state
when (new.rowid <> -1 and exists (select 1 from reasoning_state where rowid = new.rowid))
  or exists (select 1 from reasoning_state where state_id = new.state_id)
  or exists (select 1 from reasoning_state where node_id = new.node_id and seq = new.seq)
begin select raise(abort, 'reasoning_state is append-only'); end;
create trigger if not exists reasoning_retrieval_no_replace before insert on reasoning_retrieval
when (new.rowid <> -1 and exists (select 1 from reasoning_retrieval where rowid = new.rowid))
  or exists (select 1 from reasoning_retrieval where retrieval_id = new.retrieval_id)
  or exists (select 1 from reasoning_retrieval where run_id = new.run_id and seq = new.seq)
  or exists (select 1 from reasoning_retrieval where decision_node_id = new.decision_node_id)
begin select raise(abort, 'reasoning_retrieval is append-only'); end;
create trigger if not exists reasoning_retrieval_candidate_no_replace before insert on reasoning_retrieval_candidate
when (new.rowid <> -1 and exists (select 1 from reasoning_retrieval_candidate where rowid = new.rowid))
  or exists (select 1 from reasoning_retrieval_candidate where candidate_id = new.candidate_id)
  or exists (select 1 from reasoning_retrieval_candidate where retrieval_id = new.retrieval_id and rank = new.rank)
  or exists (select 1 from reasoning_retrieval_candidate where retrieval_id = new.retrieval_id and record_id = new.record_id)
begin select raise(abort, 'reasoning_retrieval_candidate is append-only'); end;
create trigger if not exists reasoning_verification_no_replace before insert on reasoning_verification
when (new.rowid <> -1 and exists (select 1 from reasoning_verification where rowid = new.rowid))
  or exists (select 1 from reasoning_verification where verification_id = new.verification_id)
  or exists (select 1 from reasoning_verification where run_id = new.run_id and seq = new.seq)
  or exists (select 1 from reasoning_verification where retry_of = new.retry_of)
begin select raise(abort, 'reasoning_verification is append-only'); end;
create trigger if not exists reasoning_outcome_verification_no_replace before insert on reasoning_outcome_verification
when (new.rowid <> -1 and exists (select 1 from reasoning_outcome_verification where rowid = new.rowid))
  or exists (select 1 from reasoning_outcome_verification where outcome_node_id = new.outcome_node_id and verification_id = new.verification_id)
  or exists (select 1 from reasoning_outcome_verification where outcome_node_id = new.outcome_node_id and seq = new.seq)
begin select raise(abort, 'reasoning_outcome_verification is append-only'); end;

create trigger if not exists reasoning_retrieval_seq_guard before insert on reasoning_retrieval
when new.seq is null or typeof(new.seq) != 'integer' or new.seq < 1
begin select raise(abort, 'reasoning retrieval sequence is invalid'); end;

create trigger if not exists reasoning_verification_scope_guard before insert on reasoning_verification
when not exists (
  select 1 from workspace_run r join reasoning_node n on n.node_id = new.subject_node_id
  where r.run_id = new.run_id and n.run_id = r.run_id
    and new.ns = r.ns and new.scope = r.scope and n.ns = r.ns and n.scope = r.scope)
begin select raise(abort, 'reasoning verification crosses run or scope'); end;

create trigger if not exists reasoning_verification_retry_guard before insert on reasoning_verification
when new.retry_of is not null and not exists (
  select 1 from reasoning_verification v
  where v.verification_id = new.retry_of and v.run_id = new.run_id and v.subject_node_id = new.subject_node_id
    and v.check_kind = new.check_kind and v.check_ref = new.check_ref)
begin select raise(abort, 'reasoning verification retry identity mismatch'); end;

create trigger if not exists reasoning_outcome_verification_guard before insert on reasoning_outcome_verification
when not exists (
  select 1 from reasoning_node n join reasoning_verification v on v.verification_id = new.verification_id
  where n.node_id = new.outcome_node_id and n.kind = 'outcome'
    and v.run_id = n.run_id and v.ns = n.ns and v.scope = n.scope
    and (select s.status from reasoning_state s where s.node_id = n.node_id order by s.seq desc limit 1) = 'open'
    and v.verdict = 'passed'
    and not exists (select 1 from reasoning_verification later where later.retry_of = v.verification_id))
begin select raise(abort, 'outcome verification is not a current passed check'); end;

create trigger if not exists reasoning_retrieval_scope_guard before insert on reasoning_retrieval
when not exists (
  select 1 from workspace_run r
    join reasoning_node q on q.node_id = new.query_node_id
    join reasoning_node d on d.node_id = new.decision_node_id
  where r.run_id = new.run_id and q.run_id = r.run_id and d.run_id = r.run_id
    and new.ns = r.ns and new.scope = r.scope
    and q.ns = r.ns and q.scope = r.scope and d.ns = r.ns and d.scope = r.scope
    and q.kind = 'question' and d.kind = 'decision')
begin select raise(abort, 'reasoning retrieval nodes cross run or scope'); end;

create trigger if not exists reasoning_retrieval_candidate_scope_guard before insert on reasoning_retrieval_candidate
when not exists (
  select 1 from reasoning_retrieval rr
    join workspace_run r on r.run_id = rr.run_id
    join ir_records ir on ir.id = new.record_id
  where rr.retrieval_id = new.retrieval_id and ir.ns = r.ns and ir.scope = r.scope
    and new.record_ns = r.ns and new.record_scope = r.scope
    and length(new.record_sha256) = 64 and new.record_sha256 not glob '*[^0-9a-f]*')
begin select raise(abort, 'reasoning retrieval candidate crosses scope'); end;

create trigger if not exists reasoning_retrieval_candidate_finalized_guard before insert on reasoning_retrieval_candidate
when exists (
  select 1 from reasoning_retrieval rr
  where rr.retrieval_id = new.retrieval_id
    and (select s.status from reasoning_state s where s.node_id = rr.decision_node_id
         order by s.seq desc limit 1) in ('accepted', 'rejected', 'superseded'))
begin select raise(abort, 'reasoning retrieval is finalized'); end;

create trigger if not exists reasoning_retrieval_finalize_guard before insert on reasoning_state
when new.status = 'accepted' and exists (
  select 1 from reasoning_retrieval rr
  where rr.decision_node_id = new.node_id and (
    (select count(*) from reasoning_retrieval_candidate c where c.retrieval_id = rr.retrieval_id)
      != rr.recorded_candidates
    or rr.selected_count != min(rr.budget, rr.total_candidates)
    or coalesce((select sum(c.selected) from reasoning_retrieval_candidate c where c.retrieval_id = rr.retrieval_id), 0)
      != rr.selected_count
    or (rr.recorded_candidates > 0 and (
      (select min(c.rank) from reasoning_retrieval_candidate c where c.retrieval_id = rr.retrieval_id) != 1
      or (select max(c.rank) from reasoning_retrieval_candidate c where c.retrieval_id = rr.retrieval_id)
        != rr.recorded_candidates))
    or exists (
      select 1 from reasoning_retrieval_candidate c
      where c.retrieval_id = rr.retrieval_id
        and ((c.selected = 1 and c.rank > rr.selected_count) or (c.selected = 0 and c.rank <= rr.selected_count)))))
begin select raise(abort, 'reasoning retrieval candidate coverage is incomplete'); end;
)sql";

// ---------------------------------------------------------------------------
// Migration

namespace {

// The tables whose columns the migration and the validators read.
bool known_table(std::string_view table) noexcept {
  // The list holds every table the set-up script creates. A table added to the script needs an
  // entry here before _table_columns will read it. The match is exact, so a differently cased name
  // is refused although SQLite itself would accept it.
  static constexpr std::array<std::string_view, 7> tables = {
      "reasoning_node",      "reasoning_edge",         "reasoning_state",
      "reasoning_retrieval", "reasoning_retrieval_candidate", "reasoning_verification",
      "reasoning_outcome_verification"};
  return in_set(tables, table);
}

// Runs `step` as one transaction of its own, so that a step that fails
// leaves nothing of itself behind and a later start finds its columns still
// missing and runs it again whole; columns read inside the step are those
// that no other connection can change before the step ends. Outside a transaction the step takes the
// write lock at once ("begin immediate", waiting out other writers within
// the busy time-out, as a store starting in another process may be one);
// inside the caller's transaction it is a savepoint of it.
void atomic_step(Connection& db, const std::function<void()>& step) {
  // Decided once, before anything is started: after the next statement the connection is in a
  // transaction either way, and the ends below must still know whether this step may commit or
  // only release its savepoint.
  const bool own = !db.in_transaction();
  // Steps nest, as when init_reasoning_graph runs the time-view migration inside its own step, and
  // then the same savepoint name may be open twice. SQLite resolves "rollback to" and "release" to
  // the most recent savepoint of that name, so the inner step ends only itself.
  db.execute(own ? "begin immediate" : "savepoint reasoning_migration");
  try {
    step();
  } catch (...) {
    // A rollback that fails as well, for instance because SQLite has already ended the
    // transaction, is swallowed here so that the caller gets the error of the step itself and not
    // the one from the clean-up.
    try {
      if (own) {
        db.rollback();
      } else {
        // "rollback to" undoes the changes but leaves the savepoint open, so it has to be released
        // as well. Without the release the name would stay on the caller's transaction stack.
        db.execute("rollback to reasoning_migration");
        db.execute("release reasoning_migration");
      }
    } catch (...) {
    }
    // Rethrows the step's own exception with its type unchanged, after the database has been put
    // back.
    throw;
  }
  // Only a transaction begun here is committed. Releasing a savepoint inside the caller's
  // transaction merges the changes into it, and they become durable only when the caller commits.
  if (own) {
    db.commit();
  } else {
    db.execute("release reasoning_migration");
  }
}

// Takes the names by value, so the sort leaves the caller's list alone. {"seq", "mode"} becomes
// "mode, seq", one name stands without a comma, and an empty list gives an empty string. Sorting
// keeps the error text the same whatever order the requirements are listed in.
std::string joined_sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// Returns the required names that `present` lacks, in the order of `required`; an empty result
// means that nothing is missing. Names in `present` that nobody asked for are ignored, so a table
// with extra columns still passes. `Names` is a template parameter so that arrays of different
// lengths fit.
template <class Names>
std::vector<std::string> missing_from(const std::set<std::string>& present, const Names& required) {
  std::vector<std::string> missing;
  // The set is keyed by std::string and has no transparent comparison, so each view is copied into
  // a string for the look-up.
  for (std::string_view name : required)
    if (!present.count(std::string(name))) missing.emplace_back(name);
  return missing;
}

// Collects the triggers of the whole main database, including those on tables outside the ledger.
// That does no harm, because the names are only used to look for required ones. Temporary triggers
// are not among them, as SQLite keeps those in a separate catalogue.
std::set<std::string> trigger_names(Connection& db) {
  std::set<std::string> names;
  for (const Row& row : db.execute("select name from sqlite_master where type = 'trigger'").rows)
    if (row[0].is_text()) names.insert(row[0].as_text());
  return names;
}

}  // namespace

std::set<std::string> _table_columns(Connection& connection, std::string_view table) {
  // The name is spliced into the pragma, so only the module's own table
  // names are accepted.
  if (!known_table(table)) throw py::ValueError("unknown reasoning table: " + std::string(table));
  std::set<std::string> columns;
  // Field 1 of a table_info row is the column name; field 0 is its position.
  for (const Row& row : connection.execute("pragma table_info(" + std::string(table) + ")").rows)
    columns.insert(row[1].as_text());
  return columns;
}

namespace {

// Name and declared type of each column the identity backfill may have to add. Both are pasted
// into an "alter table" statement, where parameters cannot stand, so they have to remain fixed
// text from this table. The types carry no check, unlike the same columns in the set-up script.
const std::map<std::string, std::string>& identity_backfill_columns() {
  static const std::map<std::string, std::string> identity_columns = {{"semantic_adapter", "text"},
                                                                      {"embedding_model", "text"},
                                                                      {"embedding_dimension", "integer"},
                                                                      {"embedding_revision", "text"}};
  return identity_columns;
}
// The flag itself is not read; it exists for its initialiser, which hands the map's builder to
// make_at_import.
[[maybe_unused]] const bool kIdentityBackfillColumnsMade = vesk::fork::make_at_import<&identity_backfill_columns>();

// The migration proper, on a connection that holds the write lock.
void migrate_retrieval_tables(Connection& connection) {
  // Not const, because the sequence backfill can add a column and the set is read again before the
  // identity backfill. The candidate columns are read once, since neither of those two steps
  // alters that table.
  std::set<std::string> retrieval_columns = _table_columns(connection, "reasoning_retrieval");
  const std::set<std::string> candidate_columns = _table_columns(connection, "reasoning_retrieval_candidate");

  // Sequence backfill: each run's retrievals numbered 1, 2, ... in the order
  // of their time stamps, ties by id.
  if (!retrieval_columns.empty() && !retrieval_columns.count("seq")) {
    // The update below would be aborted by the append-only trigger, so the trigger goes first. The
    // set-up script creates it again, which is why the script has to run after this function.
    connection.execute("drop trigger if exists reasoning_retrieval_no_update");
    // SQLite cannot add a "not null" column without a default, nor a unique one, so the column
    // arrives bare. On such a table the script's sequence guard trigger refuses null and values
    // below 1 for new rows, and its unique index on (run_id, seq) refuses repeated numbers.
    connection.execute("alter table reasoning_retrieval add column seq integer");
    // The last number given out in each run. A run met for the first time starts at 0 through
    // operator[], so its first retrieval gets 1.
    std::map<std::string, std::int64_t> counters;
    // The rows are collected before the loop starts, so the updates cannot disturb the query they
    // come from. The id as last sort key makes the numbering repeatable when two retrievals of a
    // run share a time stamp.
    const auto rows =
        connection
            .execute("select retrieval_id, run_id from reasoning_retrieval order by run_id, created_at, retrieval_id")
            .rows;
    for (const Row& row : rows) {
      const std::string run = _text_form(row["run_id"].to_value());
      // With rows of runs A, A, B in that order the numbers are 1, 2, 1. They are unique within a
      // run, as the script's unique index demands when it is built over these rows.
      const std::int64_t number = ++counters[run];
      connection.execute("update reasoning_retrieval set seq = ? where retrieval_id = ?", {number, row["retrieval_id"]});
    }
  }

  // Identity backfill: the semantic adapter and embedding columns, with
  // "unknown" and 0 where a stored row has nothing.
  retrieval_columns = _table_columns(connection, "reasoning_retrieval");
  const std::map<std::string, std::string>& identity_columns = identity_backfill_columns();
  std::vector<std::string> missing_identity;  // std::map iterates in ascending order
  // Each column is tested by itself, so a table that already has some of the four gets only the
  // others.
  for (const auto& [name, type] : identity_columns)
    if (!retrieval_columns.count(name)) missing_identity.push_back(name);
  // The test for an empty set matters: when the table does not exist, all four names look missing,
  // and "alter table" would fail. In that case the set-up script creates the table complete.
  if (!retrieval_columns.empty() && !missing_identity.empty()) {
    // Dropped here as well, because a table that already had its sequence numbers skipped the step
    // above and still has the trigger.
    connection.execute("drop trigger if exists reasoning_retrieval_no_update");
    for (const std::string& name : missing_identity)
      connection.execute("alter table reasoning_retrieval add column " + name + " " + identity_columns.at(name));
    // coalesce keeps whatever a row already holds and fills only nulls. The 0 is accepted because
    // the column was added without the check that a newly created table has (dimension at least
    // 1); a row carrying it can thus be told from one with a recorded dimension.
    // embedding_revision is left null, which the schema allows.
    connection.execute(
        "update reasoning_retrieval set semantic_adapter = coalesce(semantic_adapter, 'unknown'), "
        "embedding_model = coalesce(embedding_model, 'unknown'), "
        "embedding_dimension = coalesce(embedding_dimension, 0)");
  }

  // Snapshot backfill: each candidate's record boundary and payload digest
  // as they are now; a record that no longer exists gets 64 zeros.
  static constexpr std::array<std::string_view, 3> snapshot_columns = {"record_ns", "record_scope", "record_sha256"};
  // One missing column of the three is enough to run the step, and the step then writes all three
  // for each row it selects, so the boundary and the digest of a candidate come from the same
  // moment.
  const std::vector<std::string> missing_snapshots = missing_from(candidate_columns, snapshot_columns);
  if (!candidate_columns.empty() && !missing_snapshots.empty()) {
    // As with the retrieval table, the append-only trigger would abort the updates; the set-up
    // script puts it back.
    connection.execute("drop trigger if exists reasoning_retrieval_candidate_no_update");
    for (const std::string& name : missing_snapshots)
      connection.execute("alter table reasoning_retrieval_candidate add column " + name + " text");
    // The namespace and scope come from the retrieval the candidate belongs to, not from the
    // record. The left join on ir_records keeps candidates whose record is gone: their payload is
    // null and they still get a snapshot.
    const auto rows = connection
                          .execute(
                              "select c.candidate_id, c.record_id, rr.ns, rr.scope, ir.payload_json "
                              "from reasoning_retrieval_candidate c "
                              "join reasoning_retrieval rr on rr.retrieval_id = c.retrieval_id "
                              "left join ir_records ir on ir.id = c.record_id")
                          .rows;
    for (const Row& row : rows) {
      const SqlValue& payload = row["payload_json"];
      // The digest is taken over the payload text exactly as stored, without parsing or
      // normalising the JSON, so a payload rewritten with other spacing has another digest. A
      // payload that is not text gets the filler, which keeps the form of 64 lower-case hex digits
      // that the candidate table asks for.
      const std::string digest = payload.is_text() ? py::sha256_hex(payload.as_text()) : std::string(64, '0');
      connection.execute(
          "update reasoning_retrieval_candidate set record_ns = ?, record_scope = ?, record_sha256 = ? "
          "where candidate_id = ?",
          {row["ns"], row["scope"], digest, row["candidate_id"]});
    }
  }

  // Guard refresh: the set-up script creates these four again from their
  // current definitions, whatever an older database held.
  for (std::string_view name : REFRESHED_RETRIEVAL_GUARDS)
    connection.execute("drop trigger if exists " + std::string(name));
}

}  // namespace

// One transaction under the write lock: the columns are read, and every
// backfill runs, while no other store starting on the same file can change
// them, and a failure anywhere leaves the database as it was.
void _migrate_reasoning_retrieval_schema(Connection& connection) {
  // On return the refreshed guards are gone, and so is the no-update trigger of each table that
  // was backfilled. A caller that uses this function alone has to run the set-up script
  // afterwards, or the retrieval tables stay without them and validation refuses the database.
  atomic_step(connection, [&] { migrate_retrieval_tables(connection); });
}

// Adds the two time-view columns where they are missing; running it again changes nothing. The
// table must exist: for an absent one the column set is empty and the first "alter table" fails.
// That is why init_reasoning_graph calls this after the set-up script and not before it.
void _migrate_reasoning_retrieval_time_view(Connection& connection) {
  atomic_step(connection, [&] {
    // Read inside the step, so that when it starts its own transaction no other connection can add
    // the same column between this look and the "alter table".
    const std::set<std::string> columns = _table_columns(connection, "reasoning_retrieval");
    // Stored rows get null here, which the column allows. The second column is "not null", which
    // SQLite accepts in an added column only with a non-null default; through that default stored
    // rows read as 0, with no update and no need to drop the append-only trigger.
    if (!columns.count("graph_at")) connection.execute("alter table reasoning_retrieval add column graph_at text");
    if (!columns.count("graph_include_history"))
      connection.execute(
          "alter table reasoning_retrieval add column graph_include_history integer not null default 0");
  });
}

// ---------------------------------------------------------------------------
// Validation

namespace {

// The array length is written out, so a new column needs both its name and a larger number. Too
// many names do not compile. A number larger than the list leaves an empty name at the end, which
// no table has, and validation would then refuse the database.
constexpr std::array<std::string_view, 43> kRetrievalColumns = {
    "retrieval_id",        "run_id",           "seq",                 "ns",
    "scope",               "query_node_id",    "decision_node_id",    "query_sha256",
    "normalized_query",    "planner",          "mode",                "intent",
    "budget",              "graph_hops",       "semantic_graph_seeding", "graph_at",
    "graph_include_history", "filter_ids_json", "filter_kinds_json",  "filter_predicate",
    "filter_subject",      "filter_object_text", "sql_limit",         "vector_limit",
    "graph_limit",         "policy",           "policy_fingerprint",  "candidate_set_sha256",
    "semantic_backend",    "semantic_adapter", "embedding_model",     "embedding_dimension",
    "embedding_revision",  "total_candidates", "recorded_candidates", "selected_count",
    "candidates_truncated", "sql_latency_ms",  "vector_latency_ms",   "graph_latency_ms",
    "total_latency_ms",    "created_at",       "schema_version"};
constexpr std::array<std::string_view, 14> kCandidateColumns = {
    "candidate_id", "retrieval_id", "record_id",    "record_ns",    "record_scope",       "record_sha256", "rank",
    "score",        "selected",     "sources_json", "reasons_json", "disposition_reason", "created_at",    "schema_version"};
// Validation looks for these names and does not compare definitions. The last one checks a
// retrieval when its decision is accepted: with budget 5 and 3 candidates in total, selected_count
// must be min(5, 3) = 3, the recorded candidates must be as many as announced, and the selected
// ones must hold ranks 1 to 3.
constexpr std::array<std::string_view, 9> kRetrievalTriggers = {
    "reasoning_retrieval_no_update",           "reasoning_retrieval_no_delete",
    "reasoning_retrieval_seq_guard",           "reasoning_retrieval_candidate_no_update",
    "reasoning_retrieval_candidate_no_delete", "reasoning_retrieval_scope_guard",
    "reasoning_retrieval_candidate_scope_guard", "reasoning_retrieval_candidate_finalized_guard",
    "reasoning_retrieval_finalize_guard"};
constexpr std::array<std::string_view, 20> kVerificationColumns = {
    "verification_id", "run_id",        "seq",           "ns",        "scope",
    "subject_node_id", "check_kind",    "check_ref",     "verdict",   "summary",
    "result_sha256",   "result_length", "exit_code",     "duration_ms", "knowledge_refs_json",
    "evidence_record_ids_json", "agent_id", "retry_of",  "created_at", "schema_version"};
constexpr std::array<std::string_view, 5> kAssociationColumns = {"outcome_node_id", "verification_id", "seq",
                                                                 "created_at", "schema_version"};
// The guards behind a verified outcome. They keep a verification inside the run and scope of its
// subject, let a retry repeat only the same check on the same node, and link an outcome, while it
// is open, only to passed verifications that no later one retries.
constexpr std::array<std::string_view, 7> kVerificationTriggers = {
    "reasoning_verification_no_update",         "reasoning_verification_no_delete",
    "reasoning_outcome_verification_no_update", "reasoning_outcome_verification_no_delete",
    "reasoning_verification_scope_guard",       "reasoning_verification_retry_guard",
    "reasoning_outcome_verification_guard"};

// Throws one RuntimeError that lists all the missing names in sorted order after `message`, so a
// single start shows everything that is absent. `message` has to end with its own separator,
// because the names follow directly.
template <class Names>
void require(const std::set<std::string>& present, const Names& required, std::string_view message) {
  const std::vector<std::string> missing = missing_from(present, required);
  if (!missing.empty()) throw py::RuntimeError(std::string(message) + joined_sorted(missing));
}

}  // namespace

// Stops at the first of its three checks that fails. The columns come before the triggers, so a
// database without the table is reported by its missing columns: the column set is empty and all
// names are listed.
void _validate_reasoning_retrieval_schema(Connection& connection) {
  require(_table_columns(connection, "reasoning_retrieval"), kRetrievalColumns,
          "incompatible reasoning retrieval schema; missing columns: ");
  require(_table_columns(connection, "reasoning_retrieval_candidate"), kCandidateColumns,
          "incompatible reasoning retrieval candidate schema; missing columns: ");
  require(trigger_names(connection), kRetrievalTriggers, "incompatible reasoning retrieval schema; missing triggers: ");
}

// Has the same form as the retrieval check, for the verification and outcome-link tables. There is
// no migration for these two: the set-up script creates them when they are absent, but an existing
// table that lacks a column is refused here and not repaired.
void _validate_reasoning_verification_schema(Connection& connection) {
  require(_table_columns(connection, "reasoning_verification"), kVerificationColumns,
          "incompatible reasoning verification schema; missing columns: ");
  require(_table_columns(connection, "reasoning_outcome_verification"), kAssociationColumns,
          "incompatible reasoning outcome-verification schema; missing columns: ");
  require(trigger_names(connection), kVerificationTriggers,
          "incompatible reasoning verification schema; missing triggers: ");
}

namespace {

// One object of the set-up script's catalogue, as sqlite_master keeps it.
struct ScriptObject {
  // `type` and `name` together identify the object. `sql` is the text SQLite keeps, which is not
  // the script's own text: "if not exists" is dropped and the leading keywords are rewritten.
  // Comparing a file with the script itself would therefore find a difference where there is none.
  std::string type, name, sql;
};

// What the set-up script leaves in sqlite_master on a database that holds
// none of its objects: read once per process from a private in-memory
// database, so the definitions compare with a file's as this SQLite stores
// them.
const std::vector<ScriptObject>& script_catalogue() {
  // Built on the first call and constant from then on; C++ makes the initialisation of a local
  // static happen once even if several threads arrive together.
  static const std::vector<ScriptObject> objects = [] {
    Connection scratch(":memory:");
    // The script refers to workspace_run and ir_records, which this empty database does not have.
    // SQLite looks up foreign key parents and the tables inside trigger bodies only when rows are
    // written, so creating the objects succeeds without them.
    scratch.execute_statements(REASONING_SCHEMA_SCRIPT);
    std::vector<ScriptObject> out;
    // The indexes SQLite makes by itself for primary keys and unique constraints have a null sql
    // and are left out. They come with their tables and need no check of their own.
    scratch.each("select type, name, sql from sqlite_master where sql is not null", {}, [&](Row& row) {
      out.push_back({row[0].as_text(), row[1].as_text(), row[2].as_text()});
    });
    scratch.close();
    return out;
  }();
  return objects;
}
[[maybe_unused]] const bool kScriptCatalogueMade = vesk::fork::make_at_import<&script_catalogue>();

// Whether the set-up would change nothing: every column a migration adds is
// there, every object of the script exists under its name, and the four
// refreshed guards hold the script's own definitions. Reads only, in one
// read transaction (or the caller's), so that an unchanged file is opened
// without the write lock and without a commit that every other connection
// to the file would see as a change.
bool reasoning_schema_current(Connection& connection) {
  // Inside a caller's transaction the reads simply join it, and neither the commit nor the
  // rollback below may touch it.
  const bool own = !connection.in_transaction();
  // A plain "begin" takes no lock until the first read and then holds one snapshot, so the columns
  // and the catalogue read below describe the same state of the file even while another store is
  // setting it up.
  if (own) connection.execute("begin");
  bool current = true;
  try {
    // These are the columns the migrations can add, not the full lists: this check decides whether
    // there is work to do, and the validators judge the result. A column added by a later
    // migration belongs here too, or databases that lack it would skip that migration.
    static constexpr std::array<std::string_view, 7> added_retrieval_columns = {
        "seq", "semantic_adapter", "embedding_model", "embedding_dimension", "embedding_revision", "graph_at",
        "graph_include_history"};
    static constexpr std::array<std::string_view, 3> added_candidate_columns = {"record_ns", "record_scope",
                                                                                "record_sha256"};
    // On a new database the first set is empty, all the columns count as missing and the result is
    // false, so the full set-up runs.
    current = missing_from(_table_columns(connection, "reasoning_retrieval"), added_retrieval_columns).empty() &&
              missing_from(_table_columns(connection, "reasoning_retrieval_candidate"), added_candidate_columns)
                  .empty();
    // The catalogue is compared only when the columns are in place, because one missing column
    // already settles the answer.
    if (current) {
      // Keyed by type and name, with the definition as value. A null definition is kept as
      // nullopt, which is unequal to any text, so a refreshed guard without a stored text counts
      // as outdated.
      std::map<std::pair<std::string, std::string>, std::optional<std::string>> stored;
      connection.each("select type, name, sql from sqlite_master", {}, [&](Row& row) {
        if (!row[0].is_text() || !row[1].is_text()) return;
        stored[{row[0].as_text(), row[1].as_text()}] =
            row[2].is_text() ? std::optional<std::string>(row[2].as_text()) : std::nullopt;
      });
      // Extra objects in the file are ignored; only those of the script are looked up.
      for (const ScriptObject& object : script_catalogue()) {
        const auto it = stored.find({object.type, object.name});
        // Only the refreshed guards are compared by text. For the other objects the name is
        // enough, because "alter table" changes the stored text of a migrated table: compared by
        // text, such a database would look outdated at every start, and "create table if not
        // exists" would not change that.
        const bool refreshed = in_set(REFRESHED_RETRIEVAL_GUARDS, object.name);
        if (it == stored.end() || (refreshed && it->second != object.sql)) {
          current = false;
          break;
        }
      }
    }
  } catch (...) {
    // Ends only the transaction begun here and passes the error on, so a failed read is not
    // mistaken for an outdated schema.
    if (own) connection.rollback();
    throw;
  }
  // Nothing was written, so this commit only gives up the read snapshot. It also has to come
  // before the caller's atomic_step, which would otherwise find a transaction open and use a
  // savepoint in place of "begin immediate".
  if (own) connection.commit();
  return current;
}

}  // namespace

void init_reasoning_graph(Connection& connection) {
  // The migration drops the refreshed guards and the set-up script creates
  // them again: one transaction under the write lock, so a store starting on
  // the same file at that moment never finds a guard missing (its validation
  // would refuse the database, and a write in between would go unguarded).
  // A database that already holds the end state is left as it is: the
  // opening writes nothing and waits for no writer.
  if (!reasoning_schema_current(connection)) {
    // Another store may finish the set-up between the check above and the moment this step gets
    // the write lock. That is harmless: the migration reads the columns again under the lock and
    // backfills nothing, the dropped guards come back with the same definitions, and "if not
    // exists" passes over the rest.
    atomic_step(connection, [&] {
      // Comes before the script because the script builds indexes on reasoning_retrieval(run_id,
      // seq). On an older table without seq they would fail, and the unique one also needs the
      // numbers already filled in.
      migrate_retrieval_tables(connection);
      // Creates what is missing and leaves existing tables as they are. This is also where the
      // triggers dropped by the migration return, so leaving it out after the line above would
      // have the validation below fail.
      connection.execute_statements(REASONING_SCHEMA_SCRIPT);
      // Needs the table to exist, which on a new database is true only after the script. There it
      // finds both columns and does nothing. Its own atomic_step runs as a savepoint of the step
      // around it, so a failure here still undoes the whole set-up.
      _migrate_reasoning_retrieval_time_view(connection);
    });
  }
  // Runs on both paths. The check for a current schema asks only for migrated columns and script
  // objects, so a table that lacks some other column passes it and is refused here, with the
  // missing names in the error.
  _validate_reasoning_retrieval_schema(connection);
  _validate_reasoning_verification_schema(connection);
}

}  // namespace vesk::reasoning_graph
