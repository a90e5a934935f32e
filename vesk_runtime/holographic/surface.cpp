// VESK-HS/1 surfaces: the container, pixel packing and the surface
// operations. The PNG codec lives in png.cpp, query and context
// in query.cpp.
#include "vesk_runtime/holographic/surface.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/error_text.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/paths.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::holographic {
namespace {

namespace vp = vesk::py;

// Wraps a payload in a container that describes itself, spreads it over the pixels of an image,
// and undoes both on reading. Writing runs from build_container through pack_geometry and
// container_to_pixels to write_png. Reading runs from read_png through parse_container to a
// comparison of SHA-256 hashes, with bits_to_bytes in between for greyscale images. The container
// header records the payload's length, which is how the reader tells the payload from the padding
// that fills the last pixels. Verification and inspection both build on decode_surface, so they
// accept the same files.
constexpr std::array<std::string_view, 12> kRecordKinds = {"RAW", "SPAN", "ENT", "CLM", "EVT", "REL",
                                                           "STA", "SYM", "PACK", "FLOW", "PROV", "META"};

double round6(double x) { return vp::py_round(x, 6); }

Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

// Most significant byte first, the order get_be32 expects: 300 is stored as 00 00 01 2C.
void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

std::uint32_t get_be32(std::string_view s, std::size_t at) {
  // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
  // higher bytes. The caller makes sure that four bytes exist at `at`.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

bool is_one_of(std::string_view name, const auto& names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// A header value as text: texts unchanged, other values as the host's str() shows them.
std::string value_text(const Value& v) { return v.is_string() ? v.get<std::string>() : vp::py_str(v); }

// The header value under `key` as text; KeyError when absent.
std::string header_text(const Value& header, const char* key) {
  auto it = header.find(key);
  if (it == header.end()) throw vp::KeyError(key);
  return value_text(*it);
}

// The number goes through header_int, so a header may hold it as an integer, a float, a boolean or
// a numeric text. An absent key is a KeyError.
std::int64_t header_count(const Value& header, const char* key) {
  auto it = header.find(key);
  if (it == header.end()) throw vp::KeyError(key);
  return header_int(*it);
}

// The bytes per pixel of a byte mode, 0 for "bw1" and unknown names.
int byte_mode_width(std::string_view mode) {
  if (mode == "rgb24") return 3;
  if (mode == "rgba32") return 4;
  if (mode == "rgba64") return 8;
  return 0;
}

// The keys that lead the map forms of a surface: "format" to "payload_sha256".
Value surface_head(const std::string& path, const std::string& mode, const std::string& payload_format,
                   std::int64_t payload_bytes, const std::string& payload_sha256) {
  Value d = Value::object();
  d["format"] = SURFACE_MAGIC;
  d["path"] = path;
  d["mode"] = mode;
  d["payload_format"] = payload_format;
  d["payload_bytes"] = payload_bytes;
  d["payload_sha256"] = payload_sha256;
  return d;
}

// Rounds up for a >= 0 and b > 0: 7 over 3 is (7 + 2) / 3 = 3, and 0 stays 0.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Smallest w with w * w >= t (t >= 0).
std::int64_t ceil_sqrt(std::int64_t t) {
  if (t <= 0) return 0;
  // The floating-point root is just a first guess, cut to an integer; the two loops then settle it
  // in exact integer arithmetic. For t = 10 the guess is 3, and since 9 < 10 it rises to 4. For t
  // = 9 it stays at 3.
  auto w = static_cast<std::int64_t>(std::sqrt(static_cast<double>(t)));
  while (w > 0 && (w - 1) * (w - 1) >= t) --w;
  while (w * w < t) ++w;
  return w;
}

}  // namespace

// ---------------------------------------------------------------- result types

double SurfaceArtifact::capacity_used_ratio() const noexcept {
  // Avoids a division by zero for an artifact without capacity.
  if (capacity_bytes <= 0) return 0.0;
  return static_cast<double>(payload_bytes) / static_cast<double>(capacity_bytes);
}

Value SurfaceArtifact::to_dict() const {
  Value d = surface_head(path, mode, payload_format, payload_bytes, payload_sha256);
  d["surface_bytes"] = surface_bytes;
  d["width"] = width;
  d["height"] = height;
  d["capacity_bytes"] = capacity_bytes;
  d["overhead_bytes"] = overhead_bytes;
  d["capacity_used_ratio"] = round6(capacity_used_ratio());
  d["source_ref"] = source_ref;
  return d;
}

std::string SurfacePayload::text() const {
  // Called for its check alone: the decoded result is dropped and the stored bytes are returned
  // unchanged.
  vp::utf8::decode_strict(payload);
  return payload;
}

Value SurfacePayload::to_dict(bool include_payload) const {
  Value d = surface_head(path, mode, payload_format, payload_bytes, payload_sha256);
  d["width"] = width;
  d["height"] = height;
  d["metadata"] = metadata;
  if (include_payload) {
    // One of the two payload keys carries the content and the other is null. Bytes that are not
    // valid UTF-8 have no text form, so they are shown as hex.
    bool utf8 = is_utf8(payload);
    d["payload_text"] = utf8 ? Value(payload) : Value(nullptr);
    d["payload_hex"] = utf8 ? Value(nullptr) : Value(vp::hex_encode(payload));
  }
  return d;
}

Value SurfaceVerification::to_dict() const {
  Value d = Value::object();
  d["format"] = SURFACE_MAGIC;
  d["status"] = ok ? "PASS" : "FAIL";
  d["path"] = path;
  // A failed verification leaves these optional members unset, and they appear as null, so the map
  // has the same keys for PASS and FAIL.
  d["mode"] = optional_text(mode);
  d["payload_format"] = optional_text(payload_format);
  d["payload_bytes"] = payload_bytes ? Value(*payload_bytes) : Value(nullptr);
  d["payload_sha256"] = optional_text(payload_sha256);
  d["actual_sha256"] = optional_text(actual_sha256);
  d["errors"] = Value(errors);
  return d;
}

Value SurfaceQueryResult::to_dict() const {
  Value d = Value::object();
  d["format"] = SURFACE_MAGIC;
  d["query"] = query;
  d["source_path"] = source_path;
  d["payload_format"] = payload_format;
  d["hits"] = hits;
  d["context"] = optional_text(context);
  return d;
}

// ---------------------------------------------------------------- container

std::string normalize_surface_mode(std::string_view mode) {
  // "rgb" is the one alias. Unknown names pass through unchanged, and it is left to the callers to
  // refuse them.
  return mode == "rgb" ? std::string("rgb24") : std::string(mode);
}

std::int64_t max_surface_payload_bytes() {
  const char* raw = std::getenv(std::string(MAX_PAYLOAD_ENV).c_str());
  // An unset or blank variable means the default. An explicit 0 is different: encode_surface takes
  // it as no limit.
  if (raw == nullptr || vp::strip(raw).empty()) return DEFAULT_MAX_SURFACE_PAYLOAD_BYTES;
  std::int64_t value = 0;
  try {
    value = vp::parse_int(raw);
  } catch (const vp::Exception&) {
    // Replaces the parser's own error so that the message names the variable to correct.
    throw vp::ValueError("VESK_SURFACE_MAX_PAYLOAD_BYTES must be an integer");
  }
  if (value < 0) throw vp::ValueError("VESK_SURFACE_MAX_PAYLOAD_BYTES must be non-negative");
  return value;
}

bool is_utf8(std::string_view payload) { return vp::utf8::valid(payload, /*allow_surrogates=*/false); }

bool looks_like_mirl(std::string_view payload) {
  if (!is_utf8(payload)) return false;
  bool any = false;
  for (const std::string& line : vp::splitlines(payload)) {
    if (vp::strip(line).empty()) continue;
    any = true;
    std::string_view kind(line);
    // The kind is the text before the first '|', or the whole line if there is none. It is
    // compared exactly, so a line with leading spaces or a lower-case kind makes the whole payload
    // something other than MIRL.
    kind = kind.substr(0, kind.find('|'));
    if (!is_one_of(kind, kRecordKinds)) return false;
  }
  // Stays false for an empty payload or one of blank lines alone, which would otherwise pass
  // because no line failed.
  return any;
}

std::string detect_payload_format(std::string_view payload) {
  // The prefix alone decides for the two VESK formats; what follows it is not examined. "bytes" at
  // the end catches whatever matched nothing, so detection does not fail.
  if (payload.starts_with("VESK-RC/1")) return "VESK-RC/1";
  if (payload.starts_with("VESK-LX/1")) return "VESK-LX/1";
  if (looks_like_mirl(payload)) return "MIRL";
  return "bytes";
}

BuiltContainer build_container(std::string_view payload, std::string_view mode, std::string_view payload_format,
                               std::string_view source_ref) {
  BuiltContainer built;
  // The hash covers the payload alone, not the header, and is the value decode_surface later
  // compares against.
  built.payload_sha256 = vp::sha256_hex(payload);
  Value header = Value::object();
  header["contract"] = SURFACE_CONTRACT;
  header["format"] = SURFACE_MAGIC;
  header["mode"] = mode;
  header["payload_bytes"] = static_cast<std::int64_t>(payload.size());
  header["payload_format"] = payload_format;
  header["payload_sha256"] = built.payload_sha256;
  header["source_ref"] = source_ref;
  built.header = vp::canonical_json(header);
  built.container.reserve(SURFACE_MAGIC_BYTES.size() + 4 + built.header.size() + payload.size());
  built.container.append(SURFACE_MAGIC_BYTES);
  // The layout is magic, four bytes of header length, header, payload. The length counts the
  // serialized header in bytes, and parse_container relies on it to find where the payload begins.
  put_be32(built.container, static_cast<std::uint32_t>(built.header.size()));
  built.container.append(built.header);
  built.container.append(payload);
  return built;
}

// Converts in the manner of the host's int(): true gives 1, 12.9 gives 12 and "12" gives 12. Null,
// arrays and objects are a TypeError.
std::int64_t header_int(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // A value above the signed range would turn negative in the cast. Clamped to the maximum, it
      // is still refused as a length larger than the container.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
      }
      return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN and infinity must be caught before the cast at the end, as converting them to an integer
    // is undefined in C++.
    if (std::isnan(d)) throw vp::ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw vp::OverflowError("cannot convert float infinity to integer");
    double t = std::trunc(d);
    // Beyond 64 bits no container can hold that many bytes: clamp, so the
    // length test refuses it as truncated.
    if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    // The bound lies just inside the 64-bit range of about 9.22e18, so the cast below is defined.
    // A length clamped to the minimum is refused as negative.
    if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) return vp::parse_int(v.get<std::string>());
  throw vp::TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                      vp::type_name(v) + "'");
}

std::pair<Value, std::string> parse_container(std::string_view container) {
  if (!container.starts_with(SURFACE_MAGIC_BYTES)) throw vp::ValueError("PNG does not contain a VESK-HS/1 surface");
  // The length field occupies bytes 10 to 13 and the header starts at 14, so reading the length
  // needs at least 14 bytes.
  if (container.size() < 14) throw vp::ValueError("VESK-HS/1 surface header is truncated");
  const std::size_t header_len = get_be32(container, 10);
  const std::size_t header_end = 14 + header_len;
  // substr clips a length that runs past the end, so header_bytes may be shorter than header_len
  // says.
  std::string_view header_bytes = container.substr(14, header_len);
  vp::utf8::decode_strict(header_bytes);
  Value header = vp::json_loads(header_bytes);
  if (!header.is_object()) throw vp::ValueError("VESK-HS/1 metadata format mismatch");
  auto format = header.find("format");
  if (format == header.end() || !format->is_string() || format->get<std::string>() != SURFACE_MAGIC) {
    throw vp::ValueError("VESK-HS/1 metadata format mismatch");
  }
  const std::int64_t declared = header_count(header, "payload_bytes");
  // The sizes are unsigned, so a header_end past the container's end would wrap to a huge number
  // if subtracted directly.
  const std::size_t available = container.size() > header_end ? container.size() - header_end : 0;
  // The sign is tested first, because a negative length cast to unsigned would look enormous.
  // Bytes beyond the declared length are accepted and ignored, since they are the pixel padding.
  if (declared < 0 || static_cast<std::uint64_t>(declared) > available) {
    throw vp::ValueError("VESK-HS/1 payload is truncated");
  }
  // std::string_view::substr throws when its start lies past the end. The min prevents that when
  // the declared length is 0 and header_end overshoots.
  std::string payload(container.substr(std::min(header_end, container.size()), static_cast<std::size_t>(declared)));
  return {std::move(header), std::move(payload)};
}

// ---------------------------------------------------------------- pixel packing

PackedPixels pack_geometry(std::size_t container_bytes, std::string_view mode_name) {
  const std::string mode = normalize_surface_mode(mode_name);
  const auto n = static_cast<std::int64_t>(container_bytes);
  PackedPixels out;
  if (mode == "bw1") {
    // This mode spends one greyscale pixel on each bit. A container of 100 bytes has 800 bits: the
    // width is 29, as 28 * 28 = 784 is too small, the height is 28, and the 812 pixels hold 101
    // whole bytes.
    const std::int64_t bits = 8 * n;
    out.width = std::max<std::int64_t>(1, ceil_sqrt(bits));
    out.height = ceil_div(bits, out.width);
    out.color_type = 0;
    out.bit_depth = 8;
    out.capacity = out.width * out.height / 8;
    return out;
  }
  const int b = byte_mode_width(mode);
  if (b == 0) throw vp::ValueError("Unsupported holographic surface mode: " + mode);
  // Counts whole pixels, rounding up: 100 bytes in rgb24 need 34 pixels, which gives a 6 by 6
  // image with a capacity of 108 bytes. An empty container still gets one pixel, so neither side
  // becomes 0.
  const std::int64_t total = std::max<std::int64_t>(1, ceil_div(n, b));
  out.width = std::max<std::int64_t>(1, ceil_sqrt(total));
  out.height = ceil_div(total, out.width);
  out.capacity = out.width * out.height * b;
  out.color_type = mode == "rgb24" ? 2 : 6;
  out.bit_depth = mode == "rgba64" ? 16 : 8;
  return out;
}

PackedPixels container_to_pixels(std::string_view container, std::string_view mode) {
  PackedPixels out = pack_geometry(container.size(), mode);
  if (out.color_type == 0) {
    // Starts as zeros because the image can have more pixels than the container has bits. The
    // geometry has at least one pixel per bit, so `p` stays inside the buffer.
    out.pixels.assign(static_cast<std::size_t>(out.width * out.height), '\0');
    char* p = out.pixels.data();
    for (unsigned char byte : container) {
      // The highest bit comes first, the order bits_to_bytes reassembles: 0xA0 becomes FF 00 FF
      // followed by five zero pixels.
      for (int bit = 7; bit >= 0; --bit) *p++ = ((byte >> bit) & 1) ? '\xFF' : '\0';
    }
    return out;
  }
  out.pixels.reserve(static_cast<std::size_t>(out.capacity));
  out.pixels.append(container);
  // Fills the last pixels with zeros, because the PNG writer demands exactly width times height
  // pixels.
  out.pixels.resize(static_cast<std::size_t>(out.capacity), '\0');
  return out;
}

std::int64_t capacity_bytes(std::int64_t width, std::int64_t height, std::string_view mode_name) {
  const std::string mode = normalize_surface_mode(mode_name);
  if (mode == "bw1") return (width * height) / 8;
  // An unknown mode gives 0 here, where pack_geometry throws.
  return width * height * byte_mode_width(mode);
}

std::string bits_to_bytes(std::string_view pixels) {
  // Fewer than eight pixels left at the end cannot form a byte and are dropped: 812 pixels give
  // 101 bytes and leave 4 over.
  std::string out(pixels.size() / 8, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(pixels.data());
  for (std::size_t i = 0; i < out.size(); ++i, p += 8) {
    unsigned v = 0;
    // Values from 128 up count as 1 and the rest as 0, so the pixels need not be exactly 0 or 255.
    for (int k = 0; k < 8; ++k) v = (v << 1) | (p[k] > 127 ? 1u : 0u);
    out[i] = static_cast<char>(v);
  }
  return out;
}

// ---------------------------------------------------------------- operations

std::string surface_path_text(std::string_view path) { return vp::pure_posix(path); }

namespace {

// mkdir -p for the parent of a surface: every missing ancestor, private.
void make_parents(const std::string& path) {
  const std::string parent = vp::path_parent(path);
  // The working directory and the root need no creating.
  if (parent.empty() || parent == "." || parent == "/") return;
  vp::make_private_directories(parent);
}

std::int64_t file_size(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) vp::raise_os_error(errno, path);
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

SurfaceArtifact encode_surface(std::string_view payload, std::string_view output_path, std::string_view mode_name,
                               std::string_view payload_format, std::optional<std::string_view> source_ref) {
  const std::string mode = normalize_surface_mode(mode_name);
  if (!is_one_of(mode, SURFACE_MODES)) throw vp::ValueError("Unsupported holographic surface mode: " + mode);
  const std::int64_t limit = max_surface_payload_bytes();
  // The limit applies to the payload alone, before the container's header is added.
  if (limit != 0 && static_cast<std::int64_t>(payload.size()) > limit) {
    throw vp::ValueError("Holographic surface payload exceeds configured limit: " + std::to_string(payload.size()) +
                         " bytes > " + std::to_string(limit) + " bytes");
  }
  // A format named by the caller is recorded as given, without comparing it with the payload;
  // detection runs for "auto" alone.
  const std::string resolved =
      payload_format == "auto" ? detect_payload_format(payload) : std::string(payload_format);
  if (resolved == "auto" || !is_one_of(resolved, SURFACE_PAYLOAD_FORMATS)) {
    throw vp::ValueError("Unsupported holographic payload format: " + std::string(payload_format));
  }
  const std::string ref(source_ref.value_or(""));
  BuiltContainer built = build_container(payload, mode, resolved, ref);
  // An image the reader would refuse is no surface: refuse it here, before
  // any pixel is built or anything written, with the reader's own words.
  const PackedPixels geometry = pack_geometry(built.container.size(), mode);
  if (geometry.width > MAX_SURFACE_DIMENSION || geometry.height > MAX_SURFACE_DIMENSION) {
    throw vp::ValueError("PNG dimensions " + std::to_string(geometry.width) + "x" + std::to_string(geometry.height) +
                         " exceed the VESK-HS/1 limit of " + std::to_string(MAX_SURFACE_DIMENSION) + "px per side");
  }
  PackedPixels packed = container_to_pixels(built.container, mode);
  const std::string path = surface_path_text(output_path);
  // The parent directories have to exist before write_png can place the file in them.
  make_parents(path);
  write_png(path, packed.width, packed.height, packed.color_type, packed.bit_depth, packed.pixels);

  SurfaceArtifact a;
  a.path = path;
  a.mode = mode;
  a.payload_format = resolved;
  a.payload_bytes = static_cast<std::int64_t>(payload.size());
  a.payload_sha256 = built.payload_sha256;
  // Read back from disk after the write, since the compressed size is not known from the geometry.
  a.surface_bytes = file_size(path);
  a.width = packed.width;
  a.height = packed.height;
  a.capacity_bytes = packed.capacity;
  // Counts the magic, the length field and the header. Padding in the last pixels is not part of
  // it.
  a.overhead_bytes = static_cast<std::int64_t>(built.container.size() - payload.size());
  a.source_ref = ref;
  return a;
}

SurfacePayload decode_surface(std::string_view path_arg) {
  const std::string path = surface_path_text(path_arg);
  // Lower-casing makes ".JPG" count too. The test looks at the name alone and comes before the
  // file is opened.
  const std::string suffix = vp::lower(vp::path_suffix(path));
  if (suffix == ".jpg" || suffix == ".jpeg") {
    throw vp::ValueError("VESK-HS/1 refuses lossy JPEG surfaces for exact memory");
  }
  PngImage image = read_png(path);
  // The image's colour type decides this, not the header's mode, because the header cannot be read
  // until the bits are joined into bytes.
  if (image.color_type == 0) image.pixels = bits_to_bytes(image.pixels);
  auto [header, payload] = parse_container(image.pixels);
  // parse_container returned its own copy of the payload, so the pixels can be released before the
  // hashing instead of being held beside it.
  image.pixels.clear();
  image.pixels.shrink_to_fit();
  const std::string expected = header_text(header, "payload_sha256");
  const std::string actual = vp::sha256_hex(payload);
  // The stored text must equal the computed hash exactly. This is the check that catches a payload
  // altered behind an intact header.
  if (expected != actual) {
    throw vp::ValueError("Holographic surface hash mismatch: expected " + expected + ", got " + actual);
  }
  SurfacePayload out;
  out.mode = normalize_surface_mode(header_text(header, "mode"));
  out.payload_format = header_text(header, "payload_format");
  out.payload_sha256 = expected;
  out.payload_bytes = header_count(header, "payload_bytes");
  out.width = image.width;
  out.height = image.height;
  out.path = path;
  out.payload = std::move(payload);
  // Moved last, because the header is still read for the members above.
  out.metadata = std::move(header);
  return out;
}

std::string error_text(const std::exception& e) { return vp::exception_str(e); }

SurfaceVerification verify_surface(std::string_view path) {
  SurfaceVerification v;
  v.path = std::string(path);
  SurfacePayload decoded;
  // Failures derived from std::exception, whether a missing file, a bad PNG or a wrong hash,
  // become a FAIL result with the error's text instead of reaching the caller.
  try {
    decoded = decode_surface(path);
  } catch (const std::exception& e) {
    v.ok = false;
    v.errors.push_back(error_text(e));
    return v;
  }
  v.ok = true;
  v.mode = decoded.mode;
  v.payload_format = decoded.payload_format;
  v.payload_bytes = decoded.payload_bytes;
  v.payload_sha256 = decoded.payload_sha256;
  // Computed afresh from the decoded bytes. decode_surface has already compared the hashes, so on
  // this path it equals payload_sha256.
  v.actual_sha256 = vp::sha256_hex(decoded.payload);
  return v;
}

Value inspect_surface(std::string_view path_arg) {
  // Throws for a surface that does not decode, where verify_surface would report the failure.
  SurfacePayload decoded = decode_surface(path_arg);
  const std::string path = surface_path_text(path_arg);
  const std::int64_t size = file_size(path);
  // Uses the mode named in the header together with the image's real size. An unknown mode gives
  // 0, and the ratio below is then 0.0 instead of a division by zero.
  const std::int64_t capacity = capacity_bytes(decoded.width, decoded.height, decoded.mode);
  // This hash covers the PNG file itself, unlike payload_sha256, so the same payload in another
  // mode gives a different value.
  const std::string surface_sha = vp::sha256_file_hex(path);
  Value d = surface_head(path, decoded.mode, decoded.payload_format, decoded.payload_bytes, decoded.payload_sha256);
  d["surface_sha256"] = surface_sha;
  d["surface_bytes"] = size;
  d["width"] = decoded.width;
  d["height"] = decoded.height;
  d["capacity_bytes"] = capacity;
  d["overhead_bytes"] = nullptr;
  d["capacity_used_ratio"] =
      capacity > 0 ? round6(static_cast<double>(decoded.payload_bytes) / static_cast<double>(capacity)) : 0.0;
  auto ref = decoded.metadata.find("source_ref");
  // A header without a source_ref shows an empty text, the same as a surface encoded without one.
  d["source_ref"] = ref == decoded.metadata.end() ? std::string() : value_text(*ref);
  d["metadata"] = decoded.metadata;
  return d;
}

}  // namespace vesk::holographic
