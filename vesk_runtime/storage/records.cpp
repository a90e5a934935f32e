// SQLiteStore's record work: persisting a batch (entity de-duplication, side
// rows, record links), loading, deleting, tracing, statistics, listings and
// document status.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

#include "vesk_runtime/knowledge_graph/graph.hpp"
#include "vesk_runtime/knowledge_graph/hub_links.hpp"
#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/pages.hpp"
#include "vesk_runtime/py/parallel.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/storage/record_counts.hpp"
#include "vesk_runtime/storage/step_pause.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace py = vesk::py;
namespace m = vesk::mirl;
using sqlite::Connection;
using sqlite::Params;
using sqlite::Row;

namespace {

SqlValue nullable(const m::NullableText& t) { return t ? SqlValue(*t) : SqlValue(); }

// The namespace and scope conditions of a read: an absent or empty value
// filters nothing.
void add_ns_scope_filter(std::string& sql, Params& params, const std::optional<std::string>& ns,
                         const std::optional<std::string>& scope) {
  if (ns && !ns->empty()) {
    sql += " and ns = ?";
    params.emplace_back(*ns);
  }
  if (scope && !scope->empty()) {
    sql += " and scope = ?";
    params.emplace_back(*scope);
  }
}

// The value's str(): a text unchanged, anything else as the host prints it.
std::string text_form(const Value& v) { return v.is_string() ? v.get<std::string>() : py::py_str(v); }

const Value* find_key(const Value& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// attrs.get(key) of a record's map: nullptr when absent. A map that is not a
// map fails as the host's attribute lookup would.
const Value* attr(const Value& attrs, const char* key) {
  if (!attrs.is_object()) {
    throw py::TypeError("'" + std::string(py::type_name(attrs)) + "' object has no attribute 'get'");
  }
  return find_key(attrs, key);
}

bool present(const Value* v) { return v != nullptr && !v->is_null(); }

// The parameter for attrs.get(key, fallback).
SqlValue attr_param(const Value& attrs, const char* key, int number, const Value& fallback = nullptr) {
  const Value* v = attr(attrs, key);
  return SqlValue::from_value(v ? *v : fallback, number);
}

// "?,?,?" for n values.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// The ids without repeats, each at its first occurrence.
std::vector<std::string> unique_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  return unique;
}

// (id, payload) of the stored rows of `unique` ids under the filters, read in
// chunks that fit the statement's variable limit; in no particular order.
std::vector<std::pair<std::string, std::string>> read_rows_by_ids(Connection& db,
                                                                  const std::vector<std::string>& unique,
                                                                  const std::optional<std::string>& ns,
                                                                  const std::optional<std::string>& scope) {
  // Room for the namespace and scope (and a limit and offset) beside the ids.
  const std::size_t chunk = static_cast<std::size_t>(std::max(1, db.variable_limit() - 4));
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::size_t at = 0; at < unique.size(); at += chunk) {
    const std::size_t n = std::min(chunk, unique.size() - at);
    std::string sql = "select id, payload_json from ir_records where 1=1 and id in (" + placeholders(n) + ")";
    Params params(unique.begin() + static_cast<std::ptrdiff_t>(at),
                  unique.begin() + static_cast<std::ptrdiff_t>(at + n));
    add_ns_scope_filter(sql, params, ns, scope);
    db.each(sql, params, [&](Row& row) { rows.emplace_back(row.value(0).take_text(), row.value(1).take_text()); });
  }
  return rows;
}

// The stored records of `unique` ids, in that order (absent ids left out).
IRBatch read_by_ids(Connection& db, const std::vector<std::string>& unique, const std::optional<std::string>& ns,
                    const std::optional<std::string>& scope) {
  std::unordered_map<std::string, std::string> payloads;
  for (auto& [id, payload] : read_rows_by_ids(db, unique, ns, scope)) payloads.emplace(std::move(id), std::move(payload));
  IRBatch out;
  out.records.reserve(payloads.size());
  for (const std::string& id : unique) {
    auto it = payloads.find(id);
    if (it != payloads.end()) out.records.push_back(MIRLRecord::from_json_text(it->second));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Record links

struct Link {
  std::string src, type, dst;
  friend bool operator==(const Link&, const Link&) = default;
  friend auto operator<=>(const Link&, const Link&) = default;
};

const Value& no_link_attrs() {
  static const Value kNoAttrs = Value::object();
  return kNoAttrs;
}
[[maybe_unused]] const bool kNoLinkAttrsMade = vesk::fork::make_at_import<&no_link_attrs>();

// The links a record in its dictionary form produces, in writing order: a
// relation's (src, predicate, dst) when both ends are given; a claim's
// (subject, predicate, object) when the object is text holding ":" (the
// shape of a record id); then one "prov" and one "evidence" link per entry.
std::vector<Link> links_of(const Value& dict) {
  std::vector<Link> out;
  const Value* idv = find_key(dict, "id");
  const std::string id = idv ? text_form(*idv) : std::string();
  const Value* kindv = find_key(dict, "kind");
  const std::string kind = kindv && kindv->is_string() ? kindv->get<std::string>() : std::string();
  const Value& kNoAttrs = no_link_attrs();
  const Value* attrs = find_key(dict, "attrs");
  if (!attrs || attrs->is_null()) attrs = &kNoAttrs;
  auto predicate = [&] {
    const Value* p = attr(*attrs, "predicate");
    return p ? text_form(*p) : std::string("None");
  };
  if (kind == "REL") {
    const Value* src = attr(*attrs, "src");
    const Value* dst = attr(*attrs, "dst");
    if (present(src) && present(dst)) out.push_back({text_form(*src), predicate(), text_form(*dst)});
  } else if (kind == "CLM") {
    const Value* subject = attr(*attrs, "subject");
    const Value* object = attr(*attrs, "object");
    if (present(subject) && object && object->is_string() &&
        object->get_ref<const std::string&>().find(':') != std::string::npos) {
      out.push_back({text_form(*subject), predicate(), object->get<std::string>()});
    }
  }
  for (const char* list : {"prov", "evidence"}) {
    const Value* entries = find_key(dict, list);
    if (!entries || !entries->is_array()) continue;
    for (const Value& e : *entries) out.push_back({id, list, text_form(e)});
  }
  return out;
}

const std::string& producer_query() {
  static const std::string kSql =
      "select 1 from ir_link_producers where src_id = ? and edge_type = ? and dst_id = ?";
  return kSql;
}
[[maybe_unused]] const bool kProducerQueryMade = vesk::fork::make_at_import<&producer_query>();

// Whether a stored record (other than `except_id`, when given) produces
// `link`, by the producer table's key.
bool produced_by_another(Connection& db, const Link& link, const std::string* except_id) {
  bool found = false;
  const auto hit = [&](Row&) { found = true; };
  const std::string& kSql = producer_query();
  if (except_id) {
    db.each(kSql + " and producer_id != ? limit 1", {link.src, link.type, link.dst, *except_id}, hit);
  } else {
    db.each(kSql + " limit 1", {link.src, link.type, link.dst}, hit);
  }
  return found;
}

constexpr const char* kInsertProducer =
    "insert or ignore into ir_link_producers (src_id, edge_type, dst_id, producer_id) values (?, ?, ?, ?)";

// One possible step of a trace: the edge it would list and the id whose
// record it would reach.
struct Candidate {
  std::string src, type, dst, target;
  friend auto operator<=>(const Candidate&, const Candidate&) = default;
};

// The label columns of a stored entity: its id, namespace, creation time and
// payload, and its label as SQLite reads it out of the payload (without
// building the whole record). The label columns are filled only for a
// payload that is valid JSON.
#define ENTITY_LABEL_COLUMNS_SQL                                                                      \
  "id, ns, created_at, payload_json, json_valid(payload_json) as valid,\n"                             \
  "  instr(payload_json, '\\u') > 0 as escaped,\n"                                                     \
  "  case when json_valid(payload_json) then json_type(payload_json) end as root_type,\n"              \
  "  case when json_valid(payload_json) then json_type(payload_json, '$.attrs') end as attrs_type,\n"  \
  "  case when json_valid(payload_json) then json_type(payload_json, '$.attrs.label') end as label_type,\n" \
  "  case when json_valid(payload_json) then json_extract(payload_json, '$.attrs.label') end as label\n"

// The stored entities of a namespace, oldest first (the plain scan).
constexpr const char* kStoredEntityLabels =
    "select " ENTITY_LABEL_COLUMNS_SQL "from ir_records where kind = ? and ns = ? order by created_at, id";
// The stored entities of one id (several rows for a missing id), in one
// namespace or in any.
constexpr const char* kEntityLabelRowsIn =
    "select " ENTITY_LABEL_COLUMNS_SQL "from ir_records where id is ? and kind = 'ENT' and ns = ?";
constexpr const char* kEntityLabelRows =
    "select " ENTITY_LABEL_COLUMNS_SQL "from ir_records where id is ? and kind = 'ENT'";
#undef ENTITY_LABEL_COLUMNS_SQL

// The text form of a stored entity's label from the columns above: nullopt
// with `decided` when the entity holds no label, nullopt without it when the
// payload needs the full reader (escapes, unusual shapes, invalid JSON).
std::optional<std::string> plain_label(const Row& row, bool& decided) {
  decided = false;
  if (row["valid"].as_int() != 1 || row["escaped"].as_int() != 0 || !row["root_type"].is_text() ||
      row["root_type"].as_text() != "object") {
    return std::nullopt;
  }
  const SqlValue& attrs_type = row["attrs_type"];
  if (attrs_type.is_text() && attrs_type.as_text() != "object" && attrs_type.as_text() != "null") return std::nullopt;
  decided = true;
  if (!attrs_type.is_text() || attrs_type.as_text() == "null") return std::nullopt;  // no attrs: no label
  const SqlValue& type = row["label_type"];
  const SqlValue& label = row["label"];
  if (!type.is_text()) return std::nullopt;  // no label
  const std::string& t = type.as_text();
  if (t == "null" || t == "false") return std::nullopt;
  if (t == "true") return std::string("True");
  if (t == "text" && label.is_text()) {
    if (label.as_text().empty()) return std::nullopt;
    return label.as_text();
  }
  if (t == "integer" && label.is_int()) {
    if (label.as_int() == 0) return std::nullopt;
    return std::to_string(label.as_int());
  }
  if (t == "real" && label.is_real()) {
    if (label.as_real() == 0.0) return std::nullopt;
    return py::py_str(Value(label.as_real()));
  }
  decided = false;  // lists, maps and anything else: the full reader decides
  return std::nullopt;
}

// The same from the whole payload, read as the record reader reads it.
std::optional<std::string> parsed_label(const SqlValue& payload_text) {
  const Value payload = py::json_loads(payload_text.as_text());
  if (!payload.is_object()) {
    throw py::TypeError("'" + std::string(py::type_name(payload)) + "' object has no attribute 'get'");
  }
  const Value* attrs = find_key(payload, "attrs");
  if (!attrs || !py::truthy(*attrs)) return std::nullopt;
  const Value* label = attr(*attrs, "label");
  if (!label || !py::truthy(*label)) return std::nullopt;
  return text_form(*label);
}

// The key under which the reconcile matches a label: the normalised label of
// its text folded as search and speakers fold names (py::name_fold: every
// apostrophe form as "'", the case folded, NFC), so "D'Arcy Fenn" and
// "D’Arcy Fenn", or a composed and a decomposed "José Ruiz", are one entity,
// while an accent stays a letter of its own ("Zoë" is not "Zoe"). For
// printable ASCII without a backquote it is SQLite's lower() of the label,
// which the triggers below rely on.
std::string entity_label_key(std::string_view label) { return _normalize_entity_label(py::name_fold(label)); }

// The key of a stored entity's label from the label columns above (nullopt:
// it holds none), read as a scan of the namespace reads it.
std::optional<std::string> stored_label(const Row& row) {
  bool decided = false;
  std::optional<std::string> label = plain_label(row, decided);
  if (!decided) label = parsed_label(row["payload_json"]);
  if (!label) return std::nullopt;
  return entity_label_key(*label);
}

// The id a holder's row names, as the batch's references take it.
std::string holder_id(const SqlValue& id) { return text_form(id.to_value()); }

constexpr const char* kInsertLink = "insert or ignore into ir_edges (src_id, edge_type, dst_id) values (?, ?, ?)";
constexpr const char* kDeleteLink = "delete from ir_edges where src_id = ? and edge_type = ? and dst_id = ?";

// ---------------------------------------------------------------------------
// The entity label index
//
// ir_entity_labels holds a row for each stored entity (kind ENT) whose label
// takes part: its id, namespace and creation time as ir_records holds them
// and its normalised label, indexed by (ns, label, created_at, id), so the
// holder of a label (its oldest entity) is the first entry under the
// namespace and label. A write reads the entries of the labels its batch
// names, however large the namespace, whoever wrote last.
//
// Triggers stored in the file keep it for every writer: this store and any
// other program that writes ir_records with plain SQL. A trigger runs inside
// the other program's statement, where no function of ours exists, so it
// decides in SQL only what SQL reads exactly as the store's reader does: a
// payload that the plain label columns above read (valid JSON without \u
// escapes, an object whose attrs are a map or absent) whose label is absent,
// null, false or empty (no row), or is true, a text or an integer whose text
// form is printable ASCII with single blanks between words and none at
// either end, and no backquote, which the key folds to an apostrophe (there
// SQLite's ASCII lower() is the key and splitting at whitespace changes
// nothing). Every other labelled entity gets
// a row without a label: undecided. A write settles the undecided rows of
// its namespaces in its own transaction with the full reader, before it
// reconciles and again before it commits (its own entities), so a label is
// read exactly as a scan reads it (escapes, composition, odd payloads) and
// undecided rows come from other programs only; reconcile reads any it
// still meets from their records. A dirty-id queue would cost each write of
// every record a row and its removal; this costs an index probe per record
// and, for entities, the JSON reads a scan did, once.
//
// Each trigger derives the rows of an id afresh from ir_records (delete, then
// insert from the table): so an INSERT OR REPLACE (whose delete fires no
// trigger), an UPDATE of the id, namespace, time or payload, and rows
// without an id (a text primary key admits several) all leave the rows of
// every id touched as a fresh read gives them. A trigger body names no
// conflict clause and the table has no constraint, so a writer's own OR
// clause changes nothing.
#define LABEL_STATE_SQL                                                                                       \
  "CASE WHEN json_valid(payload_json) IS NOT 1 OR instr(payload_json, '\\u') > 0 THEN 1 "                      \
  "WHEN json_type(payload_json) <> 'object' THEN 1 "                                                           \
  "WHEN coalesce(json_type(payload_json, '$.attrs'), 'null') = 'null' THEN 0 "                                 \
  "WHEN json_type(payload_json, '$.attrs') <> 'object' THEN 1 "                                                \
  "WHEN coalesce(json_type(payload_json, '$.attrs.label'), 'null') IN ('null', 'false') THEN 0 "               \
  "WHEN json_type(payload_json, '$.attrs.label') = 'true' THEN 2 "                                             \
  "WHEN json_type(payload_json, '$.attrs.label') = 'text' THEN "                                               \
  "CASE WHEN json_extract(payload_json, '$.attrs.label') = '' THEN 0 ELSE 2 END "                              \
  "WHEN json_type(payload_json, '$.attrs.label') = 'integer' AND "                                             \
  "typeof(json_extract(payload_json, '$.attrs.label')) = 'integer' THEN "                                      \
  "CASE WHEN json_extract(payload_json, '$.attrs.label') = 0 THEN 0 ELSE 2 END ELSE 1 END"
// The rows of the entities that `where` selects from ir_records (s: 0 holds
// no label, 1 undecided, 2 text form t read by SQL).
#define DERIVE_LABELS_HEAD_SQL                                                                                       \
  "INSERT INTO ir_entity_labels (id, ns, created_at, label) SELECT id, ns, created_at, CASE WHEN t NOT GLOB "   \
  "'*[^ -~]*' AND t NOT GLOB ' *' AND t NOT GLOB '* ' AND instr(t, '  ') = 0 AND instr(t, '`') = 0 THEN lower(t) " \
  "END FROM (SELECT id, " \
  "ns, created_at, CASE WHEN s = 2 THEN CASE json_type(payload_json, '$.attrs.label') WHEN 'true' THEN 'True' "  \
  "ELSE CAST(json_extract(payload_json, '$.attrs.label') AS TEXT) END END AS t FROM (SELECT id, ns, created_at, " \
  "payload_json, " LABEL_STATE_SQL " AS s FROM ir_records WHERE "
#define DERIVE_LABELS_TAIL_SQL ") WHERE s <> 0);"
#define DERIVE_LABELS_SQL(where) DERIVE_LABELS_HEAD_SQL where DERIVE_LABELS_TAIL_SQL

struct SchemaPart {
  const char* type;
  const char* name;
  const char* sql;  // as sqlite_master keeps it
};
constexpr SchemaPart kEntityLabelSchema[] = {
    {"table", "ir_entity_labels", "CREATE TABLE ir_entity_labels (id TEXT, ns TEXT, created_at TEXT, label TEXT)"},
    {"index", "idx_ir_entity_labels_label",
     "CREATE INDEX idx_ir_entity_labels_label ON ir_entity_labels (ns, label, created_at, id)"},
    {"index", "idx_ir_entity_labels_id", "CREATE INDEX idx_ir_entity_labels_id ON ir_entity_labels (id)"},
    // While it holds a row, the records after last_id (all when started is
    // 0) may lack their rows: set-up fills them in steps.
    {"table", "ir_entity_labels_fill", "CREATE TABLE ir_entity_labels_fill (last_id, started INTEGER)"},
    {"trigger", "ir_entity_labels_insert",
     "CREATE TRIGGER ir_entity_labels_insert AFTER INSERT ON ir_records BEGIN DELETE FROM ir_entity_labels WHERE "
     "id IS new.id; " DERIVE_LABELS_SQL("id IS new.id AND (new.kind = 'ENT' OR new.id IS NULL) AND kind = 'ENT'") " END"},
    {"trigger", "ir_entity_labels_delete",
     "CREATE TRIGGER ir_entity_labels_delete AFTER DELETE ON ir_records BEGIN DELETE FROM ir_entity_labels WHERE "
     "id IS old.id; " DERIVE_LABELS_SQL("old.id IS NULL AND id IS NULL AND kind = 'ENT'") " END"},
    {"trigger", "ir_entity_labels_update",
     "CREATE TRIGGER ir_entity_labels_update AFTER UPDATE OF id, kind, ns, created_at, payload_json ON ir_records "
     "BEGIN DELETE FROM ir_entity_labels WHERE id IS old.id; DELETE FROM ir_entity_labels WHERE new.id IS NOT "
     "old.id AND id IS new.id; " DERIVE_LABELS_SQL("id IS new.id AND kind = 'ENT'") " " DERIVE_LABELS_SQL(
         "new.id IS NOT old.id AND id IS old.id AND kind = 'ENT'") " END"},
};
// The records a fill step walks (by id), and the step's derivation of the
// rows they lack (?1 the last id walked before, ?2 the last one now).
constexpr std::int64_t kFillStep = 16000;
constexpr const char* kFillFirstIds = "select id from ir_records where id >= '' order by id limit ?";
constexpr const char* kFillNextIds = "select id from ir_records where id > ? order by id limit ?";
// The kind is read from the row (+kind), so a step walks the records' key
// over its range instead of every entity through the index of kinds.
constexpr const char* kFillLacking =
    " AND +kind = 'ENT' AND NOT EXISTS (SELECT 1 FROM ir_entity_labels e WHERE e.id = ir_records.id)";
const std::string kFillFirst = std::string(DERIVE_LABELS_HEAD_SQL) + "id >= '' AND id <= ?2" + kFillLacking + DERIVE_LABELS_TAIL_SQL;
const std::string kFillNext = std::string(DERIVE_LABELS_HEAD_SQL) + "id > ?1 AND id <= ?2" + kFillLacking + DERIVE_LABELS_TAIL_SQL;
constexpr const char* kDeriveMissingIds = DERIVE_LABELS_SQL("id IS NULL AND kind = 'ENT'");
#undef DERIVE_LABELS_SQL
#undef DERIVE_LABELS_HEAD_SQL
#undef DERIVE_LABELS_TAIL_SQL
#undef LABEL_STATE_SQL

struct EntityLabelIndex {
  bool installed = false;  // every table, index and trigger stands as written above
  bool filling = false;    // records may still lack their rows
};

EntityLabelIndex entity_label_index(Connection& db) {
  EntityLabelIndex state;
  std::size_t matched = 0;
  db.each("select type, name, sql from sqlite_master where name in ('ir_entity_labels', "
          "'idx_ir_entity_labels_label', 'idx_ir_entity_labels_id', 'ir_entity_labels_fill', "
          "'ir_entity_labels_insert', 'ir_entity_labels_delete', 'ir_entity_labels_update')",
          {}, [&](Row& row) {
            for (const SchemaPart& part : kEntityLabelSchema) {
              if (row[0].is_text() && row[0].as_text() == part.type && row[1].is_text() &&
                  row[1].as_text() == part.name && row[2].is_text() && row[2].as_text() == part.sql) {
                ++matched;
              }
            }
          });
  state.installed = matched == std::size(kEntityLabelSchema);
  state.filling = state.installed && !db.execute("select 1 from ir_entity_labels_fill limit 1").rows.empty();
  return state;
}

// Sets the index up afresh inside the caller's write transaction: empty,
// with its triggers, the rows of the entities without an id, and the fill
// to do.
void install_entity_label_index(Connection& db) {
  for (const SchemaPart& part : kEntityLabelSchema) {
    if (std::string_view(part.type) == "trigger") db.execute(std::string("drop trigger if exists ") + part.name);
  }
  db.execute("drop table if exists ir_entity_labels");
  db.execute("drop table if exists ir_entity_labels_fill");
  for (const SchemaPart& part : kEntityLabelSchema) db.execute(part.sql);
  db.execute("insert into ir_entity_labels_fill (last_id, started) values (null, 0)");
  db.execute(kDeriveMissingIds);
}

// Gives the rows of id `id` (in namespace `ns`, or in any) their labels
// from the full reader, or removes them when their records hold none.
void settle_entity_label(Connection& db, const SqlValue& id, const std::optional<std::string>& ns) {
  std::vector<std::pair<Row, std::optional<std::string>>> rows;
  const Params params = ns ? Params{id, *ns} : Params{id};
  db.each(ns ? kEntityLabelRowsIn : kEntityLabelRows, params, [&](Row& row) {
    std::optional<std::string> label = stored_label(row);
    rows.emplace_back(std::move(row), std::move(label));
  });
  db.execute(ns ? "delete from ir_entity_labels where id is ? and ns = ?" : "delete from ir_entity_labels where id is ?",
             params);
  for (const auto& [row, label] : rows) {
    if (!label) continue;
    db.execute("insert into ir_entity_labels (id, ns, created_at, label) values (?, ?, ?, ?)",
               {row["id"], row["ns"], row["created_at"], *label});
  }
}

// The distinct ids of the undecided rows of namespace `ns`, oldest first.
std::vector<SqlValue> undecided_ids(Connection& db, const std::string& ns) {
  std::vector<SqlValue> ids;
  bool missing_id = false;
  db.each("select id from ir_entity_labels where ns = ? and label is null order by created_at, id", {ns},
          [&](Row& row) {
            if (row[0].is_null() && std::exchange(missing_id, true)) return;
            ids.push_back(row[0]);
          });
  return ids;
}

// One step of the fill inside the caller's write transaction: the rows of
// the next kFillStep records that lack them. The undecided ones are settled
// where the full reader can read them (an unreadable one is left to the
// writes into its namespace, which meet its error as a scan did). False
// when the fill is done.
bool fill_entity_labels_step(Connection& db) {
  sqlite::Result fill = db.execute("select last_id, started from ir_entity_labels_fill limit 1");
  const Row* state = fill.first();
  if (!state) return false;
  const bool started = (*state)[1].is_int() && (*state)[1].as_int() != 0;
  const SqlValue last = (*state)[0];
  std::vector<SqlValue> walked;
  db.each(started ? kFillNextIds : kFillFirstIds, started ? Params{last, kFillStep} : Params{kFillStep},
          [&](Row& row) { walked.push_back(row[0]); });
  if (walked.empty()) {
    db.execute("delete from ir_entity_labels_fill");
    return false;
  }
  const SqlValue& upto = walked.back();
  db.execute(started ? kFillNext : kFillFirst, {started ? last : SqlValue(""), upto});
  std::vector<SqlValue> undecided;
  db.each(std::string("select id from ir_entity_labels where ") + (started ? "id > ?1" : "id >= ?1") +
              " and id <= ?2 and label is null",
          {started ? last : SqlValue(""), upto}, [&](Row& row) { undecided.push_back(row[0]); });
  for (const SqlValue& id : undecided) {
    // The rows are read in full before anything is written: a reader's
    // error leaves them as they were.
    try {
      settle_entity_label(db, id, std::nullopt);
    } catch (const py::ValueError&) {
    } catch (const py::TypeError&) {
    }
  }
  if (static_cast<std::int64_t>(walked.size()) < kFillStep) {
    db.execute("delete from ir_entity_labels_fill");
    return false;
  }
  db.execute("update ir_entity_labels_fill set last_id = ?, started = 1", {upto});
  return true;
}

std::int64_t schema_version(Connection& db) { return db.execute("pragma schema_version").rows.at(0)[0].as_int(); }

// The labels a batch brings, matched against the stored holders that
// `holder(ns, norm)` finds: the first entity of the batch bringing a label
// holds it when none is stored.
template <class Holder>
std::pair<IdMap, std::unordered_set<std::string>> match_entities(const IRBatch& batch, Holder&& holder) {
  IdMap id_map;
  std::unordered_set<std::string> skip_ids;
  std::map<m::NullableText, std::vector<const MIRLRecord*>> by_namespace;
  for (const MIRLRecord& r : batch.records) {
    if (r.kind == m::RecordKind::ENT) by_namespace[r.ns].push_back(&r);
  }
  for (const auto& [ns, entities] : by_namespace) {
    std::unordered_map<std::string, std::optional<std::string>> stored;  // norm -> holder, as looked up
    std::unordered_map<std::string, std::string> brought;
    for (const MIRLRecord* entity : entities) {
      const Value* label = attr(entity->attrs, "label");
      if (!label || !py::truthy(*label)) continue;
      std::string norm = entity_label_key(text_form(*label));
      auto s = stored.find(norm);
      if (s == stored.end()) {
        // A null namespace holds no stored label.
        s = stored.emplace(norm, ns ? holder(*ns, norm) : std::nullopt).first;
      }
      const std::string* found = nullptr;
      if (s->second) {
        found = &*s->second;
      } else if (auto b = brought.find(norm); b != brought.end()) {
        found = &b->second;
      }
      if (found && *found != entity->id) {
        id_map[entity->id] = *found;
        skip_ids.insert(entity->id);
      } else if (!found) {
        brought.emplace(std::move(norm), entity->id);
      }
    }
  }
  return {std::move(id_map), std::move(skip_ids)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Free helpers

std::string _normalize_entity_label(std::string_view label) {
  const std::vector<std::string> pieces = py::split_whitespace(py::lower(label));
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ' ';
    out += pieces[i];
  }
  return out;
}

std::vector<std::string> _trace_refs(const MIRLRecord& record) {
  std::vector<std::string> refs(record.prov.begin(), record.prov.end());
  refs.insert(refs.end(), record.evidence.begin(), record.evidence.end());
  for (const char* key : {"src", "dst", "target", "raw_id", "subject", "object"}) {
    const Value* v = find_key(record.attrs, key);
    if (v && v->is_string()) refs.push_back(v->get<std::string>());
  }
  return refs;
}

std::optional<MIRLRecord> _load_record_by_id(Connection& db, std::string_view record_id) {
  sqlite::Result r = db.execute("select payload_json from ir_records where id = ?", {record_id});
  if (r.rows.empty()) return std::nullopt;
  return MIRLRecord::from_json_text(r.rows.front()[0].as_text());
}

Value _document_status_row(const Row& row) {
  Value d = Value::object();
  for (const char* key : {"document_id", "ns", "scope", "source_ref", "source_hash", "byte_count", "chunk_count",
                          "extraction_status", "indexed_status", "deleted_at"}) {
    d[key] = row[key].to_value();
  }
  d["metadata"] = py::json_loads(row["metadata_json"].as_text());
  d["created_at"] = row["created_at"].to_value();
  d["updated_at"] = row["updated_at"].to_value();
  return d;
}

// ---------------------------------------------------------------------------
// Persisting a batch

// ---------------------------------------------------------------------------
// Persisting a batch

// The namespaces whose stored entity labels the batch's entities are
// matched against (entities without a namespace match none).
static std::vector<std::string> entity_namespaces(const IRBatch& batch) {
  std::set<std::string> names;
  for (const MIRLRecord& r : batch.records) {
    if (r.kind == m::RecordKind::ENT && r.ns) names.insert(*r.ns);
  }
  return {names.begin(), names.end()};
}

void SQLiteStore::_init_entity_labels(Connection& db) {
  // Opening reads when the index stands and is filled. A store made before
  // it (or whose triggers another program dropped or changed, which may have
  // hidden changes, or whose rows an earlier key made: its triggers read
  // labels by another text) gets it afresh with its triggers in one short write
  // transaction; its rows are then filled in steps of kFillStep records,
  // each a short write transaction of its own, so other writers and openers
  // pass between them. The triggers keep what a step has filled, and a step
  // fills only what lacks rows, so two processes opening at once share the
  // steps.
  db.execute("begin");
  const EntityLabelIndex state = entity_label_index(db);
  db.commit();
  if (state.installed && !state.filling) return;
  if (!state.installed) {
    db.begin_immediate();
    if (!entity_label_index(db).installed) install_entity_label_index(db);
    db.commit();
  }
  for (bool more = true; more;) {
    db.begin_immediate();
    more = fill_entity_labels_step(db);
    db.commit();
    if (more) std::this_thread::sleep_for(sqlite::kStepPause);
  }
}

void SQLiteStore::ensure_entity_labels(Connection& db) {
  if (schema_version(db) == entity_labels_schema_.load()) return;
  const EntityLabelIndex state = entity_label_index(db);
  if (!state.installed) install_entity_label_index(db);
  while (fill_entity_labels_step(db)) {
  }
  entity_labels_schema_.store(schema_version(db));
}

void SQLiteStore::settle_entity_labels(Connection& db, const std::vector<std::string>& namespaces) {
  for (const std::string& ns : namespaces) {
    for (const SqlValue& id : undecided_ids(db, ns)) settle_entity_label(db, id, ns);
  }
}


PersistReport SQLiteStore::persist_ir(IRBatch& batch, const WriteCheck& check, const JointWrite* joint) {
  // A forked child inherits the store's connections and its writer, whose
  // threads and locks stayed in the parent: it must open a store of its own.
  // Refused before any lock is taken, since the parent may have held one.
  check_process();
  return write_retry_.run("SQLiteStore.persist_ir", [&] { return persist_once(batch, check, joint); });
}

struct SQLiteStore::WriteJob {
  IRBatch& batch;
  const WriteCheck& check;
  const JointWrite* joint;
  PersistReport& report;
  std::exception_ptr error;
  bool done = false;
  std::vector<RemappedRef> remapped;  // by its try in a group (see write_jobs)
};

namespace {
// The most writes one group transaction takes.
constexpr std::size_t kGroupWrites = 16;
}  // namespace

PersistReport SQLiteStore::persist_once(IRBatch& batch, const WriteCheck& check, const JointWrite* joint) {
  PersistReport report;
  report.store_path = path_;
  std::optional<pool::Checkout> lease = pool_->checkout();
  if (batch.records.empty()) return report;
  if (joint && joint->prepare) joint->prepare(connection_of(*lease));
  // The transaction runs on the writer connection, whose cache the writes
  // before it kept warm, in the order the writes came; the pooled connection
  // goes back first, so a write waiting its turn holds none. A store of one
  // connection writes on it, and opens no other.
  if (pool_->pool_size() > 1) {
    lease.reset();
    WriteJob job{batch, check, joint, report, nullptr, false, {}};
    if (write_in_group(job)) {
      if (job.error) std::rethrow_exception(job.error);
      return report;
    }
    lease.emplace(pool_->checkout());
  }
  Connection& db = connection_of(*lease);
  db.begin_immediate();
  persist_body(db, batch, check, joint, report);
  db.commit();
  fill_named_hubs(db);
  if (after_write_commit_) after_write_commit_();
  return report;
}

bool SQLiteStore::write_in_group(WriteJob& job) {
  std::unique_lock<std::mutex> lock(writer_.mu);
  if (writer_.closed || (writer_.leading && writer_.leader == std::this_thread::get_id())) return false;
  writer_.jobs.push_back(&job);
  while (!job.done) {
    if (writer_.leading) {
      writer_.cv.wait(lock);
      continue;
    }
    if (writer_.closed) {
      writer_.jobs.erase(std::find(writer_.jobs.begin(), writer_.jobs.end(), &job));
      return false;
    }
    writer_.leading = true;
    writer_.leader = std::this_thread::get_id();
    std::vector<WriteJob*> group;
    while (!writer_.jobs.empty() && group.size() < kGroupWrites) {
      group.push_back(writer_.jobs.front());
      writer_.jobs.pop_front();
    }
    lock.unlock();
    write_group(group);
    lock.lock();
    for (WriteJob* j : group) j->done = true;
    writer_.leading = false;
    writer_.leader = {};
    writer_.cv.notify_all();
  }
  return true;
}

void SQLiteStore::want_checkpoint() {
  std::lock_guard<std::mutex> lock(writer_.mu);
  if (writer_.closed) return;
  writer_.checkpoint_due = true;
  if (!writer_.checkpointer.joinable()) writer_.checkpointer = std::thread([this] { run_checkpoints(); });
  writer_.cv.notify_all();
}

void SQLiteStore::run_checkpoints() {
  std::unique_lock<std::mutex> lock(writer_.mu);
  for (;;) {
    writer_.cv.wait(lock, [this] { return writer_.checkpoint_due || writer_.hub_fill_due || writer_.closed; });
    if (writer_.closed) break;
    const bool checkpoint = std::exchange(writer_.checkpoint_due, false);
    const bool hubs = std::exchange(writer_.hub_fill_due, false);
    lock.unlock();
    if (checkpoint) checkpoint_once();
    if (hubs) fill_hubs();
    lock.lock();
  }
  lock.unlock();
  writer_.checkpoint_db.reset();
}

void SQLiteStore::checkpoint_once() {
  // On a connection of this thread's own, so that it never waits for a
  // pooled one; the writer that comes next finishes what it copied (see
  // Connection::checkpoint_after_commits).
  try {
    if (!writer_.checkpoint_db) writer_.checkpoint_db.emplace(_connect());
    writer_.checkpoint_db->checkpoint();
  } catch (const std::exception&) {
    writer_.checkpoint_db.reset();
  }
}

void SQLiteStore::want_hub_fill() {
  if (!knowledge_graph::hub_links_background()) return;
  std::lock_guard<std::mutex> lock(writer_.mu);
  if (writer_.closed) return;
  writer_.hub_fill_due = true;
  if (!writer_.checkpointer.joinable()) writer_.checkpointer = std::thread([this] { run_checkpoints(); });
  writer_.cv.notify_all();
}

void SQLiteStore::fill_named_hubs(Connection& db) noexcept {
  // A node these writes took past the threshold was named by the tally's
  // triggers: its copy is filled on the writer's thread from now on.
  try {
    if (knowledge_graph::hub_links_background() && knowledge_graph::hub_links_work_left(db)) want_hub_fill();
  } catch (const std::exception&) {
  }
}

void SQLiteStore::fill_hubs() {
  // On a connection of its own that waits little for the lock: a step the
  // writer keeps waiting is tried again after the pause, and the store's
  // closing is seen between two steps. Checkpoints made due meanwhile run
  // between steps too.
  try {
    sqlite::Connection db = _connect();
    db.execute("pragma busy_timeout=250");
    // A copy's rows land all over its indexes: a larger cache for the fill
    // (this connection lives only while it runs) spills fewer pages.
    db.execute("pragma cache_size=-131072");
    for (int busy = 0; !writer_.closed && busy < 100;) {
      try {
        if (!knowledge_graph::hub_links_work_left(db)) return;
        knowledge_graph::hub_links_step(db, knowledge_graph::kHubBackgroundStep);
      } catch (const py::SqliteOperationalError&) {
        ++busy;
      }
      bool checkpoint = false;
      {
        std::lock_guard<std::mutex> lock(writer_.mu);
        checkpoint = std::exchange(writer_.checkpoint_due, false);
      }
      if (checkpoint) checkpoint_once();
      std::this_thread::sleep_for(sqlite::kStepPause);
    }
  } catch (const std::exception&) {
  }
}

SQLiteStore::GroupOutcome SQLiteStore::write_jobs(const std::vector<WriteJob*>& jobs) {
  try {
    if (!writer_.db) writer_.db.emplace(_connect());
  } catch (...) {
    return {std::current_exception(), false};
  }
  Connection& db = *writer_.db;
  std::vector<PersistReport> reports;
  reports.reserve(jobs.size());
  for (const WriteJob* j : jobs) reports.push_back(j->report);
  bool in_body = false;
  try {
    db.begin_immediate();
    in_body = true;
    for (WriteJob* j : jobs) {
      persist_body(db, j->batch, j->check, j->joint, j->report, jobs.size() > 1 ? &j->remapped : nullptr);
    }
    in_body = false;
    db.commit();
  } catch (...) {
    const std::exception_ptr failed = std::current_exception();
    // Each write is left as it came, to be written again. In a group, that
    // takes back its references redirected to the entities of the writes
    // before it, which the rollback took away with them (a write alone keeps
    // its redirections: they name entities stored before it, or its own).
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      jobs[i]->report = std::move(reports[i]);
      _restore_entity_refs(jobs[i]->batch, jobs[i]->remapped);
    }
    try {
      db.rollback();
    } catch (...) {
      writer_.db.reset();  // a connection whose rollback fails is not used again
    }
    return {failed, in_body};
  }
  return {};
}

void SQLiteStore::write_group(const std::vector<WriteJob*>& group) {
  // The writes of a group follow each other in one transaction, with no
  // savepoint between them: under a savepoint every statement of a write
  // ends by cutting SQLite's in-memory statement journal back to where it
  // began, which walks the journal from its start, so a write of some
  // thousand statements took ten times as long inside one as alone, and
  // held the lock all that time. Where one write of the group fails, the
  // transaction is rolled back and every write of the group is written
  // again in a transaction of its own, in the order they came, so that
  // each caller gets the outcome of its own write and a failed one leaves
  // the others written. A failure outside the writes themselves (no
  // connection, the lock not had in time, a failed commit) is every
  // caller's.
  std::vector<WriteJob*> written;
  GroupOutcome outcome = write_jobs(group);
  if (!outcome.error) {
    written = group;
  } else if (outcome.in_body && group.size() > 1) {
    outcome = {};
    for (WriteJob* j : group) {
      if (outcome.error && !outcome.in_body) {
        j->error = outcome.error;  // the store failed the writes before this one: it fails this one too
        continue;
      }
      outcome = write_jobs({j});
      if (outcome.error) {
        j->error = outcome.error;
      } else {
        written.push_back(j);
      }
    }
    outcome = {};
  }
  if (outcome.error) {
    for (WriteJob* j : group) {
      if (!j->error) j->error = outcome.error;
    }
  }
  if (!written.empty() && writer_.db) fill_named_hubs(*writer_.db);
  for (WriteJob* j : written) {
    if (!after_write_commit_) break;
    try {
      after_write_commit_();
    } catch (...) {
      j->error = std::current_exception();
    }
  }
  if (writer_.closed) writer_.db.reset();
}

void SQLiteStore::persist_body(Connection& db, IRBatch& batch, const WriteCheck& check, const JointWrite* joint,
                               PersistReport& report, std::vector<RemappedRef>* remapped) {
  if (remapped) remapped->clear();
  // The entity labels used, the reads of earlier versions and the writes
  // belong to one immediate transaction: a concurrent writer cannot slip the
  // same new entity label in between, and the transaction never has to
  // upgrade from a reader (which SQLite refuses under contention). The
  // labels come from the entity label index, a few entries per entity of
  // the batch, so holding the lock for them costs what the batch names.
  const std::vector<std::string> namespaces = entity_namespaces(batch);
  if (!namespaces.empty()) {
    ensure_entity_labels(db);
    settle_entity_labels(db, namespaces);
  }
  if (check) {
    std::vector<std::string> ids;
    ids.reserve(batch.records.size());
    for (const MIRLRecord& record : batch.records) ids.push_back(record.id);
    check(read_by_ids(db, unique_ids(ids), std::nullopt, std::nullopt), db);
  }
  auto [id_map, skip_ids] = _reconcile_entities(db, batch);
  std::vector<const MIRLRecord*> written;
  written.reserve(batch.records.size());
  for (std::size_t index = 0; index < batch.records.size(); ++index) {
    MIRLRecord& record = batch.records[index];
    if (skip_ids.count(record.id)) continue;
    _remap_entity_refs(record, id_map, index, remapped);
    report.stored_ids.push_back(record.id);
    // The version stored before this write (for a repeated id, the one its
    // earlier occurrence in this batch wrote).
    std::optional<std::string> old_payload;
    db.each("select payload_json from ir_records where id = ?", {record.id}, [&](Row& row) {
      if (row[0].is_text()) old_payload = row.value(0).take_text();
    });
    const Value dict = record.to_dict();
    const std::string payload = py::canonical_json(dict);
    db.execute(
        "insert or replace into ir_records\n"
        "  (id, kind, ns, scope, status, conf, t0, t1, created_at, updated_at, payload_json)\n"
        "  values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {record.id, m::kind_value(record.kind), nullable(record.ns), nullable(record.scope),
         m::status_value(record.status), record.conf, nullable(record.t0), nullable(record.t1),
         nullable(record.created_at), nullable(record.updated_at), payload});
    _persist_specialized(db, record, payload);
    _persist_edges(db, record, dict, old_payload, payload);
    written.push_back(&record);
  }
  // The batch's own entities whose labels the triggers left undecided.
  if (!namespaces.empty()) settle_entity_labels(db, namespaces);
  // The knowledge graph follows the written records in the same transaction.
  if (project_graph_) knowledge_graph::project_records(db, written);
  if (joint && joint->write) joint->write(db, batch);
}

void SQLiteStore::_persist_specialized(Connection& db, const MIRLRecord& record, const std::string& payload) {
  const Value& a = record.attrs;
  switch (record.kind) {
    case m::RecordKind::RAW:
      db.execute("insert or replace into raw_docs (id, ns, scope, source_ref, content, created_at) values (?, ?, ?, ?, ?, ?)",
                 {record.id, nullable(record.ns), nullable(record.scope), attr_param(a, "source_ref", 4),
                  attr_param(a, "content", 5, ""), nullable(record.created_at)});
      break;
    case m::RecordKind::SPAN: {
      const SqlValue raw_id = attr_param(a, "raw_id", 2);
      const Value* start = attr(a, "start");
      const Value* end = attr(a, "end");
      const std::int64_t s = start ? m::detail::as_int(*start) : 0;
      const std::int64_t e = end ? m::detail::as_int(*end) : 0;
      db.execute("insert or replace into raw_spans (id, raw_id, start, end, span_text, created_at) values (?, ?, ?, ?, ?, ?)",
                 {record.id, raw_id, s, e, attr_param(a, "text", 5), nullable(record.created_at)});
      break;
    }
    case m::RecordKind::SYM:
      db.execute("insert or replace into symbol_table (id, ns, symbol, expansion, payload_json) values (?, ?, ?, ?, ?)",
                 {record.id, nullable(record.ns), attr_param(a, "symbol", 3), attr_param(a, "expansion", 4), payload});
      break;
    case m::RecordKind::PACK: {
      const SqlValue mode = attr_param(a, "mode", 2);
      const SqlValue lens = attr_param(a, "lens", 3, "general");
      const Value* refs = attr(a, "refs");
      const Value* body = attr(a, "payload");
      db.execute("insert or replace into pack_store (id, mode, lens, refs_json, payload_json, created_at) values (?, ?, ?, ?, ?, ?)",
                 {record.id, mode, lens, py::python_json(refs ? *refs : Value::array()),
                  py::canonical_json(body ? *body : Value::object()), nullable(record.created_at)});
      break;
    }
    case m::RecordKind::PROV:
      db.execute("insert or replace into prov_log (id, entity, activity, agent, payload_json) values (?, ?, ?, ?, ?)",
                 {record.id, attr_param(a, "entity", 2), attr_param(a, "activity", 3), attr_param(a, "agent", 4),
                  payload});
      break;
    default:
      break;
  }
}

// Rewrites the links of one record. The links a record owns are those it
// produces (links_of); rewriting it removes the links its earlier version
// produced and this one does not, unless another stored record still
// produces them, and adds the new ones. Links other records produce, even
// when they start at this record's id or at a claim's subject, stay.
void SQLiteStore::_persist_edges(Connection& db, const MIRLRecord& record, const Value& dict,
                                 const std::optional<std::string>& old_payload, const std::string& payload) {
  const std::vector<Link> fresh = links_of(dict);
  if (old_payload && *old_payload != payload) {
    std::set<Link> old;
    bool readable = true;
    try {
      const Value old_dict = py::json_loads(*old_payload);
      if (old_dict.is_object()) {
        for (Link& l : links_of(old_dict)) old.insert(std::move(l));
      } else {
        readable = false;
      }
    } catch (const py::Exception&) {
      if (record.kind == m::RecordKind::CLM) throw;  // a claim's earlier version must be readable
      readable = false;
    }
    if (!readable) {
      // Without a readable earlier version, its own provenance and evidence
      // links are the ones stored under its id.
      db.each("select edge_type, dst_id from ir_edges where src_id = ? and edge_type in ('prov', 'evidence')",
              {record.id}, [&](Row& row) {
                old.insert(Link{record.id, row[0].as_text(), row[1].as_text()});
              });
    }
    // The earlier version's producer rows that the new one does not write
    // go; the new one's rows are written below (those stored already are
    // left as they are).
    const std::set<Link> keep(fresh.begin(), fresh.end());
    std::vector<Params> gone;
    db.each("select src_id, edge_type, dst_id, producer_id from ir_link_producers where producer_id = ?", {record.id},
            [&](Row& row) {
              if (row[0].is_text() && row[1].is_text() && row[2].is_text() &&
                  keep.count(Link{row[0].as_text(), row[1].as_text(), row[2].as_text()})) {
                return;
              }
              gone.push_back({row[0], row[1], row[2], row[3]});
            });
    for (const Params& p : gone) {
      db.execute("delete from ir_link_producers where src_id = ? and edge_type = ? and dst_id = ? and producer_id = ?", p);
    }
    for (const Link& l : old) {
      if (keep.count(l) || produced_by_another(db, l, &record.id)) continue;
      db.execute(kDeleteLink, {l.src, l.type, l.dst});
    }
  }
  for (const Link& l : fresh) {
    db.execute(kInsertProducer, {l.src, l.type, l.dst, record.id});
    db.execute(kInsertLink, {l.src, l.type, l.dst});
  }
}

bool SQLiteStore::_has_link_producers(Connection& db) {
  return db.execute("select count(*) from sqlite_master where type = 'table' and name = 'ir_link_producers'")
             .rows.front()[0]
             .as_int() > 0;
}

void SQLiteStore::_migrate_link_producers(Connection& db) {
  if (_has_link_producers(db)) return;
  db.execute(LINK_PRODUCERS_TABLE);
  db.execute(LINK_PRODUCERS_INDEX);
  const bool has_records =
      db.execute("select count(*) from sqlite_master where type = 'table' and name = 'ir_records'").rows.front()[0].as_int() > 0;
  if (!has_records) return;
  std::vector<std::pair<Link, std::string>> rows;
  db.each("select id, payload_json from ir_records", {}, [&](Row& row) {
    if (!row[1].is_text()) return;
    try {
      const Value dict = py::json_loads(row[1].as_text());
      if (!dict.is_object()) return;
      const std::string id = text_form(row[0].to_value());
      for (Link& l : links_of(dict)) rows.emplace_back(std::move(l), id);
    } catch (const py::Exception&) {
      // an unreadable payload produces nothing
    }
  });
  for (const auto& [l, id] : rows) db.execute(kInsertProducer, {l.src, l.type, l.dst, id});
}

std::pair<IdMap, std::unordered_set<std::string>> SQLiteStore::_reconcile_entities(Connection& db,
                                                                                   const IRBatch& batch) {
  // Per namespace, the index rows no write has settled yet, read from their
  // records (none after a write's own settling).
  std::unordered_map<std::string, std::vector<std::pair<Row, std::string>>> undecided;
  const auto earlier = [&](const Row& a, const Row& b) {
    // (created_at, id) of a before b, as ORDER BY puts them (NULL first).
    return db.execute("select case when ?1 is ?3 then (case when ?2 is ?4 then 0 when ?2 is null then 1 "
                      "when ?4 is null then 0 else ?2 < ?4 end) when ?1 is null then 1 when ?3 is null then 0 "
                      "else ?1 < ?3 end",
                      {a["created_at"], a["id"], b["created_at"], b["id"]})
               .rows.at(0)[0]
               .as_int() == 1;
  };
  return match_entities(batch, [&](const std::string& ns, const std::string& norm) -> std::optional<std::string> {
    auto open = undecided.find(ns);
    if (open == undecided.end()) {
      open = undecided.emplace(ns, std::vector<std::pair<Row, std::string>>()).first;
      for (const SqlValue& id : undecided_ids(db, ns)) {
        db.each(kEntityLabelRowsIn, {id, ns}, [&](Row& row) {
          if (std::optional<std::string> label = stored_label(row)) open->second.emplace_back(row, std::move(*label));
        });
      }
    }
    std::optional<Row> first;
    db.each("select id, created_at from ir_entity_labels where ns = ? and label = ? order by created_at, id limit 1",
            {ns, norm}, [&](Row& row) { first.emplace(row); });
    for (const auto& [row, label] : open->second) {
      if (label == norm && (!first || earlier(row, *first))) first.emplace(row);
    }
    if (!first) return std::nullopt;
    return holder_id((*first)["id"]);
  });
}

std::pair<IdMap, std::unordered_set<std::string>> SQLiteStore::_reconcile_entities_by_scan(Connection& db,
                                                                                           const IRBatch& batch) {
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> holders;  // ns -> norm -> id
  return match_entities(batch, [&](const std::string& ns, const std::string& norm) -> std::optional<std::string> {
    auto labels = holders.find(ns);
    if (labels == holders.end()) {
      labels = holders.emplace(ns, std::unordered_map<std::string, std::string>()).first;
      db.each(kStoredEntityLabels, {"ENT", ns}, [&](Row& row) {
        if (std::optional<std::string> label = stored_label(row)) {
          labels->second.try_emplace(std::move(*label), holder_id(row["id"]));
        }
      });
    }
    auto held = labels->second.find(norm);
    if (held == labels->second.end()) return std::nullopt;
    return held->second;
  });
}

void SQLiteStore::_remap_entity_refs(MIRLRecord& record, const IdMap& id_map, std::size_t index,
                                     std::vector<RemappedRef>* changed) {
  if (id_map.empty()) return;
  auto remap = [&](const char* key) {
    Value* v = record.attrs.is_object() && record.attrs.contains(key) ? &record.attrs[key] : nullptr;
    if (!v || !v->is_string()) return;
    auto it = id_map.find(v->get_ref<const std::string&>());
    if (it == id_map.end()) return;
    if (changed) changed->push_back(RemappedRef{index, key, v->get<std::string>()});
    *v = it->second;
  };
  if (record.kind == m::RecordKind::CLM) {
    remap("subject");
  } else if (record.kind == m::RecordKind::REL) {
    remap("src");
    remap("dst");
  }
}

void SQLiteStore::_restore_entity_refs(IRBatch& batch, std::vector<RemappedRef>& changed) {
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    batch.records.at(it->record).attrs[it->key] = std::move(it->id);
  }
  changed.clear();
}

// ---------------------------------------------------------------------------
// Loading

namespace {

std::atomic<bool> g_overlapped_parsing{true};
// Added to the rows counted before a parse (tests stand in for a commit
// between the count and the read with it).
std::atomic<std::int64_t> g_counted_rows_skew{0};

// Rows per chunk handed to a parsing thread: small enough that the chunks
// in flight, and what each run holds until it is merged, stay a small part
// of what the read keeps.
constexpr std::size_t kParseChunk = 512;

// The payloads a statement gives, parsed into records on worker threads as
// they arrive: the reading thread copies the payloads into chunks in row
// order (one buffer per chunk) and queues them; each worker takes the next
// chunk and parses it; the reading thread joins the parsing once its
// statement is done. With no workers (one usable core) the reading thread
// parses each chunk as soon as it is full, between two steps of its
// statement: the same chunks, in the same order, a hook sees the same runs.
// The records come out in row order, and the error raised
// is the one a single loop would have met first (that of the earliest
// chunk). A chunk's buffer, once parsed, is handed back for the reading
// thread to fill again, so a long read touches the memory of a few chunks
// rather than fresh memory for every payload (each first touch of a page is
// a fault into the kernel). The buffers are freed by the reading thread,
// which allocated them (see load_records).
//
// The records are parsed straight into their places in the batch: the
// caller sizes it, beforehand, to the rows it expects (blank records that
// own no heap memory), so no second array of records is built and moved.
// Rows past that count (another connection added some meanwhile) are parsed
// apart and appended; places left over (rows deleted meanwhile) are dropped.
class OverlappedParse {
 public:
  // The workers start with the first full chunk: a read of a few rows is
  // parsed on the calling thread alone. `each_run` (may be null) is called
  // on each chunk's records once they are parsed. `out` holds the blank
  // places of the rows expected. Without `keep`, a chunk's records are not
  // parsed: `each_run` gets its payloads alone (null records), and `out`
  // stays as it is.
  OverlappedParse(std::size_t workers, const SQLiteStore::RunHook* each_run, std::vector<MIRLRecord>& out,
                  bool keep = true)
      : workers_(workers), each_run_(each_run), out_(out), expected_(keep ? out.size() : 0), keep_(keep) {}
  OverlappedParse(const OverlappedParse&) = delete;
  OverlappedParse& operator=(const OverlappedParse&) = delete;
  ~OverlappedParse() { finish(); }

  // Copies one payload (of row `rowid`) into the chunk being filled (one
  // buffer per chunk).
  void add(std::string_view payload, std::int64_t rowid) {
    if (!filling_) {
      filling_ = std::make_unique<Chunk>();
      filling_->first = rows_;
      filling_->spans.reserve(kParseChunk);
      filling_->rowids.reserve(kParseChunk);
      {
        // At most a few chunks wait or are parsed at once: past that, this
        // thread waits for a parsed chunk's buffer rather than filling a
        // new one (a buffer's first use costs a page fault per 4 KiB; the
        // reading is faster than the parsing anyway).
        std::unique_lock lock(mutex_);
        if (!threads_.empty()) {
          spare_ready_.wait(lock, [&] { return !spare_.empty() || chunks_.size() - parsed_ < workers_ + 2; });
        }
        if (!spare_.empty()) {
          filling_->text = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (last_text_ > 0) filling_->text.reserve(last_text_ + last_text_ / 8);
    }
    filling_->spans.emplace_back(filling_->text.size(), payload.size());
    filling_->rowids.push_back(rowid);
    filling_->text.append(payload);
    ++rows_;
    if (filling_->spans.size() == kParseChunk) {
      last_text_ = filling_->text.size();
      flush(true);
    }
  }

  // Waits for every chunk (parsing the rest on this thread too) and leaves
  // the records in `out` in row order, or raises the earliest chunk's error.
  void take() {
    flush(false);
    finish();
    for (const auto& chunk : chunks_) {
      if (chunk->error) std::rethrow_exception(chunk->error);
    }
    for (auto& chunk : chunks_) {
      if (!keep_) continue;
      for (std::size_t k = 0; k < chunk->records.size(); ++k) {
        const std::size_t row = chunk->first + k;
        if (row < out_.size()) {
          out_[row] = std::move(chunk->records[k]);
        } else {
          out_.push_back(std::move(chunk->records[k]));
        }
      }
      std::vector<MIRLRecord>().swap(chunk->records);
      std::string().swap(chunk->text);
    }
    if (keep_ && rows_ < out_.size()) out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(rows_), out_.end());
  }

 private:
  struct Chunk {
    std::size_t first = 0;                                    // the row of its first payload
    std::string text;                                         // the payloads, one after another
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // per payload: offset and length in text
    std::vector<std::int64_t> rowids;                         // per payload: its row
    std::vector<MIRLRecord> records;                          // parsed apart: rows past the places
    std::exception_ptr error;
  };

  // Queues the chunk being filled; `start` starts the workers if they are
  // not running yet.
  void flush(bool start) {
    if (!filling_) return;
    {
      std::lock_guard lock(mutex_);
      chunks_.push_back(std::move(filling_));
    }
    if (workers_ == 0) {
      // One core: the chunk is parsed (and handed to the hook) here and
      // now, so its buffer is filled again by the next rows, as the workers
      // would give it back.
      work(true);
      return;
    }
    if (start && threads_.empty()) {
      threads_.reserve(workers_);
      for (std::size_t w = 0; w < workers_; ++w) threads_.emplace_back([this] { work(false); });
    }
    ready_.notify_one();
  }

  // Stops the workers once the queue is empty, this thread taking its share.
  void finish() {
    if (threads_.empty() && done_) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    work(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void work(bool caller) {
    for (;;) {
      Chunk* chunk = nullptr;
      std::size_t number = 0;
      {
        std::unique_lock lock(mutex_);
        if (!caller) ready_.wait(lock, [&] { return next_ < chunks_.size() || done_; });
        if (next_ == chunks_.size()) return;
        number = next_++;
        chunk = chunks_[number].get();
      }
      process(chunk, number);
    }
  }

  // Parses chunk `number` (taken from the queue) and gives its buffer back.
  void process(Chunk* chunk, std::size_t number) {
    // A chunk wholly inside the places is parsed into them; one reaching
    // past them is parsed apart and placed by take().
    const std::size_t n = chunk->spans.size();
    const bool in_place = chunk->first + n <= expected_;
    MIRLRecord* records = nullptr;
    try {
      if (!keep_ && each_run_) {
        // The hook reads the payloads itself.
      } else if (in_place) {
        records = out_.data() + chunk->first;
      } else {
        chunk->records.resize(n);
        records = chunk->records.data();
      }
      const std::string_view text = chunk->text;
      for (std::size_t k = 0; records && k < n; ++k) {
        const auto& [at, size] = chunk->spans[k];
        records[k] = MIRLRecord::from_json_text(text.substr(at, size));
      }
    } catch (...) {
      chunk->error = std::current_exception();
    }
    if (!chunk->error && each_run_) {
      try {
        std::vector<std::string_view> payloads;
        payloads.reserve(n);
        const std::string_view text = chunk->text;
        for (const auto& [at, size] : chunk->spans) payloads.push_back(text.substr(at, size));
        (*each_run_)(number, records, n, payloads.data(), chunk->rowids.data());
      } catch (...) {
        chunk->error = std::current_exception();
      }
    }
    if (!keep_) std::vector<MIRLRecord>().swap(chunk->records);
    // The records own their texts: the buffer goes back to be filled again
    // (moved, never freed here).
    {
      std::string spare = std::move(chunk->text);
      spare.clear();
      std::lock_guard lock(mutex_);
      spare_.push_back(std::move(spare));
      ++parsed_;
    }
    spare_ready_.notify_one();
  }

  const std::size_t workers_;
  const SQLiteStore::RunHook* each_run_;
  std::vector<MIRLRecord>& out_;  // never resized while workers run
  const std::size_t expected_;    // the places in out_
  const bool keep_;               // the records go to out_ (else freed after each_run)
  std::size_t rows_ = 0;          // the payloads added so far
  std::size_t last_text_ = 0;     // bytes of the last full chunk: the next one's reservation
  std::unique_ptr<Chunk> filling_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<Chunk>> chunks_;  // in row order; only appended under the lock
  std::vector<std::string> spare_;              // parsed chunks' buffers, emptied, under the lock
  std::size_t parsed_ = 0;                      // chunks parsed (their buffers given back), under the lock
  std::condition_variable spare_ready_;         // a buffer was given back
  std::size_t next_ = 0;                        // the first chunk no thread took yet
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// `n` blank records: records that own no heap memory (null maps, short
// texts kept inline), for a parse to assign over. The array is advised onto
// huge pages before it is first touched.
std::vector<MIRLRecord> blank_records(std::size_t n) {
  MIRLRecord blank;
  blank.ext = Value();
  blank.attrs = Value();
  std::vector<MIRLRecord> out;
  out.reserve(n);
  py::advise_huge_pages(out.data(), out.capacity() * sizeof(MIRLRecord));
  out.assign(n, blank);
  return out;
}

}  // namespace

void _set_overlapped_parsing(bool on) noexcept { g_overlapped_parsing.store(on); }
void _set_usable_cores(std::size_t cores) noexcept { py::g_usable_cores_override.store(cores); }
void _set_counted_rows_skew(std::int64_t rows) noexcept { g_counted_rows_skew.store(rows); }

IRBatch SQLiteStore::load_ir(const std::optional<std::vector<std::string>>& ids, const std::optional<std::string>& ns,
                             const std::optional<std::string>& scope, std::optional<std::int64_t> limit,
                             std::int64_t offset) {
  return load_records(ids, ns, scope, limit, offset, nullptr);
}

IRBatch SQLiteStore::load_ir_runs(const std::optional<std::string>& ns, const std::optional<std::string>& scope,
                                  const RunHook& each_run, bool keep_records) {
  return load_records(std::nullopt, ns, scope, std::nullopt, 0, &each_run, keep_records);
}

IRBatch SQLiteStore::load_records(const std::optional<std::vector<std::string>>& ids,
                                  const std::optional<std::string>& ns, const std::optional<std::string>& scope,
                                  std::optional<std::int64_t> limit, std::int64_t offset, const RunHook* each_run,
                                  bool keep_records) {
  if (limit && *limit < 0) throw py::ValueError("limit must be non-negative");
  if (offset < 0) throw py::ValueError("offset must be non-negative");
  const bool by_ids = ids && !ids->empty();
  std::vector<std::string> payloads;
  std::vector<std::int64_t> rowids;  // per payload, for each_run
  std::optional<std::vector<MIRLRecord>> parsed;
  with_connection([&](Connection& db) {
    // Room for the namespace, scope, limit and offset beside the ids.
    const std::size_t chunk = static_cast<std::size_t>(std::max(1, db.variable_limit() - 4));
    auto filters = [&](std::string& sql, Params& params) { add_ns_scope_filter(sql, params, ns, scope); };
    if (!by_ids || ids->size() <= chunk) {
      std::optional<sqlite::ScanCache> scan;
      if (!by_ids) scan.emplace(db);
      // A hook is handed each row's rowid beside its payload.
      std::string sql = each_run ? "select payload_json, rowid from ir_records where 1=1"
                                 : "select payload_json from ir_records where 1=1";
      Params params;
      if (by_ids) {
        sql += " and id in (" + placeholders(ids->size()) + ")";
        for (const std::string& id : *ids) params.emplace_back(id);
      }
      filters(sql, params);
      if (limit) {
        sql += " order by id limit ? offset ?";
        params.emplace_back(*limit);
        params.emplace_back(offset);
      } else if (offset != 0) {
        sql += " order by id limit -1 offset ?";
        params.emplace_back(offset);
      }
      // A read of many rows (a whole namespace) is parsed while it steps:
      // on worker threads beside this one, or, on one core, by this thread
      // chunk after chunk between its steps. Either way a hook sees the
      // same runs of payloads.
      const std::size_t workers = std::min<std::size_t>(py::usable_cores(), 8) - 1;
      if (!by_ids && g_overlapped_parsing.load()) {
        // The rows are counted first so that they are parsed into their
        // places; a count that another connection's commit makes wrong
        // costs time, not the answer (see OverlappedParse). Records that are
        // not kept need no places.
        parsed.emplace();
        if (keep_records) {
          std::string count_sql = "select count(*) from ir_records where 1=1";
          Params count_params;
          filters(count_sql, count_params);
          const sqlite::Result counted = db.execute(count_sql, count_params);
          const std::int64_t expected = (*counted.first())[0].as_int() + g_counted_rows_skew.load();
          parsed = blank_records(static_cast<std::size_t>(std::max<std::int64_t>(expected, 0)));
        }
        OverlappedParse parse(workers, each_run, *parsed, keep_records);
        if (each_run) {
          db.each_text_and_int(sql, params, [&](std::string_view payload, std::int64_t rowid) { parse.add(payload, rowid); });
        } else {
          db.each_text(sql, params, [&](std::string_view payload) { parse.add(payload, 0); });
        }
        parse.take();
        return;
      }
      db.each(sql, params, [&](Row& row) {
        payloads.push_back(row.value(0).take_text());
        if (each_run) rowids.push_back(row[1].as_int());
      });
      return;
    }
    // More ids than one statement may bind: read them in chunks (each id
    // once), then apply the id order, offset and limit to the whole.
    std::vector<std::pair<std::string, std::string>> rows = read_rows_by_ids(db, unique_ids(*ids), ns, scope);
    if (limit || offset != 0) {
      std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(offset), rows.size());
      std::size_t to = rows.size();
      if (limit) to = std::min<std::size_t>(to, from + static_cast<std::size_t>(*limit));
      rows = std::vector<std::pair<std::string, std::string>>(std::make_move_iterator(rows.begin() + from),
                                                              std::make_move_iterator(rows.begin() + to));
    }
    payloads.reserve(rows.size());
    for (auto& r : rows) payloads.push_back(std::move(r.second));
  });
  if (parsed) return IRBatch{std::move(*parsed)};
  // A whole namespace is parsed on a few threads. The payloads are freed
  // together once parsed, by this thread: freed by the parsing threads, each
  // free would wait on the lock of the heap that this thread allocated them
  // from, and the threads would queue on it.
  std::vector<MIRLRecord> records(payloads.size());
  py::parallel_ranges(payloads.size(), 4096, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) records[i] = MIRLRecord::from_json_text(payloads[i]);
  });
  if (each_run) {  // one run: the whole read
    const std::vector<std::string_view> views(payloads.begin(), payloads.end());
    (*each_run)(0, records.data(), records.size(), views.data(), rowids.data());
  }
  std::vector<std::string>().swap(payloads);
  if (!by_ids) return IRBatch{std::move(records)};
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < records.size(); ++i) index[records[i].id] = i;
  std::vector<MIRLRecord> ordered;
  ordered.reserve(ids->size());
  for (const std::string& id : *ids) {
    auto it = index.find(id);
    if (it != index.end()) ordered.push_back(records[it->second]);
  }
  return IRBatch{std::move(ordered)};
}

std::vector<std::optional<std::string>> SQLiteStore::read_payloads(const std::vector<std::int64_t>& rowids) {
  std::vector<std::optional<std::string>> out(rowids.size());
  if (rowids.empty()) return out;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> wanted;  // rowid: its places in out
  wanted.reserve(rowids.size());
  for (std::size_t i = 0; i < rowids.size(); ++i) wanted[rowids[i]].push_back(i);
  std::vector<std::int64_t> unique;
  unique.reserve(wanted.size());
  for (const auto& [rowid, places] : wanted) unique.push_back(rowid);
  std::sort(unique.begin(), unique.end());
  with_connection([&](Connection& db) {
    const std::size_t chunk = static_cast<std::size_t>(std::max(1, db.variable_limit()));
    for (std::size_t at = 0; at < unique.size(); at += chunk) {
      const std::size_t n = std::min(chunk, unique.size() - at);
      Params params(unique.begin() + static_cast<std::ptrdiff_t>(at), unique.begin() + static_cast<std::ptrdiff_t>(at + n));
      db.each("select rowid, payload_json from ir_records where rowid in (" + placeholders(n) + ")", params,
              [&](Row& row) {
                const std::vector<std::size_t>& places = wanted.at(row[0].as_int());
                std::string text = row.value(1).take_text();
                for (std::size_t k = 1; k < places.size(); ++k) out[places[k]] = text;
                out[places.front()] = std::move(text);
              });
    }
  });
  return out;
}

Pack SQLiteStore::read_pack(std::string_view pack_id) {
  IRBatch batch = load_ir(std::vector<std::string>{std::string(pack_id)});
  if (batch.records.empty() || batch.records.front().kind != m::RecordKind::PACK) {
    throw py::KeyError(std::string(pack_id));
  }
  return Pack::from_record(batch.records.front());
}

// ---------------------------------------------------------------------------
// Deleting

void SQLiteStore::delete_ir(const std::vector<std::string>& ids, bool include_vectors) {
  if (ids.empty()) return;
  write_retry_.run("SQLiteStore.delete_ir", [&] { delete_once(ids, include_vectors); });
}

void SQLiteStore::delete_once(const std::vector<std::string>& ids, bool include_vectors) {
  with_connection([&](Connection& db) {
    // The records' knowledge-graph projection goes first, in the same transaction.
    knowledge_graph::remove_records(db, ids);
    // The link statement binds every id twice; chunks keep within the limit.
    const std::size_t chunk = static_cast<std::size_t>(std::max(1, db.variable_limit() / 2));
    auto run = [&](const std::string& head, bool twice) {
      for (std::size_t at = 0; at < ids.size(); at += chunk) {
        const std::size_t n = std::min(chunk, ids.size() - at);
        const std::string ph = placeholders(n);
        Params params(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(at + n));
        std::string sql = head + ph + ")";
        if (twice) {
          sql += " or dst_id in (" + ph + ")";
          params.insert(params.end(), ids.begin() + static_cast<std::ptrdiff_t>(at),
                        ids.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        db.execute(sql, params);
      }
    };
    run("delete from raw_docs where id in (", false);
    run("delete from raw_spans where id in (", false);
    run("delete from symbol_table where id in (", false);
    run("delete from pack_store where id in (", false);
    run("delete from prov_log where id in (", false);
    // The links the records produced go unless another record still
    // produces them (a deleted claim's link often starts at a kept entity).
    std::set<Link> produced;
    for (std::size_t at = 0; at < ids.size(); at += chunk) {
      const std::size_t n = std::min(chunk, ids.size() - at);
      Params params(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(at + n));
      db.each("select src_id, edge_type, dst_id from ir_link_producers where producer_id in (" + placeholders(n) + ")",
              params, [&](Row& row) {
                produced.insert(Link{row[0].as_text(), row[1].as_text(), row[2].as_text()});
              });
    }
    run("delete from ir_link_producers where producer_id in (", false);
    for (const Link& l : produced) {
      if (!produced_by_another(db, l, nullptr)) db.execute(kDeleteLink, {l.src, l.type, l.dst});
    }
    run("delete from ir_edges where src_id in (", true);
    run("delete from projection_index where record_id in (", false);
    if (include_vectors) run("delete from vector_index where record_id in (", false);
    run("delete from ir_records where id in (", false);
    db.commit();
  });
}

// ---------------------------------------------------------------------------
// Tracing

TraceGraph SQLiteStore::trace(std::string_view root_id) {
  TraceGraph graph;
  graph.root_id = std::string(root_id);
  std::unordered_map<std::string, MIRLRecord> records;
  std::vector<std::string> order;
  with_connection([&](Connection& db) {
    std::optional<MIRLRecord> root = _load_record_by_id(db, root_id);
    if (!root) throw py::KeyError(std::string(root_id));
    std::unordered_set<std::string> seen{graph.root_id};
    std::deque<std::string> queue{graph.root_id};
    std::set<std::tuple<std::string, std::string, std::string>> edge_keys;
    records.emplace(graph.root_id, std::move(*root));
    order.push_back(graph.root_id);
    while (!queue.empty()) {
      const std::string current = std::move(queue.front());
      queue.pop_front();
      const MIRLRecord& record = records.at(current);
      std::vector<Candidate> candidates;
      for (std::string& ref : _trace_refs(record)) candidates.push_back({current, "trace", ref, ref});
      // The live knowledge-graph edges at `current` (by ascending edge id)
      // join the candidates here when that subsystem is built.
      std::set<Candidate> met;
      const auto cited = [&](const std::string& id) {
        return std::find(record.prov.begin(), record.prov.end(), id) != record.prov.end() ||
               std::find(record.evidence.begin(), record.evidence.end(), id) != record.evidence.end();
      };
      std::vector<std::pair<std::string, MIRLRecord>> reached;
      for (const Candidate& c : candidates) {
        if (!met.insert(c).second) continue;
        std::optional<MIRLRecord> target = _load_record_by_id(db, c.target);
        if (!target && !cited(c.target)) continue;
        if (edge_keys.emplace(c.src, c.type, c.dst).second) {
          Value edge = Value::object();
          edge["src"] = c.src;
          edge["type"] = c.type;
          edge["dst"] = c.dst;
          graph.edges.push_back(std::move(edge));
        }
        if (target && seen.insert(c.target).second) {
          order.push_back(c.target);
          queue.push_back(c.target);
          reached.emplace_back(c.target, std::move(*target));
        }
      }
      // Inserted after the walk over `record`, which refers into `records`.
      for (auto& [id, r] : reached) records.emplace(std::move(id), std::move(r));
    }
  });
  graph.nodes.reserve(order.size());
  for (const std::string& id : order) graph.nodes.push_back(std::move(records.at(id)));
  return graph;
}

// ---------------------------------------------------------------------------
// Statistics and listings

namespace {

// The ends of the record edges: how many distinct ids they name, and the id
// with the most ends (outgoing and incoming together; of those with as
// many, the first in the ids' order, as the grouping statement of the plain
// count gives it).
struct EdgeEnds {
  std::int64_t connected = 0, max_degree = 0;
  std::string max_degree_node;
};

// One pass over both ends in order, the two end indexes merged (no sort):
// each run of one id is its degree. Ids that are not text (which only
// plain SQL can store) are counted by the plain statements.
EdgeEnds edge_ends(Connection& db) {
  EdgeEnds out;
  try {
    std::string last;
    std::int64_t run = 0;
    const auto close_run = [&] {
      if (run > out.max_degree) {
        out.max_degree = run;
        out.max_degree_node = last;
      }
    };
    db.each_text("select src_id from ir_edges union all select dst_id from ir_edges order by 1", {},
                 [&](std::string_view id) {
                   if (run > 0 && id == last) {
                     ++run;
                     return;
                   }
                   close_run();
                   last.assign(id);
                   run = 1;
                   ++out.connected;
                 });
    close_run();
    return out;
  } catch (const py::TypeError&) {
  }
  out = {};
  sqlite::Result top = db.execute(
      "select node_id, total_deg from (  select node_id, sum(deg) as total_deg from (    select src_id as "
      "node_id, count(*) as deg from ir_edges group by src_id    union all    select dst_id as node_id, count(*) "
      "as deg from ir_edges group by dst_id  ) group by node_id) order by total_deg desc limit 1");
  if (const Row* row = top.first()) {
    out.max_degree = (*row)["total_deg"].as_int();
    out.max_degree_node = (*row)["node_id"].as_text();
  }
  sqlite::Result n = db.execute(
      "select count(distinct n) from (  select src_id as n from ir_edges  union  select dst_id as n from ir_edges)");
  out.connected = n.first() ? (*n.first())[0].as_int() : 0;
  return out;
}

// The same figures from the kept counts (see record_counts.hpp), or none
// when an id is not text (which only plain SQL can store): the ids in the
// kept counts' order are the numbers, the texts, then the blobs.
std::optional<EdgeEnds> kept_edge_ends(Connection& db) {
  for (const char* sql : {"select typeof(node_id) from ir_edge_end_counts order by node_id limit 1",
                          "select typeof(node_id) from ir_edge_end_counts order by node_id desc limit 1"}) {
    sqlite::Result r = db.execute(sql);
    if (const Row* row = r.first(); row && (*row)[0].as_text() != "text") return std::nullopt;
  }
  EdgeEnds out;
  sqlite::Result top =
      db.execute("select node_id, n from ir_edge_end_counts where n > 0 order by n desc, node_id limit 1");
  if (const Row* row = top.first()) {
    out.max_degree_node = (*row)[0].as_text();
    out.max_degree = (*row)[1].as_int();
  }
  sqlite::Result total = db.execute("select n from ir_edge_end_total where k = 0");
  out.connected = total.first() ? (*total.first())[0].as_int() : 0;
  return out;
}

}  // namespace

Value SQLiteStore::get_stats() {
  return with_connection([&](Connection& db) {
    auto count = [&](const char* sql, const Params& params = {}) -> std::int64_t {
      sqlite::Result r = db.execute(sql, params);
      return r.rows.empty() || r.rows.front()[0].is_null() ? 0 : r.rows.front()[0].as_int();
    };
    // The records, vectors and record edges are counted from the kept
    // counts once they are current; each statement beside them counts what
    // is stored and gives the same.
    const bool kept = record_counts_current(db);
    const auto pick = [kept](const char* from_kept, const char* plain) { return kept ? from_kept : plain; };
    Value s = Value::object();
    const std::int64_t total = count(pick("select sum(n) from ir_record_counts", "select count(*) from ir_records"));
    s["total_records"] = total;
    s["vector_entries"] = count(pick("select sum(n) from ir_vector_counts", "select count(*) from vector_index"));
    s["pack_entries"] = count("select count(*) from pack_store");
    s["namespaces"] = count(pick("select count(distinct ns) from ir_record_counts where n > 0",
                                 "select count(distinct ns) from ir_records"));
    s["scopes"] = count(pick("select count(distinct scope) from ir_record_counts where n > 0",
                             "select count(distinct scope) from ir_records"));
    s["benchmark_runs"] = count("select count(*) from benchmark_runs");
    s["machine_artifacts"] = count("select count(*) from machine_artifacts");
    s["surface_artifacts"] = count("select count(*) from surface_artifacts");
    const std::int64_t edges = count(pick("select sum(n) from ir_edge_type_counts", "select count(*) from ir_edges"));
    s["edge_count"] = edges;
    s["doc_status_count"] = count("select count(*) from document_status");
    s["knowledge_graph"] = cached_graph_stats(db, false);
    s["knowledge_node_count"] = s["knowledge_graph"]["node_count"];
    s["knowledge_edge_count"] = s["knowledge_graph"]["edge_count"];
    Value kinds = Value::object();
    db.each(pick("select kind, sum(n) as c from ir_record_counts where n > 0 group by kind",
                 "select kind, count(*) as c from ir_records group by kind"),
            {}, [&](Row& row) {
              if (!row["kind"].is_text()) return;
              if (auto kind = m::parse_record_kind(row["kind"].as_text())) {
                kinds[std::string(m::symbol_for_kind(*kind))] = row["c"].as_int();
              }
            });
    s["record_kinds"] = std::move(kinds);
    Value edge_kinds = Value::object();
    db.each(pick("select edge_type, n as c from ir_edge_type_counts where n > 0 order by edge_type",
                 "select edge_type, count(*) as c from ir_edges group by edge_type"),
            {}, [&](Row& row) { edge_kinds[text_form(row["edge_type"].to_value())] = row["c"].as_int(); });
    s["edge_kinds"] = std::move(edge_kinds);
    s["avg_degree"] = total > 0 ? py::py_round(2.0 * static_cast<double>(edges) / static_cast<double>(total), 2) : 0.0;
    std::optional<EdgeEnds> kept_ends = kept ? kept_edge_ends(db) : std::nullopt;
    const EdgeEnds ends = kept_ends ? std::move(*kept_ends) : edge_ends(db);
    if (ends.connected > 0) {
      s["max_degree"] = ends.max_degree;
      s["max_degree_node"] = ends.max_degree_node;
    } else {
      s["max_degree"] = 0;
      s["max_degree_node"] = nullptr;
    }
    const std::int64_t connected = ends.connected;
    s["connected_nodes"] = connected;
    s["isolated_nodes"] = total > connected ? total - connected : 0;
    Value models = Value::array();
    db.each(pick("select model_name, dimension, n as c from ir_vector_counts where n > 0 order by model_name, "
                 "dimension",
                 "select model_name, dimension, count(*) as c from vector_index group by model_name, dimension"),
            {}, [&](Row& row) {
              Value entry = Value::object();
              entry["model"] = row["model_name"].to_value();
              entry["dimension"] = row["dimension"].to_value();
              entry["count"] = row["c"].to_value();
              models.push_back(std::move(entry));
            });
    s["vector_models"] = std::move(models);
    s["drifted_vectors"] = count(pick("select sum(drifted) from ir_vector_counts",
                                      "select count(*) from vector_index v join ir_records r on v.record_id = r.id "
                                      "where r.updated_at > v.updated_at"));
    Value doc_statuses = Value::object();
    db.each("select extraction_status, indexed_status, count(*) as c from document_status group by "
            "extraction_status, indexed_status",
            {}, [&](Row& row) {
              doc_statuses[text_form(row["extraction_status"].to_value()) + "/" +
                           text_form(row["indexed_status"].to_value())] = row["c"].as_int();
            });
    s["doc_statuses"] = std::move(doc_statuses);
    const std::string today = py::utc_now().substr(0, 10);
    s["docs_today"] = count("select count(*) from document_status where created_at >= ?", {today});
    if (kept) {
      s["records_today"] = count("select sum(n) from ir_record_day_counts where day >= ?", {today});
      sqlite::Result statuses = db.execute(
          "select sum(n) filter (where status = 'superseded'), sum(n) filter (where status = 'contradicted') from "
          "ir_record_counts");
      const Row& counts = *statuses.first();
      s["superseded_count"] = counts[0].is_null() ? 0 : counts[0].as_int();
      s["contradicted_count"] = counts[1].is_null() ? 0 : counts[1].as_int();
      return s;
    }
    // (The three counts of the records in one pass: no index serves them.)
    sqlite::Result days = db.execute(
        "select count(*) filter (where created_at >= ?), count(*) filter (where status = 'superseded'), count(*) "
        "filter (where status = 'contradicted') from ir_records",
        {today});
    const Row& counts = *days.first();
    s["records_today"] = counts[0].as_int();
    s["superseded_count"] = counts[1].as_int();
    s["contradicted_count"] = counts[2].as_int();
    return s;
  });
}

namespace {

std::vector<std::string> text_column(Connection& db, const char* sql, const Params& params) {
  std::vector<std::string> out;
  db.each(sql, params, [&](Row& row) { out.push_back(text_form(row[0].to_value())); });
  return out;
}

}  // namespace

std::vector<std::string> SQLiteStore::list_namespaces(const SqlValue& limit) {
  return with_connection([&](Connection& db) {
    return text_column(db, "select distinct ns from ir_records order by ns limit ?", {limit});
  });
}

std::vector<std::string> SQLiteStore::list_scopes(const SqlValue& ns, const SqlValue& limit) {
  return with_connection([&](Connection& db) {
    return text_column(db, "select distinct scope from ir_records where ns = ? order by scope limit ?", {ns, limit});
  });
}

IRBatch SQLiteStore::load_symbols(Connection& db, const std::vector<std::string>& namespaces) {
  const std::vector<std::string> unique = unique_ids(namespaces);
  const std::size_t chunk = static_cast<std::size_t>(std::max(1, db.variable_limit() - 1));
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::size_t at = 0; at < unique.size(); at += chunk) {
    const std::size_t n = std::min(chunk, unique.size() - at);
    Params params{SqlValue(std::string(m::kind_value(m::RecordKind::SYM)))};
    params.insert(params.end(), unique.begin() + static_cast<std::ptrdiff_t>(at),
                  unique.begin() + static_cast<std::ptrdiff_t>(at + n));
    db.each("select id, payload_json from ir_records where kind = ? and ns in (" + placeholders(n) + ")", params,
            [&](Row& row) { rows.emplace_back(row.value(0).take_text(), row.value(1).take_text()); });
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  IRBatch out;
  out.records.reserve(rows.size());
  for (const auto& row : rows) out.records.push_back(MIRLRecord::from_json_text(row.second));
  return out;
}

IRBatch SQLiteStore::load_symbols(const std::vector<std::string>& namespaces) {
  IRBatch out;
  with_connection([&](Connection& db) { out = load_symbols(db, namespaces); });
  return out;
}

std::vector<std::string> SQLiteStore::record_ids_with_prefix(std::string_view prefix) {
  if (prefix.empty()) throw py::ValueError("prefix must be non-empty");
  // Every id that begins with the prefix sorts (by byte) at or after it and
  // before the prefix with its last byte raised by one (UTF-8 text holds no
  // byte 0xff, so the last byte can always be raised).
  std::string end(prefix);
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return with_connection([&](Connection& db) {
    return text_column(db, "select id from ir_records where id >= ? and id < ? order by id",
                       {std::string(prefix), end});
  });
}

Value SQLiteStore::list_record_summaries(const SqlValue& ns, const SqlValue& scope, const SqlValue& limit) {
  return with_connection([&](Connection& db) {
    Value out = Value::array();
    db.each(
        "select id, kind, status, updated_at\nfrom ir_records\nwhere ns = ? and scope = ?\norder by updated_at desc, "
        "id\nlimit ?",
        {ns, scope, limit}, [&](Row& row) {
          Value entry = Value::object();
          for (const char* key : {"id", "kind", "status", "updated_at"}) entry[key] = row[key].to_value();
          out.push_back(std::move(entry));
        });
    return out;
  });
}

// ---------------------------------------------------------------------------
// Document status

Value SQLiteStore::upsert_document_status(const DocumentStatusUpdate& update) {
  return write_retry_.run("SQLiteStore.upsert_document_status", [&] { return upsert_once(update); });
}

Value SQLiteStore::upsert_once(const DocumentStatusUpdate& u) {
  const std::string now = py::utc_now();
  const std::int64_t byte_count = m::detail::as_int(u.byte_count);
  const std::int64_t chunk_count = m::detail::as_int(u.chunk_count);
  const std::string metadata = py::truthy(u.metadata) ? py::canonical_json(u.metadata) : "{}";
  const SqlValue document_id = SqlValue::from_value(u.document_id, 1);
  with_connection([&](Connection& db) {
    SqlValue created_at = now;
    sqlite::Result r = db.execute("select created_at from document_status where document_id = ?", {document_id});
    if (const Row* row = r.first()) created_at = (*row)[0];
    db.execute(
        "insert or replace into document_status\n"
        "  (document_id, ns, scope, source_ref, source_hash, byte_count, chunk_count, extraction_status,\n"
        "   indexed_status, deleted_at, metadata_json, created_at, updated_at)\n"
        "  values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {document_id, SqlValue::from_value(u.ns, 2), SqlValue::from_value(u.scope, 3),
         SqlValue::from_value(u.source_ref, 4), SqlValue::from_value(u.source_hash, 5), byte_count, chunk_count,
         SqlValue::from_value(u.extraction_status, 8), SqlValue::from_value(u.indexed_status, 9),
         SqlValue::from_value(u.deleted_at, 10), metadata, created_at, now});
    db.commit();
  });
  return read_document_status(text_form(u.document_id));
}

Value SQLiteStore::read_document_status(std::string_view document_id) {
  return with_connection([&](Connection& db) {
    sqlite::Result r = db.execute("select * from document_status where document_id = ?", {document_id});
    if (r.rows.empty()) throw py::KeyError(std::string(document_id));
    return _document_status_row(r.rows.front());
  });
}

std::int64_t SQLiteStore::mark_document_superseded_by_source_ref(std::string_view source_ref,
                                                                 std::string_view except_document_id) {
  const std::string now = py::utc_now();
  return with_connection([&](Connection& db) {
    sqlite::Result r = db.execute(
        "update document_status set deleted_at = ?, updated_at = ? where source_ref = ? and document_id != ? and "
        "deleted_at is null",
        {now, now, source_ref, except_document_id});
    knowledge_graph::supersede_source(db, source_ref, except_document_id, now);
    db.commit();
    return r.rowcount;
  });
}

std::int64_t SQLiteStore::mark_document_superseded_in_scope(std::string_view source_ref,
                                                            std::string_view except_document_id, std::string_view ns,
                                                            std::string_view scope) {
  const std::string now = py::utc_now();
  return with_connection([&](Connection& db) {
    sqlite::Result r = db.execute(
        "update document_status set deleted_at = ?, updated_at = ? where source_ref = ? and document_id != ? and "
        "ns = ? and scope = ? and deleted_at is null",
        {now, now, source_ref, except_document_id, ns, scope});
    db.commit();
    return r.rowcount;
  });
}

std::vector<SQLiteStore::DocumentKey> SQLiteStore::superseded_documents(const std::optional<std::string>& ns,
                                                                        const std::optional<std::string>& scope) {
  return with_connection([&](Connection& db) {
    std::string sql = "select document_id, ns, scope from document_status where deleted_at is not null";
    Params params;
    add_ns_scope_filter(sql, params, ns, scope);
    std::vector<DocumentKey> out;
    db.each(sql, params, [&](Row& row) {
      // A row written with values other than text names no record's document.
      if (row[0].is_text() && row[1].is_text() && row[2].is_text()) {
        out.push_back({row[0].as_text(), row[1].as_text(), row[2].as_text()});
      }
    });
    return out;
  });
}

Value SQLiteStore::list_document_status(const SqlValue& limit) {
  return with_connection([&](Connection& db) {
    Value out = Value::array();
    db.each("select * from document_status order by updated_at desc limit ?", {limit},
            [&](Row& row) { out.push_back(_document_status_row(row)); });
    return out;
  });
}

}  // namespace vesk::storage
