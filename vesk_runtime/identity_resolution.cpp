// Identity merges: proposals and their conflict classification, walks over
// accepted merges, acceptance, conflicts, splits, the re-check against the
// graph's nodes, candidate generation, listing and audit.
#include "vesk_runtime/identity_resolution.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>

#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::identity_resolution {

namespace sq = vesk::sqlite;
using sq::Row;
using sq::SqlValue;

namespace {

// _merge_dict reads these eleven columns by position, 0 (id) to 10 (superseded_by), so a change of
// order or a new column must be made in both places. The text ends without a space: callers append
// " where ..." or " order by ...".
constexpr const char* kMergeColumns =
    "select id, canonical_node_id, alias_node_id, ns, scope, status, confidence, reason, created_at, updated_at, "
    "superseded_by from identity_merges";

// A column of another storage class is rendered through py_str instead of failing, so callers can
// compare and store plain strings.
std::string text_of(const SqlValue& v) {
  if (v.is_text()) return v.as_text();
  return vesk::py::py_str(v.to_value());
}

// Keeps null as null, where text_of would turn it into text.
Value optional_value(const SqlValue& v) { return v.is_null() ? Value(nullptr) : v.to_value(); }

SqlValue optional_param(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }

// Appends without looking for an equal key. The order of the calls is therefore the key order of
// the result, and each key must be put only once per object.
void put(Value& object, const char* key, Value v) {
  object.get_ref<Value::object_t&>().emplace_back(key, std::move(v));
}

// The reason is overwritten along with the status: passing nullopt clears an older one. created_at
// and superseded_by stay as they are, and an id that matches no row changes nothing.
void update_status(Connection& db, std::string_view status, const std::optional<std::string>& reason,
                   const std::string& now, std::string_view merge_id) {
  db.execute("update identity_merges set status = ?, reason = ?, updated_at = ? where id = ?",
             {std::string(status), optional_param(reason), now, std::string(merge_id)});
}

Value load_or_raise(Connection& db, std::string_view merge_id) {
  std::optional<Value> merge = _load_merge(db, merge_id);
  if (!merge) throw IdentityMergeError("unknown merge " + vesk::py::repr_str(merge_id));
  return std::move(*merge);
}

}  // namespace

// The id is derived from the pair, its direction, ns and scope, so proposing the same merge again
// reaches the same row, while swapping canonical and alias gives another id. The three separators
// keep "ab" + "c" apart from "a" + "bc". The result is "merge:" and the first 20 hex digits of the
// hash, 26 characters in all; changing any part of this detaches the rows already stored.
std::string _merge_id(std::string_view canonical_node_id, std::string_view alias_node_id, std::string_view ns,
                      std::string_view scope) {
  std::string joined;
  joined.reserve(canonical_node_id.size() + alias_node_id.size() + ns.size() + scope.size() + 3);
  joined.append(canonical_node_id).push_back('\x1f');
  joined.append(alias_node_id).push_back('\x1f');
  joined.append(ns).push_back('\x1f');
  joined.append(scope);
  return "merge:" + vesk::py::sha256_hex(joined).substr(0, 20);
}

bool _node_exists(Connection& db, std::string_view node_id) {
  return db.execute("select 1 from knowledge_nodes where id = ?", {std::string(node_id)}).first() != nullptr;
}

// Runs three tests in turn and returns at the first that hits, so the reason names only that one.
// It writes nothing; PROPOSED with no reason means that no obstacle was found. Both propose_merge
// and accept_merge decide by it.
Classification _classify_proposal(Connection& db, std::string_view canonical_node_id, std::string_view alias_node_id,
                                  std::string_view ns, std::string_view scope,
                                  const std::optional<std::string>& exclude_merge_id) {
  // The opposite direction is found by computing its id with the two nodes swapped, so no search
  // by columns is needed.
  const sq::Result reverse = db.execute("select status from identity_merges where id = ?",
                                        {_merge_id(alias_node_id, canonical_node_id, ns, scope)});
  if (const Row* row = reverse.first()) {
    const std::string status = text_of((*row)[0]);
    if (std::find(_ACTIVE_STATUSES.begin(), _ACTIVE_STATUSES.end(), status) != _ACTIVE_STATUSES.end()) {
      return {std::string(STATUS_CONFLICT), "reverse merge already recorded"};
    }
  }
  // An alias may have one accepted canonical per ns and scope. The excluded id keeps the merge
  // being judged from counting as its own rival.
  const sq::Result absorbed = db.execute(
      "select canonical_node_id from identity_merges where alias_node_id = ? and ns = ? and scope = ? and status = ? "
      "and id != ?",
      {std::string(alias_node_id), std::string(ns), std::string(scope), std::string(STATUS_ACCEPTED),
       exclude_merge_id.value_or("")});
  if (const Row* row = absorbed.first()) {
    // An accepted row with the same canonical is this very pair, not a competing one.
    if (text_of((*row)[0]) != canonical_node_id) {
      return {std::string(STATUS_CONFLICT), "alias already absorbed by another canonical"};
    }
  }
  // Example: with C absorbed by B and B by A, proposing C as canonical for A would close the loop
  // A, C, B, A. The walk starts at the canonical C, reaches the alias A and so reports the
  // conflict.
  if (_resolves_to(db, canonical_node_id, alias_node_id, ns, scope, exclude_merge_id)) {
    return {std::string(STATUS_CONFLICT), "merge would create an identity cycle"};
  }
  return {std::string(STATUS_PROPOSED), std::nullopt};
}

// "insert or ignore" skips an item that clashes with a unique key; the row stored first then keeps
// its source and its time.
void _add_evidence(Connection& db, std::string_view merge_id, const std::vector<EvidenceItem>& evidence,
                   std::string_view now) {
  for (const EvidenceItem& item : evidence) {
    db.execute(
        "insert or ignore into identity_merge_evidence (merge_id, evidence_kind, detail, source_record_id, "
        "created_at) values (?, ?, ?, ?, ?)",
        {std::string(merge_id), item.kind, item.detail, optional_param(item.source_record_id), std::string(now)});
  }
}

// Returns the id whatever the classification was: a conflicting proposal is stored as a conflict,
// not raised. A caller that needs the outcome must read the status back, as _propose_step does.
std::string propose_merge(Connection& db, std::string_view canonical_node_id, std::string_view alias_node_id,
                          std::string_view ns, std::string_view scope, const std::vector<EvidenceItem>& evidence,
                          double confidence) {
  // Stripping comes before the comparison and the hash, so " a" and "a" count as one node and lead
  // to one merge id.
  const std::string canonical = vesk::py::strip(canonical_node_id);
  const std::string alias = vesk::py::strip(alias_node_id);
  if (canonical.empty() || alias.empty()) throw IdentityMergeError("canonical and alias node ids are required");
  if (canonical == alias) throw IdentityMergeError("cannot merge a node with itself");
  const std::string merge_id = _merge_id(canonical, alias, ns, scope);
  const std::string now = vesk::py::utc_now();
  const Classification c = _classify_proposal(db, canonical, alias, ns, scope);
  // When the id exists, only status, confidence, reason and updated_at are replaced; created_at
  // keeps the time of the first proposal. The closing "where" leaves accepted and split rows
  // untouched, so a new proposal cannot undo a decision. Its two marks take the last two
  // parameters.
  db.execute(
      "insert into identity_merges (id, canonical_node_id, alias_node_id, ns, scope, status, confidence, reason, "
      "created_at, updated_at, superseded_by) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, null) on conflict(id) do update "
      "set status = excluded.status, confidence = excluded.confidence, reason = excluded.reason, updated_at = "
      "excluded.updated_at where identity_merges.status not in (?, ?)",
      {merge_id, canonical, alias, std::string(ns), std::string(scope), c.status, confidence,
       optional_param(c.reason), now, now, std::string(STATUS_ACCEPTED), std::string(STATUS_SPLIT)});
  // Evidence is added even when the upsert left an accepted or split row alone, so new findings
  // still show up in the audit.
  _add_evidence(db, merge_id, evidence, now);
  return merge_id;
}

namespace {

// One hop of a walk: the accepted merge that absorbs `alias`, if any.
std::optional<std::pair<std::string, std::string>> accepted_canonical(Connection& db, const std::string& alias,
                                                                      std::string_view ns, std::string_view scope) {
  // accept_merge turns a second canonical for the same alias into a conflict, which is why one row
  // is enough here. The pair holds the merge id first and the canonical second; _resolves_to needs
  // the id to recognise the merge it must skip.
  const sq::Result r = db.execute(
      "select id, canonical_node_id from identity_merges where alias_node_id = ? and ns = ? and scope = ? and "
      "status = ?",
      {alias, std::string(ns), std::string(scope), std::string(STATUS_ACCEPTED)});
  const Row* row = r.first();
  if (row == nullptr) return std::nullopt;
  return std::make_pair(text_of((*row)[0]), text_of((*row)[1]));
}

}  // namespace

// Follows accepted merges from alias to canonical until no further one applies: with C absorbed by
// B and B by A, C gives A. A node that no accepted merge absorbs gives itself, and whether the
// node exists is not checked.
std::string resolve_canonical(Connection& db, std::string_view node_id, std::string_view ns, std::string_view scope) {
  std::string current(node_id);
  std::unordered_set<std::string> seen{current};
  // The bound limits the number of queries. On a longer chain the node reached after the last hop
  // is returned, without an error.
  for (int hop = 0; hop < _MAX_RESOLVE_DEPTH; ++hop) {
    auto next = accepted_canonical(db, current, ns, scope);
    if (!next) return current;
    // Stored data that forms a loop ends the walk at the last new node: with A to B and B to A,
    // starting at A gives B.
    if (seen.contains(next->second)) return current;
    seen.insert(next->second);
    current = std::move(next->second);
  }
  return current;
}

// Walks like resolve_canonical, but asks whether the target is met after at least one hop; start
// and target being equal is not a match by itself. A dead end, a loop or the hop limit gives
// false.
bool _resolves_to(Connection& db, std::string_view start, std::string_view target, std::string_view ns,
                  std::string_view scope, const std::optional<std::string>& skip_merge_id) {
  std::string current(start);
  std::unordered_set<std::string> seen{current};
  for (int hop = 0; hop < _MAX_RESOLVE_DEPTH; ++hop) {
    auto next = accepted_canonical(db, current, ns, scope);
    if (!next) return false;
    // The skipped merge is treated as if it were not accepted, which ends the chain here.
    if (skip_merge_id && next->first == *skip_merge_id) return false;
    // The target is compared before the loop test, so a walk that comes back to its own start
    // still finds it there.
    if (next->second == target) return true;
    if (seen.contains(next->second)) return false;
    seen.insert(next->second);
    current = std::move(next->second);
  }
  return false;
}

// The row must come from a query built on kMergeColumns. Confidence, reason and superseded_by may
// be null and stay so; the other columns are given as text.
Value _merge_dict(const Row& row) {
  Value out = Value::object();
  put(out, "id", text_of(row[0]));
  put(out, "canonical_node_id", text_of(row[1]));
  put(out, "alias_node_id", text_of(row[2]));
  put(out, "ns", text_of(row[3]));
  put(out, "scope", text_of(row[4]));
  put(out, "status", text_of(row[5]));
  put(out, "confidence", row[6].is_null() ? Value(nullptr) : Value(row[6].as_real()));
  put(out, "reason", optional_value(row[7]));
  put(out, "created_at", text_of(row[8]));
  put(out, "updated_at", text_of(row[9]));
  put(out, "superseded_by", optional_value(row[10]));
  return out;
}

std::optional<Value> _load_merge(Connection& db, std::string_view merge_id) {
  const sq::Result r = db.execute(std::string(kMergeColumns) + " where id = ?", {std::string(merge_id)});
  if (const Row* row = r.first()) return _merge_dict(*row);
  return std::nullopt;
}

// The merge is classified again because others may have been accepted or split since it was
// proposed. A merge in conflict can thus be accepted later, for instance once the rival that had
// absorbed its alias is split. The returned status is the one now stored: accepted or conflict.
std::string accept_merge(Connection& db, std::string_view merge_id) {
  const Value merge = load_or_raise(db, merge_id);
  const std::string& status = merge["status"].get_ref<const std::string&>();
  // Accepting twice writes nothing, so updated_at stays at the time of the acceptance.
  if (status == STATUS_ACCEPTED) return std::string(STATUS_ACCEPTED);
  if (status == STATUS_SPLIT) throw IdentityMergeError("cannot accept a split (undone) merge");
  const Classification c = _classify_proposal(
      db, merge["canonical_node_id"].get_ref<const std::string&>(), merge["alias_node_id"].get_ref<const std::string&>(),
      merge["ns"].get_ref<const std::string&>(), merge["scope"].get_ref<const std::string&>(), std::string(merge_id));
  // PROPOSED from the classifier means that nothing stands in the way. Its empty reason also
  // clears the text of an earlier conflict.
  const std::string next = c.status == STATUS_PROPOSED ? std::string(STATUS_ACCEPTED) : std::string(STATUS_CONFLICT);
  update_status(db, next, c.reason, vesk::py::utc_now(), merge_id);
  return next;
}

void mark_conflict(Connection& db, std::string_view merge_id, std::string_view reason) {
  // Loaded only to raise on an unknown id, since the update would otherwise pass silently. Any
  // stored status may be replaced; an accepted merge drops out of the walks this way.
  load_or_raise(db, merge_id);
  update_status(db, STATUS_CONFLICT, std::string(reason), vesk::py::utc_now(), merge_id);
}

// The row is kept rather than deleted: its split status makes propose_merge leave it alone and
// accept_merge refuse it. The walks follow accepted rows only, so the alias stands for itself
// again at once.
void split_merge(Connection& db, std::string_view merge_id, const std::optional<std::string>& reason) {
  load_or_raise(db, merge_id);
  const std::string now = vesk::py::utc_now();
  db.execute("update identity_merges set status = ?, reason = ?, superseded_by = ?, updated_at = ? where id = ?",
             {std::string(STATUS_SPLIT), optional_param(reason), "split:" + now, now, std::string(merge_id)});
}

// Turns accepted merges whose canonical or alias node is gone into conflicts and returns how many
// it changed. Only accepted rows are read, so a second run straight after finds nothing more to
// flag.
std::int64_t apply_identity_merges(Connection& db) {
  struct Merge {
    std::string id, canonical, alias;
  };
  // The rows are collected before the first update, so the table is not changed while the query
  // over it is still running.
  std::vector<Merge> merges;
  db.each("select id, canonical_node_id, alias_node_id from identity_merges where status = ?",
          {std::string(STATUS_ACCEPTED)},
          [&](Row& row) { merges.push_back({text_of(row[0]), text_of(row[1]), text_of(row[2])}); });
  const std::string now = vesk::py::utc_now();
  std::int64_t flagged = 0;
  for (const Merge& merge : merges) {
    std::string absent;
    // The canonical is looked at first, so when "a" and its alias "b" are both gone the reason
    // ends in "a, b".
    for (const std::string* node : {&merge.canonical, &merge.alias}) {
      if (_node_exists(db, *node)) continue;
      if (!absent.empty()) absent += ", ";
      absent += *node;
    }
    if (absent.empty()) continue;
    update_status(db, STATUS_CONFLICT, "referenced node(s) absent after reprojection: " + absent, now, merge.id);
    ++flagged;
  }
  return flagged;
}

// Returns pairs of distinct entity nodes that share a term within one ns and scope. The smaller id
// is always node_a, so a term that both nodes hold as an alias, which the join finds from either
// side, collapses to one row under "distinct".
std::vector<CandidatePair> _candidate_pairs(Connection& db, const std::optional<std::string>& ns,
                                            const std::optional<std::string>& scope, std::int64_t max_candidates) {
  // SQLite reads a negative limit as no limit at all, so such a value must not reach the query.
  if (max_candidates < 1) throw vesk::py::ValueError("max_candidates must be at least 1");
  // A pair qualifies when one of its nodes holds a shared term as an alias,
  // so the join starts from the alias rows: a term that many nodes hold
  // only under other kinds (a month name held by thousands of entities)
  // costs nothing, where a join of every row with every row sharing its
  // term would grow with the square of their number. The node kinds are
  // looked up by id ("+" keeps SQLite from walking every entity through the
  // kind index instead).
  std::string filters;
  sq::Params params;
  // Filtering the alias side is enough, as the join demands the same ns and scope of the other
  // side. The parameters must be added in the order of their marks: ns, scope, then the limit.
  if (ns) {
    filters += " and al.ns = ?";
    params.emplace_back(*ns);
  }
  if (scope) {
    filters += " and al.scope = ?";
    params.emplace_back(*scope);
  }
  params.emplace_back(max_candidates);
  // The limit applies after "distinct" and the full ordering, so a cut list holds the same first
  // pairs each time for the same data.
  const std::string sql =
      "select distinct case when al.node_id < other.node_id then al.node_id else other.node_id end as node_a, "
      "case when al.node_id < other.node_id then other.node_id else al.node_id end as node_b, al.ns as pair_ns, "
      "al.scope as pair_scope from knowledge_node_terms al join knowledge_nodes na on na.id = al.node_id and "
      "+na.kind = 'entity' join knowledge_node_terms other on other.normalized_term = al.normalized_term and "
      "other.ns = al.ns and other.scope = al.scope and other.node_id != al.node_id join knowledge_nodes nb on "
      "nb.id = other.node_id and +nb.kind = 'entity' where al.term_kind = 'alias'" +
      filters + " order by pair_ns, pair_scope, node_a, node_b limit ?";
  std::vector<CandidatePair> pairs;
  db.each_texts(sql, params, 4, [&](const std::string_view* v) {
    pairs.push_back({std::string(v[0]), std::string(v[1]), std::string(v[2]), std::string(v[3])});
  });
  return pairs;
}

namespace {

// The status of the stored merge `merge_id` when proposing it again would
// write nothing: the merge is stored with every evidence item and, when it
// is proposed or in conflict, with the confidence and the classification
// that proposing would give it now. Otherwise nothing.
std::optional<std::string> unchanged_status(Connection& db, const std::string& merge_id, const std::string& canonical,
                                            const std::string& alias, const std::string& ns, const std::string& scope,
                                            double confidence, const std::vector<EvidenceItem>& evidence) {
  const sq::Result stored = db.execute("select status, confidence, reason from identity_merges where id = ?", {merge_id});
  const Row* row = stored.first();
  if (row == nullptr) return std::nullopt;
  // Stored evidence beyond these items does not matter, and a different source record alone does
  // not count as a change.
  for (const EvidenceItem& item : evidence) {
    if (!db.execute("select 1 from identity_merge_evidence where merge_id = ? and evidence_kind = ? and detail = ?",
                    {merge_id, item.kind, item.detail})
             .first())
      return std::nullopt;
  }
  const std::string status = text_of((*row)[0]);
  // An accepted or split row would not be changed by propose_merge, so for those the evidence
  // alone decides.
  if (status == STATUS_PROPOSED || status == STATUS_CONFLICT) {
    // The exact comparison fits here because _propose_step passes one of two fixed constants,
    // which come back from a real column unchanged.
    if (!((*row)[1].is_int() || (*row)[1].is_real()) || (*row)[1].as_real() != confidence) return std::nullopt;
    const Classification c = _classify_proposal(db, canonical, alias, ns, scope);
    if (c.status != status) return std::nullopt;
    const SqlValue& reason = (*row)[2];
    // No reason must be matched by a null column, and a reason by the same text.
    if (c.reason ? !(reason.is_text() && reason.as_text() == *c.reason) : !reason.is_null()) return std::nullopt;
  }
  return status;
}

}  // namespace

// Handles up to `count` pairs and keeps its position and results in `round`, so the work can be
// spread over several calls. Each call must get the same list in the same order, because
// round.next is an index into it; the caller goes on until round.done.
void _propose_step(Connection& db, const std::vector<CandidatePair>& candidates, std::size_t count,
                   std::int64_t max_candidates, ProposalRound& round) {
  // Each pair's rows are read again here, on the connection that writes:
  // the pairs may come from an earlier read, and a pair whose nodes or terms
  // changed since is judged by what is stored now (it is skipped when it no
  // longer qualifies), never by what the earlier read saw. Each look-up goes
  // through the primary keys ("+" keeps SQLite off the term and kind
  // indexes, which would read every row of a widely shared term or kind).
  const std::string rows_sql =
      "select t1.normalized_term, t1.term_kind, t2.term_kind, t1.source_record_id from knowledge_node_terms t1 "
      "join knowledge_node_terms t2 on t2.node_id = ?2 and t2.normalized_term = t1.normalized_term and +t2.ns = "
      "t1.ns and +t2.scope = t1.scope where t1.node_id = ?1 and t1.ns = ?3 and t1.scope = ?4 order by "
      "t1.normalized_term";
  // Only a fresh round gets empty arrays; later steps add to the lists already there.
  if (!round.proposed.is_array()) round.proposed = Value::array();
  if (!round.conflicts.is_array()) round.conflicts = Value::array();
  // With 10 candidates, next at 4 and a count of 3, this step covers the indexes 4 to 6; a count
  // of 20 would stop at 10.
  const std::size_t end = std::min(candidates.size(), round.next + count);
  // The increment also runs after a "continue" and after the pair that sets done, so no pair is
  // handled twice.
  for (; !round.done && round.next < end; ++round.next) {
    const CandidatePair& pair = candidates[round.next];
    const sq::Result kinds = db.execute("select count(*) from knowledge_nodes where id in (?, ?) and +kind = 'entity'",
                                        {pair.node_a, pair.node_b});
    // count(*) always yields one row, so first() is not null here. Both nodes must still exist as
    // entities.
    if ((*kinds.first())[0].as_int() != 2) continue;
    std::map<std::string, SqlValue> terms;  // ordered: evidence goes in term order
    std::int64_t votes_a = 0, votes_b = 0;
    bool has_alias = false;
    db.each(rows_sql, {pair.node_a, pair.node_b, pair.ns, pair.scope}, [&](Row& row) {
      // A term held under several kinds comes back in several rows. It still gives one piece of
      // evidence, with the source of the first row seen.
      terms.try_emplace(text_of(row[0]), row[3]);
      const std::string kind_a = text_of(row[1]), kind_b = text_of(row[2]);
      has_alias = has_alias || kind_a == "alias" || kind_b == "alias";
      // A term that is canonical for one node and only an alias for the other speaks for the first
      // as the canonical. Rows where both sides have the same kind give no vote.
      if (kind_a == "canonical" && kind_b == "alias") {
        ++votes_a;
      } else if (kind_b == "canonical" && kind_a == "alias") {
        ++votes_b;
      }
    });
    // Pairs dropped up to this point do not count as examined.
    if (!has_alias) continue;
    ++round.examined;
    // Votes of 0 to 1 make node_b canonical with confidence 0.6, and 2 to 1 make node_a canonical
    // with 0.6. A tie such as 1 to 1 or 0 to 0 falls to node_a, the smaller id, with 0.4.
    const bool b_wins = votes_b > votes_a;
    const std::string& canonical = b_wins ? pair.node_b : pair.node_a;
    const std::string& alias = b_wins ? pair.node_a : pair.node_b;
    const double confidence = votes_a != votes_b ? 0.6 : 0.4;
    std::vector<EvidenceItem> evidence;
    for (const auto& [term, source] : terms) {
      evidence.push_back({"shared-alias", term,
                          source.is_null() ? std::nullopt : std::optional<std::string>(text_of(source))});
    }
    // A pair proposed before whose rows and classification are as stored is
    // not written again (its time stays that of the last change).
    const std::string stripped_canonical = vesk::py::strip(canonical), stripped_alias = vesk::py::strip(alias);
    std::optional<std::string> now_status;
    // Ids that are blank or equal after stripping skip the look-up and go on to propose_merge,
    // which raises the error for them.
    if (!stripped_canonical.empty() && !stripped_alias.empty() && stripped_canonical != stripped_alias) {
      now_status = unchanged_status(db, _merge_id(stripped_canonical, stripped_alias, pair.ns, pair.scope),
                                    stripped_canonical, stripped_alias, pair.ns, pair.scope, confidence, evidence);
    }
    std::string merge_id;
    if (now_status) {
      merge_id = _merge_id(stripped_canonical, stripped_alias, pair.ns, pair.scope);
    } else {
      merge_id = propose_merge(db, canonical, alias, pair.ns, pair.scope, evidence, confidence);
      // Read back because the upsert may have left a different status in place than the one just
      // classified.
      const sq::Result status = db.execute("select status from identity_merges where id = ?", {merge_id});
      now_status = status.first() ? text_of((*status.first())[0]) : std::string();
    }
    // Unchanged pairs are listed as well, so the lists show the present state and not only what
    // was written. Accepted and split merges appear in neither.
    if (*now_status == STATUS_CONFLICT) {
      round.conflicts.push_back(merge_id);
    } else if (*now_status == STATUS_PROPOSED) {
      round.proposed.push_back(merge_id);
    }
    // Only proposals count towards the limit; conflicts do not use it up.
    if (static_cast<std::int64_t>(round.proposed.size()) >= max_candidates) round.done = true;
  }
  // Also ends a round whose candidate list is empty.
  if (round.next >= candidates.size()) round.done = true;
}

// Takes the round by value so that its lists can be moved out. A round that never went through a
// step still gives two empty arrays.
Value _round_summary(ProposalRound round) {
  Value out = Value::object();
  put(out, "proposed", round.proposed.is_array() ? std::move(round.proposed) : Value::array());
  put(out, "conflicts", round.conflicts.is_array() ? std::move(round.conflicts) : Value::array());
  put(out, "pairs_examined", round.examined);
  return out;
}

// Passing the size of the list as the count finishes the round in a single step.
Value _propose_candidates(Connection& db, const std::vector<CandidatePair>& candidates,
                          std::int64_t max_candidates) {
  ProposalRound round;
  _propose_step(db, candidates, candidates.size(), max_candidates, round);
  return _round_summary(std::move(round));
}

// max_candidates is used twice: it limits the pairs fetched and then the proposals listed. Pairs
// that are skipped or in conflict are not replaced by further ones, so fewer proposals may come
// back.
Value generate_merge_candidates(Connection& db, const std::optional<std::string>& ns,
                                const std::optional<std::string>& scope, std::int64_t max_candidates) {
  return _propose_candidates(db, _candidate_pairs(db, ns, scope, max_candidates), max_candidates);
}

Value list_merges(Connection& db, const std::optional<std::string>& ns, const std::optional<std::string>& scope,
                  const std::optional<std::vector<std::string>>& statuses) {
  std::vector<std::string> conditions;
  sq::Params params;
  if (ns) {
    conditions.emplace_back("ns = ?");
    params.emplace_back(*ns);
  }
  if (scope) {
    conditions.emplace_back("scope = ?");
    params.emplace_back(*scope);
  }
  // An empty status list means no filter, just like an absent one.
  if (statuses && !statuses->empty()) {
    std::string marks;
    for (const std::string& s : *statuses) {
      // Two statuses give "status in (?,?)". The values are bound, not pasted into the text, and
      // follow ns and scope in the parameter list.
      marks += marks.empty() ? "?" : ",?";
      params.emplace_back(s);
    }
    conditions.push_back("status in (" + marks + ")");
  }
  std::string sql = kMergeColumns;
  if (!conditions.empty()) sql += " where " + vesk::py::join(" and ", conditions);
  // Newest change first; the id settles equal times so that the order stays fixed.
  sql += " order by updated_at desc, id";
  Value out = Value::array();
  db.each(sql, params, [&](Row& row) { out.push_back(_merge_dict(row)); });
  return out;
}

// Covers merges of every status, ns and scope in which the node takes part on either side. A node
// without merges gives an empty array.
Value merge_audit(Connection& db, std::string_view node_id) {
  const std::string node(node_id);
  // Collected first, so that the evidence queries below run after this one has ended and not
  // inside its callback.
  std::vector<Value> merges;
  db.each(std::string(kMergeColumns) +
              " where canonical_node_id = ? or alias_node_id = ? order by updated_at desc, id",
          {node, node}, [&](Row& row) { merges.push_back(_merge_dict(row)); });
  Value out = Value::array();
  for (Value& merge : merges) {
    Value evidence = Value::array();
    db.each(
        "select evidence_kind, detail, source_record_id, created_at from identity_merge_evidence where merge_id = ? "
        "order by created_at, evidence_kind",
        {merge["id"].get<std::string>()}, [&](Row& row) {
          Value item = Value::object();
          put(item, "evidence_kind", text_of(row[0]));
          put(item, "detail", text_of(row[1]));
          put(item, "source_record_id", optional_value(row[2]));
          put(item, "created_at", text_of(row[3]));
          evidence.push_back(std::move(item));
        });
    // _merge_dict does not set this key, so appending it cannot create a duplicate.
    put(merge, "evidence", std::move(evidence));
    out.push_back(std::move(merge));
  }
  return out;
}

}  // namespace vesk::identity_resolution
