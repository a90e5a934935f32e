// Case and bundle hashes over the canonical JSON of a report part (keys
// sorted by code point, no whitespace, ASCII only), and the compact case and
// run references that gate results and run diffs embed.
#include <algorithm>

#include "vesk_runtime/benchmarks/harness.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"

namespace vesk::benchmarks {

namespace py = vesk::py;

namespace {

Value member_or(const Value& map, const char* key, Value fallback) {
  if (map.is_object()) {
    auto it = map.find(key);
    if (it != map.end()) return *it;
  }
  return fallback;
}

}  // namespace

std::string _hash_payload(const Value& payload, std::string_view ignore_key) {
  if (!payload.is_object()) {
    throw py::TypeError(std::string("hash payload must be a mapping, not ") + py::type_name(payload));
  }
  // Only the top level is filtered; the canonical writer sorts every level,
  // so the copy keeps the payload's own order.
  std::string text;
  text.push_back('{');
  bool first = true;
  std::vector<const std::string*> keys;
  for (const auto& item : payload.items()) {
    if (item.key() != ignore_key) keys.push_back(&item.key());
  }
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* key : keys) {
    if (!first) text.push_back(',');
    first = false;
    py::append_canonical_string(text, *key);
    text.push_back(':');
    py::append_canonical_json(text, payload.at(*key));
  }
  text.push_back('}');
  return py::sha256_hex(text);
}

Value _stamp_case_hash(const Value& case_record) {
  Value copy = case_record;
  copy["case_hash"] = _hash_payload(copy, "case_hash");
  return copy;
}

Value _case_ref(const Value& case_record) {
  Value ref = Value::object();
  for (const char* key : {"family", "case_id", "case_hash", "status"}) ref[key] = member_or(case_record, key, nullptr);
  return ref;
}

Value _run_ref(const Value& payload) {
  const Value manifest = member_or(payload, "manifest", Value::object());
  if (!manifest.is_object()) throw py::TypeError("benchmark manifest must be a mapping");
  Value ref = Value::object();
  ref["run_id"] = member_or(manifest, "run_id", nullptr);
  ref["created_at"] = member_or(manifest, "created_at", nullptr);
  ref["fixture_scope"] = member_or(manifest, "fixture_scope", "public");
  ref["executed_suites"] = member_or(manifest, "executed_suites", Value::array());
  ref["bundle_hash"] = member_or(payload, "bundle_hash", nullptr);
  return ref;
}

}  // namespace vesk::benchmarks
