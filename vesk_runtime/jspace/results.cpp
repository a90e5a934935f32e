// Results, concept normalisation and identity helpers of the J-Space workers.
#include "vesk_runtime/jspace/results.hpp"

#include <algorithm>
#include <cmath>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::jspace {
namespace {

// Reduces an analyzer's raw concept list to bounded records, holds the result of an analysis and
// compares identities as text. normalize_concepts() drives the first part: it keeps the fields
// named here if their values are scalar, and sends scores through score_number(), integer layers
// and ranks through clamp_layer() and text through bounded_text(). Unusable fields and entries
// drop out quietly, but a value that is not a list, or a score too large for a double, ends the
// whole call with an exception. The helpers at the end share no state with this and work on their
// arguments alone.
constexpr std::string_view kFields[] = {"description", "id", "label", "layer", "module", "rank", "score", "source"};

bool is_field(std::string_view key) {
  return std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields);
}

// Lets big integers through beside the ordinary kinds, so that score_number() and clamp_layer()
// can deal with them.
bool is_scalar(const Value& v) {
  return v.is_null() || v.is_string() || v.is_boolean() || v.is_number() || vesk::py::is_big_int(v);
}

// float(value) as the host converts it, or nullopt where the host raises a
// type or value error. A big integer beyond the double range overflows.
std::optional<double> score_number(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_float()) return v.get<double>();
  // Tested before the signed case because is_number_integer() also holds for unsigned values, and
  // one above the signed range would change when read as int64.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (vesk::py::is_big_int(v)) {
    std::string digits(vesk::py::big_int_digits(v));
    const double d = std::strtod(digits.c_str(), nullptr);
    // strtod() gives infinity beyond the double range, for example for a 1 followed by 400 zeros.
    // normalize_concepts() does not catch this error.
    if (std::isinf(d)) throw vesk::py::OverflowError("int too large to convert to float");
    return d;
  }
  if (v.is_string()) {
    try {
      // Numeric text counts as a score, so "0.5" gives 0.5. Text that does not parse costs the
      // record its score, not its place in the list.
      return vesk::py::parse_float(v.get_ref<const std::string&>());
    } catch (const vesk::py::ValueError&) {
      return std::nullopt;
    }
  }
  return std::nullopt;  // null
}

// Expects an integer of any size: the caller has sorted out null, booleans, floats and strings.
// 250000 gives 100000 and -250000 gives -100000.
long long clamp_layer(const Value& v) {
  if (v.is_number_unsigned()) return std::min<std::uint64_t>(v.get<std::uint64_t>(), kLayerBound);
  if (v.is_number_integer()) return std::max<std::int64_t>(std::min<std::int64_t>(v.get<std::int64_t>(), kLayerBound), -kLayerBound);
  // A big integer is beyond either bound; its sign decides which.
  return vesk::py::big_int_digits(v).starts_with("-") ? -kLayerBound : kLayerBound;
}

}  // namespace

JLensResult::JLensResult(std::string backend, std::string model, std::string revision, std::string model_artifact_hash,
                         std::string lens_artifact_hash, std::vector<Value> concepts, bool identity_verified)
    : backend_(std::move(backend)), model_(std::move(model)), revision_(std::move(revision)),
      model_artifact_hash_(std::move(model_artifact_hash)), lens_artifact_hash_(std::move(lens_artifact_hash)),
      concepts_(std::move(concepts)), identity_verified_(identity_verified) {}

Value JLensResult::to_dict() const {
  Value out = Value::object();
  out["backend"] = backend_;
  out["model"] = model_;
  out["revision"] = revision_;
  out["model_artifact_hash"] = model_artifact_hash_;
  out["lens_artifact_hash"] = lens_artifact_hash_;
  out["identity_verified"] = identity_verified_;
  // Set up as an array first, so that a result without concepts shows an empty list and not null.
  out["concepts"] = Value::array();
  for (const Value& c : concepts_) out["concepts"].push_back(c);
  return out;
}

std::string bounded_text(const Value& value, std::string_view field) {
  if (!value.is_string()) throw vesk::py::ValueError("J-lens concept " + std::string(field) + " must be a string");
  const std::size_t limit = field == "id" ? 160 : field == "description" ? 1024 : 240;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() <= limit) return s;  // never more code points than bytes
  // Cuts by code points, so no multi-byte character is split. A label of 150 two-byte characters
  // has 300 bytes and gets here, yet keeps all 150.
  return vesk::py::cp_slice(s, 0, static_cast<long long>(limit));
}

std::vector<Value> normalize_concepts(const Value& value) {
  if (!value.is_array()) throw vesk::py::ValueError("J-lens adapter response must contain a concepts list");
  std::vector<Value> out;
  // The limit counts the elements looked at, not the records kept: if the first 128 have no label,
  // the result is empty however many follow.
  const std::size_t n = std::min(value.size(), kMaxConcepts);
  for (std::size_t pos = 0; pos < n; ++pos) {
    const Value& entry = value[pos];
    if (!entry.is_object()) continue;
    Value record = Value::object();
    for (const auto& [key, v] : entry.items()) {
      if (!is_field(key) || !is_scalar(v)) continue;
      if (key == "score") {
        std::optional<double> d = score_number(v);
        if (!d) continue;
        // 1.7 becomes 1, -0.2 becomes 0 and 0.1234567 becomes 0.123457. The argument order matters
        // for NaN: min() hands it on and max() then returns its first argument, so the score is 0.
        record[key] = vesk::py::py_round(std::max(0.0, std::min(*d, 1.0)), 6);
      } else if (key == "layer" || key == "rank") {
        // These kinds must leave before clamp_layer(), which would take them for big integers. A
        // layer of 3.0 is therefore dropped, not turned into 3.
        if (v.is_boolean() || v.is_number_float() || v.is_null()) continue;
        if (v.is_string()) {
          record[key] = bounded_text(v, key);
        } else {
          record[key] = clamp_layer(v);
        }
      } else {
        // bounded_text() throws for anything but a string, so this test is what makes a malformed
        // field disappear quietly.
        if (!v.is_string()) continue;
        record[key] = bounded_text(v, key);
      }
    }
    // The number is the position in the input, not among the kept records: if element 0 is
    // dropped, element 1 still becomes "concept:1". An id that was not a string was dropped above
    // and is replaced here; an empty string stays.
    if (!record.contains("id")) record["id"] = "concept:" + std::to_string(pos);
    const auto label = record.find("label");
    // A label is stored above only as a string, so reading it by reference is valid. An entry
    // without a label is dropped whatever else it holds.
    if (label == record.end() || label->get_ref<const std::string&>().empty()) continue;
    out.push_back(std::move(record));
  }
  return out;
}

std::string ref_hash(std::string_view model, std::string_view revision) {
  std::string joined;
  joined.reserve(model.size() + revision.size() + 1);
  joined.append(model).append("@").append(revision);
  return vesk::py::sha256_hex(joined);
}

bool valid_sha256(std::string_view value) noexcept {
  if (value.size() != 64) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string identity_text(const Value* value) {
  if (value == nullptr || !vesk::py::truthy(*value)) return "";
  if (value->is_string()) return value->get<std::string>();
  // A truthy value of another type becomes text instead of an error, so a revision sent as the
  // number 12 compares as "12".
  return vesk::py::py_str(*value);
}

// Upper and lower case differ here, which is why RemoteJLensWorker::analyze() lower-cases both
// sides first.
bool compare_ascii_digest(std::string_view a, std::string_view b) {
  if (!vesk::py::isascii(a) || !vesk::py::isascii(b))
    throw vesk::py::TypeError("comparing strings with non-ASCII characters is not supported");
  return vesk::py::compare_digest(a, b);
}

}  // namespace vesk::jspace
