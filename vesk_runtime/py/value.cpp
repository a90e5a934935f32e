// Python truthiness, equality and type names for Value. Numbers compare
// exactly across int, uint, float and bool, as Python's int/float/bool do:
// 2**53 + 1 is not equal to the float 2**53, True equals 1 and 1.0.
#include "vesk_runtime/py/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::py {
namespace {

using Type = Value::value_t;

// A number as one of four exact kinds, with bool folded into int.
struct Num {
  // kInt comes first and so is zero, which is the kind as_num gets from value-initialising a Num
  // and leaves in place for bool and int64.
  enum Kind { kInt, kUint, kFloat, kBig } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  // Borrowed from the Value's bytes, so a Num must not outlive the Value it was made from.
  std::string_view digits;
};

bool is_number_like(const Value& v) noexcept {
  switch (v.type()) {
    case Type::boolean:
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      return true;
    case Type::binary:
      // Plain bytes share the binary type, so the subtype decides whether this is a number.
      return is_big_int(v);
    default:
      return false;
  }
}

// Exact comparison of a double with a big integer: only an integral double
// can equal one, and printing it with no fraction digits gives its exact value.
bool float_equals_big(double d, std::string_view digits) noexcept {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // The largest finite double has 309 integer digits, so 400 characters hold it with a sign and
  // the terminator.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.0f", d);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf && std::string_view(buf, static_cast<std::size_t>(n)) == digits;
}

// Call only when is_number_like(v) holds: binary input is taken as a big integer and any type not
// listed is read as a float.
Num as_num(const Value& v) noexcept {
  Num n{};
  if (v.is_binary()) {
    n.kind = Num::kBig;
    n.digits = big_int_digits(v);
    return n;
  }
  switch (v.type()) {
    case Type::boolean:
      n.i = v.get_ref<const Value::boolean_t&>() ? 1 : 0;
      break;
    case Type::number_integer:
      n.i = v.get_ref<const Value::number_integer_t&>();
      break;
    case Type::number_unsigned:
      n.kind = Num::kUint;
      n.u = v.get_ref<const Value::number_unsigned_t&>();
      break;
    default:
      n.kind = Num::kFloat;
      n.d = v.get_ref<const Value::number_float_t&>();
      break;
  }
  return n;
}

// Exact comparison of a double with a signed or unsigned 64-bit integer.
bool float_equals_int(double d, std::int64_t i) noexcept {
  // The double is converted to the integer type, not the other way round, because an int64 above
  // 2^53 may be rounded when turned into a double. The finite test is needed since trunc leaves
  // infinities unchanged.
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // -2^63 is exact in double; 2^63 is not representable as int64.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}

bool float_equals_uint(double d, std::uint64_t u) noexcept {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // The range test must precede the cast, because converting an out-of-range double to an integer
  // is undefined. -0.0 is not below 0, so it passes and equals 0.
  if (d < 0 || d >= 18446744073709551616.0) return false;
  return static_cast<std::uint64_t>(d) == u;
}

bool num_equal(const Num& a, const Num& b) noexcept {
  // Big integers lie outside 64 bits, so they equal no int64 or uint64.
  if (a.kind == Num::kBig || b.kind == Num::kBig) {
    // Comparing text is enough because int_from_decimal strips leading zeros, leaving one spelling
    // for each number.
    if (a.kind == Num::kBig && b.kind == Num::kBig) return a.digits == b.digits;
    if (a.kind == Num::kFloat) return float_equals_big(a.d, b.digits);
    if (b.kind == Num::kFloat) return float_equals_big(b.d, a.digits);
    return false;
  }
  switch (a.kind) {
    case Num::kInt:
      if (b.kind == Num::kInt) return a.i == b.i;
      // The sign is tested first, since casting -1 to uint64 would make it equal to
      // 18446744073709551615.
      if (b.kind == Num::kUint) return a.i >= 0 && static_cast<std::uint64_t>(a.i) == b.u;
      return float_equals_int(b.d, a.i);
    case Num::kUint:
      if (b.kind == Num::kInt) return b.i >= 0 && static_cast<std::uint64_t>(b.i) == a.u;
      if (b.kind == Num::kUint) return a.u == b.u;
      return float_equals_uint(b.d, a.u);
    default:
      if (b.kind == Num::kInt) return float_equals_int(a.d, b.i);
      if (b.kind == Num::kUint) return float_equals_uint(a.d, b.u);
      return a.d == b.d;  // NaN != NaN
  }
}

using Member = Value::object_t::value_type;

// Mutually recursive with py_equal, which compares the member values. As the sizes match and keys
// within an object are distinct, finding each key of a in b with an equal value is sufficient.
bool object_equal(const Value::object_t& a, const Value::object_t& b) noexcept {
  if (a.size() != b.size()) return false;
  // Small objects: direct lookups. Larger ones: match keys after sorting both
  // sides, so equality stays O(n log n) however the keys are ordered.
  if (a.size() <= 16) {
    for (const Member& x : a) {
      // A linear search is affordable here: at most 16 by 16 key comparisons.
      auto it = std::find_if(b.begin(), b.end(), [&](const Member& m) { return m.first == x.first; });
      if (it == b.end() || !py_equal(x.second, it->second)) return false;
    }
    return true;
  }
  // Pointers are sorted instead of members, so nothing is copied and both objects keep their
  // insertion order.
  std::vector<const Member*> sa, sb;
  sa.reserve(a.size());
  sb.reserve(b.size());
  for (const auto& m : a) sa.push_back(&m);
  for (const auto& m : b) sb.push_back(&m);
  auto by_key = [](const Member* x, const Member* y) { return x->first < y->first; };
  std::sort(sa.begin(), sa.end(), by_key);
  std::sort(sb.begin(), sb.end(), by_key);
  for (std::size_t k = 0; k < sa.size(); ++k) {
    // After sorting, equal key sets line up index by index, so a key mismatch at any position
    // means that the sets differ.
    if (sa[k]->first != sb[k]->first || !py_equal(sa[k]->second, sb[k]->second)) return false;
  }
  return true;
}

}  // namespace

bool truthy(const Value& v) noexcept {
  switch (v.type()) {
    case Type::null:
    case Type::discarded:
      return false;
    case Type::boolean:
      return v.get_ref<const Value::boolean_t&>();
    case Type::number_integer:
      return v.get_ref<const Value::number_integer_t&>() != 0;
    case Type::number_unsigned:
      return v.get_ref<const Value::number_unsigned_t&>() != 0;
    case Type::number_float:
      return v.get_ref<const Value::number_float_t&>() != 0.0;  // NaN is true
    case Type::string:
      return !v.get_ref<const Value::string_t&>().empty();
    case Type::array:
      return !v.get_ref<const Value::array_t&>().empty();
    case Type::object:
      return !v.get_ref<const Value::object_t&>().empty();
    case Type::binary:
      // A big integer holds at least its digits and is never zero, so the emptiness test suits it
      // as well as plain bytes.
      return !v.get_ref<const Value::binary_t&>().empty();
  }
  return false;
}

bool py_equal(const Value& a, const Value& b) noexcept {
  // Numbers are handled before the type check, because True, 1 and 1.0 have different types yet
  // must compare equal.
  if (is_number_like(a)) return is_number_like(b) && num_equal(as_num(a), as_num(b));
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::null:
      return true;
    case Type::string:
      return a.get_ref<const Value::string_t&>() == b.get_ref<const Value::string_t&>();
    case Type::array: {
      const auto& x = a.get_ref<const Value::array_t&>();
      const auto& y = b.get_ref<const Value::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (!py_equal(x[k], y[k])) return false;
      }
      return true;
    }
    case Type::object:
      return object_equal(a.get_ref<const Value::object_t&>(), b.get_ref<const Value::object_t&>());
    case Type::binary:
      // A big integer on the right can reach this line when the left side is plain bytes. The
      // library's comparison includes the subtype, so the two differ even when their bytes match.
      return a.get_ref<const Value::binary_t&>() == b.get_ref<const Value::binary_t&>();
    default:
      return false;  // discarded values equal nothing
  }
}

const char* type_name(const Value& v) noexcept {
  switch (v.type()) {
    case Type::boolean:
      return "bool";
    case Type::number_integer:
    case Type::number_unsigned:
      return "int";
    case Type::number_float:
      return "float";
    case Type::string:
      return "str";
    case Type::array:
      return "list";
    case Type::object:
      return "dict";
    case Type::binary:
      // Big integers must report "int", so that their storage as binary does not show in type
      // names.
      return is_big_int(v) ? "int" : "bytes";
    default:
      return "NoneType";
  }
}

Value int_from_decimal(std::string_view digits) {
  const bool negative = !digits.empty() && digits.front() == '-';
  std::string_view body = digits.substr(negative ? 1 : 0);
  // The sign is not counted, but leading zeros are, because this test runs before they are
  // stripped.
  if (body.size() > INT_MAX_STR_DIGITS) {
    throw ValueError("Exceeds the limit (" + std::to_string(INT_MAX_STR_DIGITS) +
                     " digits) for integer string conversion: value has " + std::to_string(body.size()) +
                     " digits; use sys.set_int_max_str_digits() to increase the limit");
  }
  while (body.size() > 1 && body.front() == '0') body.remove_prefix(1);
  std::uint64_t u = 0;
  // The uint64 maximum, 18446744073709551615, has 20 digits, so anything longer cannot fit and
  // skips the loop.
  bool fits = body.size() <= 20;
  for (std::size_t k = 0; fits && k < body.size(); ++k) {
    const unsigned d = static_cast<unsigned>(body[k] - '0');
    // Tests u * 10 + d for overflow without computing it. With u = 1844674407370955161, d = 5
    // passes and gives the maximum, while d = 6 lowers the bound to 1844674407370955160 and fails.
    if (u > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
    u = u * 10 + d;
  }
  if (fits) {
    if (!negative) {
      // Non-negative values up to 2^63 - 1 are held as int64, and uint64 is used only above that.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
      return u;
    }
    // Negating in unsigned arithmetic avoids signed overflow: u = 2^63 stays 2^63 and casts to the
    // int64 minimum. A larger magnitude, such as -9223372036854775809, falls through to the big
    // form even though u itself fitted.
    if (u <= std::uint64_t{1} << 63) return static_cast<std::int64_t>(0 - u);
  }
  Value::binary_t::container_type bytes;
  bytes.reserve(body.size() + 1);
  // Body no longer has its sign or leading zeros, so "-000" followed by a long number is stored as
  // "-" and the significant digits.
  if (negative) bytes.push_back('-');
  bytes.insert(bytes.end(), body.begin(), body.end());
  return Value::binary(std::move(bytes), BIG_INT_SUBTYPE);
}

bool is_big_int(const Value& v) noexcept {
  // get_ref throws on a type mismatch, which would end the program in a noexcept function, so the
  // type is checked first.
  if (!v.is_binary()) return false;
  const auto& b = v.get_ref<const Value::binary_t&>();
  return b.has_subtype() && b.subtype() == BIG_INT_SUBTYPE;
}

std::string_view big_int_digits(const Value& v) noexcept {
  if (!is_big_int(v)) return {};
  const auto& b = v.get_ref<const Value::binary_t&>();
  // The view points into v's own storage and holds only while v is alive and unchanged.
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The library's is_number_integer covers both int64 and uint64 and is false for booleans.
bool is_int(const Value& v) noexcept { return v.is_number_integer() || is_big_int(v); }

const Value& null_value() {
  // A function-local static is built once, even with concurrent first calls, so callers share one
  // object and may keep the reference.
  static const Value null = nullptr;
  return null;
}
const Value& empty_object() {
  static const Value empty = Value::object();
  return empty;
}
const Value& empty_array() {
  static const Value empty = Value::array();
  return empty;
}
namespace {
// These flags are not read. Initialising them is what runs make_at_import for the three accessors.
[[maybe_unused]] const bool kNullValueMade = vesk::fork::make_at_import<&null_value>();
[[maybe_unused]] const bool kEmptyObjectMade = vesk::fork::make_at_import<&empty_object>();
[[maybe_unused]] const bool kEmptyArrayMade = vesk::fork::make_at_import<&empty_array>();
}  // namespace

}  // namespace vesk::py
