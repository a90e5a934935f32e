// Image surfaces: container goldens and refusals, payload detection, the
// size limit, pixel geometry, the PNG codec's checks, and the surface
// operations on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/cpp/holographic/surface_test_files.hpp"
#include "vesk_runtime/holographic/record_services.hpp"
#include "vesk_runtime/holographic/surface.hpp"
#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/json.hpp"

namespace {

namespace hs = vesk::holographic;
namespace vp = vesk::py;
namespace fs = std::filesystem;
using vp::Value;

// Sets or clears one environment variable for a scope and puts the earlier state back on
// destruction. Guards nest because destruction runs in reverse order: a local guard inside a
// HolographicSurface test returns the variable to the state that the fixture's own guard set up.
class EnvGuard {
 public:
  // A null value unsets the variable, while an empty string sets it to empty. PayloadLimitSetting
  // needs both states.
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old text is copied into a std::string because the pointer from getenv may stop being
    // valid once setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    // An empty optional means the variable did not exist before, so it is removed again rather
    // than left as an empty string.
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the guard. The callers here pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

fs::path temp_dir() { return surface_test::temp_dir("surface"); }
using surface_test::slurp;
using surface_test::spit;

// Big-endian four-byte form, used both for PNG integers and for the container's header length. The
// casts keep the low eight bits of each shifted value, so 241 becomes 00 00 00 F1.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Builds a complete IHDR chunk with a valid CRC from header values that may be unsupported, so
// that decode_png is tested on the values and not on the checksum. The data is 13 bytes and the
// whole chunk is 4 + 4 + 13 + 4 = 25, a size that the truncation checks in ChunkWalkRules count
// on.
std::string ihdr(std::uint32_t w, std::uint32_t h, int depth, int color, int interlace = 0) {
  return hs::png_chunk("IHDR", be32(w) + be32(h) + std::string{static_cast<char>(depth), static_cast<char>(color), 0,
                                                               0, static_cast<char>(interlace)});
}

// Goes through the library's own codec, so RoundTripEveryPairAndLayout can compare its output byte
// for byte with the stream inside a written PNG.
std::string zlib(std::string_view raw) { return vesk::lossless::compress_codec("zlib", raw); }

// A PNG assembled from parts, as another encoder might lay it out.
std::string png_of(const std::vector<std::string>& chunks) {
  // Chunks are appended in the given order with nothing checked, which lets a test leave out IEND,
  // repeat IHDR or put IDAT first.
  std::string file(hs::PNG_SIGNATURE);
  for (const auto& c : chunks) file += c;
  return file;
}

// Runs a callable and returns the text of the exception it throws, so that a test can compare the
// exact message. The exception type is not checked here; tests that care about it use
// EXPECT_THROW.
template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A marker unlike the expected messages, so a call that should have thrown shows up as a
  // readable mismatch.
  return "<no error>";
}

// ---------------------------------------------------------------- container

TEST(HolographicContainer, GoldenFiveBytePayload) {
  // Pins the byte layout: magic, four-byte header length, JSON header with sorted keys and no
  // spaces, then the payload. That is 10 + 4 + 222 + 5 = 241 bytes.
  hs::BuiltContainer built = hs::build_container("hello", "rgb24", "bytes", "");
  EXPECT_EQ(built.header.size(), 222u);
  EXPECT_EQ(built.container.size(), 241u);
  EXPECT_EQ(built.header,
            "{\"contract\":\"direct_read_visual_container\",\"format\":\"VESK-HS/1\",\"mode\":\"rgb24\","
            "\"payload_bytes\":5,\"payload_format\":\"bytes\",\"payload_sha256\":\"" +
                vp::sha256_hex("hello") + "\",\"source_ref\":\"\"}");
  // At three bytes per pixel, 241 bytes need 81 pixels, which make a 9 by 9 square holding 243
  // bytes. The two bytes left over are zero fill.
  hs::PackedPixels packed = hs::container_to_pixels(built.container, "rgb24");
  EXPECT_EQ(packed.width, 9);
  EXPECT_EQ(packed.height, 9);
  EXPECT_EQ(packed.capacity, 243);
  EXPECT_EQ(packed.pixels.substr(0, 241), built.container);
  EXPECT_EQ(packed.pixels.substr(241), std::string(2, '\0'));
}

// The header stays ASCII: U+00E9 becomes one escape and U+1F600, which lies beyond 16 bits,
// becomes a surrogate pair. Parsing must join the pair again and give back the original UTF-8
// bytes. The empty payload shows that zero bytes after the header are valid.
TEST(HolographicContainer, NonAsciiSourceRefIsEscapedInTheHeader) {
  hs::BuiltContainer built = hs::build_container("", "rgb24", "bytes", "caf\xC3\xA9/\xF0\x9F\x98\x80");
  EXPECT_NE(built.header.find("\"source_ref\":\"caf\\u00e9/\\ud83d\\ude00\""), std::string::npos);
  auto [header, payload] = hs::parse_container(built.container);
  EXPECT_EQ(header["source_ref"], "caf\xC3\xA9/\xF0\x9F\x98\x80");
  EXPECT_EQ(payload, "");
}

// Pixel rows nearly always hold more bytes than the container, so the payload's end must come from
// payload_bytes and not from the end of the data. The zero bytes appended here stand for that
// fill.
TEST(HolographicContainer, ParseReadsBackThroughAnyFill) {
  hs::BuiltContainer built = hs::build_container("abc\0def", "rgba32", "bytes", "r");
  std::string container = built.container + std::string(1000, '\0');
  auto [header, payload] = hs::parse_container(container);
  EXPECT_EQ(payload, std::string("abc\0def", 7).substr(0, 3));  // string_view of a literal stops at NUL
  // The explicit length keeps the embedded NUL, so this payload has all seven bytes and proves
  // that a zero inside the payload is not taken for fill.
  std::string seven("abc\0def", 7);
  hs::BuiltContainer b2 = hs::build_container(seven, "rgba32", "bytes", "r");
  auto [h2, p2] = hs::parse_container(b2.container + std::string(5, '\0'));
  EXPECT_EQ(p2, seven);
  EXPECT_EQ(h2["payload_bytes"], 7);
}

// The cases follow the order of the parser's checks: magic, length field, header text as JSON,
// format, then payload count. A container wrong in several ways reports the earliest failure.
TEST(HolographicContainer, Refusals) {
  // Writes a length field that matches the given header, so a case built with it fails on the
  // header's content or the payload, not on the framing.
  auto with_header = [](std::string_view header, std::string_view rest = "") {
    return std::string(hs::SURFACE_MAGIC_BYTES) + be32(static_cast<std::uint32_t>(header.size())) +
           std::string(header) + std::string(rest);
  };
  struct Case {
    std::string container;
    std::string message;
  };
  // An empty object and an array both give the format mismatch message, so the format test must
  // cope with a missing key and with JSON that is no object. A count of -1 is refused like one
  // that is too large, and 4000000000 lies above the signed 32-bit range, where a narrower integer
  // would wrap to a negative number.
  const std::vector<Case> cases = {
      {"\x89PNG photograph pixels", "PNG does not contain a VESK-HS/1 surface"},
      {std::string(hs::SURFACE_MAGIC_BYTES) + "abc", "VESK-HS/1 surface header is truncated"},
      {with_header(""), "Expecting value: line 1 column 1 (char 0)"},
      {with_header("{}"), "VESK-HS/1 metadata format mismatch"},
      {with_header("{\"format\":\"VESK-HS/2\"}"), "VESK-HS/1 metadata format mismatch"},
      {with_header("[1,2]"), "VESK-HS/1 metadata format mismatch"},
      {with_header("{\"format\":\"VESK-HS/1\",\"payload_bytes\":4}", "abc"), "VESK-HS/1 payload is truncated"},
      {with_header("{\"format\":\"VESK-HS/1\",\"payload_bytes\":-1}", "abc"), "VESK-HS/1 payload is truncated"},
      {with_header("{\"format\":\"VESK-HS/1\",\"payload_bytes\":4000000000}"), "VESK-HS/1 payload is truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { hs::parse_container(c.container); }), c.message) << c.container;
  }
  // The format is right here, so parsing gets as far as the missing payload_bytes key and fails
  // with KeyError.
  EXPECT_THROW(hs::parse_container(with_header("{\"format\":\"VESK-HS/1\"}")), vp::KeyError);
  // The byte FF cannot occur in UTF-8, so the header fails while being decoded, before it reaches
  // the JSON parser.
  EXPECT_THROW(hs::parse_container(with_header("{\"a\":\"\xFF\"}")), vp::UnicodeDecodeError);
  // A header length that runs past the container reads what is there.
  std::string cut = with_header("{\"format\":\"VESK-HS/1\",\"payload_bytes\":0}");
  // Index 13 is the low byte of the length, since the magic fills 0 to 9 and the length 10 to 13.
  // The header is 40 bytes and now claims 41; the slice still yields 40, the JSON parses, and an
  // empty payload satisfies a count of 0.
  cut[13] = static_cast<char>(cut[13] + 1);
  EXPECT_EQ(hs::parse_container(cut).second, "");
  cut = with_header("{\"format\":\"VESK-HS/1\",\"payload_bytes\":1}");
  cut[13] = static_cast<char>(cut[13] + 1);
  // The same overlong length with a count of 1 must fail, because no payload byte follows the
  // header.
  EXPECT_EQ(message_of([&] { hs::parse_container(cut); }), "VESK-HS/1 payload is truncated");
  // From 41 down to 39, one less than the true length, which cuts off the closing brace and leaves
  // invalid JSON.
  cut[13] = static_cast<char>(cut[13] - 2);
  EXPECT_THROW(hs::parse_container(cut), vp::JSONDecodeError);
}

// The count converts as Python's int() would: 2.9 is cut to 2, the string "3" is read as 3 and
// true counts as 1. With "xyz" behind the header, the length of the returned payload shows the
// converted value. Null and a word that is no number raise different error types.
TEST(HolographicContainer, PayloadCountConversions) {
  auto with_count = [](std::string_view count) {
    std::string header = "{\"format\":\"VESK-HS/1\",\"payload_bytes\":" + std::string(count) + "}";
    return std::string(hs::SURFACE_MAGIC_BYTES) + be32(static_cast<std::uint32_t>(header.size())) + header + "xyz";
  };
  EXPECT_EQ(hs::parse_container(with_count("2.9")).second, "xy");
  EXPECT_EQ(hs::parse_container(with_count("\"3\"")).second, "xyz");
  EXPECT_EQ(hs::parse_container(with_count("true")).second, "x");
  EXPECT_THROW(hs::parse_container(with_count("null")), vp::TypeError);
  EXPECT_THROW(hs::parse_container(with_count("\"three\"")), vp::ValueError);
}

// ---------------------------------------------------------------- formats, modes, limit

TEST(HolographicFormats, Detection) {
  struct Case {
    std::string payload;
    const char* format;
  };
  // The last pair with U+2028 matters most: the lower-case "span" turns the result into bytes,
  // which can happen only if U+2028 ends a line as it does in Python's splitlines. Splitting on
  // newlines alone would see a single valid CLM line there.
  const std::vector<Case> cases = {
      {"", "bytes"},
      {"VESK-RC/1 not really a document", "VESK-RC/1"},
      {"VESK-LX/1", "VESK-LX/1"},
      {"CLM|a|{}\n\nENT|b|{}\n\n", "MIRL"},
      {"CLM", "MIRL"},
      {"META|", "MIRL"},
      {"CLM|a|{}\nclm|b|{}", "bytes"},
      {" CLM|a|{}", "bytes"},
      {"\n \n\t\n", "bytes"},
      {"CLM|a\xFF", "bytes"},
      {"CLM|a|{}\fENT|b|{}", "MIRL"},
      {"CLM|a|{}\xE2\x80\xA8SPAN|b", "MIRL"},
      {"CLM|a|{}\xE2\x80\xA8span|b", "bytes"},
      {"hello", "bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(hs::detect_payload_format(c.payload), c.format) << c.payload;
  EXPECT_TRUE(hs::is_utf8(""));
  EXPECT_FALSE(hs::is_utf8("\xFF\xFE"));
  // ED A0 80 would encode U+D800, a code point that UTF-8 does not allow.
  EXPECT_FALSE(hs::is_utf8("\xED\xA0\x80"));  // a lone surrogate is no UTF-8
}

// Only the exact spelling "rgb" is an alias; "RGB" passes through unchanged and is left for the
// encoder to refuse. Capacity is in whole bytes, so nine one-bit pixels hold 1 byte, while 81
// pixels hold 243 at three bytes each and 648 at eight. An unknown mode gives 0 instead of an
// error.
TEST(HolographicFormats, ModesAndCapacity) {
  EXPECT_EQ(hs::normalize_surface_mode("rgb"), "rgb24");
  EXPECT_EQ(hs::normalize_surface_mode("RGB"), "RGB");
  EXPECT_EQ(hs::capacity_bytes(3, 3, "bw1"), 1);
  EXPECT_EQ(hs::capacity_bytes(9, 9, "rgb"), 243);
  EXPECT_EQ(hs::capacity_bytes(9, 9, "rgba64"), 648);
  EXPECT_EQ(hs::capacity_bytes(9, 9, "cmyk"), 0);
}

TEST(HolographicFormats, PayloadLimitSetting) {
  {
    // Clears any value from the surrounding environment, so that the default of 64 * 1024 * 1024 =
    // 67108864 is what gets measured.
    EnvGuard env("VESK_SURFACE_MAX_PAYLOAD_BYTES", nullptr);
    EXPECT_EQ(hs::max_surface_payload_bytes(), 67108864);
  }
  struct Case {
    const char* raw;
    std::int64_t value;
    const char* message;
  };
  // Empty or blank text falls back to the default, but "0" is a real limit of zero. Spaces around
  // a number are accepted and unit suffixes are not. Where a message is given, the value field is
  // not used.
  const std::vector<Case> cases = {
      {"", 67108864, nullptr},
      {"   ", 67108864, nullptr},
      {"0", 0, nullptr},
      {" 100 ", 100, nullptr},
      {"-1", 0, "VESK_SURFACE_MAX_PAYLOAD_BYTES must be non-negative"},
      {"64MiB", 0, "VESK_SURFACE_MAX_PAYLOAD_BYTES must be an integer"},
  };
  for (const auto& c : cases) {
    // Made anew on each pass, so one case's setting is undone before the next one is applied.
    EnvGuard env("VESK_SURFACE_MAX_PAYLOAD_BYTES", c.raw);
    if (c.message) {
      EXPECT_EQ(message_of([] { hs::max_surface_payload_bytes(); }), c.message);
    } else {
      EXPECT_EQ(hs::max_surface_payload_bytes(), c.value) << c.raw;
    }
  }
}

// ---------------------------------------------------------------- pixel packing

TEST(HolographicPacking, WorkedGeometry) {
  struct Case {
    std::size_t bytes;
    const char* mode;
    std::int64_t width, height, capacity;
  };
  const std::vector<Case> cases = {
      {10, "rgb24", 2, 2, 12}, {10, "rgba32", 2, 2, 16}, {10, "rgba64", 2, 1, 16}, {236, "rgba64", 6, 5, 240},
      {241, "rgb24", 9, 9, 243}, {0, "rgb24", 1, 1, 3},  {1, "bw1", 3, 3, 1},       {3, "bw1", 5, 5, 3},
      {14, "bw1", 11, 11, 15},  {27, "rgb", 3, 3, 27},
  };
  for (const auto& c : cases) {
    std::string container(c.bytes, '\x5A');
    hs::PackedPixels p = hs::container_to_pixels(container, c.mode);
    EXPECT_EQ(p.width, c.width) << c.bytes << c.mode;
    EXPECT_EQ(p.height, c.height) << c.bytes << c.mode;
    EXPECT_EQ(p.capacity, c.capacity) << c.bytes << c.mode;
    EXPECT_EQ(p.capacity, hs::capacity_bytes(p.width, p.height, c.mode));
    // bw1 stores a whole grey sample for each bit, so its pixel buffer has one byte per pixel
    // although its capacity counts an eighth of that.
    const std::size_t per_pixel = std::string_view(c.mode) == "bw1" ? 1 : std::string_view(c.mode) == "rgba64" ? 8
                                  : std::string_view(c.mode) == "rgba32"                                    ? 4
                                                                                                             : 3;
    EXPECT_EQ(p.pixels.size(), static_cast<std::size_t>(p.width * p.height) * per_pixel);
  }
  // In PNG terms, rgba64 is RGBA with 16 bits per channel, colour type 6 is RGBA and colour type 2
  // is RGB.
  EXPECT_EQ(hs::container_to_pixels("abc", "rgba64").bit_depth, 16);
  EXPECT_EQ(hs::container_to_pixels("abc", "rgba32").color_type, 6);
  EXPECT_EQ(hs::container_to_pixels("abc", "rgb").color_type, 2);
}

// Bits are laid out from the highest down, one sample each: FF for 1 and 00 for 0. Reading back
// takes a sample of 80 or more as 1, so the pair 7F and 80 marks both sides of the threshold.
TEST(HolographicPacking, BitMode) {
  hs::PackedPixels p = hs::container_to_pixels("\x80", "bw1");
  EXPECT_EQ(p.pixels.substr(0, 8), std::string("\xFF\0\0\0\0\0\0\0", 8));
  // One byte needs eight pixels but the image is 3 by 3, so the ninth sample is zero fill.
  EXPECT_EQ(p.pixels[8], '\0');
  // The first and last samples are at or above 80, giving the bits 10000001, which is 81. Greys
  // other than pure black and white are therefore readable.
  EXPECT_EQ(hs::bits_to_bytes(std::string("\xC8\0\0\0\0\0\0\x80", 8)), "\x81");
  // Two samples do not fill a byte and are dropped; likewise, 15 samples give one byte and not
  // two.
  EXPECT_EQ(hs::bits_to_bytes("\x80\x7F"), "");
  EXPECT_EQ(hs::bits_to_bytes(std::string(15, '\x80')).size(), 1u);
  EXPECT_EQ(hs::bits_to_bytes(std::string("\x7F\x80\x7F\x80\x7F\x80\x7F\x80", 8)), "\x55");
  std::string container = "VESK";
  // Four bytes are 32 bits in a 6 by 6 image. The four surplus samples do not make a whole byte,
  // so they add nothing to the result.
  EXPECT_EQ(hs::bits_to_bytes(hs::container_to_pixels(container, "bw1").pixels).substr(0, 4), container);
}

// ---------------------------------------------------------------- PNG codec

struct PngCase {
  int color_type, bit_depth, bpp;
};
// Greyscale, RGB and RGBA at 8 bits, and RGBA at 16 bits. Other pairs must be refused, as the
// cases in ChunkWalkRules show.
const std::vector<PngCase> kPairs = {{0, 8, 1}, {2, 8, 3}, {6, 8, 4}, {6, 16, 8}};

TEST(HolographicPng, RoundTripEveryPairAndLayout) {
  fs::path dir = temp_dir();
  for (const auto& pair : kPairs) {
    std::string pixels;
    // A step of 37 makes neighbouring bytes differ, so swapped rows, pixels or channels would
    // break the comparison.
    for (int i = 0; i < 5 * 3 * pair.bpp; ++i) pixels.push_back(static_cast<char>(i * 37 + pair.color_type));
    fs::path p = dir / ("pair" + std::to_string(pair.color_type) + "_" + std::to_string(pair.bit_depth) + ".png");
    hs::write_png(p.string(), 5, 3, pair.color_type, pair.bit_depth, pixels);
    hs::PngImage img = hs::read_png(p.string());
    EXPECT_EQ(img.width, 5);
    EXPECT_EQ(img.height, 3);
    EXPECT_EQ(img.color_type, pair.color_type);
    EXPECT_EQ(img.bit_depth, pair.bit_depth);
    EXPECT_EQ(img.pixels, pixels);
    // Exactly signature, IHDR, one IDAT, IEND: 57 bytes around the stream.
    std::string file = slurp(p);
    // The stream starts at 41, after the 8-byte signature, the 25-byte IHDR and the IDAT length
    // and type. Behind it stand a 4-byte CRC and the 12-byte IEND, so 41 + 16 = 57 bytes are not
    // stream.
    std::string stream = file.substr(41, file.size() - 57);
    EXPECT_EQ(file.substr(33, 8), be32(static_cast<std::uint32_t>(stream.size())) + "IDAT");
    EXPECT_EQ(file.substr(file.size() - 12), std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
    // Inflating and compressing again must give the same bytes, which pins the compression
    // settings as well as the content. SIZE_MAX lifts the output bound for this check.
    EXPECT_EQ(stream, zlib(hs::bounded_inflate(stream, SIZE_MAX)));  // zlib level 9 exactly
  }
  // 1x1 greyscale: the raster is 00 and the byte.
  std::string one = hs::encode_png(1, 1, 0, 8, "\x7B");
  EXPECT_EQ(hs::bounded_inflate(one.substr(41, one.size() - 57), 2), std::string("\0\x7B", 2));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "pair0_8.png").c_str(), &st), 0);
  // The written file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}

// A 2 by 2 RGB image needs 2 * 2 * 3 = 12 bytes. One byte fewer and one byte more are both
// refused, so a long buffer is not silently cut.
TEST(HolographicPng, WriterRefusesWrongBufferAndLeavesNoFile) {
  fs::path dir = temp_dir();
  fs::path p = dir / "x.png";
  EXPECT_EQ(message_of([&] { hs::write_png(p.string(), 2, 2, 2, 8, std::string(11, 'a')); }),
            "Pixel payload has 11 bytes, expected 12");
  EXPECT_EQ(message_of([&] { hs::write_png(p.string(), 2, 2, 2, 8, std::string(13, 'a')); }),
            "Pixel payload has 13 bytes, expected 12");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(fs::is_empty(dir));  // no temporary file left either
  fs::remove_all(dir);
}

TEST(HolographicPng, DimensionLimit) {
  // encode_png accepts a side of 8193, which is how the test gets an oversized file; the limit is
  // applied when reading. The next check shows that 8192 itself is allowed.
  std::string wide = hs::encode_png(8193, 1, 0, 8, std::string(8193, 'a'));
  EXPECT_EQ(message_of([&] { hs::decode_png(wide); }), "PNG dimensions 8193x1 exceed the VESK-HS/1 limit of 8192px per side");
  EXPECT_EQ(hs::decode_png(hs::encode_png(8192, 1, 0, 8, std::string(8192, 'a'))).width, 8192);
  // This file has no IDAT, yet the error names the dimensions, so the size check comes before the
  // raster data is looked at. A side of zero shares the message for sides that are too large.
  std::string zero = png_of({ihdr(0, 1, 8, 0), hs::png_chunk("IEND", "")});
  EXPECT_EQ(message_of([&] { hs::decode_png(zero); }), "PNG dimensions 0x1 exceed the VESK-HS/1 limit of 8192px per side");
}

// Covers how the reader walks the chunks: which ones it gathers, which it passes over, where it
// stops and in what order it reports trouble.
TEST(HolographicPng, ChunkWalkRules) {
  const std::string raster("\0\x11\x22\x33", 4);  // 1x1 RGB
  const std::string idat = hs::png_chunk("IDAT", zlib(raster));
  const std::string end = hs::png_chunk("IEND", "");
  // Several IDAT chunks with ancillary chunks between them, IDAT before IHDR too.
  std::string stream = zlib(raster);
  // The zlib stream is cut after 3 and after 5 bytes, and its first piece stands before IHDR. The
  // pieces must be joined in file order before inflating, and the stream cannot be judged until
  // the whole walk is done.
  std::string split = png_of({hs::png_chunk("IDAT", stream.substr(0, 3)), ihdr(1, 1, 8, 2),
                              hs::png_chunk("tEXt", "k\0v"), hs::png_chunk("IDAT", stream.substr(3, 2)),
                              hs::png_chunk("gAMA", be32(45455)), hs::png_chunk("IDAT", stream.substr(5)), end});
  EXPECT_EQ(hs::decode_png(split).pixels, "\x11\x22\x33");
  // Bytes after IEND are not read; no IEND is fine when the last chunk ends the file.
  EXPECT_EQ(hs::decode_png(png_of({ihdr(1, 1, 8, 2), idat, end}) + "garbage").pixels, "\x11\x22\x33");
  EXPECT_EQ(hs::decode_png(png_of({ihdr(1, 1, 8, 2), idat})).pixels, "\x11\x22\x33");
  // A second IHDR replaces the first.
  EXPECT_EQ(hs::decode_png(png_of({ihdr(5, 5, 8, 6), ihdr(1, 1, 8, 2), idat, end})).width, 1);
  // The reverse of the case above: a good IHDR followed by an unsupported one is refused, because
  // the later header is the one that counts.
  EXPECT_EQ(message_of([&] { hs::decode_png(png_of({ihdr(1, 1, 8, 2), ihdr(1, 1, 4, 2), idat, end})); }),
            "Unsupported PNG encoding for VESK-HS/1");

  std::string bad_crc = hs::png_chunk("tIME", "1234567");
  // Flips one bit in the last CRC byte. tIME is not needed to decode the image, so this shows that
  // the checksum is verified for ancillary chunks too.
  bad_crc.back() ^= 1;
  struct Case {
    std::string file;
    std::string message;
  };
  // D and A are written as hex escapes because, as plain letters after \xC9, they would be read as
  // more hex digits. The type is not valid UTF-8, and the message must show its first byte as the
  // replacement character U+FFFD.
  std::string bad_type = hs::png_chunk(std::string("\xC9\x44\x41T", 4), "x");
  bad_type.back() ^= 1;
  // The cases also fix the order of checks. IEND ends the walk, so an IHDR behind it counts as
  // missing. A palette image at depth 1 fails on its depth, while one at depth 8 gets as far as
  // the colour type. Depth 16 is a known depth, so its refusal names the colour type it requires.
  const std::vector<Case> cases = {
      {"GIF89a", "VESK-HS/1 only supports lossless PNG surfaces"},
      {"\x89PN", "VESK-HS/1 only supports lossless PNG surfaces"},
      {std::string(hs::PNG_SIGNATURE), "PNG is missing IHDR metadata"},
      {png_of({end, ihdr(1, 1, 8, 2), idat}), "PNG is missing IHDR metadata"},
      {png_of({ihdr(1, 1, 8, 2), bad_crc, idat, end}), "PNG chunk CRC mismatch: tIME"},
      {png_of({ihdr(1, 1, 8, 2), bad_type}), "PNG chunk CRC mismatch: \xEF\xBF\xBD" "DAT"},
      {png_of({ihdr(1, 1, 8, 2, 1), idat, end}), "Unsupported PNG encoding for VESK-HS/1"},
      {png_of({ihdr(1, 1, 4, 0), idat, end}), "Unsupported PNG encoding for VESK-HS/1"},
      {png_of({ihdr(1, 1, 1, 3), idat, end}), "Unsupported PNG encoding for VESK-HS/1"},
      {png_of({ihdr(1, 1, 8, 3), idat, end}), "Unsupported PNG color type for VESK-HS/1: 3"},
      {png_of({ihdr(1, 1, 8, 4), idat, end}), "Unsupported PNG color type for VESK-HS/1: 4"},
      {png_of({ihdr(1, 1, 16, 0), idat, end}), "VESK-HS/1 16-bit surfaces require RGBA color type"},
      {png_of({ihdr(1, 1, 16, 2), idat, end}), "VESK-HS/1 16-bit surfaces require RGBA color type"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { hs::decode_png(c.file); }), c.message) << c.message;

  // Truncated chunks and a wrong IHDR length fail in the fixed-layout unpacking.
  std::string whole = png_of({ihdr(1, 1, 8, 2), idat, end});
  // Two bytes after the signature are too few for a chunk's four-byte length. The next cut ends
  // two bytes into the IDAT data, before its CRC.
  EXPECT_THROW(hs::decode_png(whole.substr(0, 8 + 2)), hs::PngStructError);
  EXPECT_THROW(hs::decode_png(whole.substr(0, 8 + 25 + 10)), hs::PngStructError);
  // The chunk and its CRC are sound, but five data bytes cannot be unpacked as the 13-byte header.
  EXPECT_THROW(hs::decode_png(png_of({hs::png_chunk("IHDR", "short")})), hs::PngStructError);
  // The CRC matches here, so the fault surfaces in the inflater and keeps its own error type.
  EXPECT_THROW(hs::decode_png(png_of({ihdr(1, 1, 8, 2), hs::png_chunk("IDAT", "not zlib"), end})),
               vesk::lossless::ZlibError);
}

TEST(HolographicPng, InflationBounds) {
  // 2x2 greyscale: expected raw (2 + 1) * 2 = 6 bytes.
  const std::string head = ihdr(2, 2, 8, 0);
  const std::string end = hs::png_chunk("IEND", "");
  // Each row is one filter byte followed by two samples. Exactly six bytes is the accepted size,
  // and the next check adds a single byte and is refused.
  EXPECT_EQ(hs::decode_png(png_of({head, hs::png_chunk("IDAT", zlib(std::string("\0ab\0cd", 6))), end})).pixels,
            "abcd");
  EXPECT_EQ(message_of([&] {
              hs::decode_png(png_of({head, hs::png_chunk("IDAT", zlib(std::string("\0ab\0cde", 7))), end}));
            }),
            "PNG IDAT inflates beyond the declared raster size (possible image bomb)");
  // A bomb: megabytes of zeros in a few kilobytes of stream, under a small raster.
  EXPECT_EQ(message_of([&] {
              // The raw data is 8 MiB of zeros against an expected six bytes. Bounding the output
              // means inflation can stop early instead of first building the whole buffer.
              hs::decode_png(png_of({head, hs::png_chunk("IDAT", zlib(std::string(8 << 20, '\0'))), end}));
            }),
            "PNG IDAT inflates beyond the declared raster size (possible image bomb)");
  // A short raster is refused before any row is read, whatever filter it would use.
  for (std::string raw : {std::string(), std::string("\0ab\0c", 5), std::string("\4ab\4", 4)}) {
    EXPECT_EQ(message_of([&] { hs::decode_png(png_of({head, hs::png_chunk("IDAT", zlib(raw)), end})); }),
              "PNG IDAT data end before the declared raster is complete");
  }
  // With no IDAT chunk the gathered stream is empty, which is reported as a short raster and not
  // as a zlib error.
  EXPECT_EQ(message_of([&] { hs::decode_png(png_of({head, end})); }),
            "PNG IDAT data end before the declared raster is complete");
  // A stream cut short yields what it decoded (then the raster is short).
  std::string stream = zlib(std::string("\0ab\0cd", 6));
  // The last four bytes of a zlib stream are its Adler-32 checksum. Without them the six data
  // bytes are still returned, because a missing end is not an error at this level.
  EXPECT_EQ(hs::bounded_inflate(stream.substr(0, stream.size() - 4), 6), std::string("\0ab\0cd", 6));
  // A complete but wrong checksum does fail. The byte sum is 1 + 97 + 98 + 99 + 100 = 395, or 018B
  // in hex, so the true last byte is 8B and 01 cannot match.
  EXPECT_THROW(hs::bounded_inflate(stream.substr(0, stream.size() - 1) + "\x01", 6), vesk::lossless::ZlibError);
  // The gathered IDAT input is capped too, before it is read.
  EXPECT_EQ(hs::idat_input_limit(6), 12u + 65536u);
  std::string huge = be32(0x7FFFFFF0) + "IDAT";
  EXPECT_EQ(message_of([&] { hs::decode_png(png_of({head, huge + std::string(100, '\0')})); }),
            "unpack requires a buffer of 4 bytes");  // the length runs past the file
  // The stream is complete and inflates to the right size, but the 70000 bytes behind it push the
  // input above the cap of 65548. The cap therefore counts compressed bytes as gathered, used or
  // not.
  std::string padded = stream + std::string(70000, '\0');
  EXPECT_EQ(message_of([&] { hs::decode_png(png_of({head, hs::png_chunk("IDAT", padded), end})); }),
            "PNG IDAT data exceed the size the declared raster allows");
}

// Row r is encoded with filter type r, so five rows cover None, Sub, Up, Average and Paeth in one
// image. Each filter predicts from the true pixels, which are what the decoder has already
// restored by then.
TEST(HolographicPng, Filters) {
  // 3x5 RGBA: one row per filter type, encoded by hand against the true pixels.
  const int w = 3, h = 5, bpp = 4, stride = w * bpp;
  std::string pixels;
  for (int i = 0; i < stride * h; ++i) pixels.push_back(static_cast<char>((i * 89 + 250) & 0xFF));
  std::string raw;
  auto at = [&](int r, int i) -> int {
    // Neighbours left of the first pixel or above the first row count as 0, as the PNG filters
    // require.
    if (r < 0 || i < 0) return 0;
    // The cast keeps bytes of 80 and above positive; as signed values they would spoil the average
    // and the Paeth distances.
    return static_cast<unsigned char>(pixels[r * stride + i]);
  };
  for (int r = 0; r < h; ++r) {
    raw.push_back(static_cast<char>(r));
    for (int i = 0; i < stride; ++i) {
      // a is the same channel one pixel to the left, b the byte above and c the byte above and to
      // the left. The step to the left is bpp bytes, not one.
      int x = at(r, i), a = at(r, i - bpp), b = at(r - 1, i), c = at(r - 1, i - bpp);
      int pred = r == 0 ? 0 : r == 1 ? a : r == 2 ? b : r == 3 ? (a + b) / 2 : hs::paeth(a, b, c);
      // The difference is stored modulo 256. In row 1 at byte 6, x is 60 and a is 216, so -156 is
      // stored as 100, and the decoder gets 60 back from 216 + 100 = 316.
      raw.push_back(static_cast<char>((x - pred) & 0xFF));
    }
  }
  EXPECT_EQ(hs::unfilter_png(raw, w, h, bpp, stride), pixels);
  // Overwrites the filter byte of the first row with the first value outside the valid range of 0
  // to 4.
  raw[0] = 5;
  EXPECT_EQ(message_of([&] { hs::unfilter_png(raw, w, h, bpp, stride); }), "Unsupported PNG filter type: 5");
  // In the first row up and upper-left are 0: Up copies, Average halves
  // the left byte, Paeth takes it whole.
  EXPECT_EQ(hs::unfilter_png(std::string("\2\x10\x20", 3), 2, 1, 1, 2), "\x10\x20");
  // The second byte is 20 plus half of the restored 10, which gives 28 in hex. The Paeth line
  // below adds the whole 10 and gets 30.
  EXPECT_EQ(hs::unfilter_png(std::string("\3\x10\x20", 3), 2, 1, 1, 2), "\x10\x28");
  EXPECT_EQ(hs::unfilter_png(std::string("\4\x10\x20", 3), 2, 1, 1, 2), "\x10\x30");
  // Sub with two bytes per pixel: the third byte adds the first, 01 + 10 = 11, and the fourth adds
  // the second, 02 + 20 = 22.
  EXPECT_EQ(hs::unfilter_png(std::string("\1\x10\x20\x01\x02", 5), 4, 1, 2, 4), "\x10\x20\x11\x22");
  // Average halves the sum 255 + 255 before adding.
  EXPECT_EQ(hs::unfilter_png(std::string("\0\xFF\xFF\3\x80\x01", 6), 2, 2, 1, 2), std::string("\xFF\xFF\xFF\0", 4));
  // Paeth's ties go left, then up, then upper-left.
  EXPECT_EQ(hs::paeth(10, 10, 10), 10);
  // The predictor takes whichever of a, b and c is nearest to a + b - c. Here that is 1 + 2 - 1 =
  // 2, so up wins.
  EXPECT_EQ(hs::paeth(1, 2, 1), 2);
  EXPECT_EQ(hs::paeth(5, 9, 7), 7);
  EXPECT_EQ(hs::paeth(3, 7, 5), 5);
  EXPECT_EQ(hs::paeth(4, 6, 5), 5);
  // The estimate is 200 + 0 - 100 = 100, which is c exactly. For 9, 1, 0 below it is 10, and the
  // left value 9 is nearest.
  EXPECT_EQ(hs::paeth(200, 0, 100), 100);
  EXPECT_EQ(hs::paeth(9, 1, 0), 9);
}

// ---------------------------------------------------------------- surface operations

class HolographicSurface : public ::testing::Test {
 protected:
  // Each test gets a directory of its own, so fixed names such as "doc.png" cannot clash between
  // tests or parallel runs.
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  // Gives a path as the string that the surface functions take; it does not create the file.
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
  // Clears the limit for the whole test, so a value in the caller's environment cannot change the
  // results. As a member it is set before SetUp runs and restored after TearDown.
  EnvGuard env_{"VESK_SURFACE_MAX_PAYLOAD_BYTES", nullptr};
};

TEST_F(HolographicSurface, EncodeDecodeEveryMode) {
  std::string payload;
  // The second byte is 83, a UTF-8 continuation byte with nothing before it, so automatic
  // detection must settle on "bytes". The values also run through the full byte range, zeros
  // included.
  for (int i = 0; i < 1000; ++i) payload.push_back(static_cast<char>(i * 131));
  for (const char* mode : {"bw1", "rgb", "rgb24", "rgba32", "rgba64"}) {
    std::string p = at(std::string(mode) + ".png");
    hs::SurfaceArtifact a = hs::encode_surface(payload, p, mode);
    // The artifact records the normalized name, so a surface encoded as "rgb" reports "rgb24".
    EXPECT_EQ(a.mode, hs::normalize_surface_mode(mode));
    EXPECT_EQ(a.payload_format, "bytes");
    EXPECT_EQ(a.surface_bytes, static_cast<std::int64_t>(fs::file_size(p)));
    EXPECT_EQ(a.capacity_bytes, hs::capacity_bytes(a.width, a.height, mode));
    // The ratio compares the payload alone with the capacity. The header takes room as well, so it
    // stays below 1 even in a full image.
    EXPECT_LT(a.capacity_used_ratio(), 1.0);
    hs::SurfacePayload d = hs::decode_surface(p);
    EXPECT_EQ(d.payload, payload);
    EXPECT_EQ(d.mode, a.mode);
    EXPECT_EQ(d.payload_sha256, vp::sha256_hex(payload));
    EXPECT_EQ(d.metadata["contract"], "direct_read_visual_container");
    EXPECT_TRUE(hs::verify_surface(p).ok);
  }
}

TEST_F(HolographicSurface, GoldenArtifact) {
  hs::SurfaceArtifact a = hs::encode_surface("hello", at("five.png"));
  EXPECT_EQ(a.width, 9);
  EXPECT_EQ(a.height, 9);
  EXPECT_EQ(a.capacity_bytes, 243);
  // The container without its payload: 241 - 5 = 236 bytes.
  EXPECT_EQ(a.overhead_bytes, 236);
  EXPECT_EQ(a.source_ref, "");
  Value d = a.to_dict();
  // 5 / 243 is 0.0205761..., rounded to six places in the dictionary.
  EXPECT_EQ(d["capacity_used_ratio"], 0.020576);
  std::vector<std::string> keys;
  // Compares the keys in iteration order, because the order of the output is part of the contract
  // and not just the set of names.
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "path", "mode", "payload_format", "payload_bytes",
                                            "payload_sha256", "surface_bytes", "width", "height", "capacity_bytes",
                                            "overhead_bytes", "capacity_used_ratio", "source_ref"}));
  hs::SurfaceArtifact third = a;
  third.payload_bytes = 1;
  third.capacity_bytes = 3;
  EXPECT_EQ(third.to_dict()["capacity_used_ratio"], 0.333333);
  // A capacity of zero must give a ratio of 0.0 and not a division by zero. inspect_surface relies
  // on the same result for a mode it has no capacity for.
  third.capacity_bytes = 0;
  EXPECT_EQ(third.capacity_used_ratio(), 0.0);
}

TEST_F(HolographicSurface, EncodeAdmission) {
  std::string p = at("refused.png");
  // Mode and format names are case-sensitive: "RGB24" and "mirl" are refused although "rgb24" and
  // "MIRL" are valid.
  EXPECT_EQ(message_of([&] { hs::encode_surface("x", p, "RGB24"); }), "Unsupported holographic surface mode: RGB24");
  EXPECT_EQ(message_of([&] { hs::encode_surface("x", p, "rgb24", "mirl"); }),
            "Unsupported holographic payload format: mirl");
  {
    EnvGuard env("VESK_SURFACE_MAX_PAYLOAD_BYTES", "10");
    // The limit is inclusive and counts payload bytes only. Ten bytes pass under a limit of 10
    // although the container around them is far larger.
    EXPECT_EQ(hs::encode_surface(std::string(10, 'a'), at("ten.png")).payload_bytes, 10);
    EXPECT_EQ(message_of([&] { hs::encode_surface(std::string(11, 'a'), p); }),
              "Holographic surface payload exceeds configured limit: 11 bytes > 10 bytes");
  }
  {
    EnvGuard env("VESK_SURFACE_MAX_PAYLOAD_BYTES", "-1");
    // A bad setting stops the encoding with its own message instead of falling back to the
    // default.
    EXPECT_EQ(message_of([&] { hs::encode_surface("x", p); }), "VESK_SURFACE_MAX_PAYLOAD_BYTES must be non-negative");
  }
  // A side above 8192 could never be read back: refused before anything is written.
  std::string big(8 * 1024 * 1024 + 1, 'b');
  EXPECT_EQ(message_of([&] { hs::encode_surface(big, p, "bw1"); }),
            "PNG dimensions 8193x8192 exceed the VESK-HS/1 limit of 8192px per side");
  EXPECT_FALSE(fs::exists(p));
  // A declared format is trusted.
  EXPECT_EQ(hs::encode_surface("\xFF\x00", at("m.png"), "rgb24", "MIRL").payload_format, "MIRL");
}

TEST_F(HolographicSurface, PathsDirectoriesAndReplacement) {
  std::string nested = (dir_ / "a" / "b" / "surface.png").string();
  // The doubled slash and the "." must vanish from the reported path, so that two spellings of one
  // file give the same result in both encoding and decoding.
  std::string messy = dir_.string() + "//a/./b/surface.png";
  hs::SurfaceArtifact a = hs::encode_surface("first", messy, "rgb24", "auto", std::string_view("src"));
  EXPECT_EQ(a.path, nested);
  EXPECT_EQ(a.source_ref, "src");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  // Parent directories that the encoder creates are open to their owner only, matching the 0600
  // mode of the files.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Encoding over an existing surface replaces it as a whole; the new payload must come back with
  // nothing of the first one left.
  hs::encode_surface("second, longer payload", nested);
  EXPECT_EQ(hs::decode_surface(messy).payload, "second, longer payload");
  EXPECT_EQ(hs::decode_surface(messy).path, nested);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "a" / "b")) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left beside the surface
  // A parent that is a file fails with the file system's error.
  spit(dir_ / "plain", "x");
  // A directory cannot be created below a regular file, and the failure must arrive as OSError.
  EXPECT_THROW(hs::encode_surface("x", (dir_ / "plain" / "s.png").string()), vp::OSError);
}

TEST_F(HolographicSurface, DecodeRefusals) {
  // Neither JPEG file exists, and the refusal still comes, so the suffix is tested before the file
  // is opened. The test ignores case, as "JPG" shows.
  EXPECT_EQ(message_of([&] { hs::decode_surface(at("photo.JPG")); }),
            "VESK-HS/1 refuses lossy JPEG surfaces for exact memory");
  EXPECT_EQ(message_of([&] { hs::decode_surface(at("photo.jpeg")); }),
            "VESK-HS/1 refuses lossy JPEG surfaces for exact memory");
  EXPECT_THROW(hs::decode_surface(at("missing.png")), vp::FileNotFoundError);
  // JPEG bytes under a .png name pass the suffix test and are caught by the PNG signature instead.
  spit(dir_ / "jpeg.png", "\xFF\xD8\xFF\xE0 JFIF");
  EXPECT_EQ(message_of([&] { hs::decode_surface(at("jpeg.png")); }), "VESK-HS/1 only supports lossless PNG surfaces");
  // A photograph-like PNG without a container.
  hs::write_png(at("photo.png"), 4, 4, 2, 8, std::string(48, '\x42'));
  EXPECT_EQ(message_of([&] { hs::decode_surface(at("photo.png")); }), "PNG does not contain a VESK-HS/1 surface");
}

// Headers are written by hand here because build_container computes the hash itself and so cannot
// produce a mismatch, a foreign mode or extra keys.
TEST_F(HolographicSurface, HashMismatchVerifyAndInspect) {
  const std::string wrong(64, 'a');
  const std::string payload = "exact memory";
  std::string header = "{\"contract\":\"direct_read_visual_container\",\"format\":\"VESK-HS/1\",\"mode\":\"rgb\","
                       "\"payload_bytes\":12,\"payload_format\":\"bytes\",\"payload_sha256\":\"" + wrong + "\"}";
  std::string container = std::string(hs::SURFACE_MAGIC_BYTES) + be32(static_cast<std::uint32_t>(header.size())) +
                          header + payload;
  hs::PackedPixels px = hs::container_to_pixels(container, "rgb24");
  hs::write_png(at("tampered.png"), px.width, px.height, px.color_type, px.bit_depth, px.pixels);
  const std::string message = "Holographic surface hash mismatch: expected " + wrong + ", got " + vp::sha256_hex(payload);
  EXPECT_EQ(message_of([&] { hs::decode_surface(at("tampered.png")); }), message);
  // decode_surface and inspect_surface throw on a mismatch, while verify_surface catches the same
  // error and returns its text in the errors list.
  hs::SurfaceVerification v = hs::verify_surface(at("tampered.png"));
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.errors, std::vector<std::string>{message});
  EXPECT_EQ(v.to_dict()["status"], "FAIL");
  EXPECT_EQ(message_of([&] { hs::inspect_surface(at("tampered.png")); }), message);

  hs::SurfaceVerification missing = hs::verify_surface(dir_.string() + "//nope.png");
  EXPECT_FALSE(missing.ok);
  // The path is reported just as it was passed in, doubled slash included, while the error text
  // below carries the normalized one.
  EXPECT_EQ(missing.path, dir_.string() + "//nope.png");
  EXPECT_EQ(missing.errors,
            std::vector<std::string>{"[Errno 2] No such file or directory: '" + at("nope.png") + "'"});
  // Nothing was decoded, so the mode is null rather than an empty string.
  EXPECT_EQ(missing.to_dict()["mode"], nullptr);

  // A stored "rgb" mode reads back as "rgb24", and the header without
  // source_ref inspects as "".
  header = "{\"format\":\"VESK-HS/1\",\"mode\":\"rgb\",\"payload_bytes\":12,\"payload_format\":\"bytes\","
           "\"payload_sha256\":\"" + vp::sha256_hex(payload) + "\",\"extra\":[1]}";
  container = std::string(hs::SURFACE_MAGIC_BYTES) + be32(static_cast<std::uint32_t>(header.size())) + header + payload;
  px = hs::container_to_pixels(container, "rgb24");
  hs::write_png(at("foreign.png"), px.width, px.height, px.color_type, px.bit_depth, px.pixels);
  hs::SurfacePayload d = hs::decode_surface(at("foreign.png"));
  EXPECT_EQ(d.mode, "rgb24");
  // Header keys that the reader does not know are kept in the metadata and not dropped or refused.
  EXPECT_EQ(d.metadata["extra"], Value::array({1}));
  Value info = hs::inspect_surface(at("foreign.png"));
  EXPECT_EQ(info["source_ref"], "");
  EXPECT_EQ(info["overhead_bytes"], nullptr);
  // This hash covers the PNG file as stored on disk, unlike payload_sha256, which covers the
  // payload bytes.
  EXPECT_EQ(info["surface_sha256"], vp::sha256_hex(slurp(dir_ / "foreign.png")));
  EXPECT_EQ(info["surface_bytes"], static_cast<std::int64_t>(fs::file_size(dir_ / "foreign.png")));
  EXPECT_EQ(info.size(), 15u);
  hs::SurfaceVerification ok = hs::verify_surface(at("foreign.png"));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.actual_sha256, vp::sha256_hex(payload));
  EXPECT_EQ(ok.to_dict()["status"], "PASS");

  // A header mode outside the capacity table inspects with capacity 0.
  header = "{\"format\":\"VESK-HS/1\",\"mode\":\"cmyk\",\"payload_bytes\":12,\"payload_format\":\"bytes\","
           "\"payload_sha256\":\"" + vp::sha256_hex(payload) + "\"}";
  container = std::string(hs::SURFACE_MAGIC_BYTES) + be32(static_cast<std::uint32_t>(header.size())) + header + payload;
  // The pixels are packed as rgba32 although the header says "cmyk". Reading works because the
  // layout comes from the PNG header, while the capacity is looked up by the mode in the metadata
  // and comes out as 0.
  px = hs::container_to_pixels(container, "rgba32");
  hs::write_png(at("cmyk.png"), px.width, px.height, px.color_type, px.bit_depth, px.pixels);
  info = hs::inspect_surface(at("cmyk.png"));
  EXPECT_EQ(info["capacity_bytes"], 0);
  EXPECT_EQ(info["capacity_used_ratio"], 0.0);
}

TEST_F(HolographicSurface, GreyscaleFromAnotherEncoderReadsLikeBw1) {
  hs::BuiltContainer built = hs::build_container("grey bits", "bw1", "bytes", "");
  hs::PackedPixels px = hs::container_to_pixels(built.container, "bw1");
  // Another encoder's samples: lighter than black, darker than white, same sides of 127.
  for (char& c : px.pixels) c = c ? '\xC8' : '\x64';
  hs::write_png(at("grey.png"), px.width, px.height, 0, 8, px.pixels);
  EXPECT_EQ(hs::decode_surface(at("grey.png")).payload, "grey bits");
}

TEST_F(HolographicSurface, PayloadTypes) {
  hs::SurfacePayload p;
  p.payload = "\xFF\xFE";
  EXPECT_THROW(p.text(), vp::UnicodeDecodeError);
  // With the flag set, the payload appears either as text or as hex, and the other key is null.
  // Bytes that are not UTF-8 go to hex, so to_dict does not throw where text() does.
  Value d = p.to_dict(true);
  EXPECT_EQ(d["payload_text"], nullptr);
  EXPECT_EQ(d["payload_hex"], "fffe");
  EXPECT_EQ(p.to_dict().size(), 9u);
  p.payload = "text";
  d = p.to_dict(true);
  EXPECT_EQ(d["payload_text"], "text");
  EXPECT_EQ(d["payload_hex"], nullptr);
  hs::SurfaceQueryResult q;
  EXPECT_EQ(q.to_dict()["context"], nullptr);
  EXPECT_EQ(q.to_dict()["format"], "VESK-HS/1");
}

TEST_F(HolographicSurface, QueryAndContextOfReadableDocuments) {
  std::string text = "The cache layer keeps hot records.\n\nEviction of the cache runs hourly.\n\nUnrelated words.\n";
  // Compressed to a VESK-RC/1 document, which the next line stores with no declared format, so
  // detection is tested along with the query.
  vesk::lossless::ReadableCompressionArtifact doc = vesk::lossless::compress_text_readable(text, "local://doc");
  hs::encode_surface(doc.machine_text, at("doc.png"));
  EXPECT_EQ(hs::decode_surface(at("doc.png")).payload_format, "VESK-RC/1");
  hs::SurfaceQueryResult r = hs::query_surface(at("doc.png"), "cache", 3);
  EXPECT_EQ(r.payload_format, "VESK-RC/1");
  // The surface must add nothing of its own: its hits equal those of the same query run directly
  // on the document.
  EXPECT_EQ(r.hits, vesk::lossless::query_readable_compressed(doc.machine_text, "cache", 3).to_dict()["hits"]);
  ASSERT_FALSE(r.hits.empty());
  Value ctx = hs::context_surface(at("doc.png"), "cache", 240);
  EXPECT_EQ(ctx["payload_format"], "VESK-RC/1");
  EXPECT_EQ(ctx["context"]["budget"], 240);
  const Value& snippets = ctx["context"]["snippets"];
  // A budget of 240 allows two snippets, by the rule that BudgetLimits checks.
  EXPECT_LE(snippets.size(), 2u);
  std::int64_t cost = 0;
  for (const auto& s : snippets) {
    std::string t = s.get<std::string>();
    EXPECT_TRUE(t.empty() || (t.back() != ' ' && t.back() != '\n'));
    // The cost is a quarter of the snippet's bytes, rounded down but at least 1: 41 bytes cost 10
    // and 3 bytes cost 1. The snippets must be trimmed before they are measured for the sums to
    // agree.
    cost += std::max<std::int64_t>(1, static_cast<std::int64_t>(t.size()) / 4);
  }
  EXPECT_EQ(ctx["context"]["token_cost"], cost);

  // Detected as VESK-LX/1, a format that surfaces can store but not search. Query and context
  // refuse it with the same words.
  hs::encode_surface("VESK-LX/1 machine", at("lx.png"));
  const std::string refusal = "Surface query requires MIRL or VESK-RC/1 payloads, got VESK-LX/1";
  EXPECT_EQ(message_of([&] { hs::query_surface(at("lx.png"), "q"); }), refusal);
  EXPECT_EQ(message_of([&] { hs::context_surface(at("lx.png"), "q"); }), refusal);
}

TEST_F(HolographicSurface, MirlPayloadsThatDoNotParse) {
  // Declared MIRL over text that is no record text fails in the record reader,
  // over bytes that are no UTF-8 in the text decoding; context fails the same way.
  hs::encode_surface("CLM|c1|{}\n\nnot a record line", at("lines.png"), "rgb24", "MIRL");
  hs::encode_surface("CLM|c1|{\"a\":\"\xFF\"}", at("bytes.png"), "rgb24", "MIRL");
  // The unary plus turns each lambda into a plain function pointer. Without it the two have
  // different types and the list could not be deduced.
  for (auto call : {+[](const std::string& p) { hs::query_surface(p, "q"); },
                    +[](const std::string& p) { hs::context_surface(p, "q"); }}) {
    // rfind with position 0 is a starts-with test, so the rest of the message is left open.
    EXPECT_EQ(message_of([&] { call(at("lines.png")); }).rfind("MIRL line 2", 0), 0u);
    EXPECT_THROW(call(at("bytes.png")), vp::UnicodeDecodeError);
  }
}

TEST_F(HolographicSurface, QueryAndContextOfMirlRecords) {
  const std::string text =
      "CLM|clm:cache|{\"attrs\":{\"object\":\"every hour, caf\\u00e9 included\",\"predicate\":\"evicts\","
      "\"subject\":\"cache\"},\"created_at\":\"2025-01-01T00:00:00+00:00\","
      "\"updated_at\":\"2025-01-01T00:00:00+00:00\"}\n\n"
      "CLM|clm:db|{\"attrs\":{\"object\":\"records\",\"predicate\":\"stores\",\"subject\":\"database\"},"
      "\"created_at\":\"2025-01-01T00:00:00+00:00\",\"updated_at\":\"2025-01-01T00:00:00+00:00\"}\n"
      "EVT|evt:flush|{\"attrs\":{\"action\":\"cache flush\"},\"created_at\":\"2025-01-01T00:00:00+00:00\","
      "\"updated_at\":\"2025-01-01T00:00:00+00:00\"}\n";
  hs::SurfaceArtifact a = hs::encode_surface(text, at("records.png"));
  ASSERT_EQ(a.payload_format, "MIRL");
  const vesk::mirl::IRBatch batch = vesk::mirl::IRBatch::from_text(text);
  // The direct search is the reference for what the surface returns. Its limit of 2 equals the one
  // that a budget of 240 gives, so the same candidates also serve for the context check below.
  const vesk::mirl::SearchResult expected = hs::surface_search(batch, "cache eviction", 2);
  // Without at least one candidate, the loop below would pass without checking anything.
  ASSERT_FALSE(expected.candidates.empty());

  hs::SurfaceQueryResult r = hs::query_surface(at("records.png"), "cache eviction", 2);
  EXPECT_EQ(r.payload_format, "MIRL");
  ASSERT_EQ(r.hits.size(), expected.candidates.size());
  for (std::size_t i = 0; i < r.hits.size(); ++i) {
    const Value hit = r.hits[i];
    const Value cand = expected.candidates[i].to_dict();
    std::vector<std::string> keys;
    for (auto it = hit.begin(); it != hit.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"record_id", "record_type", "score", "text", "reasons"}));
    EXPECT_EQ(hit["record_id"], cand["record"]["id"]);
    EXPECT_EQ(hit["record_type"], cand["record"]["kind"]);
    EXPECT_EQ(hit["score"], cand["score"]);
    EXPECT_EQ(hit["reasons"], cand["reasons"]);
    const std::string hit_text = hit["text"].get<std::string>();
    // The text is parsed before comparing, because key order and spacing may differ while the
    // record is the same. The following lines pin the spelling itself: a space after commas and
    // colons, and ASCII only.
    EXPECT_TRUE(vp::py_equal(vp::json_loads(hit_text), cand["record"])) << hit_text;
    EXPECT_NE(hit_text.find("\", \""), std::string::npos);
    EXPECT_NE(hit_text.find("\": "), std::string::npos);
    for (unsigned char c : hit_text) EXPECT_LT(c, 0x80);
  }
  // The accented word occurs in just one record, so it is enough that one of the hits shows it in
  // escaped form.
  bool escaped = false;
  for (const auto& hit : r.hits) escaped |= hit["text"].get<std::string>().find("caf\\u00e9") != std::string::npos;
  EXPECT_TRUE(escaped);

  Value ctx = hs::context_surface(at("records.png"), "cache eviction", 240);
  EXPECT_EQ(ctx["payload_format"], "MIRL");
  std::vector<vesk::mirl::MIRLRecord> records;
  for (const auto& c : expected.candidates) records.push_back(c.record);
  // Packs the expected records directly, with the same budget, to compare with what
  // context_surface produced.
  Value pack = hs::surface_pack(records, 240).to_dict();
  Value got = ctx["context"];
  // created_at is removed from both sides because the two packs come from separate calls and their
  // times need not agree.
  got.erase("created_at");
  pack.erase("created_at");
  EXPECT_EQ(got, pack);
  EXPECT_EQ(got["lens"], "holographic");
  EXPECT_EQ(got["mode"], "context");
  EXPECT_EQ(got["budget"], 240);
}

// One snippet per 120 units of budget, rounded down and held between 1 and 10: 240 gives 2, 239
// gives 1, and 5000 would give 41 but stops at 10. Zero and negative budgets still allow one.
TEST(HolographicContext, BudgetLimits) {
  for (auto [budget, limit] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {1200, 10}, {600, 5}, {240, 2}, {239, 1}, {119, 1}, {0, 1}, {-5, 1}, {5000, 10}}) {
    EXPECT_EQ(hs::context_limit(budget), limit) << budget;
  }
}

}  // namespace
