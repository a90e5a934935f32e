// Token counting: the data file, the byte-level BPE encoder, and the two
// counting surfaces built on it.
//
// The data file (built from the published rank tables at build time) holds,
// per encoding, every mergeable token's bytes in rank order plus the special
// tokens. It is mapped read-only once per process; each encoding then builds
// an open-addressing hash table over those bytes. Text is split into pieces by
// the encoding's pre-tokenizer pattern (PCRE2, JIT-compiled), and each piece
// that is not itself a token is merged pair by pair, lowest rank first.
#include "vesk_runtime/tokenization.hpp"

#include <fcntl.h>
#include <pcre2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::tokenization {
namespace {

constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// The data file.

struct TableView {
  std::string name;
  std::uint32_t token_count = 0;
  const std::uint32_t* offsets = nullptr;  // token_count + 1 entries
  const unsigned char* blob = nullptr;
  std::vector<std::pair<std::string, std::uint32_t>> specials;
};

// A mapped data file. Never unmapped: encodings point into it for the life of
// the process.
struct DataFile {
  std::string path;
  const unsigned char* base = nullptr;
  std::size_t size = 0;
  std::vector<TableView> tables;
};

std::uint32_t read_u32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the file is little-endian, as is every machine we build for
}
std::uint64_t read_u64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Checks the layout and fills `tables`; returns an error text or "".
std::string parse_data_file(DataFile& f) {
  const std::size_t n = f.size;
  const unsigned char* b = f.base;
  if (n < 16 || std::memcmp(b, "VTOK", 4) != 0) return "not a token data file";
  if (read_u32(b + 4) != 1) return "unsupported token data format version";
  const std::uint32_t count = read_u32(b + 8);
  if (count > 64 || 16 + 64ull * count > n) return "truncated directory";
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = b + 16 + 64ull * i;
    TableView t;
    t.name.assign(reinterpret_cast<const char*>(e), strnlen(reinterpret_cast<const char*>(e), 24));
    t.token_count = read_u32(e + 24);
    const std::uint32_t special_count = read_u32(e + 28);
    const std::uint64_t offsets_pos = read_u64(e + 32);
    const std::uint64_t blob_pos = read_u64(e + 40);
    const std::uint64_t blob_len = read_u64(e + 48);
    std::uint64_t special_pos = read_u64(e + 56);
    if (t.token_count < 256 || t.token_count > (1u << 24)) return "bad token count for " + t.name;
    if (offsets_pos % 4 != 0 || offsets_pos > n || (n - offsets_pos) / 4 < t.token_count + 1ull)
      return "truncated offsets for " + t.name;
    if (blob_pos > n || blob_len > n - blob_pos) return "truncated token bytes for " + t.name;
    t.offsets = reinterpret_cast<const std::uint32_t*>(b + offsets_pos);
    t.blob = b + blob_pos;
    std::uint32_t prev = 0;
    for (std::uint32_t r = 0; r <= t.token_count; ++r) {
      const std::uint32_t o = t.offsets[r];
      if (o < prev || o > blob_len || (r > 0 && o == prev)) return "bad token offsets for " + t.name;
      if (r == 0 && o != 0) return "bad token offsets for " + t.name;
      prev = o;
    }
    if (prev != blob_len) return "bad token offsets for " + t.name;
    for (std::uint32_t s = 0; s < special_count; ++s) {
      if (special_pos > n || n - special_pos < 8) return "truncated special tokens for " + t.name;
      const std::uint32_t id = read_u32(b + special_pos);
      const std::uint32_t len = read_u32(b + special_pos + 4);
      if (len > n - special_pos - 8) return "truncated special tokens for " + t.name;
      t.specials.emplace_back(std::string(reinterpret_cast<const char*>(b + special_pos + 8), len), id);
      special_pos += 8 + ((len + 3ull) & ~3ull);
    }
    f.tables.push_back(std::move(t));
  }
  return {};
}

std::mutex g_data_mutex;
[[maybe_unused]] const bool kDataMutexRenewed = vesk::fork::renew_in_child(g_data_mutex);
std::string g_data_dir;                    // guarded by g_data_mutex
std::shared_ptr<const DataFile> g_data;    // guarded by g_data_mutex; set once

// The candidate paths, in lookup order.
std::vector<std::string> data_candidates() {
  std::vector<std::string> out;
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(g_data_mutex);
    dir = g_data_dir;
  }
  if (!dir.empty()) out.push_back(dir + "/" + DATA_FILE_NAME);
  const char* env = std::getenv("VESK_TOKENIZER_DATA");
  if (env != nullptr && *env != '\0') {
    // An explicit file replaces the build-tree default.
    out.emplace_back(env);
    return out;
  }
#ifdef VESK_BUILD_DIR
  out.push_back(std::string(VESK_BUILD_DIR) + "/python/" + DATA_FILE_NAME);
#endif
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Maps and checks one file; returns null with `error` set on failure.
std::shared_ptr<const DataFile> map_data_file(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    error = path + ": not a readable regular file";
    ::close(fd);
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  auto f = std::make_shared<DataFile>();
  f->path = path;
  f->base = static_cast<const unsigned char*>(p);
  f->size = size;
  std::string why = parse_data_file(*f);
  if (!why.empty()) {
    ::munmap(p, size);
    error = path + ": " + why;
    return nullptr;
  }
  return f;
}

// The process's data file, mapping it on the first success. Throws
// TokenizerUnavailable when no candidate can be used; nothing is remembered
// about a failure.
std::shared_ptr<const DataFile> data_file() {
  {
    std::lock_guard<std::mutex> lock(g_data_mutex);
    if (g_data) return g_data;
  }
  std::string error;
  for (const std::string& path : data_candidates()) {
    if (!is_regular_file(path)) {
      error = path + ": no such file";
      continue;
    }
    auto f = map_data_file(path, error);
    if (!f) continue;
    std::lock_guard<std::mutex> lock(g_data_mutex);
    if (!g_data) g_data = std::move(f);  // a racing loader may have won; its file serves
    return g_data;
  }
  if (error.empty()) error = "no location is configured";
  throw TokenizerUnavailable(std::string("token data file not found (") + error + ")");
}

// ---------------------------------------------------------------------------
// Pre-tokenizer patterns. `\s` is spelled out as Unicode White_Space, the set
// the published patterns mean (PCRE2's own \s also takes U+180E).

#define VESK_WS "\\t-\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define VESK_S "[" VESK_WS "]"
#define VESK_NS "[^" VESK_WS "]"

constexpr const char* kCl100kPattern =
    "'(?i:[sdmt]|ll|ve|re)"
    "|[^\\r\\n\\p{L}\\p{N}]?+\\p{L}++"
    "|\\p{N}{1,3}+"
    "| ?[^" VESK_WS "\\p{L}\\p{N}]++[\\r\\n]*+"
    "|" VESK_S "++\\z"
    "|" VESK_S "*[\\r\\n]"
    "|" VESK_S "+(?!" VESK_NS ")"
    "|" VESK_S;

#define VESK_UPPERISH "[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]"
#define VESK_LOWERISH "[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]"
#define VESK_CONTRACTION "(?i:'s|'t|'re|'ve|'m|'ll|'d)?"

constexpr const char* kO200kPattern =
    "[^\\r\\n\\p{L}\\p{N}]?" VESK_UPPERISH "*" VESK_LOWERISH "+" VESK_CONTRACTION
    "|[^\\r\\n\\p{L}\\p{N}]?" VESK_UPPERISH "+" VESK_LOWERISH "*" VESK_CONTRACTION
    "|\\p{N}{1,3}"
    "| ?[^" VESK_WS "\\p{L}\\p{N}]+[\\r\\n/]*"
    "|" VESK_S "*[\\r\\n]+"
    "|" VESK_S "+(?!" VESK_NS ")"
    "|" VESK_S "+";

#undef VESK_CONTRACTION
#undef VESK_LOWERISH
#undef VESK_UPPERISH
#undef VESK_NS
#undef VESK_S
#undef VESK_WS

struct KnownEncoding {
  const char* name;
  const char* pattern;
};
constexpr KnownEncoding kKnown[] = {{"cl100k_base", kCl100kPattern}, {"o200k_base", kO200kPattern}};

// Per-thread PCRE2 match state (match data and JIT stack), shared by every
// encoding: the match data is generic and only the whole match is read.
struct MatchState {
  pcre2_match_data* md = nullptr;
  pcre2_match_context* mc = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchState() {
    md = pcre2_match_data_create(1, nullptr);
    mc = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    if (mc && stack) pcre2_jit_stack_assign(mc, nullptr, stack);
  }
  ~MatchState() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(mc);
    pcre2_match_data_free(md);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

MatchState& match_state() {
  thread_local MatchState state;
  if (state.md == nullptr || state.mc == nullptr) throw std::bad_alloc();
  return state;
}

// ---------------------------------------------------------------------------
// Text preparation. Input that is not well-formed UTF-8 (lone surrogates in
// the generalized form, stray bytes) is encoded as the host encoder sees it:
// a surrogate pair becomes its code point, anything else malformed U+FFFD.

bool plain_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i == n || vesk::py::utf8::valid(s.substr(i), /*allow_surrogates=*/false);
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = vesk::py::utf8::next(s, i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::size_t j = i;
      char32_t lo = j < s.size() ? vesk::py::utf8::next(s, j) : 0;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i = j;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    vesk::py::utf8::append(out, cp);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The encoder.

inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

class BpeEncoding final : public Encoding {
 public:
  BpeEncoding(std::shared_ptr<const DataFile> file, const TableView& table, const char* pattern)
      : file_(std::move(file)), table_(table), name_(table.name) {
    std::size_t cap = 1;
    while (cap < 2ull * table_.token_count) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    for (std::uint32_t r = 0; r < table_.token_count; ++r) {
      const unsigned char* p = table_.blob + table_.offsets[r];
      const std::size_t len = table_.offsets[r + 1] - table_.offsets[r];
      max_len_ = std::max(max_len_, len);
      const std::uint64_t h = hash_bytes(p, len);
      std::size_t i = h & mask_;
      while (slots_[i] != 0) {
        const auto other = static_cast<std::uint32_t>(slots_[i]) - 1;
        if (token_bytes(other) == std::string_view(reinterpret_cast<const char*>(p), len))
          throw TokenizerUnavailable("token data file holds a token twice in " + name_);
        i = (i + 1) & mask_;
      }
      slots_[i] = (h & 0xFFFFFFFF00000000ull) | (static_cast<std::uint64_t>(r) + 1);
    }
    for (int b = 0; b < 256; ++b) {
      const unsigned char c = static_cast<unsigned char>(b);
      byte_rank_[b] = lookup(&c, 1);
      if (byte_rank_[b] == kNoRank) throw TokenizerUnavailable("token data file lacks a byte token in " + name_);
    }
    for (const auto& [text, id] : table_.specials) specials_.emplace(text, id);

    int err = 0;
    PCRE2_SIZE err_off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                          &err, &err_off, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof msg);
      throw vesk::py::RuntimeError(std::string("pre-tokenizer pattern failed to compile: ") +
                                   reinterpret_cast<const char*>(msg));
    }
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  }
  ~BpeEncoding() override { pcre2_code_free(code_); }
  BpeEncoding(const BpeEncoding&) = delete;
  BpeEncoding& operator=(const BpeEncoding&) = delete;

  const std::string& name() const noexcept override { return name_; }

  std::vector<std::uint32_t> encode(std::string_view text) const override {
    std::vector<std::uint32_t> out;
    out.reserve(text.size() / 3 + 1);
    for_each_piece(text, [&](const unsigned char* p, std::size_t n) {
      merge_piece(p, n, [&](std::uint32_t id) { out.push_back(id); });
    });
    return out;
  }

  std::size_t count(std::string_view text) const override {
    std::size_t total = 0;
    for_each_piece(text, [&](const unsigned char* p, std::size_t n) {
      merge_piece(p, n, [&](std::uint32_t) { ++total; });
    });
    return total;
  }

  std::int64_t special_token(std::string_view text) const noexcept override {
    auto it = specials_.find(std::string(text));
    return it == specials_.end() ? -1 : static_cast<std::int64_t>(it->second);
  }

  std::string_view token_bytes(std::uint32_t id) const noexcept override {
    if (id >= table_.token_count) {
      for (const auto& [text, sid] : table_.specials)
        if (sid == id) return text;
      return {};
    }
    return {reinterpret_cast<const char*>(table_.blob + table_.offsets[id]),
            static_cast<std::size_t>(table_.offsets[id + 1] - table_.offsets[id])};
  }

 private:
  // The rank of the token with exactly these bytes, or kNoRank.
  std::uint32_t lookup(const unsigned char* p, std::size_t n) const noexcept {
    if (n > max_len_) return kNoRank;
    const std::uint64_t h = hash_bytes(p, n);
    const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
    std::size_t i = h & mask_;
    for (;;) {
      const std::uint64_t s = slots_[i];
      if (s == 0) return kNoRank;
      if ((s & 0xFFFFFFFF00000000ull) == tag) {
        const auto r = static_cast<std::uint32_t>(s) - 1;
        const std::uint32_t o = table_.offsets[r];
        if (table_.offsets[r + 1] - o == n && std::memcmp(table_.blob + o, p, n) == 0) return r;
      }
      i = (i + 1) & mask_;
    }
  }

  // Calls fn(ptr, len) for each pre-tokenizer piece of the text, in order.
  template <class Fn>
  void for_each_piece(std::string_view text, Fn&& fn) const {
    if (text.empty()) return;
    std::string repaired;
    if (!plain_utf8(text)) {
      repaired = repair_utf8(text);
      text = repaired;
    }
    MatchState& ms = match_state();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const std::size_t len = text.size();
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ms.md);
    std::size_t pos = 0;
    while (pos < len) {
      const int rc = jit_ ? pcre2_jit_match(code_, subject, len, pos, 0, ms.md, ms.mc)
                          : pcre2_match(code_, subject, len, pos, PCRE2_NO_UTF_CHECK, ms.md, ms.mc);
      if (rc == PCRE2_ERROR_NOMATCH) return;
      if (rc < 0) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(rc, msg, sizeof msg);
        throw vesk::py::RuntimeError(std::string("pre-tokenizer match failed: ") +
                                     reinterpret_cast<const char*>(msg));
      }
      const std::size_t start = ov[0], end = ov[1];
      if (end <= start) {
        // The patterns never match empty text; step over one character if they did.
        pos = start + 1;
        while (pos < len && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        continue;
      }
      fn(reinterpret_cast<const unsigned char*>(text.data()) + start, end - start);
      pos = end;
    }
  }

  // Emits the token ids of one piece.
  template <class Emit>
  void merge_piece(const unsigned char* p, std::size_t n, Emit&& emit) const {
    if (n == 1) {
      emit(byte_rank_[p[0]]);
      return;
    }
    const std::uint32_t whole = lookup(p, n);
    if (whole != kNoRank) {
      emit(whole);
      return;
    }
    if (n > 0xFFFFFFF0u) throw vesk::py::ValueError("text piece too long to encode");
    if (n <= kSmallPiece) {
      merge_small(p, n, emit);
    } else {
      merge_large(p, n, emit);
    }
  }

  static constexpr std::size_t kSmallPiece = 96;

  // Short pieces: rescan the pair ranks for the lowest after every merge.
  template <class Emit>
  void merge_small(const unsigned char* p, std::size_t n, Emit&& emit) const {
    // starts[k]: offset of part k (plus a sentinel at n); ranks[k]: rank of
    // the bytes of parts k and k+1 together.
    std::uint32_t starts[kSmallPiece + 1];
    std::uint32_t ranks[kSmallPiece];
    std::size_t parts = n;
    for (std::size_t k = 0; k <= n; ++k) starts[k] = static_cast<std::uint32_t>(k);
    for (std::size_t k = 0; k + 1 < n; ++k) ranks[k] = lookup(p + k, 2);
    auto pair_rank = [&](std::size_t k) -> std::uint32_t {
      if (k + 2 > parts) return kNoRank;
      return lookup(p + starts[k], starts[k + 2] - starts[k]);
    };
    while (parts > 1) {
      std::uint32_t best = kNoRank;
      std::size_t at = 0;
      for (std::size_t k = 0; k + 1 < parts; ++k) {
        if (ranks[k] < best) {
          best = ranks[k];
          at = k;
        }
      }
      if (best == kNoRank) break;
      // Merge parts at and at+1.
      for (std::size_t k = at + 1; k < parts; ++k) starts[k] = starts[k + 1];
      for (std::size_t k = at + 1; k + 1 < parts - 1; ++k) ranks[k] = ranks[k + 1];
      --parts;
      if (at + 1 < parts) ranks[at] = pair_rank(at);
      if (at > 0) ranks[at - 1] = pair_rank(at - 1);
    }
    for (std::size_t k = 0; k < parts; ++k) emit(lookup(p + starts[k], starts[k + 1] - starts[k]));
  }

  // Long pieces: candidate merges in a min-heap ordered by (rank, offset), so
  // a run of thousands of spaces or letters costs O(n log n), not O(n^2).
  // An entry is stale once its left part is gone or that part's pair has
  // changed; a part's pair only ever grows, so its rank never repeats.
  template <class Emit>
  void merge_large(const unsigned char* p, std::size_t n, Emit&& emit) const {
    // end_of[i]: end of the part starting at i, or 0 when i starts no part.
    // prev_of[i]: start of the part before the one at i.
    // pair_rank[i]: rank of the part at i joined with the next one.
    std::vector<std::uint32_t> end_of(n), prev_of(n), pair_rank(n, kNoRank);
    std::vector<std::uint64_t> heap;  // rank << 32 | left offset
    heap.reserve(n);
    auto greater = std::greater<std::uint64_t>();
    for (std::size_t i = 0; i < n; ++i) {
      end_of[i] = static_cast<std::uint32_t>(i + 1);
      prev_of[i] = static_cast<std::uint32_t>(i == 0 ? 0 : i - 1);
      if (i + 1 < n) {
        pair_rank[i] = lookup(p + i, 2);
        if (pair_rank[i] != kNoRank) heap.push_back((static_cast<std::uint64_t>(pair_rank[i]) << 32) | i);
      }
    }
    std::make_heap(heap.begin(), heap.end(), greater);
    auto update = [&](std::uint32_t left) {
      const std::uint32_t mid = end_of[left];
      const std::uint32_t r = mid < n ? lookup(p + left, end_of[mid] - left) : kNoRank;
      pair_rank[left] = r;
      if (r == kNoRank) return;
      heap.push_back((static_cast<std::uint64_t>(r) << 32) | left);
      std::push_heap(heap.begin(), heap.end(), greater);
    };
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), greater);
      const std::uint64_t top = heap.back();
      heap.pop_back();
      const auto left = static_cast<std::uint32_t>(top & 0xFFFFFFFFu);
      if (end_of[left] == 0 || pair_rank[left] != static_cast<std::uint32_t>(top >> 32)) continue;
      const std::uint32_t mid = end_of[left];
      const std::uint32_t right_end = end_of[mid];
      end_of[left] = right_end;
      end_of[mid] = 0;
      if (right_end < n) prev_of[right_end] = left;
      if (left > 0) update(prev_of[left]);
      update(left);
    }
    for (std::uint32_t i = 0; i < n; i = end_of[i]) emit(lookup(p + i, end_of[i] - i));
  }

  std::shared_ptr<const DataFile> file_;  // keeps the mapping the table points into
  TableView table_;
  std::string name_;
  std::vector<std::uint64_t> slots_;  // hash tag (high 32 bits) | rank + 1; 0 = empty
  std::size_t mask_ = 0;
  std::size_t max_len_ = 0;
  std::uint32_t byte_rank_[256] = {};
  std::unordered_map<std::string, std::uint32_t> specials_;
  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

// Built encodings, by name, for the life of the process.
std::mutex g_enc_mutex;
[[maybe_unused]] const bool kEncMutexRenewed = vesk::fork::renew_in_child(g_enc_mutex);
std::unordered_map<std::string, std::shared_ptr<const Encoding>> g_encodings;

// ---------------------------------------------------------------------------
// Encoder cache of count_tokens: one outcome for the life of the process.

std::mutex g_encoder_mutex;
[[maybe_unused]] const bool kEncoderMutexRenewed = vesk::fork::renew_in_child(g_encoder_mutex);
std::optional<std::shared_ptr<const Encoding>> g_encoder;  // guarded by g_encoder_mutex

// Encoding cache of the tokenizer choices: 8 most recently used names.
constexpr std::size_t kEncodingCacheSize = 8;
std::mutex g_lru_mutex;
[[maybe_unused]] const bool kLruMutexRenewed = vesk::fork::renew_in_child(g_lru_mutex);
std::list<std::pair<std::string, std::shared_ptr<const Encoding>>> g_lru;  // front = most recent
std::uint64_t g_lru_loads = 0;

}  // namespace

// ---------------------------------------------------------------------------

void set_data_dir(std::string dir) {
  std::lock_guard<std::mutex> lock(g_data_mutex);
  g_data_dir = std::move(dir);
}

bool data_available() { return !data_file_path().empty(); }

std::string data_file_path() {
  {
    std::lock_guard<std::mutex> lock(g_data_mutex);
    if (g_data) return g_data->path;
  }
  for (const std::string& path : data_candidates())
    if (is_regular_file(path)) return path;
  return {};
}

std::shared_ptr<const Encoding> get_encoding(std::string_view name) {
  const std::string key(name);
  {
    std::lock_guard<std::mutex> lock(g_enc_mutex);
    auto it = g_encodings.find(key);
    if (it != g_encodings.end()) return it->second;
  }
  std::shared_ptr<const DataFile> file = data_file();
  const KnownEncoding* known = nullptr;
  for (const auto& k : kKnown)
    if (key == k.name) known = &k;
  const TableView* table = nullptr;
  for (const auto& t : file->tables)
    if (t.name == key) table = &t;
  if (known == nullptr || table == nullptr) throw vesk::py::ValueError("Unknown encoding " + key);
  auto enc = std::make_shared<const BpeEncoding>(file, *table, known->pattern);
  std::lock_guard<std::mutex> lock(g_enc_mutex);
  auto [it, inserted] = g_encodings.emplace(key, std::move(enc));
  return it->second;
}

std::shared_ptr<const Encoding> load_encoder() {
  {
    std::lock_guard<std::mutex> lock(g_encoder_mutex);
    if (g_encoder) return *g_encoder;
  }
  std::shared_ptr<const Encoding> enc;
  try {
    enc = get_encoding(CANONICAL_TOKENIZER);
  } catch (const vesk::py::Exception&) {
    enc = nullptr;  // no data or no such encoding: counts become estimates
  }
  std::lock_guard<std::mutex> lock(g_encoder_mutex);
  if (!g_encoder) g_encoder = std::move(enc);  // the first settled outcome stays
  return *g_encoder;
}

std::pair<std::int64_t, std::string> count_tokens_with_label(std::string_view text) {
  if (text.empty()) return {0, CANONICAL_TOKENIZER};
  auto enc = load_encoder();
  if (!enc) return {approximate_tokens(text), FALLBACK_TOKENIZER};
  return {static_cast<std::int64_t>(enc->count(text)), CANONICAL_TOKENIZER};
}

std::int64_t count_tokens(std::string_view text) { return count_tokens_with_label(text).first; }

// ---------------------------------------------------------------------------

std::int64_t TokenCounter::operator()(std::string_view text) const {
  if (!encoding_) return approximate_prompt_tokens(text);
  return static_cast<std::int64_t>(encoding_->count(text));
}

std::shared_ptr<const Encoding> load_tiktoken_encoding(std::string_view name) {
  const std::string key(name);
  {
    std::lock_guard<std::mutex> lock(g_lru_mutex);
    for (auto it = g_lru.begin(); it != g_lru.end(); ++it) {
      if (it->first == key) {
        g_lru.splice(g_lru.begin(), g_lru, it);
        return it->second;
      }
    }
  }
  std::shared_ptr<const Encoding> enc;
  try {
    enc = get_encoding(key);
  } catch (const TokenizerUnavailable& e) {
    throw TiktokenMissing(e.what());
  } catch (const vesk::py::ValueError& e) {
    throw UnsupportedEncoding(key, e.what());
  }
  std::lock_guard<std::mutex> lock(g_lru_mutex);
  ++g_lru_loads;
  for (auto it = g_lru.begin(); it != g_lru.end(); ++it) {
    if (it->first == key) {  // another thread stored it meanwhile
      g_lru.splice(g_lru.begin(), g_lru, it);
      return it->second;
    }
  }
  g_lru.emplace_front(key, enc);
  if (g_lru.size() > kEncodingCacheSize) g_lru.pop_back();
  return enc;
}

std::uint64_t tiktoken_encoding_loads() noexcept {
  std::lock_guard<std::mutex> lock(g_lru_mutex);
  return g_lru_loads;
}

ResolvedCounter resolve_token_counter(std::string_view choice) {
  if (choice == "auto") {
    try {
      return {TokenCounter(load_tiktoken_encoding(CANONICAL_TOKENIZER)), std::string("tiktoken:") + CANONICAL_TOKENIZER};
    } catch (const std::exception&) {
      return {TokenCounter(), TOKEN_ESTIMATOR};
    }
  }
  if (choice == TOKEN_ESTIMATOR) return {TokenCounter(), TOKEN_ESTIMATOR};
  for (const char* c : TOKENIZER_CHOICES) {
    if (choice == c) return {TokenCounter(load_tiktoken_encoding(choice)), "tiktoken:" + std::string(choice)};
  }
  throw vesk::py::ValueError("Unsupported tokenizer: " + std::string(choice));
}

std::pair<std::int64_t, std::string> count_prompt_tokens(std::string_view text, std::string_view tokenizer) {
  ResolvedCounter rc = resolve_token_counter(tokenizer);
  return {rc.counter(text), std::move(rc.label)};
}

std::int64_t estimate_prompt_tokens(std::string_view text, std::string_view tokenizer) {
  return count_prompt_tokens(text, tokenizer).first;
}

}  // namespace vesk::tokenization
