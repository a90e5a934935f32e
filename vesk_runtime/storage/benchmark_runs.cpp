// SQLiteStore's benchmark run store: one row per suite run with the whole
// report as JSON and one row per case. Writing a run id again replaces the
// run and all its cases in one transaction.
#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/py/clock.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/storage/columns.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::storage {

namespace py = vesk::py;
using sqlite::Connection;

namespace {

using columns::member;

SqlValue param(const Value* v, int number) { return v ? SqlValue::from_value(*v, number) : SqlValue(); }

// The compact sorted JSON of mapping[key], or "{}" when the key is absent.
std::string json_or_empty(const Value& mapping, const char* key) {
  const Value* v = member(mapping, key);
  return v ? py::canonical_json(*v) : "{}";
}

using py::empty_object;

// report.member(key) or {}: a null or absent part reads as an empty mapping.
const Value& part(const Value& report, const char* key) {
  const Value* v = member(report, key);
  return v && py::truthy(*v) ? *v : empty_object();
}

// list(v): a list copied, a mapping's keys, a text's characters; anything
// else is not iterable (TypeError).
Value list_of(const Value& v) {
  if (v.is_array()) return v;
  Value out = Value::array();
  if (v.is_object()) {
    for (const auto& item : v.items()) out.push_back(item.key());
  } else if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < text.size();) {
      std::string cp;
      py::utf8::append(cp, py::utf8::next(text, i));
      out.push_back(std::move(cp));
    }
  } else {
    throw py::TypeError(mirl::detail::not_iterable(v));
  }
  return out;
}

void require_mapping(const Value& v, const std::string& what) {
  if (!v.is_object()) throw py::TypeError(what + " must be a mapping, not " + py::type_name(v));
}

// A stored run is read back by verification, the gate and the run diff: a
// value that they cannot read as a report is refused before anything is
// written, with the messages those readers use. The members are optional,
// but a member that is given must have its kind.
void check_report_shape(const Value& report) {
  require_mapping(report, "benchmark report");
  for (const char* key : {"manifest", "summary"}) {
    if (const Value* v = member(report, key)) require_mapping(*v, std::string("benchmark ") + key);
  }
  const Value* families = member(report, "families");
  if (!families) return;
  require_mapping(*families, "benchmark families");
  for (const auto& family : families->items()) {
    require_mapping(family.value(), "family report");
    const Value* cases = member(family.value(), "cases");
    if (!cases) continue;
    if (!cases->is_array()) throw py::TypeError("family cases must be a list");
    for (const Value& c : *cases) {
      require_mapping(c, "case record");
      if (const Value* metrics = member(c, "metrics")) require_mapping(*metrics, "case metrics");
    }
  }
}

}  // namespace

std::string SQLiteStore::write_benchmark_run(const Value& report) {
  check_report_shape(report);
  const Value& manifest = part(report, "manifest");
  const Value& summary = part(report, "summary");
  const Value* given_id = member(manifest, "run_id");
  const bool generated = !(given_id && py::truthy(*given_id));
  std::string run_id = generated ? _random_id("bench:") : py::py_str(*given_id);
  Value executed = Value::array();
  if (const Value* suites = member(manifest, "executed_suites"); suites && py::truthy(*suites)) {
    executed = list_of(*suites);
  }
  const Value* created = member(manifest, "created_at");
  const Value* status = member(summary, "status");
  sqlite::Params row{SqlValue(run_id), param(member(manifest, "requested_suite"), 2),
                     SqlValue(py::python_json(executed)),
                     status ? SqlValue::from_value(*status, 4) : SqlValue("FAIL"),
                     param(member(report, "bundle_hash"), 5), SqlValue(py::canonical_json(manifest)),
                     SqlValue(py::canonical_json(summary)), SqlValue(py::canonical_json(report)),
                     created && py::truthy(*created) ? SqlValue::from_value(*created, 9) : SqlValue(py::utc_now())};
  static constexpr std::string_view kInto =
      "into benchmark_runs (run_id, requested_suite, executed_suites, status, bundle_hash, manifest_json, "
      "summary_json, report_json, created_at) values (?,?,?,?,?,?,?,?,?)";
  return with_connection([&](Connection& db) {
    if (generated) {
      // A generated id names a new run: one that is taken is drawn again,
      // so a random collision never replaces another run.
      for (;;) {
        sqlite::Result r = db.execute("insert " + std::string(kInto) + " on conflict (run_id) do nothing", row);
        if (r.rowcount != 0) break;
        run_id = _random_id("bench:");
        row[0] = SqlValue(run_id);
      }
    } else {
      db.execute("insert or replace " + std::string(kInto), row);
    }
    db.execute("delete from benchmark_cases where run_id = ?", {SqlValue(run_id)});
    const Value& families = part(report, "families");
    if (families.is_object()) {
      for (const auto& family : families.items()) {
        const Value& cases = part(family.value(), "cases");
        if (!cases.is_array()) continue;
        for (const Value& c : cases) {
          const Value* case_id = member(c, "case_id");
          db.execute(
              "insert into benchmark_cases (run_id, case_id, family, status, case_hash, metrics_json, trace_json, "
              "case_json) values (?,?,?,?,?,?,?,?)",
              {SqlValue(run_id), SqlValue(family.key() + ":" + py::py_str(case_id ? *case_id : Value(nullptr))),
               SqlValue(family.key()), param(member(c, "status"), 4), param(member(c, "case_hash"), 5),
               SqlValue(json_or_empty(c, "metrics")), SqlValue(json_or_empty(c, "trace")),
               SqlValue(py::canonical_json(c))});
        }
      }
    }
    db.commit();
    return run_id;
  });
}

Value SQLiteStore::read_benchmark_run(std::string_view run_id) {
  sqlite::Result r = with_connection([&](Connection& db) {
    return db.execute("select report_json from benchmark_runs where run_id = ?", {SqlValue(run_id)});
  });
  if (!r.first()) throw py::KeyError("Benchmark run not found: " + std::string(run_id));
  return py::json_loads((*r.first())[0].as_text());
}

Value SQLiteStore::list_benchmark_runs(const SqlValue& limit) {
  sqlite::Result r = with_connection([&](Connection& db) {
    return db.execute(
        "select run_id, requested_suite, executed_suites, status, bundle_hash, created_at from benchmark_runs "
        // Stamps hold whole seconds: runs of one second come newest written first.
        "order by created_at desc, rowid desc limit ?",
        {limit});
  });
  Value out = Value::array();
  for (const sqlite::Row& row : r.rows) {
    Value item = Value::object();
    item["run_id"] = row[0].to_value();
    item["requested_suite"] = row[1].to_value();
    item["executed_suites"] = py::json_loads(row[2].as_text());
    item["status"] = row[3].to_value();
    item["bundle_hash"] = row[4].to_value();
    item["created_at"] = row[5].to_value();
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vesk::storage
