// The byte layer of VESK-LX/1: RFC 1924 Base85 and the three codecs.
//
// The compressors use the settings the format names (zlib level 9, bzip2
// level 9, xz preset 9 | extreme with CRC-64) so that the bytes, and with
// them the variant a search prefers, equal what the host's zlib, bz2 and lzma
// modules write. The decompressors follow those modules' one-shot functions:
// the same acceptance of trailing and concatenated data and the same error
// classes and words, plus an output limit (see formats.hpp).
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/lossless/internal.hpp"

namespace vesk::lossless {
namespace {

namespace vp = vesk::py;

// A digit's value is its position here, so "0" is 0, "A" is 10 and "~" is 84. Reordering the
// string changes both directions, since the decoding table is built from it.
constexpr char kB85Alphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";

// Inverts the alphabet at compile time. Bytes outside it keep -1, which b85decode reports as a bad
// character. The loop stops at 85 so that the string's closing NUL does not become a digit.
constexpr std::array<int, 256> make_b85_table() {
  std::array<int, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 85; ++i) table[static_cast<unsigned char>(kB85Alphabet[i])] = i;
  return table;
}
constexpr std::array<int, 256> kB85Table = make_b85_table();

// Growing output buffer that refuses to pass `limit` bytes.
class BoundedOutput {
 public:
  // Callers alternate reserve and commit: reserve hands out free space, the codec writes into it,
  // and commit records how much was written. The limit counts committed bytes, not the size of the
  // buffer.
  explicit BoundedOutput(std::size_t limit) : limit_(limit) {}

  // Makes room for the next write and returns (pointer, size) of the free space.
  std::pair<char*, std::size_t> reserve() {
    // Grows only when the buffer is full, by 64 KiB or half its size, whichever is more. With a
    // limit of 100,000 the buffer goes from 0 to 65,536 and then to 100,001 bytes. A limit of 10
    // still gets 65,536 bytes at first, and commit does the refusing. Growth may move the buffer,
    // so pointers from earlier calls are then dead.
    if (used_ == buf_.size()) {
      if (used_ > limit_) throw_limit();
      std::size_t grow = std::max<std::size_t>(std::size_t{64} << 10, buf_.size() / 2);
      // One byte past the limit is enough to tell that the limit is exceeded.
      std::size_t cap = limit_ == SIZE_MAX ? SIZE_MAX : limit_ + 1;
      // Compares by subtraction because the sum of size and growth could wrap around when the cap
      // is near SIZE_MAX.
      std::size_t target = buf_.size() > cap - std::min(cap, grow) ? cap : buf_.size() + grow;
      if (target <= buf_.size()) throw_limit();
      buf_.resize(target);
    }
    return {buf_.data() + used_, buf_.size() - used_};
  }
  // Exactly limit bytes pass and one more throws. The count must not exceed the size reserve
  // returned.
  void commit(std::size_t n) {
    used_ += n;
    if (used_ > limit_) throw_limit();
  }
  std::size_t used() const noexcept { return used_; }
  // Drops what was written after `size` bytes (a stream that failed).
  void truncate(std::size_t size) noexcept { used_ = std::min(used_, size); }
  // Cuts off the unused tail, including anything truncate dropped, and moves the buffer out, so
  // this is the last call on the object.
  std::string take() {
    buf_.resize(used_);
    return std::move(buf_);
  }

 private:
  [[noreturn]] void throw_limit() const {
    detail::output_limit_exceeded("Lossless", limit_);
  }
  std::size_t limit_;
  std::size_t used_ = 0;
  std::string buf_;
};

// ---------------------------------------------------------------- zlib

std::string zlib_compress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw ZlibError("Error -2 while compressing data: inconsistent stream state");
  }
  // The bound depends on the stream's settings, so it is asked for after deflateInit2. Should it
  // fall short, the loop grows the string.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t in_left = data.size();
  std::size_t produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // zlib counts input and output in uInt, so both are handed over in slices of at most 1 GiB.
    // next_in is set only once because deflate advances it itself; avail_in is set again on each
    // turn from what is left.
    std::size_t chunk_in = std::min<std::size_t>(in_left, 1u << 30);
    zs.avail_in = static_cast<uInt>(chunk_in);
    if (produced == out.size()) out.resize(out.size() + (out.size() / 2) + 64);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    std::size_t avail = std::min<std::size_t>(out.size() - produced, 1u << 30);
    zs.avail_out = static_cast<uInt>(avail);
    // Z_FINISH is used only when the slice holds the whole rest. With 2.5 GiB of input, the slices
    // of 1 GiB run with Z_NO_FLUSH and the final half with Z_FINISH. As in_left never grows, the
    // flag does not fall back once set, and empty input starts with Z_FINISH.
    rc = deflate(&zs, in_left == chunk_in ? Z_FINISH : Z_NO_FLUSH);
    produced += avail - zs.avail_out;
    in_left -= chunk_in - zs.avail_in;
    // Other codes, such as Z_BUF_ERROR for lack of room, lead to another turn, where the output
    // grows if it is full.
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      throw ZlibError("Error -2 while compressing data: inconsistent stream state");
    }
  }
  deflateEnd(&zs);
  out.resize(produced);
  return out;
}

[[noreturn]] void throw_zlib(const z_stream& zs, int err) { raise_zlib_decompress_error(err, zs.msg); }

std::string zlib_decompress(std::string_view data, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, MAX_WBITS) != Z_OK) throw std::bad_alloc();
  // Releases the inflate state on each way out, including an exception from the output limit. It
  // is declared after the init check, so it runs only for a stream that was set up.
  struct Guard {
    z_stream* zs;
    ~Guard() { inflateEnd(zs); }
  } guard{&zs};
  BoundedOutput out(limit);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t in_left = data.size();
  for (;;) {
    std::size_t chunk_in = std::min<std::size_t>(in_left, 1u << 30);
    zs.avail_in = static_cast<uInt>(chunk_in);
    auto [ptr, room] = out.reserve();
    room = std::min<std::size_t>(room, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(ptr);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    in_left -= chunk_in - zs.avail_in;
    // Output is committed before the return code is looked at, so the bytes of the final call are
    // kept and passing the limit is reported ahead of a data error from the same call.
    out.commit(room - zs.avail_out);
    if (rc == Z_STREAM_END) break;  // bytes after the stream are ignored
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;  // only out of room
    // The slice is used up but more input remains, so the next turn supplies it.
    if (rc == Z_BUF_ERROR && in_left > 0) continue;
    // A Z_BUF_ERROR that gets here had room for output and no input left, which means a truncated
    // stream. Empty input ends here too, with "Error -5 while decompressing data: incomplete or
    // truncated stream".
    throw_zlib(zs, rc);
  }
  return out.take();
}

// ---------------------------------------------------------------- bzip2

std::string bz2_compress(std::string_view data) {
  bz_stream bs{};
  if (BZ2_bzCompressInit(&bs, 9, 0, 0) != BZ_OK) throw std::bad_alloc();
  // Allows for 1% growth plus 600 bytes, so 1,000 bytes of input start with 1,610 bytes of output
  // space.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  std::size_t produced = 0;
  std::size_t in_pos = 0;
  for (;;) {
    std::size_t chunk_in = std::min<std::size_t>(data.size() - in_pos, 1u << 30);
    // Once the finishing call has been made, libbzip2 expects the same remaining input on the
    // calls that follow. Recomputing the slice from in_pos gives exactly that, and last stays
    // true.
    bool last = in_pos + chunk_in == data.size();
    bs.next_in = const_cast<char*>(data.data() + in_pos);
    bs.avail_in = static_cast<unsigned>(chunk_in);
    if (produced == out.size()) out.resize(out.size() + out.size() / 2 + 64);
    std::size_t avail = std::min<std::size_t>(out.size() - produced, 1u << 30);
    bs.next_out = out.data() + produced;
    bs.avail_out = static_cast<unsigned>(avail);
    int rc = BZ2_bzCompress(&bs, last ? BZ_FINISH : BZ_RUN);
    produced += avail - bs.avail_out;
    in_pos += chunk_in - bs.avail_in;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
      BZ2_bzCompressEnd(&bs);
      throw vp::RuntimeError("Internal error - Invalid sequence of commands sent to libbzip2");
    }
  }
  BZ2_bzCompressEnd(&bs);
  out.resize(produced);
  return out;
}

// The class chosen here steers bz2_decompress: data errors become OSError, which it accepts
// quietly after a first good stream, while the other classes pass through to the caller.
[[noreturn]] void throw_bz2(int rc) {
  switch (rc) {
    case BZ_PARAM_ERROR: throw vp::ValueError("Internal error - invalid parameters passed to libbzip2");
    case BZ_MEM_ERROR: throw std::bad_alloc();
    case BZ_DATA_ERROR:
    case BZ_DATA_ERROR_MAGIC: throw vp::OSError("Invalid data stream");
    case BZ_IO_ERROR: throw vp::OSError("Unknown I/O error");
    case BZ_SEQUENCE_ERROR: throw vp::RuntimeError("Internal error - Invalid sequence of commands sent to libbzip2");
    case BZ_CONFIG_ERROR: throw vp::ValueError("libbzip2 was not compiled correctly");
    default: throw vp::RuntimeError("Unrecognized error from libbzip2: " + std::to_string(rc));
  }
}

// Decompresses one stream from `data`, appending to `out`. Returns the number
// of input bytes used; throws the codec error or the truncation ValueError.
std::size_t bz2_decompress_stream(std::string_view data, BoundedOutput& out) {
  bz_stream bs{};
  int init = BZ2_bzDecompressInit(&bs, 0, 0);
  if (init != BZ_OK) throw_bz2(init);
  struct Guard {
    bz_stream* bs;
    ~Guard() { BZ2_bzDecompressEnd(bs); }
  } guard{&bs};
  std::size_t in_pos = 0;
  for (;;) {
    std::size_t chunk_in = std::min<std::size_t>(data.size() - in_pos, 1u << 30);
    bs.next_in = const_cast<char*>(data.data() + in_pos);
    bs.avail_in = static_cast<unsigned>(chunk_in);
    auto [ptr, room] = out.reserve();
    room = std::min<std::size_t>(room, 1u << 30);
    bs.next_out = ptr;
    bs.avail_out = static_cast<unsigned>(room);
    int rc = BZ2_bzDecompress(&bs);
    in_pos += chunk_in - bs.avail_in;
    out.commit(room - bs.avail_out);
    // Tested before the check for spent input, because a stream may end exactly at the last byte.
    if (rc == BZ_STREAM_END) return in_pos;
    if (rc != BZ_OK) throw_bz2(rc);
    // Spent input alone does not prove truncation: with the output space full, the decoder may
    // still hold data, so another turn follows. Only spare room with no input left means that the
    // end marker is missing.
    if (in_pos == data.size() && bs.avail_out > 0) {
      throw vp::ValueError("Compressed data ended before the end-of-stream marker was reached");
    }
  }
}

// Decodes concatenated streams into one buffer, so the limit applies to their total. Empty input
// never enters the loop and gives an empty result, whereas the zlib and lzma functions throw on
// it.
std::string bz2_decompress(std::string_view data, std::size_t limit) {
  BoundedOutput out(limit);
  bool first = true;
  while (!data.empty()) {
    std::size_t used;
    std::size_t before = out.used();
    try {
      used = bz2_decompress_stream(data, out);
    } catch (const vp::OSError&) {
      // Leftover bytes that are not a bzip2 stream end the data quietly.
      if (first) throw;
      // The failed stream may have written some output before its error; going back to the mark
      // leaves only the output of complete streams. A later stream that is cut short raises
      // ValueError instead, which is not caught here.
      out.truncate(before);
      break;
    }
    first = false;
    data.remove_prefix(used);
  }
  return out.take();
}

// ---------------------------------------------------------------- xz / lzma

[[noreturn]] void throw_lzma(lzma_ret rc) {
  switch (rc) {
    case LZMA_UNSUPPORTED_CHECK: throw LzmaError("Unsupported integrity check");
    case LZMA_MEM_ERROR: throw std::bad_alloc();
    case LZMA_MEMLIMIT_ERROR: throw LzmaError("Memory usage limit exceeded");
    case LZMA_FORMAT_ERROR: throw LzmaError("Input format not supported by decoder");
    case LZMA_OPTIONS_ERROR: throw LzmaError("Invalid or unsupported options");
    case LZMA_DATA_ERROR: throw LzmaError("Corrupt input data");
    case LZMA_BUF_ERROR: throw LzmaError("Insufficient buffer space");
    case LZMA_PROG_ERROR: throw LzmaError("Internal error");
    default: throw LzmaError("Unrecognized error from liblzma: " + std::to_string(static_cast<int>(rc)));
  }
}

// Serves as a marker as well as a message: lzma_decompress compares the error text with it to
// recognise a truncated stream, so it must not be thrown for another reason.
constexpr const char* kLzmaTruncated = "Compressed data ended before the end-of-stream marker was reached";

struct LzmaGuard {
  lzma_stream* s;
  ~LzmaGuard() { lzma_end(s); }
};

std::string lzma_compress(std::string_view data) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret init = lzma_easy_encoder(&s, 9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64);
  if (init != LZMA_OK) throw_lzma(init);
  LzmaGuard guard{&s};
  // If the bound is 0 because the size is too large for it, the string starts empty and the first
  // turn of the loop grows it to 64 bytes.
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() + out.size() / 2 + 64);
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + produced);
    std::size_t avail = out.size() - produced;
    s.avail_out = avail;
    // The whole input is handed over at once, so LZMA_FINISH is right from the first call, and the
    // input fields must stay untouched until the stream ends. No slicing is needed, as liblzma
    // counts in size_t.
    lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    produced += avail - s.avail_out;
    if (rc == LZMA_STREAM_END) break;
    if (rc != LZMA_OK) throw_lzma(rc);
  }
  out.resize(produced);
  return out;
}

// The decoder's dictionary holds output already produced, so it never needs
// to be much larger than the output allowed; without this bound a 20-byte
// header could ask for a 4 GiB dictionary.
constexpr std::uint64_t kLzmaMemoryOverhead = std::uint64_t{128} << 20;

// Adds 128 MiB to the output limit, so 1 MiB of allowed output gives 129 MiB of decoder memory. A
// sum that would reach or pass UINT64_MAX becomes UINT64_MAX, which in effect means no limit.
std::uint64_t lzma_memlimit(std::size_t max_output) {
  if (max_output >= UINT64_MAX - kLzmaMemoryOverhead) return UINT64_MAX;
  return static_cast<std::uint64_t>(max_output) + kLzmaMemoryOverhead;
}

// One stream (xz or legacy lzma). Returns the input bytes used.
std::size_t lzma_decompress_stream(std::string_view data, BoundedOutput& out, std::uint64_t memlimit) {
  lzma_stream s = LZMA_STREAM_INIT;
  // The two flags make lzma_code stop and report the integrity check; those reports are turned
  // into LZMA_OK below. Without a flag for concatenation the decoder stops after one stream, and
  // lzma_decompress does the looping.
  lzma_ret init = lzma_auto_decoder(&s, memlimit, LZMA_TELL_ANY_CHECK | LZMA_TELL_NO_CHECK);
  if (init != LZMA_OK) throw_lzma(init);
  LzmaGuard guard{&s};
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  for (;;) {
    auto [ptr, room] = out.reserve();
    s.next_out = reinterpret_cast<uint8_t*>(ptr);
    s.avail_out = room;
    lzma_ret rc = lzma_code(&s, LZMA_RUN);
    out.commit(room - s.avail_out);
    // With the input spent and room left, this error means truncation. Turning it into LZMA_OK
    // lets the test at the end of the loop throw the truncation message instead of "Insufficient
    // buffer space".
    if (rc == LZMA_BUF_ERROR && s.avail_in == 0 && s.avail_out > 0) rc = LZMA_OK;
    if (rc == LZMA_GET_CHECK || rc == LZMA_NO_CHECK) rc = LZMA_OK;
    if (rc == LZMA_STREAM_END) return data.size() - s.avail_in;
    if (rc != LZMA_OK) throw_lzma(rc);
    if (s.avail_out > 0 && s.avail_in == 0) {
      throw LzmaError(kLzmaTruncated);
    }
  }
}

// The loop body runs before data is tested for emptiness, so empty input reaches the decoder and
// fails as truncated. One buffer takes the output of all streams, so they share the limit.
std::string lzma_decompress(std::string_view data, std::size_t limit) {
  BoundedOutput out(limit);
  bool first = true;
  for (;;) {
    std::size_t used;
    std::size_t before = out.used();
    try {
      used = lzma_decompress_stream(data, out, lzma_memlimit(limit));
    } catch (const LzmaError& e) {
      // Leftover bytes that are not a stream end the data quietly; a stream
      // that starts but stops short does not.
      if (first || std::strcmp(e.what(), kLzmaTruncated) == 0) throw;
      out.truncate(before);
      break;
    }
    first = false;
    data.remove_prefix(used);
    if (data.empty()) break;
  }
  return out.take();
}

// The position in LOSSLESS_CODECS selects the case in compress_codec and decompress_codec, so that
// list and both switches must keep the same order. An unknown name throws KeyError.
std::size_t codec_index(std::string_view codec) {
  for (std::size_t i = 0; i < LOSSLESS_CODECS.size(); ++i) {
    if (LOSSLESS_CODECS[i] == codec) return i;
  }
  throw vp::KeyError(std::string(codec));
}

}  // namespace

// zlib's own message takes precedence, and the words here fill in when it left none. A code
// without words, such as Z_NEED_DICT, gives just the number: "Error 2 while decompressing data".
void raise_zlib_decompress_error(int err, const char* msg) {
  if (msg == nullptr) {
    switch (err) {
      case Z_BUF_ERROR: msg = "incomplete or truncated stream"; break;
      case Z_STREAM_ERROR: msg = "inconsistent stream state"; break;
      case Z_DATA_ERROR: msg = "invalid input data"; break;
      default: break;
    }
  }
  std::string text = "Error " + std::to_string(err) + " while decompressing data";
  if (msg != nullptr) text += std::string(": ") + msg;
  throw ZlibError(text);
}

// The division test comes first because the product could wrap around to a small limit. Where it
// would overflow, the result is SIZE_MAX, and small inputs are lifted to the floor.
std::size_t default_output_limit(std::size_t input_bytes) noexcept {
  if (input_bytes > SIZE_MAX / OUTPUT_LIMIT_INPUT_MULTIPLE) return SIZE_MAX;
  return std::max(OUTPUT_LIMIT_FLOOR_BYTES, input_bytes * OUTPUT_LIMIT_INPUT_MULTIPLE);
}

// Follows the same rule as default_output_limit with a floor of its own.
std::size_t lossless_output_limit(std::size_t payload_bytes) noexcept {
  if (payload_bytes > SIZE_MAX / OUTPUT_LIMIT_INPUT_MULTIPLE) return SIZE_MAX;
  return std::max(LOSSLESS_OUTPUT_LIMIT_FLOOR_BYTES, payload_bytes * OUTPUT_LIMIT_INPUT_MULTIPLE);
}

std::string b85encode(std::string_view data) {
  std::string out;
  // Exactly the final length: 5 bytes give (25 + 3) / 4 = 7 digits, five for the full group and
  // two for the single byte left over.
  out.reserve((data.size() * 5 + 3) / 4);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::size_t r = std::min<std::size_t>(4, data.size() - i);
    std::uint32_t acc = 0;
    // Reads the group as a big-endian number, with zeros in place of missing bytes. For the single
    // byte "a" the value is 0x61000000.
    for (std::size_t j = 0; j < 4; ++j) acc = (acc << 8) | (j < r ? bytes[i + j] : 0u);
    char digits[5];
    for (int j = 4; j >= 0; --j) {
      digits[j] = kB85Alphabet[acc % 85];
      acc /= 85;
    }
    // A group of r bytes needs r + 1 digits, and the rest follow from the padding. The digits of
    // "a" begin with 31 and 14, so the output is "VE".
    out.append(digits, r + 1);
  }
  return out;
}

std::string b85decode(std::string_view text) {
  // Checks the whole text before decoding, so a non-ASCII byte is reported even when a bad ASCII
  // character stands before it.
  for (unsigned char c : text) {
    if (c >= 0x80) throw vp::ValueError("string argument should contain only ASCII characters");
  }
  std::string out;
  out.reserve(text.size() / 5 * 4 + 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    std::size_t k = std::min<std::size_t>(5, text.size() - i);
    // Needs 64 bits: five digits reach 85^5 - 1 = 4,437,053,124, which is more than 32 bits hold.
    // The range test below depends on seeing the true value.
    std::uint64_t acc = 0;
    for (std::size_t j = 0; j < 5; ++j) {
      int v = 84;  // a short final group is padded with "~"
      if (j < k) {
        v = kB85Table[static_cast<unsigned char>(text[i + j])];
        if (v < 0) throw vp::ValueError("bad base85 character at position " + std::to_string(i + j));
      }
      acc = acc * 85 + static_cast<std::uint64_t>(v);
    }
    if (acc > 0xFFFFFFFFull) {
      throw vp::ValueError("base85 overflow in hunk starting at byte " + std::to_string(i));
    }
    char group[4] = {static_cast<char>(acc >> 24), static_cast<char>(acc >> 16), static_cast<char>(acc >> 8),
                     static_cast<char>(acc)};
    // A short group of k digits yields k - 1 bytes. "VE" padded with three digits of 84 gives
    // 0x6100A151, whose first byte is "a"; the high padding keeps the lost digits from lowering
    // that byte. A single leftover digit yields no bytes.
    out.append(group, k == 5 ? 4 : k - 1);
  }
  return out;
}

std::string compress_codec(std::string_view codec, std::string_view data) {
  switch (codec_index(codec)) {
    case 0: return zlib_compress(data);
    case 1: return bz2_compress(data);
    // Covers each index after 1, so a codec added to the list needs its own case here and in
    // decompress_codec.
    default: return lzma_compress(data);
  }
}

// max_output limits the decoded bytes in total, and for the lzma decoder it also sets the memory
// limit.
std::string decompress_codec(std::string_view codec, std::string_view data, std::size_t max_output) {
  switch (codec_index(codec)) {
    case 0: return zlib_decompress(data, max_output);
    case 1: return bz2_decompress(data, max_output);
    default: return lzma_decompress(data, max_output);
  }
}

}  // namespace vesk::lossless
