// The value types around the record (pack, result and report types), the
// host-rule conversions their readers use, and the record text helpers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/tokenization.hpp"

namespace vesk::mirl {

using vesk::py::OverflowError;
using vesk::py::TypeError;
using vesk::py::ValueError;

// ---------------------------------------------------------------------------
// Host-rule conversions

namespace detail {

namespace {

std::string quoted_type(const Value& v) { return std::string("'") + vesk::py::type_name(v) + "'"; }

// The characters of a text, one string per code point.
std::vector<std::string> characters(const std::string& s) {
  // next moves i past one code point, so the slice from start to i keeps that character's original
  // bytes instead of re-encoding them.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    vesk::py::utf8::next(s, i);
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// A map key as json.dumps writes a non-text key.
std::string key_text(const Value& k) {
  // Distinct keys can end up as the same text: the integer 1 and the text "1" both give "1". Lists
  // and maps reach the default case and are refused, as Python refuses them as dict keys.
  switch (k.type()) {
    case Value::value_t::string: return k.get<std::string>();
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return k.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer: return std::to_string(k.get<std::int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(k.get<std::uint64_t>());
    // Binary values carry integers too wide for 64 bits. Any other binary value is refused as a
    // key.
    case Value::value_t::binary:
      if (vesk::py::is_big_int(k)) return std::string(vesk::py::big_int_digits(k));
      throw TypeError("unhashable type: " + quoted_type(k));
    case Value::value_t::number_float: {
      double d = k.get<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      return vesk::py::float_repr(d);
    }
    default: throw TypeError("unhashable type: " + quoted_type(k));
  }
}

}  // namespace

// The messages assume the failed lookup used a text key, which is why lists and strings get the
// wording about wrong index types and the remaining types get the general one.
std::string not_subscriptable(const Value& v) {
  if (v.is_string()) return "string indices must be integers, not 'str'";
  if (v.is_array()) return "list indices must be integers or slices, not str";
  return quoted_type(v) + " object is not subscriptable";
}

std::string no_item_assignment(const Value& v) {
  if (v.is_array()) return "list indices must be integers or slices, not str";
  return quoted_type(v) + " object does not support item assignment";
}

std::string not_iterable(const Value& v) { return quoted_type(v) + " object is not iterable"; }

// Follows Python's float(): booleans count as 1 and 0, text is parsed, and null, lists and maps
// raise TypeError. weight_of relies on it for wide integers.
double as_float(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Value::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Value::value_t::number_float: return v.get<double>();
    case Value::value_t::string: return vesk::py::parse_float(v.get_ref<const std::string&>());
    case Value::value_t::binary:
      if (vesk::py::is_big_int(v)) {
        // Correctly rounded, as Python converts an int.
        const double d = std::strtod(std::string(vesk::py::big_int_digits(v)).c_str(), nullptr);
        // strtod reports a value beyond the double range as infinity. Without this test a huge
        // integer would turn into inf instead of raising as Python does.
        if (std::isinf(d)) throw OverflowError("int too large to convert to float");
        return d;
      }
      // A binary value that is not a wide integer is treated like any other unsupported type.
      [[fallthrough]];
    default: throw TypeError("float() argument must be a string or a real number, not " + quoted_type(v));
  }
}

// Follows Python's int(), but limited to the signed 64-bit range: values outside it raise
// OverflowError and never wrap. as_int_value is the variant that keeps wider integers.
std::int64_t as_int(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Value::value_t::number_integer: return v.get<std::int64_t>();
    case Value::value_t::number_unsigned: {
      std::uint64_t u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw OverflowError("Python int too large to convert to C long");
      }
      return static_cast<std::int64_t>(u);
    }
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // NaN and infinity must be refused before the cast below, because converting a double that
      // does not fit the integer type is undefined behaviour in C++.
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
      double t = std::trunc(d);
      // The bounds are -2^63 and 2^63, both exact as doubles. The upper test uses >= because the
      // largest int64, 2^63 - 1, has no double of its own and rounds up to 2^63. Truncation comes
      // first, so 7.9 gives 7 and -7.9 gives -7.
      if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        throw OverflowError("Python int too large to convert to C long");
      }
      return static_cast<std::int64_t>(t);
    }
    case Value::value_t::string: return vesk::py::parse_int(v.get_ref<const std::string&>());
    case Value::value_t::binary:
      if (vesk::py::is_big_int(v)) throw OverflowError("Python int too large to convert to C long");
      [[fallthrough]];
    default:
      throw TypeError("int() argument must be a string, a bytes-like object or a real number, not " + quoted_type(v));
  }
}

// Integers that may not fit int64 are returned unchanged, and text goes to a parser that returns a
// Value. Booleans, signed integers and floats within range fall through to as_int, as do the types
// it refuses.
Value as_int_value(const Value& v) {
  if (vesk::py::is_big_int(v) || v.is_number_unsigned()) return v;
  if (v.is_string()) return vesk::py::parse_int_value(v.get_ref<const std::string&>());
  if (v.is_number_float()) {
    const double t = std::trunc(v.get<double>());
    // Only finite values take this branch, so NaN and infinity still reach as_int and raise its
    // errors. A float such as 1e20 is written out in full as 100000000000000000000 and becomes an
    // integer value.
    if (std::isfinite(t) && (t < -9223372036854775808.0 || t >= 9223372036854775808.0)) {
      // The largest double has 309 digits before the point, so 400 bytes leave room for the sign
      // and the terminator.
      char digits[400];
      std::snprintf(digits, sizeof digits, "%.0f", t);  // the exact integer
      return vesk::py::int_from_decimal(digits);
    }
  }
  return as_int(v);
}

// Collects what Python's iteration would give: the items of a list, the characters of a text ("ab"
// gives "a" and "b") or the keys of a map. The field name appears only in the error for a non-text
// list item. The value is consumed.
std::vector<std::string> as_text_list(const char* field, Value&& v) {
  std::vector<std::string> out;
  switch (v.type()) {
    case Value::value_t::array:
      out.reserve(v.size());
      for (auto& item : v) {
        if (!item.is_string()) {
          throw TypeError(std::string(field) + " must hold strings, not " + vesk::py::type_name(item));
        }
        // Strings are moved out one by one, so a throw on a later item leaves the source partly
        // emptied. Callers must pass a value they can afford to lose; from_record passes a copy.
        out.push_back(std::move(item.get_ref<std::string&>()));
      }
      return out;
    case Value::value_t::string: return characters(v.get_ref<const std::string&>());
    case Value::value_t::object:
      out.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
      return out;
    default: throw TypeError(not_iterable(v));
  }
}

// Follows Python's dict(): a map passes through, and a list must hold two-element items. For
// example [["a", 1], "bc"] gives {"a": 1, "b": "c"}. Null, numbers and booleans raise TypeError.
Value as_map(Value&& v) {
  if (v.is_object()) return std::move(v);
  Value out = Value::object();
  // Each element is spread into a temporary vector first, so the length check is the same for
  // lists, texts and maps. The index serves only the error messages.
  auto add_pair = [&out](std::size_t index, Value&& element) {
    std::vector<Value> pair;
    switch (element.type()) {
      case Value::value_t::array:
        for (auto& x : element) pair.push_back(std::move(x));
        break;
      case Value::value_t::string:
        for (auto& c : characters(element.get_ref<const std::string&>())) pair.emplace_back(std::move(c));
        break;
      case Value::value_t::object:
        // Iterating a map yields its keys, so a map with two keys supplies those keys as the pair
        // and its values are ignored.
        for (auto it = element.begin(); it != element.end(); ++it) pair.emplace_back(it.key());
        break;
      default:
        throw TypeError("cannot convert dictionary update sequence element #" + std::to_string(index) +
                        " to a sequence");
    }
    if (pair.size() != 2) {
      throw ValueError("dictionary update sequence element #" + std::to_string(index) + " has length " +
                       std::to_string(pair.size()) + "; 2 is required");
    }
    // A repeated key keeps the last value, including keys that become equal only as text: [[1,
    // "x"], ["1", "y"]] gives {"1": "y"}.
    out[key_text(pair[0])] = std::move(pair[1]);
  };
  switch (v.type()) {
    case Value::value_t::array: {
      std::size_t i = 0;
      for (auto& element : v) add_pair(i++, std::move(element));
      return out;
    }
    case Value::value_t::string: {
      std::size_t i = 0;
      // Every element here is a single character, so "ab" fails at element #0 with length 1. Empty
      // text skips the loop and gives an empty map.
      for (auto& c : characters(v.get_ref<const std::string&>())) add_pair(i++, Value(std::move(c)));
      return out;
    }
    default: throw TypeError(not_iterable(v));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Pack

Pack make_pack(std::string pack_id, std::string mode, std::string lens, std::vector<std::string> refs, Value payload,
               std::int64_t budget, bool reversible, std::int64_t token_cost, std::string profile) {
  Pack p;
  p.pack_id = std::move(pack_id);
  p.mode = std::move(mode);
  p.lens = std::move(lens);
  p.refs = std::move(refs);
  p.payload = std::move(payload);
  p.budget = budget;
  p.reversible = reversible;
  p.token_cost = token_cost;
  p.profile = std::move(profile);
  // The time is taken here and is part of operator==, so two packs made from the same arguments at
  // different moments can compare unequal.
  p.created_at = utc_now();
  return p;
}

bool operator==(const Pack& a, const Pack& b) {
  return a.pack_id == b.pack_id && a.mode == b.mode && a.lens == b.lens && a.refs == b.refs &&
         vesk::py::py_equal(a.payload, b.payload) && a.budget == b.budget && a.reversible == b.reversible &&
         a.token_cost == b.token_cost && a.profile == b.profile && a.created_at == b.created_at;
}

namespace {

Value text_array(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

Value record_dicts(const std::vector<MIRLRecord>& records) {
  Value out = Value::array();
  for (const auto& r : records) out.push_back(r.to_dict());
  return out;
}

// Refuses a non-text value with an error naming the field, where a plain get would raise the JSON
// library's own exception.
std::string pack_text(const char* field, const Value& v) {
  if (!v.is_string()) throw TypeError(std::string("PACK ") + field + " must be a string, not " + vesk::py::type_name(v));
  return v.get<std::string>();
}

}  // namespace

namespace {

// The eight fields a pack shares with the attrs of its PACK record, in order.
void put_pack_fields(Value& d, const Pack& p) {
  // Shared by to_dict and to_record so that both forms stay in step. pack_id and created_at are
  // left out because a record keeps its id and time outside attrs. from_record reads these same
  // keys, so a renamed key must change there too.
  d["mode"] = p.mode;
  d["lens"] = p.lens;
  d["refs"] = text_array(p.refs);
  d["payload"] = p.payload;
  d["budget"] = p.budget;
  d["reversible"] = p.reversible;
  d["token_cost"] = p.token_cost;
  d["profile"] = p.profile;
}

}  // namespace

Value Pack::to_dict() const {
  Value d = Value::object();
  d["pack_id"] = pack_id;
  put_pack_fields(d, *this);
  d["created_at"] = created_at;
  return d;
}

// The pack id becomes the record id, which from_record reads back. Namespace and scope come from
// the caller, and from_record does not carry them into the pack.
MIRLRecord Pack::to_record(std::string_view ns, std::string_view scope) const {
  MIRLRecord r = make_record(pack_id, RecordKind::PACK);
  r.ns = std::string(ns);
  r.scope = std::string(scope);
  r.status = Status::OBSERVED;
  put_pack_fields(r.attrs, *this);
  return r;
}

// A missing key takes a default, but a key that is present must hold a usable value: an explicit
// null for mode, lens, refs or payload raises TypeError.
Pack Pack::from_record(const MIRLRecord& record) {
  const Value& kEmptyAttrs = vesk::py::empty_object();
  // Attrs that are not a map are read as an empty map, so every field takes its default. Both
  // branches are const references, so nothing is copied and the pointers returned by get stay
  // valid while the record lives.
  const Value& attrs = record.attrs.is_object() ? record.attrs : kEmptyAttrs;
  auto get = [&attrs](const char* key) -> const Value* {
    auto it = attrs.find(key);
    return it == attrs.end() ? nullptr : &it.value();
  };
  Pack p;
  p.pack_id = record.id;
  const Value* v = get("mode");
  p.mode = v ? pack_text("mode", *v) : "context";
  v = get("lens");
  p.lens = v ? pack_text("lens", *v) : "general";
  // as_text_list consumes its argument and the record is const, so a copy is handed over. The
  // payload below is copied for the same reason.
  if ((v = get("refs"))) p.refs = detail::as_text_list("refs", Value(*v));
  p.payload = (v = get("payload")) ? detail::as_map(Value(*v)) : Value::object();
  // A pack's counts are 64-bit; a larger integer is refused by name.
  auto count = [](const char* field, const Value& n) {
    // This test has to precede as_int, which would raise a general overflow error without the
    // field name or the digits.
    if (vesk::py::is_big_int(n)) {
      throw ValueError(std::string("PACK ") + field + " does not fit in 64 bits: " +
                       std::string(vesk::py::big_int_digits(n)));
    }
    // Conversion is lenient below that limit: a budget of 7.9 becomes 7, true becomes 1 and the
    // text "12" becomes 12.
    return detail::as_int(n);
  };
  p.budget = (v = get("budget")) ? count("budget", *v) : 0;
  p.reversible = (v = get("reversible")) ? vesk::py::truthy(*v) : false;
  p.token_cost = (v = get("token_cost")) ? count("token_cost", *v) : 0;
  if ((v = get("profile"))) {
    // Unlike mode and lens, a profile that is not text is converted to text instead of being
    // refused. A missing profile leaves the value that Pack starts with.
    p.profile = v->is_string() ? v->get<std::string>() : vesk::py::py_str(*v);
  }
  p.created_at = record.created_at.value_or("");
  return p;
}

// ---------------------------------------------------------------------------
// Result and report types

bool VerifyReport::valid() const noexcept {
  // Only the exact level "error" makes a report invalid. Issues with another level are still
  // listed, and a report without issues is valid.
  for (const auto& issue : issues) {
    if (issue.level == "error") return false;
  }
  return true;
}

void VerifyReport::add(std::string level, std::string code, std::string message, std::optional<std::string> record_id) {
  issues.push_back(VerifyIssue{std::move(level), std::move(code), std::move(message), std::move(record_id)});
}

Value VerifyReport::to_dict() const {
  Value d = Value::object();
  d["valid"] = valid();
  Value list = Value::array();
  for (const auto& issue : issues) {
    Value m = Value::object();
    m["level"] = issue.level;
    m["code"] = issue.code;
    m["message"] = issue.message;
    // The key is written even without a record id, as null, so readers can rely on its presence.
    m["record_id"] = issue.record_id ? Value(*issue.record_id) : Value(nullptr);
    list.push_back(std::move(m));
  }
  d["issues"] = std::move(list);
  return d;
}

Value PersistReport::to_dict() const {
  Value d = Value::object();
  d["stored_ids"] = text_array(stored_ids);
  d["store_path"] = store_path;
  // Written only when there is something to report, so readers must treat a missing left_out as
  // empty.
  if (!left_out.empty()) d["left_out"] = Value(left_out);
  return d;
}

bool operator==(const SearchCandidate& a, const SearchCandidate& b) {
  // Scores are compared exactly, so two candidates can differ here and still give the same
  // dictionary, where the score is rounded.
  return a.record == b.record && a.score == b.score && a.reasons == b.reasons && a.evidence == b.evidence;
}

Value SearchCandidate::to_dict() const {
  Value d = Value::object();
  d["record"] = record.to_dict();
  // Rounding applies to the output only; the stored score keeps its full precision.
  d["score"] = round6(score);
  d["reasons"] = text_array(reasons);
  d["evidence"] = record_dicts(evidence);
  return d;
}

Value SearchResult::to_dict() const {
  Value d = Value::object();
  d["query"] = query;
  Value list = Value::array();
  for (const auto& c : candidates) list.push_back(c.to_dict());
  d["candidates"] = std::move(list);
  return d;
}

bool operator==(const TraceGraph& a, const TraceGraph& b) {
  // Edges are JSON values and go through py_equal so that they compare by the host's rules; the
  // typed members use their own operators.
  return a.root_id == b.root_id && a.nodes == b.nodes && vesk::py::py_equal(a.edges, b.edges);
}

Value TraceGraph::to_dict() const {
  Value d = Value::object();
  d["root_id"] = root_id;
  d["nodes"] = record_dicts(nodes);
  d["edges"] = edges;
  return d;
}

bool operator==(const ReconcileReport& a, const ReconcileReport& b) {
  return a.added_records == b.added_records && vesk::py::py_equal(a.actions, b.actions);
}

Value ReconcileReport::to_dict() const {
  Value d = Value::object();
  d["added_records"] = record_dicts(added_records);
  d["actions"] = actions;
  return d;
}

bool operator==(const Artifact& a, const Artifact& b) {
  return a.target == b.target && a.body == b.body && vesk::py::py_equal(a.metadata, b.metadata);
}

Value Artifact::to_dict() const {
  Value d = Value::object();
  d["target"] = target;
  d["body"] = body;
  d["metadata"] = metadata;
  return d;
}

// ---------------------------------------------------------------------------
// Record text helpers

std::int64_t token_count(std::string_view text) { return vesk::tokenization::count_tokens(text); }

namespace {

// A number as the host holds it: an int (bool folded in) or a float.
struct Number {
  // Selects the member that counts: f when true, i when false. The other is set to zero and must
  // not be read, so mixed arithmetic goes through as_double.
  bool is_float;
  std::int64_t i;
  double f;
};

// Keeps integers exact where they fit int64 and falls back to double otherwise. Text is refused
// here, although as_float would parse it.
Number weight_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return {false, v.get<bool>() ? 1 : 0, 0.0};
    case Value::value_t::number_integer: return {false, v.get<std::int64_t>(), 0.0};
    case Value::value_t::number_unsigned: {
      std::uint64_t u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return {false, static_cast<std::int64_t>(u), 0.0};
      }
      // An unsigned value above 2^63 - 1 does not fit i, so it continues as a double and may lose
      // its low digits.
      return {true, 0, static_cast<double>(u)};
    }
    case Value::value_t::number_float: return {true, 0, v.get<double>()};
    case Value::value_t::binary:
      if (vesk::py::is_big_int(v)) return {true, 0, detail::as_float(v)};
      [[fallthrough]];
    default: throw TypeError(std::string("term weights must be numbers, not ") + vesk::py::type_name(v));
  }
}

double as_double(const Number& n) { return n.is_float ? n.f : static_cast<double>(n.i); }

// Two integers multiply exactly while the product fits 64 bits. For example, 4000000000 squared is
// 1.6e19, above the limit of about 9.22e18, so it becomes a float.
Number multiply(const Number& a, const Number& b) {
  if (!a.is_float && !b.is_float) {
    std::int64_t r;
    if (!__builtin_mul_overflow(a.i, b.i, &r)) return {false, r, 0.0};
    // The product is computed again from the operands because r holds the wrapped result after an
    // overflow.
    return {true, 0, static_cast<double>(a.i) * static_cast<double>(b.i)};
  }
  return {true, 0, as_double(a) * as_double(b)};
}

// sum() as CPython 3.12 adds numbers from the int 0: integers exactly while
// every item is an integer, then floats with Neumaier compensation (integers
// met later are added without compensation); the compensation joins the
// total at the end when it is finite and not zero.
class HostSum {
 public:
  void add(const Number& n) {
    if (!floating_) {
      if (!n.is_float) {
        std::int64_t r;
        if (!__builtin_add_overflow(total_, n.i, &r)) {
          total_ = r;
          return;
        }
        // The switch to floating point is one-way: from here on total_ is no longer read, and f_
        // carries the running sum.
        floating_ = true;
        f_ = static_cast<double>(total_) + static_cast<double>(n.i);
        return;
      }
      floating_ = true;
      f_ = static_cast<double>(total_) + n.f;
      return;
    }
    if (!n.is_float) {
      f_ += static_cast<double>(n.i);
      return;
    }
    double x = n.f;
    double t = f_ + x;
    // c_ collects the digits lost by each addition, taken from the smaller operand. Adding 1e16,
    // 1.0 and -1e16 loses the 1.0 in f_, which ends at 0, but c_ holds 1, so result returns 1
    // instead of 0.
    if (std::fabs(f_) >= std::fabs(x)) {
      c_ += (f_ - t) + x;
    } else {
      c_ += (x - t) + f_;
    }
    f_ = t;
  }
  double result() const {
    if (!floating_) return static_cast<double>(total_);
    double f = f_;
    // Once the sum is infinite, the correction becomes NaN (infinity minus infinity). Leaving it
    // out keeps the result infinite instead of turning it into NaN.
    if (c_ != 0.0 && std::isfinite(c_)) f += c_;
    return f;
  }
  bool is_zero() const { return floating_ ? result() == 0.0 : total_ == 0; }

 private:
  bool floating_ = false;
  std::int64_t total_ = 0;
  double f_ = 0.0;
  double c_ = 0.0;
};

}  // namespace

// Takes the dot product over the keys of the left map and divides by both norms. For {"a": 3, "b":
// 4} and {"a": 3} the product is 9, the norms are 5 and 3, and the result is 0.6.
double cosine_similarity(const Value& left, const Value& right) {
  if (!left.is_object() || !right.is_object()) throw TypeError("term-weight maps must be dicts");
  // Comes before any weight is read, so a map with unusable weights compared with an empty one
  // gives 0.0 and does not throw.
  if (left.empty() || right.empty()) return 0.0;
  // The index only borrows keys and values from the right map, so that map must stay unchanged
  // during the call. It replaces a search through the map for each left key.
  std::unordered_map<std::string_view, const Value*> right_index;
  right_index.reserve(right.size());
  for (auto it = right.begin(); it != right.end(); ++it) right_index.emplace(it.key(), &it.value());

  // A key missing on the right counts as a float zero, not an integer one, so a single missing key
  // moves the numerator to floating-point addition.
  const Number zero_float{true, 0, 0.0};
  HostSum numerator;
  for (auto it = left.begin(); it != left.end(); ++it) {
    Number w = weight_of(it.value());
    auto found = right_index.find(it.key());
    numerator.add(multiply(w, found == right_index.end() ? zero_float : weight_of(*found->second)));
  }
  HostSum left_sq, right_sq;
  for (const auto& w : left) {
    Number n = weight_of(w);
    left_sq.add(multiply(n, n));
  }
  // This pass also checks the right-hand weights whose keys do not occur on the left; the
  // numerator loop never looks at those.
  for (const auto& w : right) {
    Number n = weight_of(w);
    right_sq.add(multiply(n, n));
  }
  double left_norm = std::sqrt(left_sq.result());
  double right_norm = std::sqrt(right_sq.result());
  // Weights that are all zero give a zero norm, and dividing by it would yield NaN or infinity.
  if (left_norm == 0.0 || right_norm == 0.0) return 0.0;
  return numerator.result() / (left_norm * right_norm);
}

// Returns views into the record's attrs, so the record must outlive the result and stay
// unmodified. It looks one level deep: texts directly in attrs, in a list or in a map are taken,
// and anything nested further is skipped.
std::vector<std::string_view> iter_textual_fields(const MIRLRecord& record) {
  std::vector<std::string_view> out;
  if (!record.attrs.is_object()) return out;
  for (const auto& value : record.attrs) {
    if (value.is_string()) {
      out.emplace_back(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
      for (const auto& item : value) {
        if (item.is_string()) out.emplace_back(item.get_ref<const std::string&>());
      }
    } else if (value.is_object()) {
      std::vector<std::pair<std::string_view, const Value*>> items;
      items.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(it.key(), &it.value());
      // Members of an inner map are visited in key order, so the result does not depend on how
      // that map stores them. The outer attrs and lists keep their own order.
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, item] : items) {
        if (item->is_string()) out.emplace_back(item->get_ref<const std::string&>());
      }
    }
  }
  return out;
}

std::string textual_text(const MIRLRecord& record) {
  std::string out;
  // A flag is needed because testing whether out is empty would drop the separator after a leading
  // empty text: "" and "a" must give " a".
  bool first = true;
  for (auto s : iter_textual_fields(record)) {
    if (!first) out.push_back(' ');
    out.append(s);
    first = false;
  }
  return out;
}

}  // namespace vesk::mirl
