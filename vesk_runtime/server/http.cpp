// The HTTP layer: routing, admission, error replies and the JSON body
// parameter. The transport is in transport.cpp. See http.hpp.
#include "vesk_runtime/server/http.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/storage/pool.hpp"

namespace vesk::http {

// Carries a request from its first checks to its reply. App::admit runs the layers' head checks
// and the matched route's dependencies ahead of the handler, and meter_body counts body bytes
// against the meters those heads added. App::handle then wraps the layers around App::route, which
// picks the handler and turns HttpError and RequestValidationError into JSON replies. Refusals and
// dependency failures found early are kept in the Request and answered from their usual place in
// that chain. A request that was not admitted has its heads and meters run by Layer::operator()
// instead. Handlers read their input through QueryParams, json_object_body and the body_ helpers.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, so the result does not depend on a locale and other bytes must
    // match exactly.
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The JSON response of the web stack: members in their order, "," and ":",
// raw UTF-8; NaN and infinities are refused (the reply then fails as a 500).
const py::JsonOptions& reply_json_options() {
  static const py::JsonOptions o = [] {
    py::JsonOptions x;
    x.ensure_ascii = false;
    x.item_separator = ",";
    x.key_separator = ":";
    x.allow_nan = false;
    return x;
  }();
  return o;
}
[[maybe_unused]] const bool kReplyJsonOptionsMade = vesk::fork::make_at_import<&reply_json_options>();

std::string render_json(const Value& v) { return py::json_dumps(v, reply_json_options()); }

// Whether a content type names JSON: "application/json" or "application/*+json",
// parameters and case ignored.
bool is_json_content_type(std::string_view value) {
  // Without a semicolon find returns npos and the whole value is kept. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  std::string ct = ascii_lower(py::strip(value.substr(0, value.find(';'))));
  const auto slash = ct.find('/');
  // Exactly one slash is required, so "application/json/x" is refused.
  if (slash == std::string::npos || ct.find('/', slash + 1) != std::string::npos) return false;
  const std::string main = ct.substr(0, slash), sub = ct.substr(slash + 1);
  if (main != "application") return false;
  // The length test keeps a bare "+json" from passing, while "vnd.api+json" is accepted.
  return sub == "json" || (sub.size() > 5 && sub.compare(sub.size() - 5, 5, "+json") == 0);
}

// The refusal of a body that cannot be decoded or was not received whole.
constexpr const char* kBodyUnreadable = "There was an error parsing the body";

Value validation_error(std::string type, Value loc, std::string msg, Value input) {
  Value e = Value::object();
  e["type"] = std::move(type);
  e["loc"] = std::move(loc);
  e["msg"] = std::move(msg);
  e["input"] = std::move(input);
  return e;
}

// Makes `v` echoable in a validation error, as JSON can carry it: NaN and
// the infinities (which the JSON reader accepts) become null. In place, so a
// large body is never copied.
void make_echoable(Value& v) {
  // render_json refuses these numbers, so echoing one unchanged would turn a validation reply into
  // a 500.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    v = nullptr;
  } else if (v.is_structured()) {
    for (Value& item : v) make_echoable(item);
  }
}

// Frees the containers of `v` from the leaves up, leaving it empty. The
// value type's own destructor first moves every item of a nested container
// onto one list that grows as it goes, which for an echoed body of millions
// of items costs several times that body again; this way nothing is moved.
void dispose(Value& v) {
  if (!v.is_structured()) return;
  // Children come first, so by the time this container is cleared its items hold no nested items.
  for (Value& item : v) dispose(item);
  if (v.is_array()) {
    v.get_ref<Value::array_t&>().clear();
  } else {
    v.get_ref<Value::object_t&>().clear();
  }
}

// The list of one validation error.
Value one_error(Value error) {
  Value errors = Value::array();
  errors.push_back(std::move(error));
  return errors;
}

// Whether `v` holds a text that is not UTF-8 (a string, or a key or item of
// a container nested in it): a lone surrogate, which a JSON escape can
// carry though no UTF-8 text can.
bool holds_invalid_text(const Value& v) {
  if (v.is_string()) return !py::utf8::valid(v.get_ref<const std::string&>(), false);
  if (v.is_object()) {
    // Iterators are needed here because a range loop over an object yields the values without
    // their keys.
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!py::utf8::valid(it.key(), false) || holds_invalid_text(it.value())) return true;
  } else if (v.is_array()) {
    for (const Value& item : v)
      if (holds_invalid_text(item)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  std::optional<std::string> found;
  // There is no early exit, so the last of several headers with the same name wins.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) found = v;
  return found;
}

// Tags the meter with the layer whose head admit is running, so that meter_body can tell which
// layer a later refusal belongs to.
void Request::add_meter(Meter meter) { meters_.emplace_back(layer_, std::move(meter)); }

bool Request::meter_body(std::int64_t bytes) {
  // Once refused, further pieces are turned away without being counted.
  if (refused()) return false;
  for (auto& [layer, meter] : meters_) {
    // Meters run in the order they were added and the first refusal ends the loop, so later meters
    // do not see that piece. The layer index is kept so that handle answers from that layer.
    if (auto refusal = meter(bytes)) {
      refused_at_ = layer;
      refusal_ = std::move(*refusal);
      return false;
    }
  }
  return true;
}

// Runs just the meters from first up to last and hands a refusal back instead of recording it in
// the request, since the caller in Layer::operator() has to unwind the layers inside it.
std::optional<Response> Request::run_meters(std::size_t first, std::size_t last, std::int64_t bytes) {
  for (std::size_t i = first; i < last && i < meters_.size(); ++i)
    if (auto refusal = meters_[i].second(bytes)) return refusal;
  return std::nullopt;
}

namespace {

// Thrown through the inner layers by a metered body source whose meter
// refused a piece; the layer whose meter it was answers with `refusal`.
struct BodyRefused {
  const Layer* layer;
  Response refusal;
};

}  // namespace

Response Layer::operator()(Request& request, const Next& next) const {
  const auto inner = [&](Request& r) { return around ? around(r, next) : next(r); };
  // An admitted request already went through this head in App::admit. Running it again would
  // repeat its effects and add its meters twice.
  if (!head || request.admitted()) return inner(request);
  // The meters this head adds are those between this count and the one taken after it, so each
  // layer applies its own and leaves those of the others alone.
  const std::size_t first = request.meter_count();
  struct KeptHere {
    Request& request;
    std::size_t first;
    // Being a destructor, this runs on a refusal, a normal reply and an exception alike. The count
    // was taken before the head ran, so it marks where this layer's own holds begin.
    ~KeptHere() { request.drop_holds(first); }
  } kept{request, request.hold_count()};
  if (auto refusal = head(request)) return std::move(*refusal);
  const std::size_t last = request.meter_count();
  // With no new meters or no source to pull from, there is nothing to wrap.
  if (last == first || !request.body_source) return inner(request);
  auto source = std::move(request.body_source);
  // Layers nest their wrappers: an outer layer wraps the source first and an inner one wraps the
  // result, so a piece passes the outer meters before the inner ones. The lambda refers to the
  // request and this layer, and both must outlive any pull of the body.
  request.body_source = [source, first, last, &request, this](const Request::Sink& sink) {
    source([&](std::string_view piece) {
      // Metered before it is passed on, so a refused piece does not reach the body. The exception
      // is needed because the read happens deep inside a handler, from which no reply could be
      // returned to this layer.
      if (auto refusal = request.run_meters(first, last, static_cast<std::int64_t>(piece.size())))
        throw BodyRefused{this, std::move(*refusal)};
      sink(piece);
    });
  };
  try {
    return inner(request);
  } catch (BodyRefused& refused) {
    // A refusal by an outer layer's meter also passes through here and must travel on to the layer
    // that owns it.
    if (refused.layer != this) throw;
    return std::move(refused.refusal);
  }
}

// Finds the entry by the address of its key, not by what it points to. The first use adds a null
// pointer, which the caller can fill through the returned reference.
std::shared_ptr<void>& Request::slot(const void* key) {
  for (auto& [k, v] : slots_)
    if (k == key) return v;
  return slots_.emplace_back(key, nullptr).second;
}

void Request::set_body(std::string body) {
  body_ = std::move(body);
  body_read_ = true;
  // The given body replaces whatever the source would deliver, so the source is dropped and body()
  // has nothing left to pull.
  body_source = nullptr;
}

bool reads_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

const std::string& Request::body() {
  if (!body_read_) {
    // Set before pulling, so the source runs at most once even if a meter throws midway.
    body_read_ = true;
    if (body_source) body_source([this](std::string_view piece) { body_.append(piece); });
  }
  return body_;
}

Response json_response(int status, const Value& content) {
  Response r;
  r.status = status;
  r.body = render_json(content);
  return r;
}

Response detail_response(int status, Value detail,
                         std::vector<std::pair<std::string, std::string>> headers) {
  Value body = Value::object();
  body["detail"] = std::move(detail);
  Response r = json_response(status, body);
  // The text is already rendered, so the tree can go before the reply is returned.
  dispose(body);  // a validation error may echo a whole body
  r.headers = std::move(headers);
  return r;
}

namespace {
// Replies are charged in steps of this many bytes, not piece by piece.
constexpr std::int64_t kChargeStep = 4096;
}  // namespace

void JsonReplyWriter::add(std::string_view piece) {
  // The size the body will have after this piece. Nothing is charged while it stays within what
  // was charged already.
  const auto needed = static_cast<std::int64_t>(body_.size() + piece.size());
  if (needed > charged_) {
    // Rounds the shortfall up to whole steps. With nothing charged and 5000 bytes needed, this is
    // 9095 / 4096 = 2 steps, or 8192 bytes, and the next 3192 bytes then cost no further call.
    const std::int64_t step = (needed - charged_ + kChargeStep - 1) / kChargeStep * kChargeStep;
    // Charged before the append, so the bytes are accounted for before the body grows.
    if (request_.charge) request_.charge(step);
    charged_ += step;
  }
  body_.append(piece);
}

void JsonReplyWriter::raw(std::string_view json_text) { add(json_text); }

void JsonReplyWriter::value(const Value& v) { add(render_json(v)); }

// Only reserves room. Charging still follows the bytes that are really added, so too high an
// estimate is not charged.
void JsonReplyWriter::expect(std::size_t bytes) {
  if (bytes > body_.capacity()) body_.reserve(bytes);
}

Response JsonReplyWriter::finish(int status) {
  Response r;
  r.status = status;
  r.body = std::move(body_);
  // A moved-from string has an unspecified value. Clearing it and the charged count lets the
  // writer start another reply from zero.
  body_.clear();
  charged_ = 0;
  return r;
}

// Returns the body as an object or throws: 400 for text that cannot be decoded, 422 with an error
// list for JSON that is malformed, missing or not an object. Callers can therefore use the result
// as an object without checking.
Value json_object_body(Request& request) {
  const std::string& raw = request.body();
  Value body;  // null: no body
  if (!raw.empty()) {
    const auto ct = request.header("content-type");
    // When the header is absent, the request's own setting decides whether the body is still read
    // as JSON.
    if (ct ? is_json_content_type(*ct) : !request.json_requires_content_type) {
      if (!py::utf8::valid(raw, false))
        throw HttpError(400, kBodyUnreadable);
      try {
        body = py::json_loads(raw);
      } catch (const py::JSONDecodeError& e) {
        // The position of the syntax error takes the place of a field name in the location, and
        // the parser's own message goes into ctx.
        Value err = validation_error("json_invalid", Value::array({"body", e.pos()}),
                                     "JSON decode error", Value::object());
        Value ctx = Value::object();
        ctx["error"] = e.msg();
        err["ctx"] = std::move(ctx);
        throw RequestValidationError(one_error(std::move(err)));
      } catch (const py::ValueError&) {
        // Any other value error from the parser has no position to report and gets the plain 400.
        // The more specific handler above has to come first for that split to work.
        throw HttpError(400, kBodyUnreadable);
      }
    } else {
      // A body of another type stays text and fails the object check below.
      body = Value(py::utf8::valid(raw, false) ? raw : std::string());
    }
  }
  // Both an empty body and the JSON literal null arrive here, so they get the same answer.
  if (body.is_null())
    throw RequestValidationError(
        one_error(validation_error("missing", Value::array({"body"}), "Field required", nullptr)));
  if (!body.is_object()) {
    // Must precede the error being built, since the body is moved into it and later rendered.
    make_echoable(body);
    throw RequestValidationError(one_error(validation_error(
        "dict_type", Value::array({"body"}), "Input should be a valid dictionary", std::move(body))));
  }
  // Done after the object check, because this function ignores anything that is not an object.
  refuse_unpaired_surrogates(body);
  return body;
}

void refuse_unpaired_surrogates(const Value& body) {
  if (!body.is_object()) return;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const bool named = py::utf8::valid(it.key(), false);
    // A field passes only if its name and everything nested in its value are valid text. The first
    // one that fails decides the message.
    if (named && !holds_invalid_text(it.value())) continue;
    // A value holding a lone surrogate under "title" gives "title must not contain unpaired
    // surrogates". A bad name cannot itself be put in the reply, so the fixed words stand in for
    // it.
    throw HttpError(400, (named ? it.key() : std::string("field names")) + " must not contain unpaired surrogates");
  }
}

void refuse_body_field(std::string type, std::string_view name, std::string msg, Value input) {
  // The input was taken by value, so this changes the copy and not the caller's data.
  make_echoable(input);
  throw RequestValidationError(
      one_error(validation_error(std::move(type), Value::array({"body", std::string(name)}), std::move(msg),
                                 std::move(input))));
}

namespace {

constexpr std::int64_t kMostInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLeastInt = std::numeric_limits<std::int64_t>::min();

// A finite float truncated toward zero, brought into 64 bits.
std::int64_t truncated(double d) {
  // The bounds lie just inside the 64-bit limits of about 9.223e18, because converting a double
  // outside the range is undefined behavior. Values from 9.2e18 up become the maximum, while 2.9
  // becomes 2 and -2.9 becomes -2.
  if (d >= 9.2e18) return kMostInt;
  if (d <= -9.2e18) return kLeastInt;
  return static_cast<std::int64_t>(std::trunc(d));
}

[[noreturn]] void not_an_integer(std::string_view name, const Value& v, bool text) {
  refuse_body_field(text ? "int_parsing" : "int_type", name,
                    text ? "Input should be a valid integer, unable to parse string as an integer"
                         : "Input should be a valid integer",
                    v);
}

}  // namespace

std::int64_t body_integer(const Value& v, std::int64_t fallback, std::string_view name) {
  // Whatever counts as falsy takes the fallback, not only a missing value. A fallback other than
  // zero therefore also replaces an explicit 0.
  if (!py::truthy(v)) return fallback;
  // False has already taken the fallback, so only true is left.
  if (v.is_boolean()) return 1;
  // Past 64 bits (an integer of any size reads as the host's int): the
  // nearer end, which every route's range then clamps.
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMostInt) ? kMostInt : v.get<std::int64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (py::is_big_int(v)) return py::big_int_digits(v).starts_with('-') ? kLeastInt : kMostInt;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Must come before truncation: NaN fails both range comparisons there and would reach the
    // undefined conversion.
    if (!std::isfinite(d))
      refuse_body_field("finite_number", name, "Input should be a finite number", v);
    return truncated(d);
  }
  if (v.is_string()) {
    try {
      return py::parse_int(v.get<std::string>());
    } catch (const py::OverflowError&) {
      // Text too large for 64 bits is clamped like a big number. Spaces are stripped first so that
      // the sign is the first character, and " -99999999999999999999" gives the minimum.
      return py::strip(v.get<std::string>()).starts_with('-') ? kLeastInt : kMostInt;
    } catch (const py::ValueError&) {
      not_an_integer(name, v, true);
    }
  }
  // Arrays and objects with content end up here, as a wrong type and not as a parse failure.
  not_an_integer(name, v, false);
}

namespace {

// A number the routes can compute with: NaN and the infinities (1e400, a
// big integer past a double's range, "Infinity") are refused as the
// integer fields refuse them.
double finite_body_number(double d, const Value& v, std::string_view name) {
  // The original value goes into the error, where make_echoable turns a non-finite float into
  // null.
  if (!std::isfinite(d)) refuse_body_field("finite_number", name, "Input should be a finite number", v);
  return d;
}

}  // namespace

double body_number(const Value& v, double fallback, std::string_view name) {
  if (!py::truthy(v)) return fallback;
  if (v.is_boolean()) return 1.0;
  if (v.is_number_float()) return finite_body_number(v.get<double>(), v, name);
  // Floats were handled above, so this converts 64-bit integers. They are always finite as a
  // double but may lose low digits past 2^53.
  if (v.is_number()) return v.get<double>();
  if (py::is_big_int(v))
    return finite_body_number(std::strtod(std::string(py::big_int_digits(v)).c_str(), nullptr), v, name);
  if (v.is_string()) {
    double d = 0.0;
    try {
      d = py::parse_float(v.get<std::string>());
    } catch (const py::ValueError&) {
      refuse_body_field("float_parsing", name, "Input should be a valid number, unable to parse string as a number",
                        v);
    }
    // The check is repeated for text, since a string can also spell an infinity or NaN.
    return finite_body_number(d, v, name);
  }
  refuse_body_field("float_type", name, "Input should be a valid number", v);
}

void refuse_unreadable_body(Request& request) {
  // An empty body passes here, although json_object_body alone would report it as missing. The
  // parsed object is dropped because only the exceptions matter.
  if (!request.body().empty()) json_object_body(request);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The -1 lets unquote_plus recognise a broken escape and keep its percent sign as plain text.
  return -1;
}

// unquote_plus with errors="replace".
std::string unquote_plus(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. The bytes are gathered first and checked
      // as UTF-8 afterwards, because one character may span several escapes.
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  if (py::utf8::valid(bytes, false)) return bytes;
  std::string out;
  // The loop has no increment of its own, as next moves i past what it decoded. Bytes that are not
  // valid UTF-8 are replaced along the way.
  for (std::size_t i = 0; i < bytes.size();) py::utf8::append(out, py::utf8::next(bytes, i));
  return out;
}

Value query_error(const char* type, std::string_view name, std::string msg, const std::string& input) {
  return validation_error(type, Value::array({"query", std::string(name)}), std::move(msg), input);
}

}  // namespace

std::string Request::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  // match_route_path does not capture empty segments, so an empty result means the matched pattern
  // has no such parameter.
  return {};
}

bool match_route_path(std::string_view pattern, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>* params) {
  // A pattern without placeholders needs an exact match and leaves params untouched.
  if (pattern.find('{') == std::string_view::npos) return pattern == path;
  std::vector<std::pair<std::string, std::string>> found;
  std::size_t pi = 0, qi = 0;
  while (pi < pattern.size() && qi < path.size()) {
    const std::size_t pe = std::min(pattern.find('/', pi), pattern.size());
    const std::size_t qe = std::min(path.find('/', qi), path.size());
    const std::string_view seg = pattern.substr(pi, pe - pi);
    const std::string_view got = path.substr(qi, qe - qi);
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      // A placeholder needs at least one character, so "/items/" does not match "/items/{id}".
      if (got.empty()) return false;
      found.emplace_back(std::string(seg.substr(1, seg.size() - 2)), std::string(got));
    } else if (seg != got) {
      return false;
    }
    // One side has ended while the other goes on. Against "/items/{id}", the path "/items/7" gives
    // id = 7, but "/items/7/x" stops here.
    if ((pe == pattern.size()) != (qe == path.size())) return false;
    pi = pe + 1;
    qi = qe + 1;
  }
  // Catches a trailing slash on one side only. For the pattern "/{id}/" and the path "/7/x" the
  // pattern is used up after the second slash while "x" remains.
  if (pi < pattern.size() || qi < path.size()) return false;
  // Written only after a full match, so a failed attempt leaves earlier parameters alone.
  if (params) *params = std::move(found);
  return true;
}

std::optional<std::string> query_param(const Request& request, std::string_view name) {
  std::optional<std::string> found;
  std::string_view q = request.query;
  std::size_t start = 0;
  // The last pair sets start to one past the size, which ends the loop. An empty query makes one
  // pass over an empty pair.
  while (start <= q.size()) {
    std::size_t end = q.find_first_of("&;", start);
    if (end == std::string_view::npos) end = q.size();
    const std::string_view pair = q.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const std::string key = unquote_plus(pair.substr(0, eq));
      // A later pair overwrites an earlier one, so "a=1&a=2" gives "2". A name without "=" counts
      // as present with an empty value, unlike a name that is absent.
      if (key == name) found = eq == std::string_view::npos ? std::string() : unquote_plus(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return found;
}

// Problems are added to errors_ and do not stop the handler, so one reply can list all the bad
// parameters. The returned value may be used only after finish() has passed.
std::int64_t QueryParams::integer(std::string_view name, std::int64_t default_value,
                                  std::optional<std::int64_t> ge, std::optional<std::int64_t> le) {
  const auto raw = query_param(request_, name);
  if (!raw) return default_value;
  std::int64_t v = 0;
  try {
    v = py::parse_int(*raw);
  } catch (const py::Exception&) {
    // Any parser exception lands here, so a number too large for 64 bits is reported as unparsable
    // and not clamped as in body_integer.
    errors_.push_back(query_error("int_parsing", name,
                                  "Input should be a valid integer, unable to parse string as an integer", *raw));
    return default_value;
  }
  if (ge && v < *ge) {
    Value e = query_error("greater_than_equal", name, "Input should be greater than or equal to " + std::to_string(*ge), *raw);
    e["ctx"] = Value::object({{"ge", *ge}});
    errors_.push_back(std::move(e));
  } else if (le && v > *le) {
    Value e = query_error("less_than_equal", name, "Input should be less than or equal to " + std::to_string(*le), *raw);
    e["ctx"] = Value::object({{"le", *le}});
    errors_.push_back(std::move(e));
  }
  // An out-of-range value is still returned, with its error already recorded for finish() to
  // throw.
  return v;
}

std::optional<std::string> QueryParams::text(std::string_view name, std::optional<std::string> default_value) {
  auto raw = query_param(request_, name);
  return raw ? raw : default_value;
}

std::optional<std::string> QueryParams::text_at_most(std::string_view name, std::size_t max_chars) {
  auto raw = query_param(request_, name);
  if (!raw) return raw;
  std::size_t chars = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have 10 as their top two bits and are
  // skipped. An "é" is the two bytes C3 A9 and counts once.
  for (const unsigned char c : *raw) chars += (c & 0xC0) != 0x80;
  if (chars <= max_chars) return raw;
  Value e = query_error("string_too_long", name,
                        "String should have at most " + std::to_string(max_chars) + " characters", *raw);
  e["ctx"] = Value::object({{"max_length", static_cast<std::int64_t>(max_chars)}});
  errors_.push_back(std::move(e));
  return std::nullopt;
}

std::string QueryParams::required_text(std::string_view name) {
  auto raw = query_param(request_, name);
  if (raw) return *raw;
  Value e = Value::object();
  e["type"] = "missing";
  e["loc"] = Value::array({"query", std::string(name)});
  e["msg"] = "Field required";
  e["input"] = nullptr;
  errors_.push_back(std::move(e));
  // The empty text is only a placeholder that lets the handler go on to finish(), which then
  // throws.
  return {};
}

bool QueryParams::boolean(std::string_view name, bool default_value) {
  const auto raw = query_param(request_, name);
  if (!raw) return default_value;
  const std::string v = ascii_lower(*raw);
  if (v == "1" || v == "true" || v == "yes" || v == "on" || v == "t" || v == "y") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off" || v == "f" || v == "n") return false;
  // A name given without a value reads as empty text, matches neither list and is reported here.
  errors_.push_back(query_error("bool_parsing", name, "Input should be a valid boolean, unable to interpret input", *raw));
  return default_value;
}

void QueryParams::finish() const {
  // Throws everything collected as a single error, which route() answers with 422. Call it after
  // the last parameter is read and before any value is acted on.
  if (!errors_.empty()) throw RequestValidationError(errors_);
}

const Route* App::find_route(Request& request, const Route** partial) const {
  *partial = nullptr;
  for (const Route& r : routes_) {
    if (!match_route_path(r.path, request.path, &request.path_params)) continue;
    if (std::find(r.methods.begin(), r.methods.end(), request.method) == r.methods.end()) {
      // The path fits but the method does not. The search goes on, since a later route may serve
      // the same path with this method, and the first such route is kept for the 405 reply.
      if (!*partial) *partial = &r;
      continue;
    }
    return &r;
  }
  return nullptr;
}

Response App::route(Request& request) const {
  try {
    const Route* partial = nullptr;
    if (const Route* r = find_route(request, &partial)) {
      if (request.dependencies_ran_) {
        // A failure caught during admit is thrown again here, so it gets the same reply as if the
        // dependency had run now.
        if (request.dependency_failure_) std::rethrow_exception(request.dependency_failure_);
      } else {
        for (const Dependency& d : r->dependencies) d(request);
      }
      return r->handler(request);
    }
    if (partial) {
      std::string allow;
      // Methods "GET" and "POST" give "GET, POST".
      for (const auto& m : partial->methods) allow += (allow.empty() ? "" : ", ") + m;
      throw HttpError(405, "Method Not Allowed", {{"Allow", allow}});
    }
    // A path that differs from a route only by a trailing slash is redirected.
    if (request.path != "/" && !request.path.empty()) {
      // Tries the other spelling: "/items/" loses its trailing slashes, and "/items" gains one.
      std::string other = request.path;
      if (other.back() == '/') {
        while (!other.empty() && other.back() == '/') other.pop_back();
      } else {
        other += '/';
      }
      for (const Route& r : routes_) {
        // The method is not compared here, so a redirect may lead to a 405. Status 307 makes the
        // client repeat the same method and body.
        if (!match_route_path(r.path, other)) continue;
        Response red;
        red.status = 307;
        red.content_type.clear();
        std::string url = "http://" + request.header("host").value_or("") + other;
        // The query is passed on in its raw, still escaped form.
        if (!request.query.empty()) url += "?" + request.query;
        red.headers.emplace_back("location", url);
        return red;
      }
    }
    throw HttpError(404, "Not Found");
  } catch (const HttpError& e) {
    return detail_response(e.status(), e.detail(), e.headers());
  } catch (RequestValidationError& e) {
    return detail_response(422, e.take_errors());
  }
}

// The layer has a head and no around part, so inside the chain it passes straight on to the next
// one.
void App::add_check(HeadCheck check) { layers_.push_back({nullptr, std::move(check)}); }

void App::admit(Request& request) const {
  // Set first, as it tells Layer::operator() not to run the heads again.
  request.admitted_ = true;
  // Runs from the last layer to the first, because handle makes the last one outermost. The heads
  // thus run in the order they would have in the chain.
  for (int i = static_cast<int>(layers_.size()) - 1; i >= 0; --i) {
    const HeadCheck& head = layers_[static_cast<std::size_t>(i)].head;
    if (!head) continue;
    // Lets add_meter label the meters this head adds. It goes back to -1 once the heads are done.
    request.layer_ = i;
    std::optional<Response> refusal;
    try {
      refusal = head(request);
    } catch (...) {
      // A head that throws counts as a refusal by its layer, so the exception does not escape from
      // admit.
      refusal = detail_response(500, "Internal server error");
    }
    if (refusal) {
      // The reply is kept for handle to return at this layer, so the layers outside it still wrap
      // the refusal. Inner heads and the dependencies are skipped.
      request.refused_at_ = i;
      request.refusal_ = std::move(*refusal);
      request.layer_ = -1;
      return;
    }
  }
  request.layer_ = -1;
  const Route* partial = nullptr;
  const Route* r = find_route(request, &partial);
  // An unknown path or method is not answered here. route() searches again and produces the 404,
  // 405 or redirect.
  if (!r) return;
  const auto listed = [&](const std::vector<std::string>& paths) {
    // Compares the route's pattern, not the requested path, so one listed pattern covers all its
    // parameter values.
    return std::find(paths.begin(), paths.end(), r->path) != paths.end();
  };
  request.health_work = listed(health_paths_);
  // Health work always counts as short work too.
  request.short_work = request.health_work || listed(short_paths_);
  // Set before the loop, so a dependency that throws is not run a second time by route().
  request.dependencies_ran_ = true;
  try {
    for (const Dependency& d : r->dependencies) d(request);
  } catch (...) {
    // Held until route() rethrows it inside the chain, where the layers can see the resulting
    // reply.
    request.dependency_failure_ = std::current_exception();
  }
}

WorkKind App::work_kind(const Request& request) const {
  // Without admission the short and health marks were never worked out, so the request is treated
  // as long.
  if (!request.admitted_) return WorkKind::long_work;
  // A body is small by what arrived (a declared length past small is
  // refused or counted as large before then).
  const bool small_body = static_cast<std::int64_t>(request.body_.size()) < kSmallBodyBytes;
  // A large body makes even a health request long work.
  if (request.health_work && small_body) return WorkKind::health;
  return request.short_work && small_body ? WorkKind::short_work : WorkKind::long_work;
}

Response overloaded_response() {
  // Retry-After is in seconds, so clients are asked to wait one second.
  return detail_response(503, "Service overloaded, retry later", {{"Retry-After", "1"}});
}

Response App::handle(Request& request) const {
  // Work not known to be short leaves the store connection kept for short
  // work alone.
  const pool::LongWork long_work(request.admitted_ && work_kind(request) == WorkKind::long_work);
  Next chain = [this](Request& r) { return route(r); };
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    // Each pass moves the chain so far into a new outer function. With layers A and B added in
    // that order, a call goes through B, then A, then route. The layers are held by reference, so
    // the list must not change while a request is handled.
    chain = [&layer = layers_[i], i, inner = std::move(chain)](Request& r) -> Response {
      // Answers where the refusal belongs without calling the inner layers. The reply is moved out
      // and the stored one reset, so it is given once.
      if (r.refused_at_ == static_cast<int>(i) && r.refusal_) {
        Response out = std::move(*r.refusal_);
        r.refusal_.reset();
        return out;
      }
      return layer(r, inner);
    };
  }
  try {
    return chain(request);
  } catch (...) {
    // Reached by exceptions that neither route() nor a layer turned into a reply. If the handler
    // throws as well, the fixed 500 below is used, so neither failure leaves this function.
    if (error_handler_) {
      try {
        return error_handler_(request, std::current_exception());
      } catch (...) {
      }
    }
    return detail_response(500, "Internal server error");
  }
}

}  // namespace vesk::http
