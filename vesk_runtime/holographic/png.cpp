// The surfaces' own PNG codec. The writer produces one layout only
// (signature, IHDR, a single IDAT at zlib level 9 with filter 0 on every row,
// IEND); the reader accepts 8-bit greyscale, 8-bit RGB and 8- or 16-bit RGBA
// from any encoder.
//
// The reader walks the chunks through a byte source, so a file is read chunk
// by chunk and never held whole: the data of skipped chunks only pass through
// the CRC, IDAT data are gathered under a cap derived from the declared
// raster, and inflation stops at the raster's size. What the reader returns
// is therefore bounded by the IHDR, whatever the file holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "vesk_runtime/holographic/surface.hpp"
#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/paths.hpp"

namespace vesk::holographic {
namespace {

namespace vp = vesk::py;

constexpr std::size_t kReadBlock = std::size_t{1} << 16;

void unfilter_in_place(unsigned char* buf, std::size_t s, std::size_t bpp, std::size_t rows);
void require_full_raster(std::size_t have, std::size_t s, std::size_t rows);

void put_be32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t crc_update(std::uint32_t crc, std::string_view data) {
  while (!data.empty()) {
    std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
    data.remove_prefix(n);
  }
  return crc;
}

int channels_of(int color_type) { return color_type == 6 ? 4 : color_type == 2 ? 3 : 1; }

[[noreturn]] void truncated_field(std::size_t bytes) {
  throw PngStructError("unpack requires a buffer of " + std::to_string(bytes) + " bytes");
}

// Random access to the bytes of a PNG file, in memory or on disk.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly n bytes at `offset` (the caller keeps within size()).
  virtual void read(std::uint64_t offset, std::size_t n, char* out) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read(std::uint64_t offset, std::size_t n, char* out) const override {
    std::memcpy(out, bytes_.data() + offset, n);
  }

 private:
  std::string_view bytes_;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::string& path) : path_(path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) vp::raise_os_error(errno, path);
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
      int err = errno;
      ::close(fd_);
      vp::raise_os_error(err, path);
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd_);
      vp::raise_os_error(EISDIR, path);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  void read(std::uint64_t offset, std::size_t n, char* out) const override {
    while (n > 0) {
      ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        vp::raise_os_error(errno, path_);
      }
      // The file shrank while being read: the chunk is cut short.
      if (got == 0) truncated_field(4);
      out += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Header {
  std::int64_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
};

std::uint64_t expected_raw_of(const Header& h) {
  const std::uint64_t bpp = static_cast<std::uint64_t>(channels_of(h.color_type)) * (h.bit_depth == 16 ? 2 : 1);
  return (static_cast<std::uint64_t>(h.width) * bpp + 1) * static_cast<std::uint64_t>(h.height);
}

Header check_ihdr(const unsigned char* d) {
  Header h;
  h.width = be32(d);
  h.height = be32(d + 4);
  h.bit_depth = d[8];
  h.color_type = d[9];
  const int compression = d[10], filter = d[11], interlace = d[12];
  if ((h.bit_depth != 8 && h.bit_depth != 16) || compression != 0 || filter != 0 || interlace != 0) {
    throw vp::ValueError("Unsupported PNG encoding for VESK-HS/1");
  }
  if (h.color_type != 0 && h.color_type != 2 && h.color_type != 6) {
    throw vp::ValueError("Unsupported PNG color type for VESK-HS/1: " + std::to_string(h.color_type));
  }
  if (h.bit_depth == 16 && h.color_type != 6) throw vp::ValueError("VESK-HS/1 16-bit surfaces require RGBA color type");
  if (h.width <= 0 || h.width > MAX_SURFACE_DIMENSION || h.height <= 0 || h.height > MAX_SURFACE_DIMENSION) {
    throw vp::ValueError("PNG dimensions " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                         " exceed the VESK-HS/1 limit of " + std::to_string(MAX_SURFACE_DIMENSION) + "px per side");
  }
  return h;
}

// The chunk type as the host's ASCII decoding with replacement shows it.
std::string type_text(const char type[4]) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>(type[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

constexpr std::uint64_t kLargestRaster =
    static_cast<std::uint64_t>(MAX_SURFACE_DIMENSION) * (8 * static_cast<std::uint64_t>(MAX_SURFACE_DIMENSION) + 1);

[[noreturn]] void idat_too_large() {
  throw vp::ValueError("PNG IDAT data exceed the size the declared raster allows");
}

PngImage decode_source(const ByteSource& src) {
  const std::uint64_t size = src.size();
  char sig[8];
  if (size < PNG_SIGNATURE.size()) throw vp::ValueError("VESK-HS/1 only supports lossless PNG surfaces");
  src.read(0, 8, sig);
  if (std::string_view(sig, 8) != PNG_SIGNATURE) {
    throw vp::ValueError("VESK-HS/1 only supports lossless PNG surfaces");
  }
  std::optional<Header> header;
  std::string idat;
  std::string block;
  std::uint64_t offset = 8;
  while (offset < size) {
    unsigned char head[8];
    if (size - offset < 8) truncated_field(4);
    src.read(offset, 8, reinterpret_cast<char*>(head));
    const std::uint32_t length = be32(head);
    char type[4];
    std::memcpy(type, head + 4, 4);
    if (size - offset - 8 < static_cast<std::uint64_t>(length) + 4) truncated_field(4);
    const std::string_view type_view(type, 4);
    std::uint32_t crc = crc_update(0, type_view);
    unsigned char ihdr[13] = {};
    if (type_view == "IDAT") {
      // The cap falls before any byte is read, so a hostile length field
      // never turns into an allocation.
      const std::uint64_t cap = idat_input_limit(header ? expected_raw_of(*header) : kLargestRaster);
      if (idat.size() + static_cast<std::uint64_t>(length) > cap) idat_too_large();
      const std::size_t at = idat.size();
      idat.resize(at + length);
      src.read(offset + 8, length, idat.data() + at);
      crc = crc_update(crc, std::string_view(idat).substr(at));
    } else {
      for (std::uint64_t done = 0; done < length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, length - done));
        block.resize(n);
        src.read(offset + 8 + done, n, block.data());
        crc = crc_update(crc, block);
        if (type_view == "IHDR" && length == 13) std::memcpy(ihdr, block.data(), 13);
        done += n;
      }
    }
    unsigned char stored[4];
    src.read(offset + 8 + length, 4, reinterpret_cast<char*>(stored));
    if (crc != be32(stored)) throw vp::ValueError("PNG chunk CRC mismatch: " + type_text(type));
    offset += 12 + static_cast<std::uint64_t>(length);
    if (type_view == "IHDR") {
      if (length != 13) truncated_field(13);
      header = check_ihdr(ihdr);
    } else if (type_view == "IEND") {
      break;
    }
  }
  if (!header) throw vp::ValueError("PNG is missing IHDR metadata");
  const std::uint64_t expected_raw = expected_raw_of(*header);
  // IDAT chunks met before the last IHDR were gathered under the widest cap.
  if (idat.size() > idat_input_limit(expected_raw)) idat_too_large();
  std::string raw = bounded_inflate(idat, expected_raw);
  idat.clear();
  idat.shrink_to_fit();
  const int bpp = channels_of(header->color_type) * (header->bit_depth == 16 ? 2 : 1);
  const auto stride = static_cast<std::size_t>(header->width * bpp);
  const auto rows = static_cast<std::size_t>(header->height);
  require_full_raster(raw.size(), stride, rows);
  unfilter_in_place(reinterpret_cast<unsigned char*>(raw.data()), stride, static_cast<std::size_t>(bpp), rows);
  raw.resize(stride * rows);
  PngImage image;
  image.width = header->width;
  image.height = header->height;
  image.color_type = header->color_type;
  image.bit_depth = header->bit_depth;
  image.pixels = std::move(raw);
  return image;
}

}  // namespace

std::size_t idat_input_limit(std::size_t expected_raw) noexcept {
  if (expected_raw > (SIZE_MAX - (std::size_t{64} << 10)) / 2) return SIZE_MAX;
  return 2 * expected_raw + (std::size_t{64} << 10);
}

namespace {

void append_chunk(std::string& out, std::string_view chunk_type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.append(chunk_type);
  out.append(data);
  put_be32(out, crc_update(crc_update(0, chunk_type), data));
}

}  // namespace

std::string png_chunk(std::string_view chunk_type, std::string_view data) {
  std::string out;
  out.reserve(12 + chunk_type.size() + data.size());
  append_chunk(out, chunk_type, data);
  return out;
}

std::string encode_png(std::int64_t width, std::int64_t height, int color_type, int bit_depth,
                       std::string_view pixel_bytes) {
  // Exact arithmetic, so sides from outside cannot overflow the size test.
  const __int128 wide = static_cast<__int128>(width) * channels_of(color_type) * (bit_depth == 16 ? 2 : 1) * height;
  if (static_cast<__int128>(pixel_bytes.size()) != wide) {
    std::string digits;
    for (__int128 v = wide < 0 ? -wide : wide; digits.empty() || v > 0; v /= 10) {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    }
    throw vp::ValueError("Pixel payload has " + std::to_string(pixel_bytes.size()) + " bytes, expected " +
                         (wide < 0 ? "-" : "") + digits);
  }
  if (width < 0 || height < 0 || width > 0xFFFFFFFFLL || height > 0xFFFFFFFFLL) {
    throw PngStructError("'I' format requires 0 <= number <= 4294967295");
  }
  if (color_type < 0 || color_type > 255 || bit_depth < 0 || bit_depth > 255) {
    throw PngStructError("ubyte format requires 0 <= number <= 255");
  }
  const std::int64_t stride = width * channels_of(color_type) * (bit_depth == 16 ? 2 : 1);
  std::string raster;
  raster.reserve(static_cast<std::size_t>((stride + 1) * height));
  for (std::int64_t row = 0; row < height; ++row) {
    raster.push_back('\0');
    raster.append(pixel_bytes.substr(static_cast<std::size_t>(row * stride), static_cast<std::size_t>(stride)));
  }
  std::string stream = vesk::lossless::compress_codec("zlib", raster);
  raster.clear();
  raster.shrink_to_fit();

  std::string ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(width));
  put_be32(ihdr, static_cast<std::uint32_t>(height));
  const char tail[5] = {static_cast<char>(bit_depth), static_cast<char>(color_type), 0, 0, 0};
  ihdr.append(tail, 5);

  std::string file;
  file.reserve(57 + stream.size());
  file.append(PNG_SIGNATURE);
  append_chunk(file, "IHDR", ihdr);
  append_chunk(file, "IDAT", stream);
  append_chunk(file, "IEND", "");
  return file;
}

void write_png(const std::string& path, std::int64_t width, std::int64_t height, int color_type, int bit_depth,
               std::string_view pixel_bytes) {
  vp::write_file_atomic(path, encode_png(width, height, color_type, bit_depth, pixel_bytes));
}

PngImage decode_png(std::string_view file_bytes) { return decode_source(MemorySource(file_bytes)); }

PngImage read_png(const std::string& path) { return decode_source(FileSource(path)); }

std::string bounded_inflate(std::string_view data, std::size_t max_output) {
  z_stream zs{};
  if (inflateInit2(&zs, MAX_WBITS) != Z_OK) throw std::bad_alloc();
  struct Guard {
    z_stream* zs;
    ~Guard() { inflateEnd(zs); }
  } guard{&zs};
  // One byte of room past the limit tells a stream that goes on from one
  // that ends exactly there. The buffer grows with the output, so a small
  // stream under a large declared raster costs only what it inflates to.
  const std::size_t cap = max_output == SIZE_MAX ? SIZE_MAX : max_output + 1;
  std::string out;
  // Deflate expands at most about 1032 to 1, so this first size, bounded by
  // the input, usually holds the whole output without regrowth.
  const std::size_t likely = data.size() > (SIZE_MAX - (std::size_t{64} << 10)) / 1032
                                 ? SIZE_MAX
                                 : data.size() * 1032 + (std::size_t{64} << 10);
  out.resize(std::min(cap, likely));
  std::size_t produced = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t in_left = data.size();
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    const std::size_t chunk_in = std::min<std::size_t>(in_left, 1u << 30);
    const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
    zs.avail_in = static_cast<uInt>(chunk_in);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    in_left -= chunk_in - zs.avail_in;
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;  // input after the stream is ignored
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_out == 0 || in_left > 0) continue;
      break;  // the stream is cut short: keep what it decoded
    }
    vesk::lossless::raise_zlib_decompress_error(rc, zs.msg);
  }
  if (produced > max_output) {
    throw vp::ValueError("PNG IDAT inflates beyond the declared raster size (possible image bomb)");
  }
  out.resize(produced);
  return out;
}

int paeth(int left, int up, int upper_left) noexcept {
  const int estimate = left + up - upper_left;
  const int dl = std::abs(estimate - left), du = std::abs(estimate - up), dc = std::abs(estimate - upper_left);
  if (dl <= du && dl <= dc) return left;
  if (du <= dc) return up;
  return upper_left;
}

namespace {

// Undoes the filters of `rows` rows held in `buf`, each one filter byte and
// `s` bytes, writing the pixel rows from the front of the same buffer: row r
// lands at r * s, before its own filtered bytes at r * (s + 1) + 1, so every
// byte is read before anything overwrites it, and the previous reconstructed
// row stays intact beneath. The caller has checked the buffer's length.
void unfilter_in_place(unsigned char* buf, std::size_t s, std::size_t bpp, std::size_t rows) {
  for (std::size_t r = 0; r < rows; ++r) {
    const unsigned char* src = buf + r * (s + 1);
    const unsigned filter = *src++;
    unsigned char* row = buf + r * s;
    const unsigned char* prev = r == 0 ? nullptr : row - s;
    if (filter > 4) throw vp::ValueError("Unsupported PNG filter type: " + std::to_string(filter));
    if (prev == nullptr && (filter == 2 || filter == 3 || filter == 4)) {
      // The row above the first is zeros: Up is None, Average halves the
      // left byte, Paeth predicts from the left byte alone.
      if (filter == 2) {
        std::memmove(row, src, s);
        continue;
      }
      for (std::size_t i = 0; i < s; ++i) {
        const unsigned left = i >= bpp ? row[i - bpp] : 0;
        row[i] = static_cast<unsigned char>(src[i] + (filter == 3 ? left >> 1 : left));
      }
      continue;
    }
    switch (filter) {
      case 0:
        std::memmove(row, src, s);
        break;
      case 1:
        for (std::size_t i = 0; i < s; ++i) row[i] = static_cast<unsigned char>(src[i] + (i >= bpp ? row[i - bpp] : 0));
        break;
      case 2:
        for (std::size_t i = 0; i < s; ++i) row[i] = static_cast<unsigned char>(src[i] + prev[i]);
        break;
      case 3:
        for (std::size_t i = 0; i < s; ++i) {
          const unsigned left = i >= bpp ? row[i - bpp] : 0;
          row[i] = static_cast<unsigned char>(src[i] + ((left + prev[i]) >> 1));
        }
        break;
      default:
        for (std::size_t i = 0; i < s; ++i) {
          const int left = i >= bpp ? row[i - bpp] : 0;
          const int upper_left = i >= bpp ? prev[i - bpp] : 0;
          row[i] = static_cast<unsigned char>(src[i] + paeth(left, prev[i], upper_left));
        }
        break;
    }
  }
}

// A raster that ends early is refused before any row is reconstructed, so no
// filter ever reads past its end and callers always get height x stride bytes.
void require_full_raster(std::size_t have, std::size_t s, std::size_t rows) {
  if (rows > 0 && (s + 1 > have / rows || (s + 1) * rows > have)) {
    throw vp::ValueError("PNG IDAT data end before the declared raster is complete");
  }
}

}  // namespace

std::string unfilter_png(std::string_view raw, std::int64_t width, std::int64_t height, int bytes_per_pixel,
                         std::int64_t stride) {
  (void)width;
  const auto s = static_cast<std::size_t>(stride);
  const auto rows = static_cast<std::size_t>(height);
  require_full_raster(raw.size(), s, rows);
  std::string buf(raw.substr(0, (s + 1) * rows));
  unfilter_in_place(reinterpret_cast<unsigned char*>(buf.data()), s, static_cast<std::size_t>(bytes_per_pixel), rows);
  buf.resize(s * rows);
  return buf;
}

}  // namespace vesk::holographic
