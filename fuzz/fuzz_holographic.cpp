// Fuzzes the surface readers of outside bytes: the PNG reader (chunk walk,
// CRCs, IHDR tests, capped inflation, unfiltering), the VESK-HS/1 container
// parser and the bit unpacking. The first input byte picks the road:
//   0: the bytes as a PNG file;
//   1: the bytes as a PNG file after every chunk's CRC has been recomputed,
//      so mutations reach the IHDR, IDAT and filter code behind the CRC test;
//   2: the bytes as a container;
//   3: the bytes as a filtered raster of a small geometry named by two bytes.
// Every road may only fail with one of the system's own exceptions.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_runtime/holographic/surface.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace {

namespace hs = vesk::holographic;

template <class F>
void expect_clean(F&& f) {
  try {
    f();
  } catch (const vesk::py::Exception&) {
    // ValueError, KeyError, struct and zlib errors: the documented failures.
  }
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::string with_fixed_crcs(std::string file) {
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::uint32_t length = be32(file, at);
    if (length > file.size() - at - 12) break;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), length + 4);
    for (int i = 0; i < 4; ++i) file[at + 8 + length + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
    at += 12 + length;
  }
  return file;
}

void decode_and_parse(std::string_view file) {
  hs::PngImage img = hs::decode_png(file);
  std::string container = img.color_type == 0 ? hs::bits_to_bytes(img.pixels) : img.pixels;
  hs::parse_container(container);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      expect_clean([&] { decode_and_parse(input); });
      break;
    case 1:
      expect_clean([&] { decode_and_parse(with_fixed_crcs(std::string(input))); });
      break;
    case 2:
      expect_clean([&] { hs::parse_container(input); });
      expect_clean([&] { hs::detect_payload_format(input); });
      break;
    default:
      if (input.size() >= 2) {
        const int bpp = 1 + (static_cast<unsigned char>(input[0]) % 8);
        const std::int64_t width = 1 + static_cast<unsigned char>(input[1]) % 16;
        const std::int64_t stride = width * bpp;
        const std::int64_t height = static_cast<std::int64_t>(input.size() - 2) / (stride + 1) + 1;
        expect_clean([&] { hs::unfilter_png(input.substr(2), width, height, bpp, stride); });
      }
      break;
  }
  return 0;
}
