// Surfaces against real PNG tools: files written by vesk pass pngcheck and
// decode to the same samples with libpng and with ImageMagick; files written
// by libpng and ImageMagick (several IDAT chunks, adaptive filters, ancillary
// chunks) read correctly in vesk's reader where the format admits them, and
// the rest are refused with the reader's messages. The tool paths come from
// the build (VESK_PNGCHECK, VESK_IM_CONVERT); a missing tool skips its tests.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/holographic/libpng_peer.hpp"
#include "tests/cpp/holographic/surface_test_files.hpp"
#include "vesk_runtime/holographic/surface.hpp"

#ifndef VESK_PNGCHECK
#define VESK_PNGCHECK ""
#endif
#ifndef VESK_IM_CONVERT
#define VESK_IM_CONVERT ""
#endif

namespace {

namespace hs = vesk::holographic;
namespace peer = vesk::libpng_peer;
namespace fs = std::filesystem;

// CMake's find_program leaves a value ending in NOTFOUND when its search fails, so that text
// counts as a missing tool just as a path that does not exist does. The tests turn a false result
// into a skip, not a failure.
bool tool_present(const std::string& path) { return !path.empty() && path.find("NOTFOUND") == std::string::npos && fs::exists(path); }

const std::string kPngcheck = VESK_PNGCHECK;
const std::string kConvert = VESK_IM_CONVERT;

fs::path temp_dir() { return surface_test::temp_dir("surface-tools"); }
using surface_test::slurp;
using surface_test::spit;

// Wraps a string as one POSIX shell word. Inside single quotes the shell gives no character a
// special meaning except the closing quote, so a quote in the input closes the word, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line (paths quoted by the caller); returns (exit status, standard output).
std::pair<int, std::string> run(const std::string& command) {
  // The redirect folds standard error into the pipe, so a tool's own complaint ends up in the
  // returned text and is printed by the status assertions. It is appended to the end, so it
  // applies to the last command of the line.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // Waits for the child to end. The loop above has read to end of file by now, so the child cannot
  // be stuck writing to a full pipe.
  int status = ::pclose(pipe);
  // The wait status packs exit code and signal together. A child killed by a signal has no exit
  // code and is reported as -1, the same value as a failed popen, so callers that compare with 0
  // catch both.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A payload with structure and noise, so every filter gets used by adaptive encoders.
std::string sample_payload(std::size_t n, unsigned seed) {
  std::string out;
  out.reserve(n);
  // The xorshift steps below map zero to zero, so the state must not start there; the added 1
  // makes seed 0 start from 1. The same seed yields the same bytes on each run.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Each third byte is a ramp over the low eight bits of its index, the other two are noise.
    // Index 3 gives 3, and index 258 wraps to 2.
    out.push_back(i % 3 == 0 ? static_cast<char>(i & 0xFF) : static_cast<char>(x & 0xFF));
  }
  return out;
}

// Our pixel buffer widened to 8- or 16-bit RGBA, as ImageMagick writes raw RGBA.
std::string as_rgba(const hs::PngImage& img) {
  std::string out;
  // Counts pixels, not bytes; the loop scales the index by the bytes per pixel of each layout.
  const std::size_t pixels = static_cast<std::size_t>(img.width * img.height);
  for (std::size_t i = 0; i < pixels; ++i) {
    // Grey is taken as one byte per pixel and repeated into red, green and blue with an opaque
    // alpha. A pixel of 0x40 becomes 40 40 40 FF.
    if (img.color_type == 0) {
      char v = img.pixels[i];
      out += {v, v, v, '\xFF'};
    } else if (img.color_type == 2) {
      out.append(img.pixels, i * 3, 3);
      out.push_back('\xFF');
    } else {
      // What is left already carries alpha, so the bytes are copied unchanged: four per pixel at 8
      // bits, eight at 16 bits. Pixel 2 of a 16-bit image starts at byte 16.
      out.append(img.pixels, i * (img.bit_depth == 16 ? 8 : 4), img.bit_depth == 16 ? 8 : 4);
    }
  }
  return out;
}

// Gives each test a scratch directory. TearDown also runs after a failed ASSERT or a skip, because
// those leave only the test body, so the files are removed in those cases too.
class SurfaceTools : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

const char* const kModes[] = {"bw1", "rgb24", "rgba32", "rgba64"};

// Writes twelve files, four modes by three payload sizes, and puts each through two independent
// judges: pngcheck for the chunk structure, libpng for the decoded samples.
TEST_F(SurfaceTools, SurfacesPassPngcheckAndDecodeAlikeWithLibpng) {
  if (!tool_present(kPngcheck)) GTEST_SKIP() << "pngcheck not found";
  for (const char* mode : kModes) {
    // The sizes cover an empty payload, one of a few bytes and one that runs a single byte past
    // 4096.
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{4097}}) {
      fs::path p = dir_ / (std::string(mode) + "-" + std::to_string(size) + ".png");
      hs::encode_surface(sample_payload(size, 7), p.string(), mode);
      auto [status, out] = run(quoted(kPngcheck) + " -v " + quoted(p.string()));
      EXPECT_EQ(status, 0) << out;
      // The exit status is not relied on alone; the report must also carry pngcheck's success
      // text.
      EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;

      hs::PngImage ours = hs::read_png(p.string());
      peer::Image theirs = peer::decode(slurp(p));
      EXPECT_EQ(theirs.width, ours.width);
      EXPECT_EQ(theirs.height, ours.height);
      EXPECT_EQ(theirs.color_type, ours.color_type);
      EXPECT_EQ(theirs.bit_depth, ours.bit_depth);
      // Comparing inside EXPECT_TRUE keeps a mismatch from dumping both binary buffers into the
      // log; the mode and size identify the case instead.
      EXPECT_TRUE(theirs.pixels == ours.pixels) << mode << " " << size;
    }
  }
}

TEST_F(SurfaceTools, ImageMagickDecodesSurfacesToTheSameSamples) {
  if (!tool_present(kConvert)) GTEST_SKIP() << "ImageMagick convert not found";
  for (const char* mode : kModes) {
    fs::path p = dir_ / (std::string(mode) + ".png");
    hs::encode_surface(sample_payload(3000, 11), p.string(), mode);
    hs::PngImage ours = hs::read_png(p.string());
    const char* depth = ours.bit_depth == 16 ? "16" : "8";
    fs::path raw = dir_ / (std::string(mode) + ".rgba");
    // PNG stores 16-bit samples high byte first, so the raw output is requested in MSB order to
    // match the reader's buffer byte for byte. The RGBA: prefix, not the file extension, selects
    // the raw format.
    auto [status, out] = run(quoted(kConvert) + " " + quoted(p.string()) + " -depth " + depth + " -endian MSB " +
                             quoted("RGBA:" + raw.string()));
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(slurp(raw) == as_rgba(ours)) << mode;
  }
}

// Runs the other way round: ImageMagick encodes known raw samples and the reader must return
// exactly those, then agree with libpng on the same file.
TEST_F(SurfaceTools, ImageMagickFilesWithSplitIdatAndAdaptiveFiltersReadCorrectly) {
  if (!tool_present(kConvert) || !tool_present(kPngcheck)) GTEST_SKIP() << "ImageMagick or pngcheck not found";
  struct Case {
    const char* name;
    const char* raw_format;  // ImageMagick's raw input
    int channels, depth, color_type;
    const char* output;  // format prefix and options
  };
  const Case cases[] = {
      {"rgb8", "rgb", 3, 8, 2, "PNG24:"},
      {"rgba8", "rgba", 4, 8, 6, "PNG32:"},
      {"rgba16", "rgba", 4, 16, 6, "PNG64:"},
      {"grey8", "gray", 1, 8, 0, "PNG:"},
  };
  const int w = 300, h = 200;
  for (const auto& c : cases) {
    const std::size_t sample_bytes = static_cast<std::size_t>(c.depth / 8);
    // The raw input has no header, so its length must match the geometry exactly. For rgba16 that
    // is 300 * 200 * 4 * 2 = 480000 bytes, for grey8 60000.
    const std::string pixels = sample_payload(static_cast<std::size_t>(w) * h * c.channels * sample_bytes, 3);
    fs::path raw = dir_ / (std::string(c.name) + ".raw");
    fs::path png = dir_ / (std::string(c.name) + ".png");
    spit(raw, pixels);
    std::string options = " -define png:compression-filter=5 -define png:compression-level=9";
    // The plain PNG: prefix leaves colour type and depth to ImageMagick, while PNG24:, PNG32: and
    // PNG64: fix them, so grey has both pinned here.
    if (c.color_type == 0) options += " -define png:color-type=0 -define png:bit-depth=8";
    // Size, depth and byte order stand before the input name because ImageMagick needs them to
    // interpret headerless samples.
    auto [status, out] = run(quoted(kConvert) + " -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth " +
                             std::to_string(c.depth) + " -endian MSB " + quoted(std::string(c.raw_format) + ":" +
                                                                                raw.string()) +
                             options + " " + quoted(std::string(c.output) + png.string()));
    ASSERT_EQ(status, 0) << out;
    // The file really is split into several IDAT chunks and carries ancillary chunks.
    auto [check_status, listing] = run(quoted(kPngcheck) + " -v " + quoted(png.string()));
    ASSERT_EQ(check_status, 0) << listing;
    std::size_t idats = 0;
    for (std::size_t at = listing.find("chunk IDAT"); at != std::string::npos; at = listing.find("chunk IDAT", at + 1)) {
      ++idats;
    }
    // Guards the purpose of the test: with a single IDAT chunk the reader's joining of chunks
    // would go unexercised and the checks below would prove less.
    EXPECT_GT(idats, 1u) << c.name;
    hs::PngImage img = hs::read_png(png.string());
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    EXPECT_EQ(img.color_type, c.color_type) << c.name;
    EXPECT_EQ(img.bit_depth, c.depth) << c.name;
    EXPECT_TRUE(img.pixels == pixels) << c.name;
    EXPECT_TRUE(img.pixels == peer::decode(slurp(png)).pixels) << c.name;
  }
}

// The payload must survive a rewrite by another encoder, which may change filters, compression and
// chunks as long as the samples stay the same.
TEST_F(SurfaceTools, SurfacesReencodedByImageMagickStillDecode) {
  if (!tool_present(kConvert)) GTEST_SKIP() << "ImageMagick convert not found";
  const std::string payload = sample_payload(60000, 5);
  const std::pair<const char*, const char*> modes[] = {
      {"rgb24", "PNG24:"}, {"rgba32", "PNG32:"}, {"rgba64", "PNG64:"}, {"bw1", "PNG:"}};
  for (auto [mode, prefix] : modes) {
    fs::path src = dir_ / (std::string(mode) + ".png");
    fs::path again = dir_ / (std::string(mode) + "-im.png");
    hs::encode_surface(payload, src.string(), mode);
    std::string options = " -define png:compression-filter=5";
    if (std::string_view(mode) == "bw1") options += " -define png:color-type=0 -define png:bit-depth=8";
    auto [status, out] = run(quoted(kConvert) + " " + quoted(src.string()) + options + " " +
                             quoted(std::string(prefix) + again.string()));
    ASSERT_EQ(status, 0) << out;
    // Shows that the file was really rewritten; a plain copy would pass the payload check without
    // testing anything.
    EXPECT_NE(slurp(again), slurp(src));
    EXPECT_TRUE(hs::decode_surface(again.string()).payload == payload) << mode;
  }
}

TEST_F(SurfaceTools, ForeignLayoutsTheFormatRefuses) {
  if (!tool_present(kConvert)) GTEST_SKIP() << "ImageMagick convert not found";
  fs::path raw = dir_ / "in.raw";
  spit(raw, sample_payload(64 * 64 * 3, 9));
  const std::string in = " -size 64x64 -depth 8 " + quoted("rgb:" + raw.string()) + " ";
  // Each entry pairs the output arguments with the exact refusal expected. The order must follow
  // the files array below, since the second loop matches them by index.
  const std::pair<std::string, std::string> cases[] = {
      {"-interlace PNG " + quoted("PNG24:" + (dir_ / "interlaced.png").string()),
       "Unsupported PNG encoding for VESK-HS/1"},
      {"-colors 16 -define png:bit-depth=8 " + quoted("PNG8:" + (dir_ / "palette.png").string()),
       "Unsupported PNG color type for VESK-HS/1: 3"},
      {"-depth 16 " + quoted("PNG48:" + (dir_ / "rgb16.png").string()),
       "VESK-HS/1 16-bit surfaces require RGBA color type"},
  };
  for (const auto& [args, message] : cases) {
    auto [status, out] = run(quoted(kConvert) + in + args);
    ASSERT_EQ(status, 0) << out;
  }
  const char* files[] = {"interlaced.png", "palette.png", "rgb16.png"};
  for (std::size_t i = 0; i < 3; ++i) {
    try {
      hs::read_png((dir_ / files[i]).string());
      // A non-fatal failure, so the remaining files are still tried. An exception of another type
      // is not caught here and fails the test.
      ADD_FAILURE() << files[i] << " was accepted";
    } catch (const vesk::py::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), cases[i].second);
    }
  }
}

// Needs no outside tool, so it has no skip. Four layouts by six filter settings give 24 images,
// decoded straight from memory.
TEST_F(SurfaceTools, LibpngFilesWithEveryFilterAndSmallIdatChunks) {
  struct Pair {
    // bpp is bytes per whole pixel, for example 8 for RGBA at 16 bits. It sets the length of the
    // sample buffer.
    int color_type, bit_depth, bpp;
  };
  for (const Pair& pair : {Pair{0, 8, 1}, Pair{2, 8, 3}, Pair{6, 8, 4}, Pair{6, 16, 8}}) {
    const std::uint32_t w = 97, h = 61;
    const std::string pixels = sample_payload(static_cast<std::size_t>(w) * h * pair.bpp, 13);
    // A single flag holds libpng to one filter type, so each unfiltering path is tested by itself;
    // PNG_ALL_FILTERS lets it choose row by row, which mixes them in one image.
    for (int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                        PNG_ALL_FILTERS}) {
      std::string file = peer::encode(w, h, pair.color_type, pair.bit_depth, pixels, 6, filters, 512);
      hs::PngImage img = hs::decode_png(file);
      EXPECT_TRUE(img.pixels == pixels) << pair.color_type << "/" << pair.bit_depth << " filters " << filters;
    }
  }
}

}  // namespace
