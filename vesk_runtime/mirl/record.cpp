// The MIRL record model: vocabulary, the record's dictionary form and text
// line, and the readers of both. Batches, packs, reports and the text helpers
// live in batch.cpp and values.cpp.
#include "vesk_runtime/mirl/model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/mirl/payload_view.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/json_text.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::mirl {

using vesk::py::KeyError;
using vesk::py::TypeError;
using vesk::py::ValueError;

// ---------------------------------------------------------------------------
// Vocabulary

namespace {

constexpr std::array<std::string_view, RECORD_KIND_COUNT> kKindValues = {
    "RAW", "SPAN", "ENT", "CLM", "EVT", "REL", "STA", "SYM", "PACK", "FLOW", "PROV", "META"};
constexpr std::array<std::string_view, STATUS_COUNT> kStatusValues = {
    "asserted", "observed", "inferred", "hypothetical", "contradicted", "superseded", "deprecated", "deleted_soft"};
constexpr std::array<std::string_view, STATUS_COUNT> kStatusNames = {
    "ASSERTED", "OBSERVED", "INFERRED", "HYPOTHETICAL", "CONTRADICTED", "SUPERSEDED", "DEPRECATED", "DELETED_SOFT"};

}  // namespace

std::string_view kind_value(RecordKind kind) noexcept { return kKindValues[static_cast<std::size_t>(kind)]; }
std::string_view status_value(Status s) noexcept { return kStatusValues[static_cast<std::size_t>(s)]; }
std::string_view status_name(Status s) noexcept { return kStatusNames[static_cast<std::size_t>(s)]; }

std::optional<RecordKind> parse_record_kind(std::string_view value) noexcept {
  for (std::size_t i = 0; i < kKindValues.size(); ++i) {
    if (kKindValues[i] == value) return static_cast<RecordKind>(i);
  }
  return std::nullopt;
}

std::optional<Status> parse_status(std::string_view value) noexcept {
  for (std::size_t i = 0; i < kStatusValues.size(); ++i) {
    if (kStatusValues[i] == value) return static_cast<Status>(i);
  }
  return std::nullopt;
}

RecordKind record_kind(const Value& value) {
  if (value.is_string()) {
    if (auto k = parse_record_kind(value.get_ref<const std::string&>())) return *k;
  }
  throw ValueError(vesk::py::py_repr(value) + " is not a valid RecordKind");
}

Status status(const Value& value) {
  if (value.is_string()) {
    if (auto s = parse_status(value.get_ref<const std::string&>())) return *s;
  }
  throw ValueError(vesk::py::py_repr(value) + " is not a valid Status");
}

std::string_view symbol_for_kind(RecordKind kind) noexcept {
  for (const auto& e : SYMBOL_FOR_KIND) {
    if (e.kind == kind) return e.symbol;
  }
  return {};
}

bool is_valid_scope(std::string_view scope) noexcept {
  for (auto s : VALID_SCOPES) {
    if (s == scope) return true;
  }
  return false;
}

bool is_pack_mode(std::string_view mode) noexcept {
  for (auto m : PACK_MODES) {
    if (m == mode) return true;
  }
  return false;
}

double round6(double x) {
  if (!std::isfinite(x)) return x;
  // Fast path: when x is the double nearest to some k / 10^6 (as every
  // confidence written with at most six decimals is), its exact value lies
  // within half an ulp of k / 10^6, far closer than the 0.5e-6 to the next
  // rounding midpoint, so correct rounding gives back x itself. (Holds while
  // an ulp of x stays below 10^-6, i.e. |x| < 2^31.)
  if (std::fabs(x) < 2147483648.0) {
    const double k = std::nearbyint(x * 1e6);
    if (k / 1e6 == x) return x;
  }
  return vesk::py::py_round(x, 6);
}

std::string quoted_id(std::string_view id) { return vesk::py::repr_str(id); }

bool id_fits_text_line(std::string_view id) noexcept { return id.find('|') == std::string_view::npos; }

bool id_fits_batch_text(std::string_view id) noexcept {
  for (std::size_t i = 0; i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    switch (c) {
      case '|': case '\n': case '\r': case '\v': case '\f': case 0x1c: case 0x1d: case 0x1e:
        return false;
      case 0xC2:  // U+0085 NEXT LINE
        if (i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) == 0x85) return false;
        break;
      case 0xE2:  // U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR
        if (i + 2 < id.size() && static_cast<unsigned char>(id[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(id[i + 2]) == 0xA8 || static_cast<unsigned char>(id[i + 2]) == 0xA9)) {
          return false;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Records

MIRLRecord make_record(std::string id, RecordKind kind) {
  MIRLRecord r;
  r.id = std::move(id);
  r.kind = kind;
  r.created_at = utc_now();
  r.updated_at = utc_now();
  return r;
}

bool operator==(const MIRLRecord& a, const MIRLRecord& b) {
  return a.id == b.id && a.kind == b.kind && a.ns == b.ns && a.scope == b.scope && a.ver == b.ver &&
         a.created_at == b.created_at && a.updated_at == b.updated_at && a.conf == b.conf &&
         a.status == b.status && a.foreign_status == b.foreign_status && a.t0 == b.t0 && a.t1 == b.t1 &&
         a.prov == b.prov && a.evidence == b.evidence && vesk::py::py_equal(a.ext, b.ext) &&
         vesk::py::py_equal(a.attrs, b.attrs);
}

namespace {

Value nullable(const NullableText& t) { return t ? Value(*t) : Value(nullptr); }

Value text_list(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

Status writable_status(const MIRLRecord& r) {
  if (r.foreign_status) throw ValueError(vesk::py::repr_str(*r.foreign_status) + " is not a valid Status");
  return r.status;
}

using vesk::py::append_canonical_float;
using vesk::py::append_canonical_json;
using vesk::py::append_canonical_string;

void append_nullable(std::string& out, const NullableText& t) {
  if (t) {
    append_canonical_string(out, *t);
  } else {
    out += "null";
  }
}

void append_text_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    append_canonical_string(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

Value MIRLRecord::to_dict() const {
  Status st = writable_status(*this);
  Value d = Value::object();
  d["id"] = id;
  d["kind"] = std::string(kind_value(kind));
  d["ns"] = nullable(ns);
  d["scope"] = nullable(scope);
  d["ver"] = nullable(ver);
  d["created_at"] = nullable(created_at);
  d["updated_at"] = nullable(updated_at);
  d["conf"] = round6(conf);
  d["status"] = std::string(status_value(st));
  d["t0"] = nullable(t0);
  d["t1"] = nullable(t1);
  d["prov"] = text_list(prov);
  d["evidence"] = text_list(evidence);
  d["ext"] = ext;
  d["attrs"] = attrs;
  return d;
}

Value MIRLRecord::payload_dict() const {
  Value d = to_dict();
  d.erase("id");
  d.erase("kind");
  return d;
}

std::string MIRLRecord::to_text_line() const {
  std::string out;
  out.reserve(160 + id.size());
  append_text_line(out);
  return out;
}

void MIRLRecord::append_text_line(std::string& out) const {
  if (!id_fits_text_line(id)) {
    throw ValueError("MIRL record id cannot be written in a text line (it holds '|'): " + quoted_id(id));
  }
  Status st = writable_status(*this);
  // The payload's keys in code-point order, which the canonical form fixes:
  // attrs, conf, created_at, evidence, ext, ns, prov, scope, status, t0, t1,
  // updated_at, ver.
  out += kind_value(kind);
  out.push_back('|');
  out += id;
  out += "|{\"attrs\":";
  append_canonical_json(out, attrs);
  out += ",\"conf\":";
  append_canonical_float(out, round6(conf));
  out += ",\"created_at\":";
  append_nullable(out, created_at);
  out += ",\"evidence\":";
  append_text_list(out, evidence);
  out += ",\"ext\":";
  append_canonical_json(out, ext);
  out += ",\"ns\":";
  append_nullable(out, ns);
  out += ",\"prov\":";
  append_text_list(out, prov);
  out += ",\"scope\":";
  append_nullable(out, scope);
  out += ",\"status\":\"";
  out += status_value(st);
  out += "\",\"t0\":";
  append_nullable(out, t0);
  out += ",\"t1\":";
  append_nullable(out, t1);
  out += ",\"updated_at\":";
  append_nullable(out, updated_at);
  out += ",\"ver\":";
  append_nullable(out, ver);
  out.push_back('}');
}

// ---------------------------------------------------------------------------
// Reading the dictionary form

namespace {

using detail::as_float;
using detail::as_map;
using detail::as_text_list;
using detail::not_subscriptable;

std::string take_id(Value& v) {
  if (!v.is_string()) throw TypeError("id must be a string, not " + std::string(vesk::py::type_name(v)));
  return std::move(v.get_ref<std::string&>());
}

NullableText take_nullable(const char* field, Value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    throw TypeError(std::string(field) + " must be a string or None, not " + vesk::py::type_name(v));
  }
  return std::move(v.get_ref<std::string&>());
}

// The fifteen keys of the dictionary form, in the order the reader takes them.
enum Field { kId, kKind, kNs, kScope, kVer, kCreatedAt, kUpdatedAt, kConf, kStatus, kT0, kT1, kProv, kEvidence,
             kExt, kAttrs, kFieldCount };

int field_of(const std::string& key) noexcept {
  switch (key.size()) {
    case 2:
      if (key == "id") return kId;
      if (key == "ns") return kNs;
      if (key == "t0") return kT0;
      if (key == "t1") return kT1;
      return -1;
    case 3:
      if (key == "ver") return kVer;
      if (key == "ext") return kExt;
      return -1;
    case 4:
      if (key == "kind") return kKind;
      if (key == "conf") return kConf;
      if (key == "prov") return kProv;
      return -1;
    case 5:
      if (key == "scope") return kScope;
      if (key == "attrs") return kAttrs;
      return -1;
    case 6: return key == "status" ? kStatus : -1;
    case 8: return key == "evidence" ? kEvidence : -1;
    case 10:
      if (key == "created_at") return kCreatedAt;
      if (key == "updated_at") return kUpdatedAt;
      return -1;
    default: return -1;
  }
}

// The shared reader of the dictionary form. `line_id`/`line_kind`, when given,
// take the place of the map's "id" and "kind" (the text line's own values).
// The map is walked once; the fields are then converted in the reader's
// order, so the first failing key in that order is the one reported.
MIRLRecord read_record(Value& data, std::optional<std::string_view> line_id = std::nullopt,
                       std::optional<std::string_view> line_kind = std::nullopt) {
  if (!data.is_object()) throw TypeError(not_subscriptable(data));
  Value* f[kFieldCount] = {};
  for (auto it = data.begin(); it != data.end(); ++it) {
    int k = field_of(it.key());
    if (k >= 0) f[k] = &it.value();
  }
  MIRLRecord r;
  if (line_id) {
    r.id = std::string(*line_id);
  } else {
    if (!f[kId]) throw KeyError("id");
    r.id = take_id(*f[kId]);
  }
  if (line_kind) {
    auto k = parse_record_kind(*line_kind);
    if (!k) throw ValueError(vesk::py::repr_str(*line_kind) + " is not a valid RecordKind");
    r.kind = *k;
  } else {
    if (!f[kKind]) throw KeyError("kind");
    r.kind = record_kind(*f[kKind]);
  }
  if (f[kNs]) r.ns = take_nullable("ns", *f[kNs]);
  if (f[kScope]) r.scope = take_nullable("scope", *f[kScope]);
  if (f[kVer]) r.ver = take_nullable("ver", *f[kVer]);
  r.created_at = f[kCreatedAt] ? take_nullable("created_at", *f[kCreatedAt]) : utc_now();
  r.updated_at = f[kUpdatedAt] ? take_nullable("updated_at", *f[kUpdatedAt]) : utc_now();
  if (f[kConf]) r.conf = as_float(*f[kConf]);
  if (f[kStatus]) r.status = status(*f[kStatus]);
  if (f[kT0]) r.t0 = take_nullable("t0", *f[kT0]);
  if (f[kT1]) r.t1 = take_nullable("t1", *f[kT1]);
  if (f[kProv]) r.prov = as_text_list("prov", std::move(*f[kProv]));
  if (f[kEvidence]) r.evidence = as_text_list("evidence", std::move(*f[kEvidence]));
  if (f[kExt]) r.ext = as_map(std::move(*f[kExt]));
  if (f[kAttrs]) r.attrs = as_map(std::move(*f[kAttrs]));
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading a text line

namespace {

// A JSON reader for a stored record's attribute and extension maps that
// builds no value: it checks that the text is JSON that the general reader
// (py::json_loads) takes, and reads what a search index keeps of the
// attributes as views. Whatever it cannot be sure the general reader reads
// the same way is refused: numbers with an exponent or integers past 18
// digits, NaN and the infinities, lone surrogates, bytes that are not UTF-8,
// raw control characters, nesting past 64 levels, a key repeated where a
// record would keep one of its values, and more than 64 keys where repeats
// are looked for.
class JsonScan {
 public:
  JsonScan(std::string& decoded, std::size_t room) : decoded_(decoded), room_(room) {}

  // The attributes map: each top-level attribute, and the texts
  // iter_textual_fields gives, in its order.
  bool attributes(std::string_view text, PayloadView& v) {
    start(text);
    v.attrs.clear();
    v.textual.clear();
    if (!open('{')) return false;
    if (!close('}')) {
      do {
        PayloadView::Attr a;
        // Repeated keys are looked for pairwise: a map of more keys than a
        // stored record holds is left to the general reader.
        if (v.attrs.size() == kMaxKeys || !key(a.key, true)) return false;
        for (const PayloadView::Attr& seen : v.attrs) {
          if (seen.key == a.key) return false;
        }
        const char* from = p_;
        if (p_ != end_ && *p_ == '"') {
          if (!string(a.text, true)) return false;
          a.is_string = true;
          v.textual.push_back(a.text);
        } else if (p_ != end_ && *p_ == '[') {
          if (!array_texts(v.textual)) return false;
        } else if (p_ != end_ && *p_ == '{') {
          if (!object_texts(v.textual)) return false;
        } else if (!value(1, false)) {
          return false;
        }
        if (!a.is_string) a.text = std::string_view(from, static_cast<std::size_t>(p_ - from));
        v.attrs.push_back(a);
        blanks();
      } while (next(','));
      if (!close('}')) return false;
    }
    return at_end();
  }

  // Any map, only checked.
  bool object(std::string_view text) {
    start(text);
    blanks();
    if (p_ == end_ || *p_ != '{' || !value(0, false)) return false;
    return at_end();
  }

 private:
  static constexpr std::size_t kMaxDepth = 64;
  static constexpr std::size_t kMaxKeys = 64;  // of a map whose keys are compared

  void start(std::string_view text) noexcept {
    p_ = text.data();
    end_ = text.data() + text.size();
  }
  void blanks() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool next(char c) noexcept {
    blanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    blanks();
    return true;
  }
  bool open(char c) noexcept { return next(c); }
  bool close(char c) noexcept { return next(c); }
  bool at_end() noexcept {
    blanks();
    return p_ == end_;
  }
  bool key(std::string_view& out, bool keep) {
    blanks();
    if (!string(out, keep)) return false;
    return next(':');
  }

  // Strings of an array, in order; other items only checked.
  bool array_texts(std::vector<std::string_view>& texts) {
    if (!open('[')) return false;
    if (close(']')) return true;
    do {
      if (p_ != end_ && *p_ == '"') {
        std::string_view item;
        if (!string(item, true)) return false;
        texts.push_back(item);
      } else if (!value(2, false)) {
        return false;
      }
      blanks();
    } while (next(','));
    return close(']');
  }

  // The string values of a map in the order of their keys; other values
  // only checked.
  bool object_texts(std::vector<std::string_view>& texts) {
    if (!open('{')) return false;
    std::vector<std::pair<std::string_view, std::string_view>> items;
    std::vector<std::string_view> keys;
    if (!close('}')) {
      do {
        std::string_view k;
        if (keys.size() == kMaxKeys || !key(k, true)) return false;
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) return false;
        keys.push_back(k);
        if (p_ != end_ && *p_ == '"') {
          std::string_view item;
          if (!string(item, true)) return false;
          items.emplace_back(k, item);
        } else if (!value(2, false)) {
          return false;
        }
        blanks();
      } while (next(','));
      if (!close('}')) return false;
    }
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& item : items) texts.push_back(item.second);
    return true;
  }

  // Any value at nesting `depth`; texts are decoded only when `keep`.
  bool value(std::size_t depth, bool keep) {
    if (depth > kMaxDepth || p_ == end_) return false;
    std::string_view ignored;
    switch (*p_) {
      case '"':
        return string(ignored, keep);
      case '{':
        if (!open('{')) return false;
        if (close('}')) return true;
        do {
          if (!key(ignored, keep) || !value(depth + 1, keep)) return false;
          blanks();
        } while (next(','));
        return close('}');
      case '[':
        if (!open('[')) return false;
        if (close(']')) return true;
        do {
          if (!value(depth + 1, keep)) return false;
          blanks();
        } while (next(','));
        return close(']');
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool word(std::string_view w) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool number() noexcept {
    if (p_ != end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ - digits > 18) return false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* fraction = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == fraction || p_ - fraction > 300) return false;
    }
    return p_ == end_ || (*p_ != 'e' && *p_ != 'E');
  }

  // Four hex digits after "\\u"; p_ at the first.
  bool hex4(char32_t& out) noexcept {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = vesk::py::json_text::hex_value(static_cast<unsigned char>(p_[k]));
      if (h < 0) return false;
      out = out * 16 + static_cast<char32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // A JSON string; p_ at its opening quote. Kept texts are views into the
  // payload, or, when escaped, into `decoded_`.
  // The bytes up to the next quote or backslash: false for a raw control
  // character or bytes that are not UTF-8.
  bool plain_run(std::string_view& part) noexcept {
    const char* from = p_;
    bool wide = false;
    while (p_ != end_ && *p_ != '"' && *p_ != '\\') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20) return false;
      wide = wide || c >= 0x80;
      ++p_;
    }
    part = std::string_view(from, static_cast<std::size_t>(p_ - from));
    return !wide || vesk::py::utf8::valid(part, false);
  }

  // A string from its opening quote (anything else there is declined).
  bool string(std::string_view& out, bool keep) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    std::string_view plain_part;
    if (!plain_run(plain_part) || p_ == end_) return false;
    if (*p_ == '"') {
      ++p_;
      out = plain_part;
      return true;
    }
    if (keep && decoded_.capacity() < room_) decoded_.reserve(room_);
    const std::size_t begin = decoded_.size();
    if (keep) decoded_.append(plain_part);
    while (p_ != end_ && *p_ != '"') {
      if (*p_ == '\\') {
        if (++p_ == end_) return false;
        if (*p_ == 'u') {
          ++p_;
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (keep) vesk::py::utf8::append(decoded_, cp);
          continue;
        }
        const int plain_char = vesk::py::json_text::short_escape(static_cast<unsigned char>(*p_));
        if (plain_char < 0) return false;
        if (keep) decoded_.push_back(static_cast<char>(plain_char));
        ++p_;
        continue;
      }
      std::string_view part;
      if (!plain_run(part)) return false;
      if (keep) decoded_.append(part);
    }
    if (p_ == end_) return false;
    ++p_;
    if (keep) out = std::string_view(decoded_).substr(begin);
    return true;
  }

  std::string& decoded_;
  const std::size_t room_;  // at least every text decoded into decoded_
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

// The fast path of the line reader. A payload written by to_text_line has a
// fixed shape: the thirteen keys in sorted order, no white space, plain ASCII
// texts. Such a payload is read field by field, with the JSON reader used
// only for the "attrs" and "ext" maps; a payload of any other shape (or any
// doubt: an escape in a text, NaN, a huge integer) is left to the general
// reader, which gives the same record or the error.
class CanonicalPayload {
 public:
  explicit CanonicalPayload(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // With `identity`, the payload also holds "id" and "kind" in their sorted
  // places (the stored dictionary form); without, it is a text line's.
  bool read(MIRLRecord& r, bool identity = false) {
    std::string_view attrs, ext;
    std::string status_text, kind_text;
    if (!(lit("{\"attrs\":") && object_extent(attrs) && lit(",\"conf\":") && number(r.conf) &&
          lit(",\"created_at\":") && nullable(r.created_at) && lit(",\"evidence\":") && text_list(r.evidence) &&
          lit(",\"ext\":") && object_extent(ext) &&
          (!identity || (lit(",\"id\":") && text(r.id) && lit(",\"kind\":") && text(kind_text))) &&
          lit(",\"ns\":") && nullable(r.ns) && lit(",\"prov\":") &&
          text_list(r.prov) && lit(",\"scope\":") && nullable(r.scope) && lit(",\"status\":") &&
          text(status_text) && lit(",\"t0\":") && nullable(r.t0) && lit(",\"t1\":") && nullable(r.t1) &&
          lit(",\"updated_at\":") && nullable(r.updated_at) && lit(",\"ver\":") && nullable(r.ver) && lit("}") &&
          p_ == end_)) {
      return false;
    }
    auto st = parse_status(status_text);
    if (!st) return false;
    r.status = *st;
    if (identity) {
      auto kind = parse_record_kind(kind_text);
      if (!kind) return false;
      r.kind = *kind;
    }
    return map(attrs, r.attrs) && map(ext, r.ext);
  }

  // The stored dictionary form read as read(r, true) reads it, into views:
  // the maps are checked by JsonScan rather than parsed.
  bool read_view(PayloadView& v, std::string& decoded) {
    std::string_view attrs, ext, kind_text, status_text;
    std::optional<std::string_view> skipped;
    double conf = 0.0;
    if (!(lit("{\"attrs\":") && object_extent(attrs) && lit(",\"conf\":") && number(conf) &&
          lit(",\"created_at\":") && nullable_view(skipped) && lit(",\"evidence\":") && text_list_view() &&
          lit(",\"ext\":") && object_extent(ext) && lit(",\"id\":") && text_view(v.id) && lit(",\"kind\":") &&
          text_view(kind_text) && lit(",\"ns\":") && nullable_view(v.ns) && lit(",\"prov\":") && text_list_view() &&
          lit(",\"scope\":") && nullable_view(v.scope) && lit(",\"status\":") && text_view(status_text) &&
          lit(",\"t0\":") && nullable_view(v.t0) && lit(",\"t1\":") && nullable_view(skipped) &&
          lit(",\"updated_at\":") && nullable_view(skipped) && lit(",\"ver\":") && nullable_view(skipped) && lit("}") &&
          p_ == end_)) {
      return false;
    }
    if (!parse_status(status_text)) return false;
    const auto kind = parse_record_kind(kind_text);
    if (!kind) return false;
    v.kind = *kind;
    // A decoded text is never longer than its JSON, so room for the size of
    // the attributes (made at the first escaped text) keeps every view into
    // `decoded` in place.
    decoded.clear();
    JsonScan scan(decoded, attrs.size());
    return scan.attributes(attrs, v) && (ext == "{}" || scan.object(ext));
  }

 private:
  static bool plain(char ch) noexcept {
    unsigned char c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  }

  bool lit(std::string_view s) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }

  bool text_view(std::string_view& out) noexcept {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    while (p_ != end_ && plain(*p_)) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool text(std::string& out) {
    std::string_view view;
    if (!text_view(view)) return false;
    out.assign(view);
    return true;
  }

  bool nullable_view(std::optional<std::string_view>& out) noexcept {
    if (lit("null")) {
      out.reset();
      return true;
    }
    std::string_view view;
    if (!text_view(view)) return false;
    out = view;
    return true;
  }

  bool text_list_view() noexcept {
    if (!lit("[")) return false;
    if (lit("]")) return true;
    std::string_view item;
    do {
      if (!text_view(item)) return false;
    } while (lit(","));
    return lit("]");
  }

  bool nullable(NullableText& out) {
    if (lit("null")) {
      out.reset();
      return true;
    }
    std::string s;
    if (!text(s)) return false;
    out = std::move(s);
    return true;
  }

  bool text_list(std::vector<std::string>& out) {
    out.clear();
    if (!lit("[")) return false;
    if (lit("]")) return true;
    do {
      std::string s;
      if (!text(s)) return false;
      out.push_back(std::move(s));
    } while (lit(","));
    return lit("]");
  }

  // A JSON number as the general reader takes it: an integer literal is an
  // integer (so -0 gives 0.0), anything with a fraction or an exponent a
  // correctly rounded double.
  bool number(double& out) {
    const char* start = p_;
    const char* q = p_;
    if (q != end_ && *q == '-') ++q;
    if (q == end_ || *q < '0' || *q > '9') return false;
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    bool integer = true;
    if (q != end_ && *q == '.') {
      integer = false;
      ++q;
      if (q == end_ || *q < '0' || *q > '9') return false;
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      integer = false;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || *q < '0' || *q > '9') return false;
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (integer) {
      std::int64_t v = 0;
      auto r = std::from_chars(start, q, v);
      if (r.ec != std::errc() || r.ptr != q) return false;  // beyond 64 bits: the general reader decides
      out = static_cast<double>(v);
    } else {
      auto r = std::from_chars(start, q, out);
      if (r.ec != std::errc() || r.ptr != q) return false;
    }
    p_ = q;
    return true;
  }

  // The text of a JSON object value, found by matching brackets outside
  // strings; its content is checked when it is read.
  bool object_extent(std::string_view& out) {
    if (p_ == end_ || *p_ != '{') return false;
    const char* start = p_;
    std::size_t depth = 0;
    bool in_string = false;
    for (; p_ != end_; ++p_) {
      const char c = *p_;
      if (in_string) {
        if (c == '\\') {
          if (++p_ == end_) return false;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++p_;
          out = std::string_view(start, static_cast<std::size_t>(p_ - start));
          return true;
        }
      }
    }
    return false;
  }

  // The map's value; the nesting allowance is one level less than the whole
  // payload's, as the map sits one level inside it.
  static bool map(std::string_view text, Value& out) {
    if (text == "{}") {
      out = Value::object();
      return true;
    }
    try {
      out = vesk::py::json_loads(text, detail::kPayloadDepth - 1);
    } catch (const vesk::py::Exception&) {
      return false;
    }
    return out.is_object();
  }

  const char* p_;
  const char* end_;
};

// "msg: line L column C (char P)" without the position part.
std::string without_position(const std::string& message) {
  const std::size_t at = message.rfind(": line ");
  if (at == std::string::npos) return message;
  std::string_view rest = std::string_view(message).substr(at + 7);
  auto digits = [&rest] {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  auto word = [&rest](std::string_view w) {
    if (rest.substr(0, w.size()) != w) return false;
    rest.remove_prefix(w.size());
    return true;
  };
  if (digits() && word(" column ") && digits() && word(" (char ") && digits() && word(")") && rest.empty()) {
    return message.substr(0, at);
  }
  return message;
}

}  // namespace

bool detail::read_canonical_line(std::string_view kind_text, std::string_view id_text, std::string_view payload,
                                 MIRLRecord& out) {
  auto kind = parse_record_kind(kind_text);
  if (!kind || !CanonicalPayload(payload).read(out)) return false;
  out.id.assign(id_text);
  out.kind = *kind;
  return true;
}

bool detail::read_canonical_dict(std::string_view payload, MIRLRecord& out) {
  return CanonicalPayload(payload).read(out, true);
}

bool read_payload_view(std::string_view payload, PayloadView& out, std::string& decoded) {
  return CanonicalPayload(payload).read_view(out, decoded);
}

void fill_payload_view(const MIRLRecord& record, PayloadView& out) {
  out.id = record.id;
  out.kind = record.kind;
  auto view = [](const NullableText& t) -> std::optional<std::string_view> {
    if (!t) return std::nullopt;
    return std::string_view(*t);
  };
  out.ns = view(record.ns);
  out.scope = view(record.scope);
  out.t0 = view(record.t0);
  out.textual = iter_textual_fields(record);
  out.attrs.clear();
}

MIRLRecord MIRLRecord::from_json_text(std::string_view payload) {
  MIRLRecord fast;
  if (detail::read_canonical_dict(payload, fast)) return fast;
  return from_dict(vesk::py::json_loads(payload));
}

MIRLRecord MIRLRecord::from_dict(const Value& data) {
  Value copy = data;
  return read_record(copy);
}

MIRLRecord MIRLRecord::from_dict(Value&& data) { return read_record(data); }

MIRLRecord MIRLRecord::from_text_line(std::string_view line, std::optional<std::int64_t> line_number) {
  // The message prefix is only built when a line fails.
  auto prefix = [&line_number] {
    std::string p = "MIRL line";
    if (line_number) p += " " + std::to_string(*line_number);
    return p;
  };

  std::size_t bar1 = line.find('|');
  std::size_t bar2 = bar1 == std::string_view::npos ? bar1 : line.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) {
    throw MIRLLineError(prefix() + ": expected KIND|id|json payload", MIRLLineError::Cause::ValueError,
                        "not enough values to unpack (expected 3, got " +
                            std::to_string(bar1 == std::string_view::npos ? 1 : 2) + ")");
  }
  const std::string_view kind_text = line.substr(0, bar1);
  const std::string_view id_text = line.substr(bar1 + 1, bar2 - bar1 - 1);
  const std::string_view payload_text = line.substr(bar2 + 1);
  // The payload's texts are checked by the JSON reader; the kind and the id
  // are taken as they stand, so they are checked here. Invalid bytes would
  // otherwise reach the canonical writer, which writes them as U+FFFD and so
  // merges distinct ids.
  for (std::string_view field : {kind_text, id_text}) {
    if (vesk::py::utf8::valid(field, true)) continue;
    try {
      vesk::py::utf8::decode_strict(field);
    } catch (const vesk::py::Exception& e) {
      throw MIRLLineError(prefix() + ": invalid UTF-8 in record " + (field.data() == id_text.data() ? "id" : "kind") +
                              ": " + e.what(),
                          MIRLLineError::Cause::ValueError, e.what());
    }
  }

  MIRLRecord fast;
  if (detail::read_canonical_line(kind_text, id_text, payload_text, fast)) return fast;

  Value payload;
  try {
    payload = vesk::py::json_loads(payload_text, detail::kPayloadDepth);
  } catch (const vesk::py::JSONDecodeError& e) {
    MIRLLineError err(prefix() + ": invalid JSON payload: " + e.msg(), MIRLLineError::Cause::JSONDecodeError,
                      e.what());
    err.json_msg = e.msg();
    err.json_pos = e.pos();
    err.json_doc = std::string(payload_text);
    throw err;
  } catch (const vesk::py::ValueError& e) {
    // Limits of the reader (nesting depth, integers beyond 64 bits): the
    // description without its position, like every other JSON failure.
    throw MIRLLineError(prefix() + ": invalid JSON payload: " + without_position(e.what()),
                        MIRLLineError::Cause::ValueError, e.what());
  }
  if (!payload.is_object()) throw TypeError(detail::no_item_assignment(payload));

  auto wrapped = [&](MIRLLineError::Cause cause, const std::string& inner, const std::string& shown) {
    return MIRLLineError(prefix() + ": invalid MIRL record " + quoted_id(id_text) + ": " + shown, cause, inner);
  };
  try {
    return read_record(payload, id_text, kind_text);
  } catch (const KeyError& e) {
    throw wrapped(MIRLLineError::Cause::KeyError, e.what(), vesk::py::repr_str(e.what()));
  } catch (const TypeError& e) {
    throw wrapped(MIRLLineError::Cause::TypeError, e.what(), e.what());
  } catch (const ValueError& e) {
    throw wrapped(MIRLLineError::Cause::ValueError, e.what(), e.what());
  }
}

}  // namespace vesk::mirl
