// Bundle verification: the bundle hash and every case hash recomputed from
// the report's content and compared with the stored values.
#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;

namespace {

// Recomputes the hash of a report and of each case in it, and returns both sides of each
// comparison with an overall PASS or FAIL. A wrong shape, such as families that are not a mapping,
// raises TypeError, while a missing or differing hash is a FAIL result. A missing member is read
// as null, which never equals a computed hash.
Value member_or_null(const Value& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? Value(nullptr) : *it;
}

const Value& require_object(const Value& v, const char* what) {
  if (!v.is_object()) throw py::TypeError(std::string(what) + " must be a mapping, not " + py::type_name(v));
  return v;
}

}  // namespace

Value verify_benchmark_bundle(const ReportSource& bundle) {
  Value report;
  if (bundle.mapping) {
    report = *bundle.mapping;
  } else {
    // A missing file is the file system's FileNotFoundError here.
    std::string text = py::read_file_bytes(bundle.path);
    // The call's result is not used: it runs so that bytes that are not valid UTF-8 stop here,
    // before parsing.
    py::utf8::decode_strict(text);
    report = py::json_loads(text);
  }
  require_object(report, "benchmark report");
  const Value expected = member_or_null(report, "bundle_hash");
  const std::string actual = _hash_payload(report, "bundle_hash");
  const bool bundle_ok = expected.is_string() && expected.get_ref<const std::string&>() == actual;
  Value checks = Value::array();
  bool cases_ok = true;
  auto families = report.find("families");
  // Without families the list of checks stays empty and cases_ok stays true, so the status rests
  // on the bundle hash alone.
  if (families != report.end()) {
    require_object(*families, "benchmark families");
    for (const auto& family : families->items()) {
      require_object(family.value(), "family report");
      auto cases = family.value().find("cases");
      if (cases == family.value().end()) continue;
      if (!cases->is_array()) throw py::TypeError("family cases must be a list");
      for (const auto& c : *cases) {
        require_object(c, "case record");
        Value check = Value::object();
        check["family"] = family.key();
        check["case_id"] = member_or_null(c, "case_id");
        check["expected_case_hash"] = member_or_null(c, "case_hash");
        check["actual_case_hash"] = _hash_payload(c, "case_hash");
        // The type is tested first because get_ref on a non-string value would throw.
        const bool ok = check["expected_case_hash"].is_string() &&
                        check["expected_case_hash"].get_ref<const std::string&>() == check["actual_case_hash"].get_ref<const std::string&>();
        check["ok"] = ok;
        // A mismatch does not end the loop, so case_checks lists every case, not just the first
        // bad one.
        cases_ok = cases_ok && ok;
        checks.push_back(std::move(check));
      }
    }
  }
  Value result = Value::object();
  result["status"] = bundle_ok && cases_ok ? "PASS" : "FAIL";
  result["bundle_hash_ok"] = bundle_ok;
  result["expected_bundle_hash"] = expected;
  result["actual_bundle_hash"] = actual;
  result["case_checks"] = std::move(checks);
  return result;
}

}  // namespace vesk::benchmarks
