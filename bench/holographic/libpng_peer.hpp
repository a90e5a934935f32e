// libpng as the reference PNG codec beside the surfaces' own: in-memory
// encoding at a chosen zlib level and filter set, and decoding to the raw
// samples as the file stores them (no transforms: 16-bit samples keep their
// big-endian byte order, greyscale stays one channel). Used by the real-tool
// tests and the surface benchmark; header-only, needs -lpng.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::libpng_peer {

struct Image {
  std::uint32_t width = 0, height = 0;
  int color_type = 0, bit_depth = 0;
  std::string pixels;
};

namespace detail {

inline void on_error(png_structp png, png_const_charp message) {
  auto* out = static_cast<std::string*>(png_get_error_ptr(png));
  if (out) *out = message;
  png_longjmp(png, 1);
}
inline void on_warning(png_structp, png_const_charp) {}

struct Reader {
  std::string_view data;
  std::size_t at = 0;
};
inline void read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->data.size() - r->at < n) png_error(png, "read past the end of the file");
  std::memcpy(out, r->data.data() + r->at, n);
  r->at += n;
}
inline void write_fn(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
inline void flush_fn(png_structp) {}

inline int channels(int color_type) { return color_type == 6 ? 4 : color_type == 2 ? 3 : color_type == 4 ? 2 : 1; }

}  // namespace detail

// Encodes a non-interlaced image; `filters` is a PNG_FILTER_* mask
// (PNG_FILTER_NONE for filter 0 on every row, PNG_ALL_FILTERS for libpng's
// adaptive choice); `idat_bytes` sets the compression buffer, so the stream
// is split into IDAT chunks of that size. Throws std::runtime_error.
inline std::string encode(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                          std::string_view pixels, int level = 9, int filters = PNG_FILTER_NONE,
                          std::size_t idat_bytes = 0) {
  std::string error, out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, detail::on_error, detail::on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) throw std::runtime_error("libpng: out of memory");
  const std::size_t stride =
      static_cast<std::size_t>(width) * detail::channels(color_type) * (bit_depth == 16 ? 2 : 1);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(const_cast<char*>(pixels.data() + y * stride));
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng: " + error);
  }
  png_set_write_fn(png, &out, detail::write_fn, detail::flush_fn);
  png_set_compression_level(png, level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  if (idat_bytes > 0) png_set_compression_buffer_size(png, idat_bytes);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Decodes a PNG file held in memory to its raw samples. Throws std::runtime_error.
inline Image decode(std::string_view file) {
  std::string error;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, detail::on_error, detail::on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) throw std::runtime_error("libpng: out of memory");
  detail::Reader reader{file, 0};
  Image img;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw std::runtime_error("libpng: " + error);
  }
  png_set_read_fn(png, &reader, detail::read_fn);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  img.width = png_get_image_width(png, info);
  img.height = png_get_image_height(png, info);
  img.color_type = png_get_color_type(png, info);
  img.bit_depth = png_get_bit_depth(png, info);
  const std::size_t stride = png_get_rowbytes(png, info);
  img.pixels.assign(stride * img.height, '\0');
  rows.resize(img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) rows[y] = reinterpret_cast<png_bytep>(img.pixels.data() + y * stride);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

}  // namespace vesk::libpng_peer
