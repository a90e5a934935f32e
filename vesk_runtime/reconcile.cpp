// Claim reconciliation over the CLM records of one batch.
#include "vesk_runtime/reconcile.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vesk_runtime/py/text.hpp"

namespace vesk::reconcile {

using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
using vesk::mirl::Status;
using vesk::mirl::Value;

namespace {

// The value under `key` of a claim's attributes, or nullptr when absent (an
// `attrs` that is no map holds nothing).
const Value* attr(const MIRLRecord& claim, std::string_view key) {
  if (!claim.attrs.is_object()) return nullptr;
  auto it = claim.attrs.find(key);
  return it == claim.attrs.end() ? nullptr : &*it;
}

// The text form of a claim attribute: a text unchanged, absent or null as
// "None", any other value as the host's str() writes it (7, True, 0.5, ['a']).
std::string attr_text(const MIRLRecord& claim, std::string_view key) {
  const Value* v = attr(claim, key);
  if (v == nullptr) return "None";
  if (v->is_string()) return v->get_ref<const std::string&>();
  return vesk::py::py_str(*v);
}

struct Claim {
  const MIRLRecord* record;
  std::string object_text;
};

struct Group {
  std::string subject;
  std::string predicate;
  std::vector<Claim> claims;
};

// Confidence order for the winner: numbers by value; a NaN confidence ranks
// below every number and level with another NaN, so the order stays total.
int compare_conf(double a, double b) {
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// True when `a` ranks before `b`: later update time, then higher confidence, then greater id.
bool ranks_before(const MIRLRecord* a, const MIRLRecord* b) {
  const int t = a->updated_at->compare(*b->updated_at);
  if (t != 0) return t > 0;
  const int c = compare_conf(a->conf, b->conf);
  if (c != 0) return c > 0;
  return a->id > b->id;
}

MIRLRecord inferred_record(std::string id, RecordKind kind, const MIRLRecord& like, double conf) {
  MIRLRecord record = vesk::mirl::make_record(std::move(id), kind);
  record.ns = like.ns;
  record.scope = like.scope;
  record.conf = conf;
  record.status = Status::INFERRED;
  return record;
}

Value link_attrs(const std::string& src, const char* predicate, const std::string& dst) {
  Value attrs = Value::object();
  attrs["src"] = src;
  attrs["predicate"] = predicate;
  attrs["dst"] = dst;
  return attrs;
}

void append_distinct(std::vector<std::string>& out, std::unordered_set<std::string>& seen,
                     const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
}

void reconcile_duplicates(const Group& group, ReconcileReport& report) {
  Value ids = Value::array();
  for (const Claim& c : group.claims) ids.push_back(c.record->id);
  Value action = Value::object();
  action["type"] = "duplicates";
  action["records"] = std::move(ids);
  report.actions.push_back(std::move(action));

  const MIRLRecord& first = *group.claims.front().record;
  const MIRLRecord& last = *group.claims.back().record;
  MIRLRecord link = inferred_record("rel:dup:" + group.subject + ":" + group.predicate, RecordKind::REL, first, 0.8);
  link.attrs = link_attrs(first.id, "duplicates", last.id);
  report.added_records.push_back(std::move(link));
}

void reconcile_conflict(const Group& group, ReconcileReport& report) {
  std::vector<const MIRLRecord*> ranked;
  ranked.reserve(group.claims.size());
  for (const Claim& c : group.claims) {
    if (!c.record->updated_at) {
      // An absent update time cannot be ordered against a text, nor decide
      // between winner and loser.
      const bool mixed = std::any_of(group.claims.begin(), group.claims.end(),
                                     [](const Claim& o) { return o.record->updated_at.has_value(); });
      throw vesk::py::TypeError(mixed ? "'<' not supported between instances of 'NoneType' and 'str'"
                                      : "'>' not supported between instances of 'NoneType' and 'NoneType'");
    }
    ranked.push_back(c.record);
  }
  std::stable_sort(ranked.begin(), ranked.end(), ranks_before);

  const MIRLRecord& winner = *ranked.front();
  for (std::size_t i = 1; i < ranked.size(); ++i) {
    const MIRLRecord& loser = *ranked[i];
    const char* relation = *winner.updated_at > *loser.updated_at ? "supersedes" : "contradicts";
    Value action = Value::object();
    action["type"] = relation;
    action["winner"] = winner.id;
    action["loser"] = loser.id;
    report.actions.push_back(std::move(action));

    MIRLRecord link = inferred_record(std::string("rel:") + relation + ":" + winner.id + ":" + loser.id,
                                      RecordKind::REL, winner, 0.75);
    link.attrs = link_attrs(winner.id, relation, loser.id);
    report.added_records.push_back(std::move(link));
  }

  MIRLRecord state =
      inferred_record("sta:reconciled:" + group.subject + ":" + group.predicate, RecordKind::STA, winner, winner.conf);
  std::unordered_set<std::string> seen_prov, seen_evidence;
  for (const Claim& c : group.claims) {
    append_distinct(state.prov, seen_prov, c.record->prov);
    append_distinct(state.evidence, seen_evidence, c.record->evidence);
  }
  const Value* object = attr(winner, "object");
  Value fields = Value::object();
  fields[group.predicate] = object == nullptr ? Value(nullptr) : *object;
  state.attrs = Value::object();
  state.attrs["target"] = group.subject;
  state.attrs["fields"] = std::move(fields);
  report.added_records.push_back(std::move(state));
}

}  // namespace

ReconcileReport reconcile_ir(const IRBatch& batch) {
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of;  // (subject, predicate) -> index
  for (const MIRLRecord& record : batch.records) {
    if (record.kind != RecordKind::CLM) continue;
    std::string subject = attr_text(record, "subject");
    std::string predicate = attr_text(record, "predicate");
    // Length-prefixed, so no subject or predicate text can run into the other.
    std::string key = std::to_string(subject.size()) + ":" + subject + predicate;
    auto [it, inserted] = group_of.try_emplace(std::move(key), groups.size());
    if (inserted) groups.push_back(Group{std::move(subject), std::move(predicate), {}});
    groups[it->second].claims.push_back(Claim{&record, attr_text(record, "object")});
  }

  ReconcileReport report;
  report.actions = Value::array();
  for (const Group& group : groups) {
    if (group.claims.size() < 2) continue;
    const std::string& first_object = group.claims.front().object_text;
    const bool agree = std::all_of(group.claims.begin(), group.claims.end(),
                                   [&](const Claim& c) { return c.object_text == first_object; });
    if (agree) {
      reconcile_duplicates(group, report);
    } else {
      reconcile_conflict(group, report);
    }
  }
  return report;
}

}  // namespace vesk::reconcile
