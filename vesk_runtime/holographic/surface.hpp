// Image surfaces: one exact byte payload carried losslessly inside the pixels
// of a PNG image, as a VESK-HS/1 container.
//
// A container is the tag "VESK-HS/1\n", a 4-byte big-endian header length, a
// canonical-JSON header (ASCII only) that names the payload's format, size
// and SHA-256, the payload itself and a zero fill up to the pixel capacity.
// The container is packed into pixels in one of four modes ("rgb24",
// "rgba32", "rgba64", "bw1"), written by the module's own PNG writer (one
// IDAT, zlib level 9, filter 0 on every row) and read back by a PNG reader
// that accepts the four colour-type/bit-depth pairs the modes use from any
// encoder: every chunk CRC checked, IDAT input and inflated output capped by
// the raster that the IHDR declares, all five row filters undone.
//
// Decoding always checks the payload's SHA-256 before it returns anything.
// MIRL and VESK-RC/1 payloads can be queried straight from a surface file.
//
// Everything here is a plain function of its arguments and the files it is
// given; nothing is cached and no lock is taken, so every function may run on
// several threads at once (on different output files for encode). The size
// limit of encoding is read from VESK_SURFACE_MAX_PAYLOAD_BYTES at each call.
//
// Errors: refusals raise vesk::py::ValueError with the messages given below;
// file-system failures raise the OSError subclass of the failure; a chunk
// that runs past the end of the file raises PngStructError; IDAT data that
// are no valid zlib stream raise vesk::lossless::ZlibError; a header without
// a required key raises vesk::py::KeyError naming it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::holographic {

using vesk::py::Value;

// ---------------------------------------------------------------------------
// Names and limits

inline constexpr std::string_view SURFACE_MAGIC = "VESK-HS/1";
inline constexpr std::string_view SURFACE_MAGIC_BYTES = "VESK-HS/1\n";
inline constexpr std::array<std::string_view, 5> SURFACE_MODES = {"bw1", "rgb", "rgb24", "rgba32", "rgba64"};
inline constexpr std::array<std::string_view, 5> SURFACE_PAYLOAD_FORMATS = {"auto", "MIRL", "VESK-RC/1",
                                                                            "VESK-LX/1", "bytes"};
inline constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
inline constexpr std::int64_t DEFAULT_MAX_SURFACE_PAYLOAD_BYTES = 67108864;
inline constexpr std::int64_t MAX_SURFACE_DIMENSION = 8192;
inline constexpr std::string_view SURFACE_CONTRACT = "direct_read_visual_container";
inline constexpr std::string_view MAX_PAYLOAD_ENV = "VESK_SURFACE_MAX_PAYLOAD_BYTES";

// The fixed-layout unpacking of a chunk field failed: the file ends inside a
// chunk, or an IHDR is not 13 bytes long. Message as the host's struct module
// words it: "unpack requires a buffer of 4 bytes". Not a ValueError.
class PngStructError : public vesk::py::Exception {
  using vesk::py::Exception::Exception;
};

// ---------------------------------------------------------------------------
// Result types

// The result of encoding one surface.
struct SurfaceArtifact {
  std::string path;
  std::string mode;
  std::string payload_format;
  std::int64_t payload_bytes = 0;
  std::string payload_sha256;
  std::int64_t surface_bytes = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t capacity_bytes = 0;
  std::int64_t overhead_bytes = 0;
  std::string source_ref;

  // payload_bytes / capacity_bytes, unrounded; 0.0 when the capacity is <= 0.
  double capacity_used_ratio() const noexcept;
  // 13 keys, "format" first, the ratio rounded to 6 decimals.
  Value to_dict() const;
};

// The result of decoding one surface: the payload whose digest matched.
struct SurfacePayload {
  std::string payload;
  Value metadata = Value::object();  // the whole header map
  std::string mode;
  std::string payload_format;
  std::string payload_sha256;
  std::int64_t payload_bytes = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string path;

  // The payload as strict UTF-8; raises UnicodeDecodeError otherwise.
  std::string text() const;
  // 9 keys; with include_payload also "payload_text" and "payload_hex", one of them null.
  Value to_dict(bool include_payload = false) const;
};

// The PASS/FAIL record of verifying one surface.
struct SurfaceVerification {
  bool ok = false;
  std::string path;
  std::optional<std::string> mode;
  std::optional<std::string> payload_format;
  std::optional<std::int64_t> payload_bytes;
  std::optional<std::string> payload_sha256;
  std::optional<std::string> actual_sha256;
  std::vector<std::string> errors;

  // 9 keys: "format", "status" ("PASS"/"FAIL"), "path", ... "errors".
  Value to_dict() const;
};

// The hits of a query against one surface, best first.
struct SurfaceQueryResult {
  std::string query;
  std::string source_path;
  std::string payload_format;
  Value hits = Value::array();  // list of maps
  std::optional<std::string> context;

  // 6 keys: "format", "query", "source_path", "payload_format", "hits", "context".
  Value to_dict() const;
};

// ---------------------------------------------------------------------------
// Container, formats and limit

// "rgb24" for "rgb", any other name unchanged.
std::string normalize_surface_mode(std::string_view mode);
// The payload limit of encoding (0: none), read from the environment.
// ValueError "VESK_SURFACE_MAX_PAYLOAD_BYTES must be an integer" / "... must be non-negative".
std::int64_t max_surface_payload_bytes();
// "VESK-RC/1", "VESK-LX/1", "MIRL" or "bytes"; never fails.
std::string detect_payload_format(std::string_view payload);
// Whether every non-blank line starts with one of the twelve record kind names
// (up to its first "|"); false for invalid UTF-8 or no non-blank line.
bool looks_like_mirl(std::string_view payload);
// Whether the bytes are strict UTF-8 (surrogate code points refused).
bool is_utf8(std::string_view payload);

// The tag, the header length, the canonical header and the payload (no fill).
struct BuiltContainer {
  std::string container;
  std::string header;  // the header text
  std::string payload_sha256;
};
BuiltContainer build_container(std::string_view payload, std::string_view mode, std::string_view payload_format,
                               std::string_view source_ref);

// Splits a container (zero fill included) into its header map and payload.
// Raises the refusals of the format: "PNG does not contain a VESK-HS/1
// surface", "VESK-HS/1 surface header is truncated", the UTF-8 or JSON
// reader's error, "VESK-HS/1 metadata format mismatch" (also for a header
// that is not an object), KeyError "payload_bytes", "VESK-HS/1 payload is truncated".
std::pair<Value, std::string> parse_container(std::string_view container);

// The header's "payload_bytes" (or any count) as the host's int() reads it:
// integers unchanged, reals truncated toward zero, decimal text parsed,
// booleans 0/1. Other types raise TypeError; NaN ValueError; infinity OverflowError.
std::int64_t header_int(const Value& v);

// ---------------------------------------------------------------------------
// Pixel packing

struct PackedPixels {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string pixels;
  int color_type = 0;
  int bit_depth = 8;
  std::int64_t capacity = 0;  // container bytes the image holds
};
// The geometry, colour type, bit depth and capacity for a container of that
// many bytes, without the pixels.
PackedPixels pack_geometry(std::size_t container_bytes, std::string_view mode);
// A near-square image just large enough for the container, with the zero
// fill. The mode is normalised first; it must be one encoding admits.
PackedPixels container_to_pixels(std::string_view container, std::string_view mode);
// Container bytes that a width x height image holds in `mode`; 0 for an unknown mode.
std::int64_t capacity_bytes(std::int64_t width, std::int64_t height, std::string_view mode);
// Greyscale samples (above 127 is a 1 bit) to bytes, most significant bit
// first; a last group of fewer than 8 samples is dropped.
std::string bits_to_bytes(std::string_view pixels);

// ---------------------------------------------------------------------------
// PNG codec

struct PngImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int color_type = 0;
  int bit_depth = 0;
  std::string pixels;  // height x stride bytes, no filter bytes
};

// One complete chunk: length, type, data, CRC-32 over type and data.
std::string png_chunk(std::string_view chunk_type, std::string_view data);
// The whole PNG file for a pixel buffer: signature, IHDR, one IDAT (zlib
// level 9, filter 0 on every row), IEND. ValueError "Pixel payload has N
// bytes, expected M" when the buffer length does not fit the geometry.
std::string encode_png(std::int64_t width, std::int64_t height, int color_type, int bit_depth,
                       std::string_view pixel_bytes);
// encode_png written to `path` through a temporary file in the same
// directory and a rename, so a crash never leaves a torn image (mode 0600).
void write_png(const std::string& path, std::int64_t width, std::int64_t height, int color_type, int bit_depth,
               std::string_view pixel_bytes);
// Reads a PNG file from memory or from disk. Refusals, in the order met:
// "VESK-HS/1 only supports lossless PNG surfaces", PngStructError for a
// truncated chunk, "PNG chunk CRC mismatch: <type>", the IHDR tests,
// "PNG IDAT data exceed the size the declared raster allows" (the gathered
// IDAT input passed idat_input_limit), "PNG is missing IHDR metadata", the
// image-bomb refusal, ZlibError, "PNG IDAT data end before the declared
// raster is complete" (a short raster, refused before it is unfiltered),
// "Unsupported PNG filter type: N". The file reader reads chunk by chunk and
// never holds more than the capped IDAT data and the raster.
PngImage decode_png(std::string_view file_bytes);
PngImage read_png(const std::string& path);
// The most IDAT input accepted for a raster of `expected_raw` inflated bytes:
// twice the raster plus 64 KiB, far above what any deflate encoder writes.
std::size_t idat_input_limit(std::size_t expected_raw) noexcept;
// Inflates a zlib stream, never producing more than max_output bytes
// (ValueError "PNG IDAT inflates beyond the declared raster size (possible
// image bomb)"). A stream cut short yields what it decoded.
std::string bounded_inflate(std::string_view data, std::size_t max_output);
// Undoes the row filters of a raster of (stride + 1) x height bytes.
// ValueError for a raster shorter than that, or a filter type above 4.
std::string unfilter_png(std::string_view raw, std::int64_t width, std::int64_t height, int bytes_per_pixel,
                         std::int64_t stride);
int paeth(int left, int up, int upper_left) noexcept;

// ---------------------------------------------------------------------------
// Surface operations

// The path's text as the host's Path() shows it (repeated separators
// collapsed, "." parts and a trailing separator dropped).
std::string surface_path_text(std::string_view path);

// Admits the request (mode, limit, format), builds the container, packs it
// and writes the PNG (parent directories created, mode 0700). An image that
// the reader would refuse is refused first, with the reader's ValueError
// "PNG dimensions WxH exceed the VESK-HS/1 limit of 8192px per side", before
// anything is written.
SurfaceArtifact encode_surface(std::string_view payload, std::string_view output_path,
                               std::string_view mode = "rgb24", std::string_view payload_format = "auto",
                               std::optional<std::string_view> source_ref = std::nullopt);
// Reads the PNG, unpacks, parses and checks the payload's digest.
// ValueError "VESK-HS/1 refuses lossy JPEG surfaces for exact memory" for a
// .jpg/.jpeg path, "Holographic surface hash mismatch: expected X, got Y".
SurfacePayload decode_surface(std::string_view path);
// decode_surface as a PASS/FAIL record; raises nothing for a decoding failure.
SurfaceVerification verify_surface(std::string_view path);
// Geometry, sizes and digests of a surface as a 15-key map.
Value inspect_surface(std::string_view path);

// The message the host shows for an error (str(exc)): KeyError quoted,
// OSError with "[Errno N] " and the file name.
std::string error_text(const std::exception& e);

// ---------------------------------------------------------------------------
// Query and context

// Ranked hits of a MIRL or VESK-RC/1 payload. ValueError "Surface query
// requires MIRL or VESK-RC/1 payloads, got <format>" for any other format.
SurfaceQueryResult query_surface(std::string_view path, std::string_view query, std::int64_t limit = 5);
// max(1, min(10, budget // 120)).
std::int64_t context_limit(std::int64_t budget) noexcept;
// The context map ("format", "source_path", "payload_format", "query", "context").
Value context_surface(std::string_view path, std::string_view query, std::int64_t budget = 1200);

// One surface path and the operations on it; keeps only the path.
class HolographicReader {
 public:
  explicit HolographicReader(std::string_view path) : path_(surface_path_text(path)) {}
  const std::string& path() const noexcept { return path_; }
  SurfacePayload read() const { return decode_surface(path_); }
  SurfaceVerification verify() const { return verify_surface(path_); }
  SurfaceQueryResult query(std::string_view query, std::int64_t limit = 5) const {
    return query_surface(path_, query, limit);
  }
  Value context(std::string_view query, std::int64_t budget = 1200) const {
    return context_surface(path_, query, budget);
  }

 private:
  std::string path_;
};

}  // namespace vesk::holographic
