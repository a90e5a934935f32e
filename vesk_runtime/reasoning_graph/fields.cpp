// Field checks, run membership and the conventions every writer of the
// reasoning ledger shares: trimmed bounded texts, bounded reference lists,
// the run lookup, cited knowledge nodes and records inside the run's
// boundary, identifiers, time stamps, sequence numbers and JSON columns.
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"

namespace vesk::reasoning_graph {

// The checks run in a fixed order: type, trimming, emptiness, length. White space around the text
// therefore doesn't count towards the limit, and a text of blanks fails as missing rather than
// passing as content.
std::string _required_text(const Value& value, std::string_view field, std::size_t limit) {
  if (!value.is_string()) throw py::TypeError(std::string(field) + " must be a string");
  std::string text = py::strip(value.get_ref<const std::string&>());
  if (text.empty()) throw py::ValueError(std::string(field) + " is required");
  // Length is measured in code points, not bytes: with a limit of 128, a text of 128 two-byte
  // characters passes although it takes 256 bytes.
  if (py::cp_len(text) > limit)
    throw py::ValueError(std::string(field) + " exceeds " + std::to_string(limit) + " characters");
  return text;
}

namespace {

// Applied before trimming and removal of repeats, so 257 copies of one id are refused although
// they would reduce to a single reference.
constexpr std::size_t kMaxReferences = 256;

}  // namespace

// The cap cuts a longer input without an error. A caller that has to notice the excess must ask
// for one item more than it accepts, as _reference_ids does.
std::vector<Value> _iter_items(const Value& values, std::size_t cap) {
  std::vector<Value> items;
  if (values.is_array()) {
    for (const Value& item : values) {
      if (items.size() >= cap) break;
      items.push_back(item);
    }
  } else if (values.is_object()) {
    for (auto it = values.begin(); it != values.end() && items.size() < cap; ++it) items.emplace_back(it.key());
  } else if (values.is_string()) {
    const std::string& text = values.get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < text.size() && items.size() < cap) {
      const std::size_t start = i;
      // next moves i past one code point, so the slice from start to i holds a whole character:
      // "aé" gives bytes 0 to 1, then bytes 1 to 3.
      py::utf8::next(text, i);
      items.emplace_back(text.substr(start, i - start));
    }
  } else {
    throw py::TypeError("'" + std::string(py::type_name(values)) + "' object is not iterable");
  }
  return items;
}

std::vector<std::string> _reference_ids(const Value& values, std::string_view field) {
  // Reading one item past the maximum is enough to prove the list too long without copying the
  // rest of it.
  const std::vector<Value> items = _iter_items(values, kMaxReferences + 1);
  if (items.size() > kMaxReferences)
    throw py::ValueError(std::string(field) + " supports at most " + std::to_string(kMaxReferences) + " references");
  std::vector<std::string> result;
  // The type pass covers the whole list first, so the loop below can take every item as a string
  // reference.
  for (const Value& item : items) {
    if (!item.is_string()) throw py::TypeError(std::string(field) + " values must be strings");
  }
  for (const Value& item : items) {
    std::string text = py::strip(item.get_ref<const std::string&>());
    if (text.empty()) continue;
    // A linear search keeps the order of first occurrence, and the list is short by the limit
    // above. [" a", "b", "a"] becomes ["a", "b"].
    if (std::find(result.begin(), result.end(), text) != result.end()) continue;
    result.push_back(std::move(text));
  }
  return result;
}

Row _run_row(Connection& connection, const Value& run_id) {
  sqlite::Result r =
      connection.execute("select run_id, ns, scope, agent_id from workspace_run where run_id = ?", {_param(run_id)});
  if (r.rows.empty()) throw py::KeyError("workspace run not found: " + _text_form(run_id));
  return std::move(r.rows.front());
}

void _validate_references(Connection& connection, const SqlValue& ns, const SqlValue& scope,
                          const std::vector<std::string>& knowledge_refs,
                          const std::vector<std::string>& evidence_record_ids) {
  // One query per reference, stopping at the first that fails. The order of the ids decides which
  // one the error names.
  for (const std::string& ref : knowledge_refs) {
    sqlite::Result r = connection.execute("select ns, scope from knowledge_nodes where id = ?", {ref});
    if (r.rows.empty()) throw py::KeyError("knowledge node not found: " + ref);
    const Row& row = r.rows.front();
    if (!(row["ns"] == ns) || !(row["scope"] == scope))
      throw py::ValueError("knowledge reference crosses namespace or scope: " + ref);
  }
  for (const std::string& id : evidence_record_ids) {
    sqlite::Result r = connection.execute("select ns, scope from ir_records where id = ?", {id});
    if (r.rows.empty()) throw py::KeyError("evidence record not found: " + id);
    const Row& row = r.rows.front();
    if (!(row["ns"] == ns) || !(row["scope"] == scope))
      throw py::ValueError("evidence reference crosses namespace or scope: " + id);
  }
}

// ---------------------------------------------------------------------------
// Writer conventions

void _begin_write(Connection& connection) {
  // SQLite refuses a begin inside a transaction, so an open one is joined. The immediate form
  // takes the write lock at once, which keeps other writers out between the read in _next_seq and
  // the insert that uses its number.
  if (!connection.in_transaction()) connection.execute("begin immediate");
}

std::string _text_form(const Value& value) { return value.is_string() ? value.get<std::string>() : py::py_str(value); }

// " Premise " becomes "premise". Writers store this form but quote the caller's own text in their
// errors.
std::string _normalized_word(const Value& value) { return py::lower(py::strip(_text_form(value))); }

std::string _new_id(std::string_view prefix) { return std::string(prefix) + py::uuid4_hex(); }

std::optional<SqlValue> _given(const Value& value) {
  // An empty text falls back just as null does, so callers can pass either to mean "not given".
  if (!py::truthy(value)) return std::nullopt;
  return _param(value);
}

SqlValue _timestamp(const Value& created_at) {
  if (std::optional<SqlValue> given = _given(created_at)) return *given;
  return SqlValue(py::utc_now());
}

std::int64_t _next_seq(Connection& connection, std::string_view table, const SqlValue& run_id) {
  // A table name can't be a bound parameter, so it is joined into the statement text. This list
  // limits which names can get there.
  static constexpr std::array<std::string_view, 4> tables = {"reasoning_node", "reasoning_edge",
                                                             "reasoning_retrieval", "reasoning_verification"};
  if (!in_set(tables, table)) throw py::ValueError("no run sequence for table: " + std::string(table));
  // With no rows max(seq) is null and coalesce makes it 0, so a run starts at 1; a run whose
  // highest seq is 4 gets 5. The number is not reserved, so the insert must follow in the same
  // transaction.
  sqlite::Result r = connection.execute(
      "select coalesce(max(seq), 0) + 1 from " + std::string(table) + " where run_id = ?", {run_id});
  // An aggregate without "group by" returns exactly one row, so front() needs no check for an
  // empty result.
  return r.rows.front()[0].as_int();
}

std::string _json_list(const std::vector<std::string>& values) {
  // Starting from an array makes an empty list "[]" rather than null, which the readers can parse
  // back.
  Value list = Value::array();
  for (const std::string& v : values) list.push_back(v);
  return py::compact_json(list);
}

SqlValue _param(const Value& value) { return SqlValue::from_value(value, 1); }

Value _column(const Row& row, std::string_view name) { return row[name].to_value(); }

}  // namespace vesk::reasoning_graph
